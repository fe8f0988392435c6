# SPDX-License-Identifier: MIT
# Tests that compile each public header alone, with nothing included before
# it, at the language level its library states for consumers and with warnings
# as errors. A header that needs a newer level than its target asks for, or
# that leans on an include it does not make itself, fails here instead of in a
# consumer's build.
#
# One level lower, each header that needs a level gives a consumer one error
# that names the level, and nothing else: a test compiles it so and reads the
# compiler's output. A third test compiles a copy without that check one level
# lower and expects it to fail, so that a target never asks consumers for more
# than its main header needs: when that header stops needing its level, this
# test says so (a header that only helps the main one, like atomic_file.h, does
# not get it). Each build tree checks with its own compiler; CI has a g++ and a
# clang++ one.
set(GRADIENT_CXX_LEVELS 98 11 14 17 20)

function(gradient_check_public_header target header)
  cmake_parse_arguments(PARSE_ARGV 2 arg "SETS_LEVEL" "" "")
  get_target_property(features ${target} INTERFACE_COMPILE_FEATURES)
  list(FILTER features INCLUDE REGEX "^cxx_std_[0-9]+$")
  list(LENGTH features count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${target} must state exactly one cxx_std_NN for its consumers")
  endif()
  string(REPLACE "cxx_std_" "" level "${features}")
  list(FIND GRADIENT_CXX_LEVELS ${level} index)
  if(index LESS 1)
    message(FATAL_ERROR "${target}: cxx_std_${level} is not one of C++11, 14, 17 or 20")
  endif()
  math(EXPR below_index "${index} - 1")
  list(GET GRADIENT_CXX_LEVELS ${below_index} below)

  set(flags -fsyntax-only -Wall -Wextra -Wpedantic -Werror -x c++)
  set(public ${PROJECT_SOURCE_DIR}/include/gradient/${header})
  add_test(NAME public_header.${header}.cxx${level}
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} -std=c++${level} ${public})
  add_test(NAME public_header.${header}.cxx${below}_names_cxx${level}
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER} "-DFLAGS=${flags};-std=c++${below}"
      -DHEADER=${public} -DLEVEL=${level}
      -P ${PROJECT_SOURCE_DIR}/cmake/PublicHeaderBelowLevel.cmake)
  set_tests_properties(public_header.${header}.cxx${level}
    public_header.${header}.cxx${below}_names_cxx${level} PROPERTIES LABELS header)
  if(arg_SETS_LEVEL)
    add_test(NAME public_header.${header}.not_cxx${below}
      COMMAND ${CMAKE_CXX_COMPILER} ${flags} -std=c++${below}
        ${GRADIENT_UNCHECKED_HEADERS}/gradient/${header})
    set_tests_properties(public_header.${header}.not_cxx${below} PROPERTIES WILL_FAIL TRUE
      LABELS header)
  endif()
endfunction()

# Copies of the headers without their level check, side by side so that they
# include each other, for the tests that look past it.
set(GRADIENT_UNCHECKED_HEADERS ${CMAKE_CURRENT_BINARY_DIR}/unchecked_headers)
file(GLOB gradient_public_headers ${PROJECT_SOURCE_DIR}/include/gradient/*.h)
file(GLOB gradient_detail_headers ${PROJECT_SOURCE_DIR}/include/gradient/detail/*.h)
foreach(path IN LISTS gradient_public_headers gradient_detail_headers)
  file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR}/include/gradient ${path})
  file(READ ${path} text)
  string(REGEX REPLACE "#if __cplusplus < [0-9]+L\n#error [^\n]*\n#elif !defined\\(([A-Z0-9_]+)\\)"
    "#ifndef \\1" text "${text}")
  if(text MATCHES "#error \"<gradient/")
    message(FATAL_ERROR "${path}: its level check is not in the form this file removes")
  endif()
  file(WRITE ${GRADIENT_UNCHECKED_HEADERS}/gradient/${name} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
endforeach()

gradient_check_public_header(gradient_grid2 grid2.h SETS_LEVEL)
gradient_check_public_header(gradient_bmp_writer bmp_writer.h SETS_LEVEL)
gradient_check_public_header(gradient_bmp_encoder bmp_encoder.h SETS_LEVEL)
gradient_check_public_header(gradient_atomic_file atomic_file.h)
gradient_check_public_header(gradient_timing timing_decorator.h SETS_LEVEL)
gradient_check_public_header(gradient_timing timing_stats.h)
# Macros only: it needs no level of its own and gets the first test alone.
add_test(NAME public_header.timing_export.h.cxx17 COMMAND ${CMAKE_CXX_COMPILER}
  -fsyntax-only -Wall -Wextra -Wpedantic -Werror -x c++ -std=c++17
  ${PROJECT_SOURCE_DIR}/include/gradient/timing_export.h)
set_tests_properties(public_header.timing_export.h.cxx17 PROPERTIES LABELS header)
# The writer's parts in detail/ are included by their public header, which
# checks the level; each still compiles alone at it.
foreach(path IN LISTS gradient_detail_headers)
  get_filename_component(name ${path} NAME)
  add_test(NAME public_header.detail.${name}.cxx17 COMMAND ${CMAKE_CXX_COMPILER}
    -fsyntax-only -Wall -Wextra -Wpedantic -Werror -x c++ -std=c++17 ${path})
  set_tests_properties(public_header.detail.${name}.cxx17 PROPERTIES LABELS header)
endforeach()
