// SPDX-License-Identifier: MIT
// bare_render_pass.h - the floor of renderToRGB, for BM_RenderToRGB_Floor and
// bench/render_timer: a new image of `bytes` bytes written once with the
// background (black), on the pages renderToRGB asks for (2 MiB ones from
// 32 MiB up, where the system offers them), and one read of every point and
// colour of `grid`. No box, no division, no conversion, no scattered store.
// Written against the public header alone, as every version of it has had
// Grid2, so that render_timer builds against earlier versions too.
#ifndef GRADIENT_BENCH_BARE_RENDER_PASS_H
#define GRADIENT_BENCH_BARE_RENDER_PASS_H

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gradient/grid2.h>

inline std::vector<uint8_t> bareRenderPass(const Grid2& grid, std::size_t bytes) {
  static_assert(sizeof(Vec2) == 8 && sizeof(Vec4) == 16);
  std::vector<uint8_t> rgb;
  rgb.reserve(bytes);
  if (bytes >= (std::size_t{32} << 20)) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(rgb.data()) & ~(page - 1);
    const auto end =
        (reinterpret_cast<std::uintptr_t>(rgb.data()) + bytes + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
  rgb.assign(bytes, 0);
  // Every bit of the input folded into one word, which the compiler does
  // sixteen bytes at a time.
  uint32_t folded = 0;
  for (const Vec2& p : grid.points) {
    folded |= std::bit_cast<uint32_t>(p.x) | std::bit_cast<uint32_t>(p.y);
  }
  for (const Vec4& c : grid.colors) {
    folded |= std::bit_cast<uint32_t>(c.x) | std::bit_cast<uint32_t>(c.y) |
              std::bit_cast<uint32_t>(c.z) | std::bit_cast<uint32_t>(c.w);
  }
  rgb[folded % bytes] = 1;
  return rgb;
}

#endif  // GRADIENT_BENCH_BARE_RENDER_PASS_H
