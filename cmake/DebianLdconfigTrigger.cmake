# SPDX-License-Identifier: MIT
# Run by cpack on each finished .deb (CPACK_POST_BUILD_SCRIPTS, set in
# cmake/Package.cmake). For a shared library under /usr/lib CPack adds a
# postinst and a postrm that run ldconfig, and a package with a postrm stays
# known to dpkg after `apt-get remove` (as "config-files") until it is purged.
# dpkg's ldconfig trigger does that work without maintainer scripts, as
# Debian's own library packages do, so the two scripts give way to it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: failed (${status})")
  endif()
endfunction()

# The lines of the scripts CPack writes; any other line is somebody's real
# work, which must not be dropped.
set(ldconfig_only_lines "#!/bin/sh" "set -e" "if [ \"$1\" = \"configure\" ]\\; then"
  "if [ \"$1\" = \"remove\" ]\\; then" "ldconfig" "fi")

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  run(dpkg-deb --raw-extract "${package}" "${tree}")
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
    run(dpkg-deb --root-owner-group --build "${tree}" "${package}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
