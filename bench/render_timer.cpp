// SPDX-License-Identifier: MIT
// renderToRGB timed in a process of its own, from one source that compiles
// against any version of the rasteriser (the header-only ones included), so
// that versions compare side by side without their benchmarks' differences.
//
//   render_timer N M CALLS [floor]
//
// renders a lattice of N x N points over [-1, 1]^2, in colours (u, v, 1 - u v),
// onto M x M pixels CALLS times and prints the median time of a call in
// microseconds. With `floor` it times the bare pass instead, as
// BM_RenderToRGB_Floor does (bare_render_pass.h).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <gradient/grid2.h>

#include "bare_render_pass.h"

namespace {

Grid2 lattice(int n) {
  Grid2 grid;
  const auto last = static_cast<float>(n - 1);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const float u = static_cast<float>(i) / last;
      const float v = static_cast<float>(j) / last;
      grid.points.push_back({2.0f * u - 1.0f, 2.0f * v - 1.0f});
      grid.colors.push_back({u, v, 1.0f - u * v, 1.0f});
    }
  }
  return grid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: render_timer N M CALLS [floor]\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int m = std::atoi(argv[2]);
  const int calls = std::atoi(argv[3]);
  const bool floor = argc == 5 && std::string_view(argv[4]) == "floor";
  if (n < 2 || m < 1 || calls < 1) {
    std::fprintf(stderr, "render_timer: N must be 2 or more, M and CALLS positive\n");
    return 2;
  }
  const Grid2 grid = lattice(n);
  const std::size_t bytes = static_cast<std::size_t>(m) * static_cast<std::size_t>(m) * 3;
  std::vector<double> micros;
  unsigned seen = 0;  // a byte of every image, so that no call can be left out
  for (int call = 0; call < calls; ++call) {
    const auto start = std::chrono::steady_clock::now();
    if (floor) {
      seen += bareRenderPass(grid, bytes)[bytes / 2];
    } else {
      seen += grid.renderToRGB(m, m, {0.0f, 0.0f, 0.0f, 1.0f})[bytes / 2];
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::nth_element(micros.begin(), micros.begin() + calls / 2, micros.end());
  std::printf("%.2f\n", micros[static_cast<std::size_t>(calls / 2)]);
  return seen == ~0u ? 1 : 0;  // never: the sum only has to be used
}
