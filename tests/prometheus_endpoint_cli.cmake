# SPDX-License-Identifier: MIT
# The endpoint example's command line: --help, and the arguments it refuses
# before it records or listens (a bad prefix or label among them, refused by
# PrometheusOptions at start-up). Each case checks the exit status and both
# streams byte for byte.
#   cmake -DEXAMPLE=<prometheus_endpoint> -P prometheus_endpoint_cli.cmake
cmake_minimum_required(VERSION 3.21)

string(CONCAT usage
  "Usage: prometheus_endpoint [--port N] [--prefix PREFIX] [--service NAME] [--bounded]\n"
  "                           [--first N] [--count N] [--csv FILE]\n"
  "Records COUNT durations (default 10000) of a service's mix under \"handle_request\",\n"
  "from the FIRST-th of its sequence on (default 0), in Bounded storage with --bounded;\n"
  "writes the CSV export to FILE with --csv; then serves GET /metrics on 127.0.0.1:N\n"
  "(default 0: a free port) until SIGINT or SIGTERM, having printed the URL it serves.\n"
  "PREFIX goes before every metric name; NAME is the value of a constant label `service`.\n")
set(me "prometheus_endpoint: ")

set(failures 0)
# One case: its name, the arguments (separated by '|'), the expected status,
# standard output and standard error.
function(expect name arguments want_status want_out want_err)
  string(REPLACE "|" ";" arguments "${arguments}")
  execute_process(COMMAND "${EXAMPLE}" ${arguments} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 10)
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
  if(problems)
    message("${name} (${arguments}):\n${problems}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

expect(help "--help" 0 "${usage}" "")
expect(unknown "--verbose|1" 2 "" "${me}unknown option '--verbose'\n${usage}")
expect(no_value "--port" 2 "" "${me}'--port' needs a value, or is unknown\n${usage}")
expect(port_not_a_number "--port|http" 2 "" "${me}'http' is not a number for --port\n${usage}")
expect(port_too_large "--port|65536" 2 "" "${me}'65536' is not a number for --port\n${usage}")
expect(prefix_with_colon "--prefix|job:" 2 ""
  "${me}gradient timing: the Prometheus metric name prefix \"job:\" must match [a-zA-Z_][a-zA-Z0-9_]* (a colon is kept for recording rules)\n")

if(failures)
  message(FATAL_ERROR "${failures} command line case(s) failed")
endif()
