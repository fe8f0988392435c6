// Uses every installed library once and checks the results, so that a broken
// header, export or link line fails loudly.
#include <bmp_writer.h>
#include <grid2.h>
#include <timing_decorator.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

int main() {
  FunctionTimer::recordTiming("render", 0.25);
  const auto stats = FunctionTimer::getStats(FunctionTimer::Basic);
  if (stats.size() != 1 || stats.at("render").count != 1) {
    std::fputs("timing: unexpected registry contents\n", stderr);
    return 1;
  }

  const Grid2 grid{{{0.0f, 0.0f}, {1.0f, 1.0f}}, {{1, 0, 0, 1}, {0, 0, 1, 1}}};
  const std::vector<uint8_t> rgb = grid.renderToRGB(4, 4, {0, 0, 0, 1});
  if (!BMPWriter::saveBMP("consumer.bmp", rgb, 4, 4)) {
    std::fputs("bmp_writer: saveBMP failed\n", stderr);
    return 1;
  }
  // 54 header bytes and four rows of 12: the rows need no padding.
  if (std::filesystem::file_size("consumer.bmp") != 54 + 4 * 12) {
    std::fputs("bmp_writer: unexpected file size\n", stderr);
    return 1;
  }
  std::puts("consumer: ok");
  return 0;
}
