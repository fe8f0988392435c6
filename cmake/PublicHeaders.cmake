# SPDX-License-Identifier: MIT
# Tests that compile each public header alone, with nothing included before
# it, at the language level its library states for consumers and with warnings
# as errors. A header that needs a newer level than its target asks for, or
# that leans on an include it does not make itself, fails here instead of in a
# consumer's build. A second test compiles it one level lower and expects that
# to fail, so that a target never asks consumers for more than its main header
# needs: when that header stops needing its level, this test says so (a header
# that only helps the main one, like timing_export.h, gets the first test
# alone). Each build tree checks with its own compiler; CI has a g++ and a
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

  set(compile ${CMAKE_CXX_COMPILER} -fsyntax-only -Wall -Wextra -Wpedantic -Werror -x c++
    ${PROJECT_SOURCE_DIR}/include/gradient/${header})
  add_test(NAME public_header.${header}.cxx${level} COMMAND ${compile} -std=c++${level})
  if(arg_SETS_LEVEL)
    add_test(NAME public_header.${header}.not_cxx${below} COMMAND ${compile} -std=c++${below})
    set_tests_properties(public_header.${header}.not_cxx${below} PROPERTIES WILL_FAIL TRUE)
  endif()
endfunction()

gradient_check_public_header(gradient_grid2 grid2.h SETS_LEVEL)
gradient_check_public_header(gradient_bmp_writer bmp_writer.h SETS_LEVEL)
gradient_check_public_header(gradient_bmp_writer bmp_encoder.h SETS_LEVEL)
gradient_check_public_header(gradient_atomic_file atomic_file.h)
gradient_check_public_header(gradient_timing timing_decorator.h SETS_LEVEL)
gradient_check_public_header(gradient_timing timing_export.h)
