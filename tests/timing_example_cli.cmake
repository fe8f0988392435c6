# SPDX-License-Identifier: MIT
# The example's command line: each case runs timing_example in an empty
# directory and checks the exit status, both streams byte for byte, and that
# the directory is still empty afterwards (neither --help nor a refused
# argument may leave a file behind).
#   cmake -DEXAMPLE=<timing_example> -DWORK_DIR=<scratch directory> -P timing_example_cli.cmake
cmake_minimum_required(VERSION 3.21)

string(CONCAT usage
  "Usage: timing_example [CSV_FILE [JSON_FILE]]\n"
  "Times some work on four threads and prints the reports; with file names, also writes\n"
  "the CSV export to CSV_FILE and the JSON export to JSON_FILE.\n")

set(failures 0)
# One case: its name, the arguments (separated by '|'), the expected status,
# standard output and standard error.
function(expect name arguments want_status want_out want_err)
  string(REPLACE "|" ";" arguments "${arguments}")
  set(dir "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${EXAMPLE}" ${arguments} WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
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

expect(help "--help" 0 "${usage}" "")
expect(help_beside_files "out.csv|--help|out.json" 0 "${usage}" "")
expect(short_option "-x" 2 "" "timing_example: unknown option '-x'\n${usage}")
expect(help_with_value "--help=yes" 2 "" "timing_example: unknown option '--help=yes'\n${usage}")
expect(lone_dash "-" 2 "" "timing_example: unknown option '-'\n${usage}")
expect(option_after_file "out.csv|--csv" 2 "" "timing_example: unknown option '--csv'\n${usage}")
expect(three_files "a.csv|b.json|c.txt" 2 ""
  "timing_example: too many arguments: at most a CSV file and a JSON file\n${usage}")

if(failures)
  message(FATAL_ERROR "${failures} command line case(s) failed")
endif()
