# SPDX-License-Identifier: MIT
# Run by cpack on each finished .deb (CPACK_POST_BUILD_SCRIPTS, set in
# cmake/Package.cmake): what CPack cannot say in a package's control area is
# put there, each package unpacked and built again once, and only when it
# changes.
#
# The ldconfig trigger. For a shared library under /usr/lib CPack adds a
# postinst and a postrm that run ldconfig, and a package with a postrm stays
# known to dpkg after `apt-get remove` (as "config-files") until it is purged.
# dpkg's ldconfig trigger does that work without maintainer scripts, as
# Debian's own library packages do, so the two scripts give way to it.
#
# Multi-Arch. The library packages are "Multi-Arch: same", as Debian's are, so
# that the library and its development files of two architectures can be
# installed side by side: their files are in the multiarch library directory
# or the same on every architecture (headers, the licence, changelogs
# compressed without a time stamp). CPack has no variable for the field, so it
# is added to the finished control file.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/DebianRun.cmake)

# The lines of the scripts CPack writes; any other line is somebody's real
# work, which must not be dropped.
set(ldconfig_only_lines "#!/bin/sh" "set -e" "if [ \"$1\" = \"configure\" ]\\; then"
  "if [ \"$1\" = \"remove\" ]\\; then" "ldconfig" "fi")

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  run(dpkg-deb --raw-extract "${package}" "${tree}")
  set(changed FALSE)

  set(scripts "")
  foreach(name postinst postrm)
    if(EXISTS "${tree}/DEBIAN/${name}")
      file(STRINGS "${tree}/DEBIAN/${name}" lines)
      foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        if(NOT line STREQUAL "" AND NOT line IN_LIST ldconfig_only_lines)
          message(FATAL_ERROR "${package}: DEBIAN/${name} does more than run ldconfig: ${line}")
        endif()
      endforeach()
      list(APPEND scripts "${tree}/DEBIAN/${name}")
    endif()
  endforeach()
  if(scripts)
    file(REMOVE ${scripts})
    file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    set(changed TRUE)
  endif()

  get_filename_component(name "${package}" NAME)
  string(REGEX REPLACE "_.*" "" name "${name}")
  file(READ "${tree}/DEBIAN/control" control)
  if(name IN_LIST CPACK_GRADIENT_MULTIARCH_SAME AND NOT control MATCHES "(^|\n)Multi-Arch:")
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n" control
      "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
    set(changed TRUE)
  endif()

  if(changed)
    run(dpkg-deb --root-owner-group --build "${tree}" "${package}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
