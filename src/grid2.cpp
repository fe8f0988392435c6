// SPDX-License-Identifier: MIT
#include "grid2.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "grid2_detail.h"

namespace gradient {

using namespace grid2_detail;

namespace {

// One lattice row's points over a row of background, in lattice order, so
// that where columns share a pixel the last one wins. The order is a template
// argument so that each pixel's stores are fixed at compile time.
template <PixelOrder order>
void plotRow(const Vec4* colours, const uint32_t* columnOffset, std::size_t columns, uint8_t* out) {
  std::size_t i = 0;
#if defined(GRADIENT_FOUR_LANES)
  // Four colours' bytes packed at once.
  for (; i + 4 <= columns; i += 4) {
    using lanes::Float4;
    const std::array<uint32_t, 4> words = lanes::packBytes(
        byteValue(Float4::load(&colours[i].x)), byteValue(Float4::load(&colours[i + 1].x)),
        byteValue(Float4::load(&colours[i + 2].x)), byteValue(Float4::load(&colours[i + 3].x)));
    for (std::size_t n = 0; n < 4; ++n) {
      putPixel<order>(words[n], out + columnOffset[i + n]);
    }
  }
#endif
  for (; i < columns; ++i) {
    putPixel<order>(rgbWord(colours[i]), out + columnOffset[i]);
  }
}

}  // namespace

std::vector<uint8_t> Grid2::renderToRGB(int width, int height, const Vec4& background) const {
  checkSize(width, height);
  if (colors.size() < points.size()) {
    throw std::invalid_argument("Grid has fewer colors than points");
  }

  const int size = width * height * kChannels;
  const uint8_t bgRed = toByte(background.x);
  const uint8_t bgGreen = toByte(background.y);
  const uint8_t bgBlue = toByte(background.z);
  // A grey background (black included) is written by the allocation itself;
  // any other colour is then laid over it pixel by pixel.
  std::vector<uint8_t> rgb(static_cast<std::size_t>(size), bgRed);
  uint8_t* const out = rgb.data();  // a local pointer: byte stores cannot move it
  if (bgGreen != bgRed || bgBlue != bgRed) {
    for (std::size_t offset = 0; offset < rgb.size(); offset += kChannels) {
      out[offset + 1] = bgGreen;
      out[offset + 2] = bgBlue;
    }
  }
  if (points.empty()) {
    return rgb;
  }

  const Bounds box = boundsOf(points.data(), points.size());
  const AxisFit ax = fit(box.x);
  const AxisFit ay = fit(box.y);
  const Vec2* const point = points.data();
  const Vec4* const colour = colors.data();
  for (std::size_t k = 0; k < points.size(); ++k) {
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
    rx.take(x);
  }
  for (const float y : ys) {
    ry.take(y);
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
    plotRow<PixelOrder::rgb>(colours, offsets, columns, out);
  } else {
    plotRow<PixelOrder::bgr>(colours, offsets, columns, out);
  }
}

}  // namespace gradient
