# The release being built, read from the top entry of the Debian changelog
# (cmake/debian/changelog): the entry's version must be the project's, its
# Debian revision goes into the package versions and its date into the man
# pages, so that every build of one release carries the same text.
#   QV_DEB_RELEASE   the Debian revision ("1" of "1.0.0-1")
#   QV_RELEASE_EPOCH the entry's date, seconds since 1970 (SOURCE_DATE_EPOCH)
set(QV_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
file(STRINGS ${QV_CHANGELOG} qv_changelog_head LIMIT_COUNT 1)
if(NOT qv_changelog_head MATCHES "^qv \\(([^ )]+)-([^ )-]+)\\) ")
  message(FATAL_ERROR "${QV_CHANGELOG}: the first line must be \"qv (VERSION-REVISION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${QV_CHANGELOG}: its top entry is for ${CMAKE_MATCH_1}; "
    "add an entry for ${PROJECT_VERSION}")
endif()
set(QV_DEB_RELEASE ${CMAKE_MATCH_2})

file(STRINGS ${QV_CHANGELOG} qv_changelog_trailers REGEX "^ -- ")
list(GET qv_changelog_trailers 0 qv_changelog_trailer)
if(NOT qv_changelog_trailer MATCHES "^ -- .+  ([^ ].+)$")
  message(FATAL_ERROR "${QV_CHANGELOG}: no date in \"${qv_changelog_trailer}\"")
endif()
execute_process(COMMAND date -u -d "${CMAKE_MATCH_1}" +%s OUTPUT_VARIABLE QV_RELEASE_EPOCH
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qv_date_status)
if(NOT qv_date_status EQUAL 0)
  message(FATAL_ERROR "${QV_CHANGELOG}: cannot read the date \"${CMAKE_MATCH_1}\"")
endif()
