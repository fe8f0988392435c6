// SPDX-License-Identifier: MIT
// A consumer whose own atomic_file.h and grid2.h are on its include path after
// gradient's include directories: its quoted includes find its own headers,
// and <gradient/...> finds gradient's. Were include/gradient on the path
// before them (and not searched last, as the quoted form's directory is), the
// quoted ones would find gradient's headers, already included, and own::
// would be missing.
#include <gradient/atomic_file.h>
#include <gradient/bmp_writer.h>
#include <gradient/grid2.h>
#include <gradient/timing_decorator.h>

#include "atomic_file.h"
#include "grid2.h"

static_assert(own::atomicFile != nullptr && own::grid2 != nullptr);

int main() {
  gradient::Grid2 grid;
  grid.points.push_back({0.0f, 0.0f});
  grid.colors.push_back({1.0f, 0.0f, 0.0f, 1.0f});
  return gradient::BMPWriter::saveBMP("own.bmp", grid.renderToRGB(1, 1, {0, 0, 0, 1}), 1, 1) ? 0
                                                                                             : 1;
}
