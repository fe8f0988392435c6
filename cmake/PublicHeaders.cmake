# Tests that compile each public header alone, with nothing included before
# it, at the language level its library states for consumers and with warnings
# as errors. A header that needs a newer level than its target asks for, or
# that leans on an include it does not make itself, fails here instead of in a
# consumer's build. Each build tree checks with its own compiler; CI has a g++
# and a clang++ one.
function(gradient_check_public_header target header)
  get_target_property(features ${target} INTERFACE_COMPILE_FEATURES)
  list(FILTER features INCLUDE REGEX "^cxx_std_[0-9]+$")
  list(LENGTH features count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${target} must state exactly one cxx_std_NN for its consumers")
  endif()
  string(REPLACE "cxx_std_" "" level "${features}")
  add_test(NAME public_header.${header}.cxx${level}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++${level} -fsyntax-only -Wall -Wextra -Wpedantic -Werror
      -x c++ ${PROJECT_SOURCE_DIR}/include/gradient/${header})
endfunction()

gradient_check_public_header(gradient_grid2 grid2.h)
gradient_check_public_header(gradient_bmp_writer bmp_writer.h)
gradient_check_public_header(gradient_timing timing_decorator.h)
gradient_check_public_header(gradient_timing timing_export.h)
