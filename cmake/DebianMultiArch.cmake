# SPDX-License-Identifier: MIT
# Run by cpack on each finished .deb (CPACK_POST_BUILD_SCRIPTS, set in
# cmake/Package.cmake). The library packages are "Multi-Arch: same", as
# Debian's are, so that the library and its development files of two
# architectures can be installed side by side: their files are in the
# multiarch library directory or the same on every architecture (headers,
# the licence, changelogs compressed without a time stamp). CPack has no
# variable for the field, so it is added to the finished control file.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: failed (${status})")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  string(REGEX REPLACE "_.*" "" name "${name}")
  if(NOT name IN_LIST CPACK_GRADIENT_MULTIARCH_SAME)
    continue()
  endif()
  set(tree "${package}.multiarch")
  file(REMOVE_RECURSE "${tree}")
  run(dpkg-deb --raw-extract "${package}" "${tree}")
  file(READ "${tree}/DEBIAN/control" control)
  if(NOT control MATCHES "(^|\n)Multi-Arch:")
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n" control
      "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
    run(dpkg-deb --root-owner-group --build "${tree}" "${package}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
