# SPDX-License-Identifier: MIT
# A Debian package of the install, made by `cpack -G DEB` (or plain `cpack`)
# in a release tree configured with -DCMAKE_INSTALL_PREFIX=/usr: the package
# installs under /usr, and CMake picks the multiarch library directory only
# when the tree is configured for /usr. cmake/DebianPackageLayout.cmake refuses
# a tree configured for another prefix and gives the licence and the manual
# the names Debian expects.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gradient)
set(CPACK_PACKAGE_VENDOR "the gradient authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "The gradient program writes a five-colour gradient picture as a 24-bit BMP
file. The package also holds the libraries beside it, with their headers,
CMake package and pkg-config file: a header-only point rasteriser and BMP
writer, and a function-timing library (a registry of named durations with
percentile summaries, text reports and CSV and JSON exports).")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
if(NOT DEFINED CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "the gradient authors <gradient@example.org>")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from what the shared objects link (dpkg-shlibdeps, from dpkg-dev);
# a shared timing library also gets its shlibs file, and the ldconfig trigger
# (cmake/DebianLdconfigTrigger.cmake).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Read by the layout script, which runs in cpack and sees only CPACK_ variables.
set(CPACK_GRADIENT_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_GRADIENT_DOCDIR "${CMAKE_INSTALL_DOCDIR}")
set(CPACK_GRADIENT_MANDIR "${CMAKE_INSTALL_MANDIR}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianPackageLayout.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianLdconfigTrigger.cmake)
include(CPack)
