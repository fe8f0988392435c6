# Installs the program, its manual, the public headers and the libraries, and
# a CMake package so that other projects can use find_package(gradient). The
# gradient command's own code is internal and stays out.
include(CMakePackageConfigHelpers)

set(GRADIENT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gradient)

install(TARGETS gradient RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/gradient.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(TARGETS grid2 bmp_writer timing EXPORT gradientTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/gradient DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT gradientTargets NAMESPACE gradient:: DESTINATION ${GRADIENT_CMAKE_DIR})

configure_package_config_file(cmake/gradientConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/gradientConfig.cmake INSTALL_DESTINATION ${GRADIENT_CMAKE_DIR})
# The version comes from project(); this is the only other place that carries it.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/gradientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/gradientConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/gradientConfigVersion.cmake DESTINATION ${GRADIENT_CMAKE_DIR})
