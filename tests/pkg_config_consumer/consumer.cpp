// SPDX-License-Identifier: MIT
// Built by a two-line Makefile with `pkg-config --cflags --libs gradient`, the
// way a project without CMake uses an installed gradient.
#include <gradient/bmp_writer.h>
#include <gradient/grid2.h>
#include <gradient/timing_decorator.h>

#include <cstdint>
#include <cstdio>
#include <vector>

int main() {
  FunctionTimer::recordTiming("render", 0.25);
  if (FunctionTimer::getStats(FunctionTimer::Basic).at("render").count != 1) {
    std::fputs("timing: unexpected registry contents\n", stderr);
    return 1;
  }
  const Grid2 grid{{{0.0f, 0.0f}}, {{1, 0, 0, 1}}};
  const std::vector<uint8_t> rgb = grid.renderToRGB(2, 2, {0, 0, 0, 1});
  if (!BMPWriter::saveBMP("consumer.bmp", rgb, 2, 2)) {
    std::fputs("bmp_writer: saveBMP failed\n", stderr);
    return 1;
  }
  std::puts("pkg-config consumer: ok");
  return 0;
}
