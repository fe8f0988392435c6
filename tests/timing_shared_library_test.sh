#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared timing library as programs load it: it carries its soname (the
# major version of project()), the timing tests load it by that name, and,
# hidden by default, it exports gradient::FunctionTimer and nothing else of
# its own (weak copies of inline and template code are the compiler's, not the
# API) but the one-registry claim, which every copy of the library must share.
#
# Usage: timing_shared_library_test.sh LIBRARY SONAME PROGRAM_THAT_LINKS_IT
library=$1 soname=$2 program=$3
ldd "$program" | grep -qF "$soname " || { echo "$program does not use $soname"; exit 1; }
readelf -d "$library" | grep -qF "Library soname: [$soname]" ||
  { echo "$library does not carry the soname $soname"; exit 1; }
exported=$(nm -D --defined-only -C "$library" |
  awk '$2 !~ /^[WVwvu]$/ && index($3, "gradient::FunctionTimer::") != 1')
[ -z "$exported" ] || { echo "$library exports more than gradient::FunctionTimer:"; echo "$exported"; exit 1; }
# grep reads all of nm's output: with -q it would stop at the match, and nm,
# still writing, would fail the pipeline with SIGPIPE.
nm -D --defined-only -C "$library" | grep ' gradient::gradient_timing_v1::registryClaim$' >/dev/null ||
  { echo "$library does not export its one-registry claim"; exit 1; }
echo "$library: soname $soname, exports gradient::FunctionTimer and the registry claim only"
