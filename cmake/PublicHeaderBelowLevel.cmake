# SPDX-License-Identifier: MIT
# Run by a test (cmake/PublicHeaders.cmake): compiles HEADER with COMPILER and
# FLAGS, a level below the one it needs, and passes when that fails with one
# error, the one that names C++LEVEL, so that a consumer on an older level
# learns what to change instead of reading the errors of a whole header.
execute_process(COMMAND ${COMPILER} ${FLAGS} ${HEADER} RESULT_VARIABLE status
  OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(status EQUAL 0)
  message(FATAL_ERROR "${HEADER} compiled with ${FLAGS}: it needs no C++${LEVEL}")
endif()
string(REGEX MATCHALL "error:[^\n]*" errors "${out}")
list(LENGTH errors count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${count} errors, not one")
endif()
if(NOT errors MATCHES "needs C\\+\\+${LEVEL} or later")
  message(FATAL_ERROR "the error does not name C++${LEVEL}")
endif()
