# SPDX-License-Identifier: MIT
# Installs the libraries and their headers, a CMake package so that other
# projects can use find_package(gradient), gradient.pc for pkg-config and the
# licence; with the program built, the program and its manual too. The gradient
# command's own code is internal and stays out.
#
# Every file belongs to one of three components, which are the three Debian
# packages (cmake/Package.cmake): program (the program and its manual), runtime
# (the shared timing library that programs load) and development (headers,
# static archives, the .so link, the CMake package and gradient.pc).
include(CMakePackageConfigHelpers)

set(GRADIENT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gradient)

if(GRADIENT_BUILD_PROGRAM)
  install(TARGETS gradient RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/gradient.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
endif()

install(TARGETS gradient_grid2 gradient_bmp_encoder gradient_bmp_writer gradient_atomic_file
  gradient_timing gradient_quoted_includes
  EXPORT gradientTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(DIRECTORY include/gradient DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT gradientTargets NAMESPACE gradient:: DESTINATION ${GRADIENT_CMAKE_DIR}
  COMPONENT development)

configure_package_config_file(cmake/gradientConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/gradientConfig.cmake INSTALL_DESTINATION ${GRADIENT_CMAKE_DIR})
# The version comes from project(); this is the only other place that carries it.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/gradientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/gradientConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/gradientConfigVersion.cmake DESTINATION ${GRADIENT_CMAKE_DIR}
  COMPONENT development)

if(GRADIENT_DEBIAN_PACKAGE)
  # Each Debian package has a doc directory of its own with the licence as
  # "copyright" and its changelog, made from CHANGELOG.md (the layout script
  # compresses it). The packages carry the version of project(), so it must
  # be the newest one the changelog names.
  include(cmake/DebianChangelog.cmake)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  file(STRINGS CHANGELOG.md newest REGEX "^## " LIMIT_COUNT 1)
  if(NOT newest MATCHES "^## ${PROJECT_VERSION} - ")
    message(FATAL_ERROR "CHANGELOG.md's newest entry is '${newest}', but project() says "
      "${PROJECT_VERSION}: the packages' changelog would not name their version")
  endif()
  gradient_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md
    ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog gradient "${GRADIENT_DEBIAN_MAINTAINER}")
  foreach(component IN ITEMS program runtime development)
    gradient_debian_package_name(${component} package)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
      RENAME copyright COMPONENT ${component})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
else()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
endif()

# gradient.pc finds the prefix from its own place (pkg-config's ${pcfiledir}),
# as many levels up as the library directory is deep, so that an install moved
# as a whole, or staged with DESTDIR and packaged, still works. A directory
# given as an absolute path stays as it was given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(GRADIENT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH GRADIENT_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" GRADIENT_PC_UP "${GRADIENT_PC_UP}")
  set(GRADIENT_PC_PREFIX "\${pcfiledir}/${GRADIENT_PC_UP}")
endif()
foreach(kind INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(GRADIENT_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(GRADIENT_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# The threads library is the archive's dependency, which its users link; the
# shared library carries it itself.
# The BMP writer's headers use the atomic file, so its archive comes before it is resolved.
if(GRADIENT_SHARED)
  set(GRADIENT_PC_LIBS "-L\${libdir} -lgradient_grid2 -lgradient_atomic_file -lgradient_timing")
  set(GRADIENT_PC_LIBS_PRIVATE "Libs.private: -pthread\n")
else()
  # The claim's export, as the CMake package's link option gives it (see CMakeLists.txt).
  set(GRADIENT_PC_LIBS "-L\${libdir} -lgradient_grid2 -lgradient_atomic_file -lgradient_timing -pthread -Wl,--export-dynamic-symbol=${GRADIENT_TIMING_CLAIM_SYMBOL}")
  set(GRADIENT_PC_LIBS_PRIVATE "")
endif()
configure_file(cmake/gradient.pc.in ${CMAKE_CURRENT_BINARY_DIR}/gradient.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/gradient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
