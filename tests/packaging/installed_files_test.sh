#!/bin/sh
# SPDX-License-Identifier: MIT
# The install holds the program and its manual, every public header, the
# libraries (the shared timing library by its full version, or the static
# archive), the CMake package, gradient.pc and the licence.
#
# Usage: installed_files_test.sh PREFIX VERSION SHARED
prefix=$1 version=$2 shared=$3
if [ "$shared" = ON ]; then
  timing=lib/libgradient_timing.so.$version
else
  timing=lib/libgradient_timing.a
fi
status=0
for file in bin/gradient share/man/man1/gradient.1 include/gradient/grid2.h \
  include/gradient/bmp_writer.h include/gradient/timing_decorator.h include/gradient/timing_export.h \
  include/gradient/timing_stats.h include/gradient/detail/bmp_file_sink.h include/gradient/detail/pixel_bytes.h \
  include/gradient/bmp_encoder.h include/gradient/atomic_file.h lib/libgradient_atomic_file.a \
  lib/libgradient_grid2.a "$timing" lib/cmake/gradient/gradientConfig.cmake \
  lib/cmake/gradient/gradientConfigVersion.cmake lib/pkgconfig/gradient.pc \
  share/doc/gradient/LICENSE; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file"; status=1; }
done
[ "$status" = 0 ] && echo "$prefix holds every file of the install"
exit "$status"
