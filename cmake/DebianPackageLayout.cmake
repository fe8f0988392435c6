# SPDX-License-Identifier: MIT
# Run by cpack after it has staged the install and before it builds the
# packages (CPACK_PRE_BUILD_SCRIPTS, set in cmake/Package.cmake): refuses a
# tree that was not configured for them, then does to the staged files what
# Debian's helpers do to a package's.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# The flags, the way the program is linked and the install rules, the library
# directory included, were fixed when the tree was configured.
if(NOT CPACK_GRADIENT_DEBIAN_PACKAGE)
  message(FATAL_ERROR "This tree was not configured for the Debian packages: configure one with "
    "-DGRADIENT_DEBIAN_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX} "
    "and run cpack there.")
endif()
if(NOT CPACK_GRADIENT_CONFIGURED_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(FATAL_ERROR "The Debian packages install under ${CPACK_PACKAGING_INSTALL_PREFIX}, but this "
    "tree was configured for ${CPACK_GRADIENT_CONFIGURED_PREFIX}: configure a release tree with "
    "-DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX} and run cpack there.")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/DebianRun.cmake)

# One staged tree per component, that is per package.
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "The component ${component} installed nothing (no ${root})")
  endif()

  # Stripped as dh_strip strips: no debugging symbols and no .comment or
  # .note sections (the build id stays); a shared library keeps only the
  # symbols it exports, an archive what its users link against.
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/*")
  foreach(file IN LISTS files)
    if(IS_SYMLINK "${file}")
      continue()
    endif()
    file(READ "${file}" magic LIMIT 8 HEX)
    set(sections --remove-section=.comment --remove-section=.note)
    if(magic STREQUAL "213c617263683e0a")  # "!<arch>\n"
      run(${CPACK_GRADIENT_STRIP} --strip-debug ${sections} --enable-deterministic-archives "${file}")
    elseif(magic MATCHES "^7f454c46")
      if(file MATCHES "\\.so(\\.[0-9]+)*$")
        run(${CPACK_GRADIENT_STRIP} --strip-unneeded ${sections} "${file}")
      else()
        run(${CPACK_GRADIENT_STRIP} ${sections} "${file}")
      endif()
    endif()
  endforeach()

  # Debian keeps manual pages and changelogs compressed; -n: no name or time
  # stamp, so the same file gives the same bytes.
  file(GLOB compressed "${root}/${CPACK_GRADIENT_MANDIR}/man*/*"
    "${root}/${CPACK_GRADIENT_DATAROOTDIR}/doc/*/changelog")
  foreach(file IN LISTS compressed)
    run(gzip -9n "${file}")
  endforeach()
endforeach()

# The runtime library's symbols file: every symbol of cmake/<package>.symbols
# must still be there (-c1; the std:: instantiations the compiler happens to
# export are marked optional there), and new ones get this version. A new
# soname, and with it a new package, starts a reference of its own.
set(runtime_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/runtime")
set(symbols_args -P${runtime_root} -p${CPACK_GRADIENT_RUNTIME_PACKAGE} -v${CPACK_GRADIENT_VERSION}
  -O${CPACK_GRADIENT_SYMBOLS_FILE} -c1)
if(EXISTS "${CPACK_GRADIENT_SYMBOLS_REFERENCE}")
  list(APPEND symbols_args -I${CPACK_GRADIENT_SYMBOLS_REFERENCE})
else()
  message(WARNING "${CPACK_GRADIENT_SYMBOLS_REFERENCE} does not exist, so the symbols file is made "
    "from the library alone and nothing checks that the ABI of the last release is still there: "
    "copy ${CPACK_GRADIENT_SYMBOLS_FILE} there, with the symbols outside namespace gradient marked "
    "(optional), and commit it.")
endif()
get_filename_component(symbols_dir "${CPACK_GRADIENT_SYMBOLS_FILE}" DIRECTORY)
file(MAKE_DIRECTORY "${symbols_dir}")
run(dpkg-gensymbols ${symbols_args})
