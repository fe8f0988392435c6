#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The lines above a benchmark table that say how to get it again: the command
# that made it, when, on what machine, under what load, and with which build.
#
#   bench/run_header.sh BUILD_DIR COMMAND [ARGUMENT...]
#
# Prints Markdown list items. The compiler comes from the CMake files of
# BUILD_DIR, so it is the one that built what was measured, not whichever c++
# is first on the PATH now. The load average is read when this runs, at the end
# of the measurement, so its 5-minute figure covers the last part of the run.
set -euo pipefail

if (($# < 2)); then
  echo "run_header.sh: usage: run_header.sh BUILD_DIR COMMAND [ARGUMENT...]" >&2
  exit 2
fi
build=$1
shift
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  echo "run_header.sh: '$build' is not a CMake build directory" >&2
  exit 2
fi

# Reads a set(NAME "value") line of the compiler description CMake wrote.
compiler_field() {
  sed -n "s/^set($1 \"\\(.*\\)\")\$/\\1/p" "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null |
    head -n 1 || true
}
compiler="$(compiler_field CMAKE_CXX_COMPILER_ID) $(compiler_field CMAKE_CXX_COMPILER_VERSION)"
[[ -n "${compiler// /}" ]] || compiler="unknown compiler"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo 2>/dev/null || true)
read -r load1 load5 load15 _ </proc/loadavg

printf -v command '%q ' "$@"
echo "- Command: \`${command% }\`"
echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "- Machine: ${cpu:-unknown CPU}, $(nproc) CPUs (nproc), Linux $(uname -r)," \
  "load average $load1 / $load5 / $load15 (1 / 5 / 15 min) at the end"
echo "- Build: ${compiler# }, ${build_type:-no build type}, in $build"
