// SPDX-License-Identifier: MIT
// grid2_detail.h - the rules of the rasteriser, written once for renderToRGB
// and LatticeRaster: the size check, the bounding box, the fitting of an axis,
// where a coordinate lands and how a channel becomes a byte.
#ifndef GRADIENT_GRID2_DETAIL_H
#define GRADIENT_GRID2_DETAIL_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <gradient/detail/pixel_bytes.h>
#include <gradient/grid2.h>

#include "image_lanes.h"
#include "image_lanes8.h"

namespace gradient::grid2_detail {

inline constexpr int kChannels = pixel_detail::kBytesPerPixel;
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

// An image size in the precision of T, converted as static_cast<T> would.
template <class T>
T sizeIn(int size) {
  if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<T>(size);
  } else {
    return T{static_cast<float>(size)};
  }
}

// Truncates toward zero, then clamps to 0..size-1. Values that no int can hold
// (NaN, infinities, far-away points) are clamped before the conversion, which
// would otherwise be undefined: below 0 (or NaN) becomes 0, from 2^31 up the
// largest float below 2^31, which then clamps to size - 1. T is float, double
// on an axis mapped in double precision, or lanes::Float4 for four points.
//
// Where T holds size - 1 exactly (every float up to 2^24), clamping to it
// before the conversion gives the same index, the conversion being monotonic
// and exact there, and saves the integer select, which four lanes of SSE2
// spell in four instructions.
inline constexpr int kFloatExactLimit = 1 << 24;

template <class T>
auto toIndex(T position, int size) {
  using lanes::higher;
  using lanes::lower;
  using Ints = typename lanes::IntsOf<T>::type;
  const T low = higher(position, T{0.0f});
  if (size - 1 <= kFloatExactLimit) {
    return lanes::truncate(lower(low, sizeIn<T>(size - 1)));
  }
  return lower(Ints(lanes::truncate(lower(low, T{kBelowIntLimit}))), Ints(size - 1));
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

// The extent of one axis in the order its coordinates are taken: a
// coordinate replaces an extreme only if strictly beyond it, so a NaN never
// does, and of 0 and -0 the first stays. It starts empty (+inf..-inf), so that
// the first coordinate that is a number starts it. F is float, or
// lanes::Float4 for four coordinates at once, each lane an extent of its own.
// The box leaves infinities out; taken, they leave an extreme that is not
// finite, and boundsOf then takes the points again with takeFinite.
template <class F>
struct Extremes {
  F min{std::numeric_limits<float>::infinity()};
  F max{-std::numeric_limits<float>::infinity()};

  void take(F c) {
    min = lanes::lower(c, min);
    max = lanes::higher(c, max);
  }
  void takeFinite(float c) {
    if (std::isfinite(c)) {
      take(c);
    }
  }
  [[nodiscard]] bool finite() const { return std::isfinite(min) && std::isfinite(max); }
  // An axis without a finite coordinate is 0..0.
  [[nodiscard]] Extremes done() const { return min > max ? Extremes{0.0f, 0.0f} : *this; }
};

using Range = Extremes<float>;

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

// T is the precision of the mapping; C is float, or lanes::Float4 for T = Float4.
template <class T, class C>
T positionOn(const Axis<T>& a, C c) {
  return (T{c} - a.low) / a.span;
}

// The column of x and the row of y. Image rows grow downward while y grows upward.
template <class T, class C>
auto columnOn(const Axis<T>& a, C x, int width) {
  return toIndex(positionOn(a, x) * sizeIn<T>(width), width);
}
template <class T, class C>
auto rowOn(const Axis<T>& a, C y, int height) {
  return toIndex((T{1.0f} - positionOn(a, y)) * sizeIn<T>(height), height);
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

// Extents of F side by side, each over the points in turn, x and y in
// alternate lanes, so that the chains of selects do not hold up the loop: a
// select waits for the one before it in its chain, and one chain a load would
// take 3 cycles a point.
inline constexpr std::size_t kExtents = 4;
template <class F>
inline constexpr std::size_t kPointsPerStep = kExtents* lanes::kLanes<F> / 2;
template <class F>
using LaneExtents = std::array<Extremes<F>, kExtents>;

// The extremes of one axis (0 for x, 1 for y: the even lanes or the odd ones)
// over all the extents, into `out`, or false where lanes end on 0 and -0: the
// rule keeps the first of the two, and the lanes have lost which one that was.
template <class F>
bool mergeLanes(const LaneExtents<F>& extents, std::size_t axis, Range& out) {
  constexpr std::size_t kPerExtent = lanes::kLanes<F> / 2;
  std::array<float, kExtents * kPerExtent> mins{};
  std::array<float, kExtents * kPerExtent> maxs{};
  for (std::size_t e = 0; e < kExtents; ++e) {
    const std::array<float, lanes::kLanes<F>> low = lanes::toArray(extents[e].min);
    const std::array<float, lanes::kLanes<F>> high = lanes::toArray(extents[e].max);
    for (std::size_t n = 0; n < kPerExtent; ++n) {
      mins[e * kPerExtent + n] = low[2 * n + axis];
      maxs[e * kPerExtent + n] = high[2 * n + axis];
    }
  }
  for (std::size_t n = 0; n < mins.size(); ++n) {
    out.min = lanes::lower(mins[n], out.min);
    out.max = lanes::higher(maxs[n], out.max);
  }
  for (std::size_t n = 0; n < mins.size(); ++n) {
    if ((mins[n] == out.min && std::signbit(mins[n]) != std::signbit(out.min)) ||
        (maxs[n] == out.max && std::signbit(maxs[n]) != std::signbit(out.max))) {
      return false;
    }
  }
  return true;
}

// The box of the first points, kPointsPerStep<F> at a time while whole steps
// remain; returns how many it took, 0 where zeros of both signs ended in
// different lanes (rare: those points take the one-at-a-time loop).
template <class F>
std::size_t boxOfSteps(const Vec2* points, std::size_t count, Range& x, Range& y) {
  constexpr std::size_t kStep = kPointsPerStep<F>;
  constexpr std::size_t kPerExtent = lanes::kLanes<F> / 2;
  if (count < kStep) {
    return 0;
  }
  LaneExtents<F> extents;
  std::size_t k = 0;
  for (; k + kStep <= count; k += kStep) {
    for (std::size_t e = 0; e < kExtents; ++e) {
      extents[e].take(F::load(&points[k + kPerExtent * e].x));
    }
  }
  Range boxX;
  Range boxY;
  if (!mergeLanes(extents, 0, boxX) || !mergeLanes(extents, 1, boxY)) {
    return 0;
  }
  x = boxX;
  y = boxY;
  return k;
}

// The bounding box of the points, each axis on its own; the first `counted`
// of them are in `box` already.
inline Bounds boundsAfter(const Vec2* points, std::size_t count, std::size_t counted, Bounds box) {
  for (std::size_t k = counted; k < count; ++k) {
    box.x.take(points[k].x);
    box.y.take(points[k].y);
  }
  // Infinities, or no number at all on an axis: rare, and the box is then
  // taken again over the finite coordinates alone.
  if (!box.x.finite() || !box.y.finite()) {
    box = {};
    for (std::size_t k = 0; k < count; ++k) {
      box.x.takeFinite(points[k].x);
      box.y.takeFinite(points[k].y);
    }
  }
  return {box.x.done(), box.y.done()};
}

// The bounding box over F's lanes, the points after the last whole step one
// at a time. F = float takes them all one at a time.
template <class F>
Bounds boundsOf(const Vec2* points, std::size_t count) {
  Bounds box;
  std::size_t counted = 0;
  if constexpr (lanes::kLanes < F >> 1) {
    counted = boxOfSteps<F>(points, count, box.x, box.y);
  }
  return boundsAfter(points, count, counted, box);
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

// rgbWord of kLanes<F> colours.
template <class F>
std::array<uint32_t, lanes::kLanes<F>> rgbWords(const Vec4* colours) {
#if defined(GRADIENT_FOUR_LANES)
  if constexpr (std::is_same_v<F, lanes::Float4>) {
    using lanes::Float4;
    return lanes::packBytes(
        byteValue(Float4::load(&colours[0].x)), byteValue(Float4::load(&colours[1].x)),
        byteValue(Float4::load(&colours[2].x)), byteValue(Float4::load(&colours[3].x)));
  } else
#endif
#if defined(GRADIENT_EIGHT_LANES)
      if constexpr (std::is_same_v<F, lanes::Float8>) {
    using lanes::Float8;  // two colours a value
    return lanes::packBytes(
        byteValue(Float8::load(&colours[0].x)), byteValue(Float8::load(&colours[2].x)),
        byteValue(Float8::load(&colours[4].x)), byteValue(Float8::load(&colours[6].x)));
  } else
#endif
  {
    return {rgbWord(colours[0])};
  }
}

// Writes the three bytes of an rgbWord at `pixel` in `order`.
template <PixelOrder order>
void putPixel(uint32_t rgb, uint8_t* pixel) {
  constexpr pixel_detail::ChannelOffsets at =
      order == PixelOrder::rgb ? pixel_detail::kRgb : pixel_detail::kBgr;
  const auto red = static_cast<uint8_t>(rgb);
  const auto blue = static_cast<uint8_t>(rgb >> 16);
  pixel[at.red] = red;
  pixel[at.green] = static_cast<uint8_t>(rgb >> 8);
  pixel[at.blue] = blue;
}

// One lattice row's points over a row of background, in lattice order, so
// that where columns share a pixel the last one wins, kLanes<F> at a time
// while whole groups remain; returns how many it plotted. The order is a
// template argument so that each pixel's stores are fixed at compile time.
template <class F, PixelOrder order>
std::size_t plotRow(const Vec4* colours, const uint32_t* columnOffset, std::size_t columns,
                    uint8_t* out) {
  constexpr std::size_t kGroup = lanes::kLanes<F>;
  std::size_t i = 0;
  for (; i + kGroup <= columns; i += kGroup) {
    const std::array<uint32_t, kGroup> words = rgbWords<F>(colours + i);
    for (std::size_t n = 0; n < kGroup; ++n) {
      putPixel<order>(words[n], out + columnOffset[i + n]);
    }
  }
  return i;
}

// Plots points in order, kLanes<F> at a time, while whole groups remain, on
// axes in single precision; returns how many it plotted. F = float plots
// them all, one at a time; lanes::Float4 four at a time, by the same
// expressions, so that both give the same pixels.
//
// Narrow: width and height are at most kNarrowLimit, where the pixel index
// has a cheaper form in four lanes (lanes::rowMajorNarrow).
inline constexpr int kNarrowLimit = 32767;

template <class F, bool narrow>
std::size_t plotAs(const Vec2* points, const Vec4* colours, std::size_t count,
                   const Axis<float>& ax, const Axis<float>& ay, int width, int height,
                   uint8_t* out) {
  constexpr std::size_t kGroup = lanes::kLanes<F>;
  using Ints = typename lanes::IntsOf<F>::type;
  static_assert(kChannels == 3, "the offset is index + index + index");
  const Axis<F> x{F{ax.low}, F{ax.span}};
  const Axis<F> y{F{ay.low}, F{ay.span}};
  std::size_t k = 0;
  for (; k + kGroup <= count; k += kGroup) {
    const std::array<F, 2> at = lanes::loadPairs<F>(&points[k].x);
    const Ints row = rowOn(y, at[1], height);
    const Ints column = columnOn(x, at[0], width);
    Ints index;
    if constexpr (narrow) {
      index = lanes::rowMajorNarrow(row, column, width);
    } else {
      index = row * Ints{width} + column;
    }
    // Fits an int: checkSize bounds every byte offset.
    const std::array<int, kGroup> offsets = lanes::toArray(index + index + index);
    const std::array<uint32_t, kGroup> words = rgbWords<F>(colours + k);
    for (std::size_t n = 0; n < kGroup; ++n) {
      putPixel<PixelOrder::rgb>(words[n], out + offsets[n]);
    }
  }
  return k;
}

template <class F>
std::size_t plot(const Vec2* points, const Vec4* colours, std::size_t count, const Axis<float>& ax,
                 const Axis<float>& ay, int width, int height, uint8_t* out) {
  if (width <= kNarrowLimit && height <= kNarrowLimit) {
    return plotAs<F, true>(points, colours, count, ax, ay, width, height, out);
  }
  return plotAs<F, false>(points, colours, count, ax, ay, width, height, out);
}

}  // namespace gradient::grid2_detail

#endif  // GRADIENT_GRID2_DETAIL_H
