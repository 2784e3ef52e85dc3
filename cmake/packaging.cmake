# Installation and packages: the CMake package (find_package(qv) -> qv::qv),
# the pkg-config file, the udev rule, and Debian packages through CPack.
#
# Install components:
#   library      libqv.so.N and the udev rule        -> package libqv1
#   development  qv.h, libqv.so, libqv.pc, CMake files -> package libqv-dev
#   tools        qvctl, the serial programs, qv-sim, qv-gadget and their
#                man pages                            -> package qv-tools
#   python       the Python package qv                -> package python3-qv
# Each package also gets its copyright file and changelog, and the binaries'
# debug information goes into NAME-dbgsym packages (.ddeb).
include(CMakePackageConfigHelpers)

set(QV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qv)
install(EXPORT qvTargets NAMESPACE qv:: DESTINATION ${QV_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qvConfig.cmake INSTALL_DESTINATION ${QV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qvConfig.cmake ${PROJECT_BINARY_DIR}/qvConfigVersion.cmake
  DESTINATION ${QV_CMAKE_DIR} COMPONENT development)

# libqv.pc names the prefix it is installed under, chosen at install time.
configure_file(${CMAKE_CURRENT_LIST_DIR}/pkgconfig_install.cmake.in
  ${PROJECT_BINARY_DIR}/pkgconfig_install.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/pkgconfig_install.cmake COMPONENT development)

# udev reads lib/udev/rules.d under /usr; for another prefix see the README.
set(QV_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
  "Where the udev rule is installed, relative to the prefix or absolute")
install(FILES ${PROJECT_SOURCE_DIR}/udev/70-qv-camera.rules
  DESTINATION ${QV_UDEV_RULES_DIR} COMPONENT library)

# ---- Debian packages: cpack -G DEB in the build directory.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(armv7|arm)")
    set(QV_DEB_ARCH armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)")
    set(QV_DEB_ARCH arm64)
  else()
    message(WARNING "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    set(QV_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QV_DEB_ARCH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT QV_DEB_ARCH)
    set(QV_DEB_ARCH amd64)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qv)
set(CPACK_PACKAGE_VENDOR "libqv developers")
set(QV_PACKAGE_MAINTAINER "libqv developers <libqv@example.org>" CACHE STRING
  "Maintainer of the Debian packages, as \"Name <address>\" (also in their changelog)")
set(CPACK_PACKAGE_CONTACT "${QV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host-side SDK for the QV camera module (USB 040e:f63b)")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_FILE_NAME qv_${PROJECT_VERSION}_${QV_DEB_ARCH})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development tools python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QV_DEB_RELEASE})
# Stripped binaries in the packages, their debug information in -dbgsym ones.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The build's own tools, which know the target's ELF files (cross builds).
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/finish_dbgsym.cmake)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QV_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libqv in the build tree; the tools package depends on
# libqv1 through the component dependency below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/sdk)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# A shlibs file for libqv1, so that packages built on it get their dependency.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
  "Shared library of the QV camera SDK\nlibqv talks to the QV camera module over USB; includes the udev rule\nthat gives the logged-in user and the plugdev group access.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libqv${PROJECT_VERSION_MAJOR})
# ldconfig through dpkg's trigger. Maintainer scripts of our own also keep
# CPack from writing ones that call ldconfig: they apply the udev rule to a
# module already plugged in, and withdraw it on removal.
set(qv_library_control ${PROJECT_BINARY_DIR}/debian/${CPACK_DEBIAN_LIBRARY_PACKAGE_NAME})
foreach(script triggers postinst postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/libqv1.${script} ${qv_library_control}/${script}
    COPYONLY)
  list(APPEND CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${qv_library_control}/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Development files of the QV camera SDK\nqv.h, the libqv.so link, pkg-config file libqv.pc and the CMake package qv.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libqv-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# libqv.pc has libusb-1.0 in Requires.private, which pkg-config must find.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS libusb-1.0-0-dev)

set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Tools of the QV camera SDK\nqvctl, the serial test programs, and qv-sim where it was built.")
set(CPACK_COMPONENT_TOOLS_DEPENDS library)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qv-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
if(TARGET qv-sim)
  # qv-sim runs programs under umockdev's preload library.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS umockdev)
endif()

set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "Python package of the QV camera SDK\nThe module qv drives the QV camera module from Python through libqv\n(ctypes, no compiled part): frames as numpy arrays, errors as exceptions.")
set(CPACK_COMPONENT_PYTHON_DEPENDS library)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qv)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, python3-numpy")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)

# ---- What every package holds in /usr/share/doc (and lintian's overrides):
# installed by the packages only, not by a plain `cmake --install`.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/copyright
  @ONLY)
configure_file(${QV_CHANGELOG} ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
find_program(QV_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${QV_GZIP} -9 -n -f -k ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)

# The lintian overrides of a package, each with its reason: those of every
# package (debian/lintian-overrides), then its own (debian/NAME.lintian-overrides).
function(qv_lintian_overrides package out)
  set(text "")
  foreach(source lintian-overrides ${package}.lintian-overrides)
    set(source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/${source})
    if(EXISTS ${source})
      file(READ ${source} part)
      string(APPEND text "${part}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    endif()
  endforeach()
  set(file ${PROJECT_BINARY_DIR}/debian/${package}.lintian-overrides)
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
  set(${out} ${file} PARENT_SCOPE)
endfunction()

foreach(component_package IN ITEMS library:${CPACK_DEBIAN_LIBRARY_PACKAGE_NAME}
    development:${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME} tools:${CPACK_DEBIAN_TOOLS_PACKAGE_NAME}
    python:${CPACK_DEBIAN_PYTHON_PACKAGE_NAME})
  string(REPLACE ":" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright
    ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION share/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  qv_lintian_overrides(${package} overrides)
  install(FILES ${overrides} DESTINATION share/lintian/overrides RENAME ${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
