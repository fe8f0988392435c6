# SPDX-License-Identifier: MIT
# The example's command line: --help, and the arguments it refuses (cases
# checked as example_cli.cmake says).
#   cmake -DEXAMPLE=<timing_example> -DWORK_DIR=<scratch directory> -P timing_example_cli.cmake
cmake_minimum_required(VERSION 3.21)

string(CONCAT usage
  "Usage: timing_example [CSV_FILE [JSON_FILE]]\n"
  "Times some work on four threads and prints the reports; with file names, also writes\n"
  "the CSV export to CSV_FILE and the JSON export to JSON_FILE.\n")

include(${CMAKE_CURRENT_LIST_DIR}/example_cli.cmake)

expect(help "--help" 0 "${usage}" "")
expect(help_beside_files "out.csv|--help|out.json" 0 "${usage}" "")
expect(short_option "-x" 2 "" "timing_example: unknown option '-x'\n${usage}")
expect(help_with_value "--help=yes" 2 "" "timing_example: unknown option '--help=yes'\n${usage}")
expect(lone_dash "-" 2 "" "timing_example: unknown option '-'\n${usage}")
expect(option_after_file "out.csv|--csv" 2 "" "timing_example: unknown option '--csv'\n${usage}")
expect(three_files "a.csv|b.json|c.txt" 2 ""
  "timing_example: too many arguments: at most a CSV file and a JSON file\n${usage}")

expect_done()
