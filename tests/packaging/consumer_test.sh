#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An outside project that uses gradient, configured, built and run in a fresh
# directory as its user would, then held to what the way it took gradient in
# promises. One case per call:
#
#   package                tests/consumer through find_package against PREFIX.
#                          The shared timing library gives one registry, so the
#                          program passes; the static archive, linked into the
#                          consumer's shared library and its program, stays
#                          hidden in the library and gives two registries: the
#                          program exits 2 and the second registry says so in
#                          one line.
#   unknown_component      find_package asked for a component that gradient
#                          has not fails with a message that names it.
#   subdirectory           tests/consumer through add_subdirectory: it runs,
#                          installs its own files and the shared library's
#                          runtime only, and the installed program starts.
#   fetch                  tests/consumer through FetchContent of ROOT's HEAD.
#   vendoring_subdirectory, vendoring_fetch
#                          tests/vendoring_consumer with gradient's defaults:
#                          it builds the timing archive and nothing else of
#                          gradient's, installs only its program, and that runs
#                          with no search path of its own.
#   pkg_config             tests/pkg_config_consumer's Makefile against a copy
#                          of PREFIX moved elsewhere: gradient.pc follows it.
#
# Usage: consumer_test.sh CASE ROOT WORK PREFIX CXX VERSION SHARED
#   ROOT the gradient checkout, WORK a directory of this test's own (emptied
#   first), PREFIX gradient installed, CXX the compiler, VERSION project()'s,
#   SHARED ON where PREFIX holds the shared timing library.
set -euo pipefail
case_name=$1 root=$2 work=$3 prefix=$4 cxx=$5 version=$6 shared=$7
soname=libgradient_timing.so.${version%%.*}
# Each consumer's build runs two jobs: its ctest test asks for two processors.
jobs=2

fail() {
  echo "$case_name: $*"
  exit 1
}
# Configures (with the arguments after the first two) and builds a project.
build() {
  local source=$1 tree=$2
  shift 2
  cmake -S "$source" -B "$tree" -DCMAKE_CXX_COMPILER="$cxx" "$@"
  cmake --build "$tree" -j "$jobs"
}
# The files below a directory, one line, sorted.
files_below() {
  (cd "$1" && find . ! -type d | sort | tr '\n' ' ')
}
# The commit a FetchContent consumer takes, or a skip where ROOT is no checkout.
head_commit() {
  git -C "$root" rev-parse HEAD 2>/dev/null || {
    echo "$root is not a git checkout: FetchContent has nothing to fetch, skipping"
    exit 77
  }
}

rm -rf "$work"
mkdir -p "$work"
cd "$work"
case $case_name in
package)
  build "$root/tests/consumer" build -DCMAKE_PREFIX_PATH="$prefix"
  if [[ $shared == ON ]]; then
    (cd build && ./consumer)
    exit 0
  fi
  # Only text symbols count: weak copies of inline code that the consumer's
  # own code instantiates are the consumer's business.
  if nm -D --defined-only -C build/libconsumer_report.so | grep ' T gradient::'; then
    fail "libconsumer_report.so exports the code of gradient's above"
  fi
  status=0
  (cd build && ./consumer) >/dev/null 2>consumer.err || status=$?
  cat consumer.err
  [[ $status == 2 ]] || fail "the consumer of the static archive exited $status, not 2"
  [[ $(grep -c '^gradient_timing: a second timing registry' consumer.err) == 1 ]] ||
    fail "the second registry did not say so in one line"
  ;;
unknown_component)
  if cmake -S "$root/tests/consumer" -B build -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DGRADIENT_COMPONENTS="timing;no_such_part" >configure.log 2>&1; then
    fail "find_package accepted an unknown component"
  fi
  grep -q 'gradient has no component "no_such_part"' configure.log ||
    { cat configure.log; fail "the failure does not name the unknown component"; }
  ;;
subdirectory)
  build "$root/tests/consumer" build -DGRADIENT_CONSUMER_VIA=subdirectory -DGRADIENT_SOURCE_DIR="$root"
  (cd build && ./consumer)
  # As a subproject gradient installs nothing of its own but the shared timing
  # library's runtime files, which the consumer's programs need.
  DESTDIR="$work/install" cmake --install build --prefix /usr
  installed=$(files_below install/usr)
  [[ $installed == "./bin/consumer ./lib/libconsumer_report.so ./lib/$soname ./lib/libgradient_timing.so.$version " ]] ||
    fail "installed: $installed"
  # and the installed program starts with them, from a directory of its own.
  mkdir install/run
  (cd install/run && env -u LD_LIBRARY_PATH ../usr/bin/consumer)
  ;;
fetch)
  build "$root/tests/consumer" build -DGRADIENT_CONSUMER_VIA=fetch -DGRADIENT_SOURCE_DIR="$root" \
    -DGRADIENT_GIT_TAG="$(head_commit)"
  (cd build && ./consumer)
  ;;
vendoring_subdirectory | vendoring_fetch)
  via=${case_name#vendoring_}
  if [[ $via == fetch ]]; then
    build "$root/tests/vendoring_consumer" build -DGRADIENT_CONSUMER_VIA=fetch \
      -DGRADIENT_SOURCE_DIR="$root" -DGRADIENT_GIT_TAG="$(head_commit)" -DCMAKE_INSTALL_PREFIX="$work/prefix"
    archive=./_deps/gradient-build/libgradient_timing.a
  else
    build "$root/tests/vendoring_consumer" build -DGRADIENT_CONSUMER_VIA=subdirectory \
      -DGRADIENT_SOURCE_DIR="$root" -DCMAKE_INSTALL_PREFIX="$work/prefix"
    archive=./gradient/libgradient_timing.a
  fi
  built=$(cd build && find . -path ./_deps/gradient-src -prune -o \
    \( -name 'libgradient*.a' -o -name 'libgradient*.so*' \) -print | sort | tr '\n' ' ')
  [[ $built == "$archive " ]] || fail "built: $built"
  cmake --install build
  installed=$(files_below prefix)
  [[ $installed == "./bin/timed_tool " ]] || fail "installed: $installed"
  env -u LD_LIBRARY_PATH "$work/prefix/bin/timed_tool" >/dev/null ||
    fail "the installed program does not run"
  ;;
pkg_config)
  # shellcheck disable=SC2016  # ${pcfiledir} is pkg-config's, not the shell's
  grep -qx 'prefix=${pcfiledir}/../..' "$prefix/lib/pkgconfig/gradient.pc" ||
    { cat "$prefix/lib/pkgconfig/gradient.pc"; fail "gradient.pc does not find its prefix from where it lies"; }
  moved=$work/moved/elsewhere
  mkdir moved
  cp -a "$prefix" "$moved"
  [[ $(PKG_CONFIG_PATH="$moved/lib/pkgconfig" pkg-config --variable=includedir gradient) == \
    "$moved/lib/pkgconfig/../../include" ]] || fail "gradient.pc does not follow the move"
  mkdir make
  cp "$root"/tests/pkg_config_consumer/* make
  PKG_CONFIG_PATH="$moved/lib/pkgconfig" make -C make CXX="$cxx"
  (cd make && LD_LIBRARY_PATH="$moved/lib" ./consumer)
  ;;
*)
  echo "usage: consumer_test.sh CASE ROOT WORK PREFIX CXX VERSION SHARED (unknown case $case_name)"
  exit 2
  ;;
esac
