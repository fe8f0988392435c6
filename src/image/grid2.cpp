// SPDX-License-Identifier: MIT
#include <gradient/grid2.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "grid2_detail.h"
#include "grid2_eight_lanes.h"

namespace gradient {

using namespace grid2_detail;

namespace {

// From this size up glibc's malloc maps every block on its own and unmaps it
// when it is freed (the largest mmap threshold it adapts to), so every image
// this large costs its fresh pages, one fault per 4 KiB page; 2 MiB pages take
// a five-hundredth of the faults. Below it the block comes, from the second
// call on, from memory the heap has already touched, which advice would not
// speed up and would leave on the heap after the image is gone.
constexpr std::size_t kOwnMappingBytes = std::size_t{32} << 20;

// Asks for huge pages for the pages of [data, data + size) where the system
// offers them (transparent huge pages set to "always" or "madvise"). Advice
// only: where it is refused (a kernel without them) the image is the same.
void adviseHugePages(uint8_t* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  if (size < kOwnMappingBytes) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // The block's first and last pages belong to its mapping.
  const std::uintptr_t before = reinterpret_cast<std::uintptr_t>(data) & (page - 1);
  const std::uintptr_t length = (before + size + page - 1) & ~(page - 1);
  (void)madvise(data - before, length, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

// A new image of `size` bytes, every pixel the colour of `rgb` (an rgbWord).
// The block is reserved first, so that the advice comes before the first
// write faults its pages in, and then written once; a grey (black included)
// is that one write, any other colour a 3-byte pattern copied over it.
std::vector<uint8_t> backgroundImage(std::size_t size, uint32_t rgb) {
  std::vector<uint8_t> image;
  image.reserve(size);
  adviseHugePages(image.data(), size);
  const auto red = static_cast<uint8_t>(rgb);
  image.assign(size, red);
  if ((rgb & 0xFFFFFFu) == red * 0x010101u) {  // the top byte is not a channel
    return image;
  }
  // The pattern doubled up to a block that stays in the first-level cache,
  // then that block copied along the image.
  constexpr std::size_t kBlock = std::size_t{kChannels} * 4096;
  uint8_t* const out = image.data();
  putPixel<PixelOrder::rgb>(rgb, out);
  std::size_t filled = kChannels;
  for (; filled < size && filled < kBlock; filled *= 2) {
    std::memcpy(out + filled, out, std::min(filled, size - filled));
  }
  for (; filled < size; filled += kBlock) {
    std::memcpy(out + filled, out, std::min(kBlock, size - filled));
  }
  return image;
}

// The box and the plot over the widest lanes this processor runs, and the
// points that do not fill a group of them over narrower ones.
Bounds boxOf(const Vec2* points, std::size_t count) {
#if defined(GRADIENT_EIGHT_LANES)
  if (lanes::eightLanesActive()) {
    return eightLanes::boundsOf(points, count);
  }
#endif
#if defined(GRADIENT_FOUR_LANES)
  return grid2_detail::boundsOf<lanes::Float4>(points, count);
#else
  return grid2_detail::boundsOf<float>(points, count);
#endif
}

void plotAll(const Vec2* points, const Vec4* colours, std::size_t count, const Axis<float>& ax,
             const Axis<float>& ay, int width, int height, uint8_t* out) {
  std::size_t k = 0;
#if defined(GRADIENT_EIGHT_LANES)
  if (lanes::eightLanesActive()) {
    k = eightLanes::plot(points, colours, count, ax, ay, width, height, out);
  }
#endif
#if defined(GRADIENT_FOUR_LANES)
  k += plot<lanes::Float4>(points + k, colours + k, count - k, ax, ay, width, height, out);
#endif
  plot<float>(points + k, colours + k, count - k, ax, ay, width, height, out);
}

// A lattice row over the widest lanes this processor runs, as plotAll.
template <PixelOrder order>
void plotWholeRow(const Vec4* colours, const uint32_t* columnOffset, std::size_t columns,
                  uint8_t* out) {
  std::size_t i = 0;
#if defined(GRADIENT_EIGHT_LANES)
  if (lanes::eightLanesActive()) {
    i = eightLanes::plotRow<order>(colours, columnOffset, columns, out);
  }
#endif
#if defined(GRADIENT_FOUR_LANES)
  i += plotRow<lanes::Float4, order>(colours + i, columnOffset + i, columns - i, out);
#endif
  plotRow<float, order>(colours + i, columnOffset + i, columns - i, out);
}

}  // namespace

std::vector<uint8_t> Grid2::renderToRGB(int width, int height, const Vec4& background) const {
  checkSize(width, height);
  if (colors.size() < points.size()) {
    throw std::invalid_argument("Grid has fewer colors than points");
  }

  const int bytes = width * height * kChannels;  // fits: checkSize
  const auto size = static_cast<std::size_t>(bytes);
  std::vector<uint8_t> rgb = backgroundImage(size, rgbWord(background));
  if (points.empty()) {
    return rgb;
  }

  uint8_t* const out = rgb.data();  // a local pointer: byte stores cannot move it
  const Bounds box = boxOf(points.data(), points.size());
  const AxisFit ax = fit(box.x);
  const AxisFit ay = fit(box.y);
  const Vec2* const point = points.data();
  const Vec4* const colour = colors.data();
  const std::size_t count = points.size();
  if (!ax.wide && !ay.wide) {
    plotAll(point, colour, count, ax.single, ay.single, width, height, out);
    return rgb;
  }
  // An axis in double precision: rare, and one point at a time.
  for (std::size_t k = 0; k < count; ++k) {
    const int column = columnOf(ax, point[k].x, width);
    const int row = rowOf(ay, point[k].y, height);
    // Fits an int: checkSize bounds every pixel index.
    putPixel<PixelOrder::rgb>(rgbWord(colour[k]),
                              out + static_cast<std::size_t>(row * width + column) * kChannels);
  }
  return rgb;
}

LatticeRaster::LatticeRaster(const std::vector<float>& xs, const std::vector<float>& ys, int width,
                             int height, const Vec4& background, PixelOrder order)
    : order_(order) {
  checkSize(width, height);
  if (ys.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("Lattice has more rows than latticeRowAt can count");
  }
  // The box of a lattice's points is the box of its coordinates: each x and
  // each y comes first where renderToRGB meets it first.
  Range rx;
  Range ry;
  for (const float x : xs) {
    rx.takeFinite(x);
  }
  for (const float y : ys) {
    ry.takeFinite(y);
  }
  const AxisFit ax = fit(rx.done());
  const AxisFit ay = fit(ry.done());
  columnOffset_.reserve(xs.size());
  for (const float x : xs) {
    // Fits: checkSize bounds every byte offset of the row.
    columnOffset_.push_back(static_cast<uint32_t>(columnOf(ax, x, width) * kChannels));
  }
  // Every lattice row has its points in the same columns, so where several
  // land on one image row the last covers the others completely.
  latticeRow_.assign(static_cast<std::size_t>(height), -1);
  for (std::size_t j = 0; j < ys.size(); ++j) {
    latticeRow_[static_cast<std::size_t>(rowOf(ay, ys[j], height))] = static_cast<int>(j);
  }
  backgroundRow_.resize(static_cast<std::size_t>(width) * kChannels);
  const uint32_t rgb = rgbWord(background);
  for (std::size_t at = 0; at < backgroundRow_.size(); at += kChannels) {
    if (order == PixelOrder::rgb) {
      putPixel<PixelOrder::rgb>(rgb, &backgroundRow_[at]);
    } else {
      putPixel<PixelOrder::bgr>(rgb, &backgroundRow_[at]);
    }
  }
}

int LatticeRaster::latticeRowAt(int row) const {
  return latticeRow_.at(static_cast<std::size_t>(row));
}

void LatticeRaster::fillRow(int row, const Vec4* colours, uint8_t* out) const {
  const int shown = latticeRowAt(row);  // checks the row before anything is written
  std::memcpy(out, backgroundRow_.data(), backgroundRow_.size());
  if (shown < 0) {
    return;
  }
  // The members as locals: the byte stores could alias them, and the
  // compiler would load them again for every pixel.
  const uint32_t* const offsets = columnOffset_.data();
  const std::size_t columns = columnOffset_.size();
  if (order_ == PixelOrder::rgb) {
    plotWholeRow<PixelOrder::rgb>(colours, offsets, columns, out);
  } else {
    plotWholeRow<PixelOrder::bgr>(colours, offsets, columns, out);
  }
}

}  // namespace gradient
