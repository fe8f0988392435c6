# SPDX-License-Identifier: MIT
# The Debian packages of the install, made by `cpack -G DEB` (or plain `cpack`)
# in a tree configured with -DGRADIENT_DEBIAN_PACKAGE=ON and
# -DCMAKE_INSTALL_PREFIX=/usr (cmake/DebianBuild.cmake), split as Debian
# splits a library, one package per install component:
#   gradient              the program and its manual;
#   libgradient-timingN   the shared timing library, named after its soname;
#   libgradient-dev       headers, static archives, the .so link, the CMake
#                         package and gradient.pc.
# cmake/DebianPackageLayout.cmake refuses any other tree, strips the binaries
# and compresses the manual and the changelogs; cmake/DebianControlArea.cmake
# gives the library dpkg's ldconfig trigger and makes the two library packages
# Multi-Arch: same.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gradient)
set(CPACK_PACKAGE_VENDOR "the gradient authors")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE gradient)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each package's description below starts with its own synopsis. CPack puts the
# project's summary in front of every description unless the summary is its
# own default text, so it is given exactly that.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_COMPONENTS_ALL program runtime development)

if(GRADIENT_DEBIAN_PACKAGE)
  set(CPACK_PACKAGE_CONTACT "${GRADIENT_DEBIAN_MAINTAINER}")
  gradient_debian_package_name(program program_package)
  gradient_debian_package_name(runtime runtime_package)
  gradient_debian_package_name(development development_package)
else()
  # cpack refuses this tree (cmake/DebianPackageLayout.cmake); the names only
  # let it get that far.
  set(program_package gradient)
  set(runtime_package libgradient-timing${PROJECT_VERSION_MAJOR})
  set(development_package libgradient-dev)
endif()

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${program_package})
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
  "write a five-colour gradient picture as a 24-bit BMP file
The gradient program computes a five-colour gradient over a 256 x 256 lattice
of points and saves it as gradient.bmp, an uncompressed 24-bit BMP picture of
512 x 512 pixels, in the working directory, replacing any file of that name
atomically.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "function-timing library of the gradient project
A process-wide registry of named durations, recorded from any thread, with
percentile summaries, fixed-width text reports, CSV and JSON exports and the
Prometheus text format.
.
This package holds the shared library that programs using it load.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${development_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "development files of the gradient libraries
The headers and libraries of the gradient project for programs of one's own:
a point rasteriser (a static library), a 24-bit BMP writer with an atomic file
replacement behind it (a header and a static library) and the function-timing
library (the link to the shared library), with the CMake package for
find_package(gradient) and gradient.pc for pkg-config.")
# The headers and the CMake package are of this very build of the library.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${runtime_package} (= ${PROJECT_VERSION})")

# Depends from what the shared objects link (dpkg-shlibdeps, from dpkg-dev),
# and the runtime library's shlibs file, which gives the Depends of programs
# built against it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# And its symbols file, which dpkg-shlibdeps prefers: the version that brought
# each symbol in. The layout script writes it with dpkg-gensymbols from the
# library and cmake/<package>.symbols, the symbols of the releases so far, and
# fails when one of those is gone (an ABI break that the soname must announce).
set(CPACK_GRADIENT_RUNTIME_PACKAGE ${runtime_package})
set(CPACK_GRADIENT_VERSION ${PROJECT_VERSION})
set(CPACK_GRADIENT_SYMBOLS_REFERENCE ${PROJECT_SOURCE_DIR}/cmake/${runtime_package}.symbols)
set(CPACK_GRADIENT_SYMBOLS_FILE ${PROJECT_BINARY_DIR}/debian/symbols)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CPACK_GRADIENT_SYMBOLS_FILE})
# The layout script strips as Debian's dh_strip does.
set(CPACK_STRIP_FILES OFF)
# Read by the scripts, which run in cpack and see only CPACK_ variables.
set(CPACK_GRADIENT_DEBIAN_PACKAGE "${GRADIENT_DEBIAN_PACKAGE}")
set(CPACK_GRADIENT_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_GRADIENT_MANDIR "${CMAKE_INSTALL_MANDIR}")
set(CPACK_GRADIENT_DATAROOTDIR "${CMAKE_INSTALL_DATAROOTDIR}")
set(CPACK_GRADIENT_STRIP "${CMAKE_STRIP}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianPackageLayout.cmake)
set(CPACK_GRADIENT_MULTIARCH_SAME ${runtime_package} ${development_package})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianControlArea.cmake)
include(CPack)
