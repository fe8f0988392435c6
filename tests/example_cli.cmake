# SPDX-License-Identifier: MIT
# What the examples' command-line scripts share (include it, then call expect
# once per case and expect_done at the end). Each case runs EXAMPLE in an
# empty directory of its own under WORK_DIR and checks the exit status, both
# streams byte for byte, and that the directory is still empty afterwards:
# neither --help nor a refused argument may leave a file behind.
set(failures 0)

# One case: its name, the arguments (separated by '|'), the expected status,
# standard output and standard error.
function(expect name arguments want_status want_out want_err)
  string(REPLACE "|" ";" arguments "${arguments}")
  set(dir "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${EXAMPLE}" ${arguments} WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 10)
  file(GLOB left RELATIVE "${dir}" "${dir}/*")

  set(problems "")
  if(NOT status STREQUAL want_status)
    string(APPEND problems "  status ${status}, expected ${want_status}\n")
  endif()
  if(NOT out STREQUAL want_out)
    string(APPEND problems "  stdout:\n${out}  expected:\n${want_out}")
  endif()
  if(NOT err STREQUAL want_err)
    string(APPEND problems "  stderr:\n${err}  expected:\n${want_err}")
  endif()
  if(left)
    string(APPEND problems "  left files behind: ${left}\n")
  endif()
  if(problems)
    message("${name} (${arguments}):\n${problems}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

# Fails the script when a case did.
function(expect_done)
  if(failures)
    message(FATAL_ERROR "${failures} command line case(s) failed")
  endif()
endfunction()
