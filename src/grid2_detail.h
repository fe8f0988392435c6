// SPDX-License-Identifier: MIT
// grid2_detail.h - the rules of the rasteriser, written once for renderToRGB
// and LatticeRaster: the size check, the bounding box, the fitting of an axis,
// where a coordinate lands and how a channel becomes a byte.
#ifndef GRADIENT_GRID2_DETAIL_H
#define GRADIENT_GRID2_DETAIL_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "four_lanes.h"
#include "grid2.h"

namespace gradient::grid2_detail {

inline constexpr int kChannels = 3;              // red, green, blue
inline constexpr float kMarginFraction = 0.05f;  // of the extent, on each side
inline constexpr float kFlatExtent = 1e-10f;     // below this an axis counts as flat...
inline constexpr float kFlatMargin = 0.05f;      // ...and is widened by a fixed amount

// Throws what renderToRGB throws for an image it cannot address.
inline void checkSize(int width, int height) {
  if (width <= 0 || height <= 0) {
    throw std::invalid_argument("Width and height must be positive");
  }
  // Checked by division so that the check itself cannot overflow.
  if (width > std::numeric_limits<int>::max() / kChannels / height) {
    throw std::invalid_argument("Image too large: width * height * 3 must not exceed 2147483647");
  }
}

// Clamps to 0..1 and truncates, not rounds: n / 255 converts back to exactly
// n for every byte n. The value is scaled before it is clamped, which gives
// the same bytes (the scaling is monotonic and exact at 0 and 1). NaN gives 0:
// it fails `scaled > 0`, and converting it to an integer would be undefined.
// F is float, or lanes::Float4 for four channels at once.
template <class F>
auto byteValue(F c) {
  using lanes::higher;
  using lanes::lower;
  const F scaled = c * F{255.0f};
  return lanes::truncate(lower(higher(scaled, F{0.0f}), F{255.0f}));
}

inline uint8_t toByte(float c) {
  return static_cast<uint8_t>(byteValue(c));
}

inline constexpr float kBelowIntLimit = 2147483520.0f;  // the largest float below 2^31

// Truncates toward zero, then clamps to 0..size-1. Values that no int can hold
// (NaN, infinities, far-away points) are clamped before the conversion, which
// would otherwise be undefined: below 0 (or NaN) becomes 0, from 2^31 up the
// largest float below 2^31, which then clamps to size - 1. T is float, or
// double on an axis mapped in double precision.
template <class T>
int toIndex(T position, int size) {
  const T low = position > T{0} ? position : T{0};
  const T high = low < T{kBelowIntLimit} ? low : T{kBelowIntLimit};
  return std::min(static_cast<int>(high), size - 1);
}

// Where the box of one axis lies on the image: position = (p - low) / span.
template <class T>
struct Axis {
  T low;
  T span;
};

// The box of one axis widened by its margins, each step rounded to T: float,
// or double where the float span is not finite.
template <class T>
Axis<T> fitAxis(float min, float max) {
  const T range = T{max} - T{min};
  const T margin = range < T{kFlatExtent} ? T{kFlatMargin} : range * T{kMarginFraction};
  const T low = T{min} - margin;
  const T high = T{max} + margin;
  return {low, high - low};
}

// The extent of one axis over the finite coordinates, in the order taken: a
// coordinate replaces an extreme only if strictly beyond it, so a NaN never
// does, and of 0 and -0 the first stays. It starts empty (+inf..-inf), so that
// the first finite coordinate starts it.
struct Range {
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();

  void take(float c) {
    if (std::isfinite(c)) {
      min = lanes::lower(c, min);
      max = lanes::higher(c, max);
    }
  }
  // An axis without a finite coordinate is 0..0.
  [[nodiscard]] Range done() const { return min > max ? Range{0.0f, 0.0f} : *this; }
};

// One axis fitted onto the image: in single precision, or in double where the
// widened float extent overflows.
struct AxisFit {
  bool wide;
  Axis<float> single;
  Axis<double> dual;
};

inline AxisFit fit(const Range& r) {
  const Axis<float> single = fitAxis<float>(r.min, r.max);
  if (std::isfinite(single.span)) {
    return {false, single, {}};
  }
  return {true, single, fitAxis<double>(r.min, r.max)};
}

template <class T>
T positionOn(const Axis<T>& a, float c) {
  return (T{c} - a.low) / a.span;
}

// The column of x and the row of y. Image rows grow downward while y grows upward.
template <class T>
int columnOn(const Axis<T>& a, float x, int width) {
  return toIndex(positionOn(a, x) * static_cast<T>(width), width);
}
template <class T>
int rowOn(const Axis<T>& a, float y, int height) {
  return toIndex((T{1} - positionOn(a, y)) * static_cast<T>(height), height);
}

inline int columnOf(const AxisFit& f, float x, int width) {
  return f.wide ? columnOn(f.dual, x, width) : columnOn(f.single, x, width);
}
inline int rowOf(const AxisFit& f, float y, int height) {
  return f.wide ? rowOn(f.dual, y, height) : rowOn(f.single, y, height);
}

struct Bounds {
  Range x;
  Range y;
};

// The bounding box of the points, each axis on its own.
inline Bounds boundsOf(const Vec2* points, std::size_t count) {
  Bounds box;
  for (std::size_t k = 0; k < count; ++k) {
    box.x.take(points[k].x);
    box.y.take(points[k].y);
  }
  return {box.x.done(), box.y.done()};
}

// The bytes of a colour as one word, red lowest, then green and blue.
inline uint32_t rgbWord(const Vec4& colour) {
#if defined(GRADIENT_FOUR_LANES)
  // All four channels in one go: the float code compiles to branches, which
  // mispredict on colours that vary from pixel to pixel.
  return lanes::packBytes(byteValue(lanes::Float4::load(&colour.x)));
#else
  return uint32_t{toByte(colour.x)} | uint32_t{toByte(colour.y)} << 8 |
         uint32_t{toByte(colour.z)} << 16;
#endif
}

// Writes the three bytes of an rgbWord at `pixel` in `order`.
template <PixelOrder order>
void putPixel(uint32_t rgb, uint8_t* pixel) {
  const auto red = static_cast<uint8_t>(rgb);
  const auto blue = static_cast<uint8_t>(rgb >> 16);
  pixel[0] = order == PixelOrder::rgb ? red : blue;
  pixel[1] = static_cast<uint8_t>(rgb >> 8);
  pixel[2] = order == PixelOrder::rgb ? blue : red;
}

}  // namespace gradient::grid2_detail

#endif  // GRADIENT_GRID2_DETAIL_H
