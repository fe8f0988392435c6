# SPDX-License-Identifier: MIT
# Sanitizer and fuzzing instrumentation, applied to every target of the build
# tree (libraries, tests and the program alike) so that a fault is caught
# wherever it happens, not only in the code a test links directly.
#
# -fno-sanitize-recover=all turns every finding into a failed process instead
# of a line in a log that nobody reads. GCC leaves float-cast-overflow out of
# "undefined", and a float-to-int conversion out of range is exactly the fault
# the rasteriser has to guard against, so it is named explicitly.
set(GRADIENT_SANITIZER_FLAGS
  -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
  -fno-omit-frame-pointer)

if(GRADIENT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "GRADIENT_FUZZ needs clang (libFuzzer): -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # fuzzer-no-link adds the coverage feedback to the libraries under test;
  # only the fuzz executables link libFuzzer's main (fuzz/CMakeLists.txt).
  add_compile_options(${GRADIENT_SANITIZER_FLAGS} -fsanitize=fuzzer-no-link)
  add_link_options(${GRADIENT_SANITIZER_FLAGS})
elseif(GRADIENT_SANITIZE)
  add_compile_options(${GRADIENT_SANITIZER_FLAGS})
  add_link_options(${GRADIENT_SANITIZER_FLAGS})
endif()
