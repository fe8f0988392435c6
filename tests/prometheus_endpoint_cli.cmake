# SPDX-License-Identifier: MIT
# The endpoint example's command line: --help, and the arguments it refuses
# before it records or listens (a bad prefix or label among them, refused by
# PrometheusOptions at start-up), each checked as example_cli.cmake says.
#   cmake -DEXAMPLE=<prometheus_endpoint> -DWORK_DIR=<scratch directory> -P prometheus_endpoint_cli.cmake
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

include(${CMAKE_CURRENT_LIST_DIR}/example_cli.cmake)

expect(help "--help" 0 "${usage}" "")
expect(unknown "--verbose|1" 2 "" "${me}unknown option '--verbose'\n${usage}")
expect(no_value "--port" 2 "" "${me}'--port' needs a value, or is unknown\n${usage}")
expect(port_not_a_number "--port|http" 2 "" "${me}'http' is not a number for --port\n${usage}")
expect(port_too_large "--port|65536" 2 "" "${me}'65536' is not a number for --port\n${usage}")
expect(prefix_with_colon "--prefix|job:" 2 ""
  "${me}gradient timing: the Prometheus metric name prefix \"job:\" must match [a-zA-Z_][a-zA-Z0-9_]* (a colon is kept for recording rules)\n")

expect_done()
