# SPDX-License-Identifier: MIT
# A tree configured with -DGRADIENT_DEBIAN_PACKAGE=ON builds the Debian
# packages (cmake/Package.cmake) the way Debian builds its own: with the
# compiler and linker flags of dpkg-buildflags, every hardening feature on
# (stack protector, fortified functions, format checks, read-only relocations
# bound at start-up), and the program linked against the shared C and C++
# runtimes, whose security updates it then gets. Included before anything is
# defined, so that every target gets the flags.
if(NOT PROJECT_IS_TOP_LEVEL)
  message(FATAL_ERROR "GRADIENT_DEBIAN_PACKAGE is for a build of gradient itself, not a subproject")
endif()
# The packages install under /usr, and GNUInstallDirs chooses the multiarch
# library directory only for that prefix.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "GRADIENT_DEBIAN_PACKAGE needs -DCMAKE_INSTALL_PREFIX=/usr "
    "(this tree is configured for ${CMAKE_INSTALL_PREFIX})")
endif()
if(GRADIENT_STATIC_RUNTIME)
  message(FATAL_ERROR "GRADIENT_DEBIAN_PACKAGE links the program dynamically: "
    "leave GRADIENT_STATIC_RUNTIME off")
endif()

# The Maintainer of the packages and of their changelog entries: whoever
# builds them, named as Debian's own tools (dch, dh_make) take it.
if(NOT GRADIENT_DEBIAN_MAINTAINER AND DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(GRADIENT_DEBIAN_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
set(GRADIENT_DEBIAN_MAINTAINER "${GRADIENT_DEBIAN_MAINTAINER}" CACHE STRING
  "Maintainer of the Debian packages, \"Name <address>\" (default: DEBFULLNAME <DEBEMAIL>)")
if(NOT GRADIENT_DEBIAN_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "The Debian packages need a maintainer, \"Name <address>\": set DEBFULLNAME "
    "and DEBEMAIL, or -DGRADIENT_DEBIAN_MAINTAINER (now '${GRADIENT_DEBIAN_MAINTAINER}')")
endif()

find_program(GRADIENT_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT GRADIENT_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "GRADIENT_DEBIAN_PACKAGE needs dpkg-buildflags: apt-get install dpkg-dev")
endif()
# Taken once, when the tree is first configured, and kept in the cache like
# any compiler flags.
if(NOT DEFINED GRADIENT_DEBIAN_CXXFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    # Run from the source tree: -ffile-prefix-map maps it to ".", so that the
    # binaries do not depend on where the tree was.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        ${GRADIENT_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${status})")
    endif()
  endforeach()
  set(GRADIENT_DEBIAN_CXXFLAGS "${flags_CPPFLAGS} ${flags_CXXFLAGS}" CACHE STRING
    "Debian's compiler flags (dpkg-buildflags, hardening=+all)")
  set(GRADIENT_DEBIAN_LDFLAGS "${flags_LDFLAGS}" CACHE STRING
    "Debian's linker flags (dpkg-buildflags, hardening=+all)")
endif()
string(APPEND CMAKE_CXX_FLAGS " ${GRADIENT_DEBIAN_CXXFLAGS}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${GRADIENT_DEBIAN_LDFLAGS}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${GRADIENT_DEBIAN_LDFLAGS}")
# Programs as position-independent executables, whatever the compiler's default.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# The runtime library's package is named after its soname, as Debian names
# library packages: libgradient_timing.so.3 is in libgradient-timing3.
if(NOT GRADIENT_SHARED)
  message(FATAL_ERROR "GRADIENT_DEBIAN_PACKAGE packages the shared timing library: "
    "leave GRADIENT_SHARED on")
endif()
function(gradient_debian_package_name component out)
  if(component STREQUAL "program")
    set(${out} gradient PARENT_SCOPE)
  elseif(component STREQUAL "runtime")
    set(${out} libgradient-timing${PROJECT_VERSION_MAJOR} PARENT_SCOPE)
  elseif(component STREQUAL "development")
    set(${out} libgradient-dev PARENT_SCOPE)
  else()
    message(FATAL_ERROR "no Debian package for the component ${component}")
  endif()
endfunction()
