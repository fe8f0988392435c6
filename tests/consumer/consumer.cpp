// SPDX-License-Identifier: MIT
// Uses every library once and checks the results, so that a broken header,
// export or link line fails loudly. grid2.h is included the way code written
// for 1.0 did, without the gradient/ directory, which must keep working.
// The executable and its shared library both record: with one registry in the
// process the executable's report holds both names; with two (a static
// archive in each module) it does not, and the program exits with 2.
#include <gradient/bmp_writer.h>
#include <gradient/timing_decorator.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include <gradient/grid2.h>

#include "report.h"
#include "stopwatch.h"

int main() {
  const auto start = std::chrono::steady_clock::now();
  if (recordAndCount("render", 0.25) != 1 || recordAndCount("render", secondsSince(start)) != 2) {
    std::fputs("timing: unexpected registry contents\n", stderr);
    return 1;
  }
  { const gradient::ScopedTimer timer("executable"); }
  std::ostringstream report;
  FunctionTimer::writeReport(report);
  if (report.str().find("\nrender ") == std::string::npos ||
      report.str().find("\nexecutable ") == std::string::npos) {
    std::fputs("timing: the executable's report misses what one of the modules recorded\n", stderr);
    std::fputs(report.str().c_str(), stderr);
    return 2;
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
