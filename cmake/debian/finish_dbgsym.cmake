# CPack post-build script: completes the -dbgsym packages that CPack makes
# (CPACK_DEBIAN_DEBUGINFO_PACKAGE) the way Debian's own are made:
#   - /usr/share/doc/NAME-dbgsym is a link to NAME's directory (its copyright
#     and changelog; the dbgsym package depends on NAME of the same version);
#   - md5sums names the files by their path in the package; CMake 3.25 writes
#     the staging directory's absolute path in front of it.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT file MATCHES "/([^/_]+)-dbgsym_[^/]+\\.ddeb$")
    continue()
  endif()
  set(package ${CMAKE_MATCH_1})
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/finish-dbgsym/${package})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  execute_process(COMMAND ${DPKG_DEB} --raw-extract ${file} ${tree} COMMAND_ERROR_IS_FATAL ANY)

  file(READ ${tree}/DEBIAN/md5sums sums)
  string(REGEX REPLACE "  /[^\n]*/(usr/lib/debug/)" "  \\1" sums "${sums}")
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")

  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${package} ${tree}/usr/share/doc/${package}-dbgsym SYMBOLIC)

  execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build ${tree} ${file}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
