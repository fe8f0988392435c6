# SPDX-License-Identifier: MIT
# Run by cpack after it has staged the install and before it builds the
# package (CPACK_PRE_BUILD_SCRIPTS, set in cmake/Package.cmake).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# The install rules were fixed when the tree was configured, the library
# directory included: one configured for /usr/local would put the libraries,
# the CMake package and gradient.pc in /usr/lib instead of the multiarch one.
if(NOT CPACK_GRADIENT_CONFIGURED_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(FATAL_ERROR "The Debian package installs under ${CPACK_PACKAGING_INSTALL_PREFIX}, but this "
    "tree was configured for ${CPACK_GRADIENT_CONFIGURED_PREFIX}: configure a release tree with "
    "-DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX} and run cpack there.")
endif()

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
# Debian looks for a package's licence in its doc directory under the name
# "copyright", and keeps manual pages compressed.
file(RENAME "${root}/${CPACK_GRADIENT_DOCDIR}/LICENSE" "${root}/${CPACK_GRADIENT_DOCDIR}/copyright")
file(GLOB pages "${root}/${CPACK_GRADIENT_MANDIR}/man*/*")
foreach(page IN LISTS pages)
  # -n: no name or time stamp, so the same page gives the same bytes.
  execute_process(COMMAND gzip -9n "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed (${status})")
  endif()
endforeach()
