// grid2.h - points, colours and a rasteriser that scatters points onto an RGB image.
//
// Usage:
//   Grid2 grid;
//   grid.points.push_back({0.0f, 0.0f});
//   grid.colors.push_back({1.0f, 0.0f, 0.0f, 1.0f});
//   std::vector<uint8_t> rgb = grid.renderToRGB(512, 512, {0.0f, 0.0f, 0.0f, 1.0f});
//
// Image buffer layout: width * height * 3 bytes, row by row, row 0 at the top,
// each pixel red, green, blue. Pixel (column c, row r) starts at byte
// (r * width + c) * 3.
//
// renderToRGB fits the bounding box of the points, widened by 5 % of its extent
// on each side, onto the whole image and writes each point's colour into the one
// pixel under it; larger y is nearer the top. It does not interpolate or blend:
// a later point on the same pixel overwrites an earlier one, and pixels without
// a point keep the background. Channels are clamped to 0..1 and truncated to
// bytes (c * 255); alpha is carried but never reaches the image.
//
// The box is taken over the finite coordinates, each axis on its own, starting
// from the first; a coordinate replaces an extreme only if strictly beyond it.
// Each axis is then mapped in single precision, every operation rounded in turn,
// so that the same points give the same image everywhere. Points that are far
// out or not numbers still land inside the image:
//   - A non-finite coordinate is left out of the box and lands on the edge:
//     x = +inf on the last column, -inf and NaN on column 0; y = +inf and NaN
//     on row 0 (the top), -inf on the last row. An axis without any finite
//     coordinate is fitted as if every point were at 0 there.
//   - Where the widened extent of an axis overflows single precision (finite
//     points more than about 3e38 apart), that axis is mapped in double
//     precision instead, so that points far apart stay apart.
//   - Where every finite coordinate of an axis is one value beyond about 2^20
//     in magnitude, the fixed margin of a flat axis is lost to rounding and
//     the axis has no extent: its points land on column 0 (or row 0).
//
// Errors: std::invalid_argument when
//   - width or height is not positive ("Width and height must be positive"),
//   - width * height * 3 exceeds 2,147,483,647 (the buffer is addressed with
//     32-bit signed offsets),
//   - colors has fewer entries than points.
// Extra colours beyond the number of points are ignored.
//
// On x86-64 the bounding box, and the plotting of images up to 2^24 bytes, run
// four points at a time with SSE2, giving exactly what the one-point-at-a-time
// code in grid2_detail gives, so the image is the same on every processor.
#ifndef GRADIENT_GRID2_H
#define GRADIENT_GRID2_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct Vec2 {
  float x;  // grows to the right
  float y;  // grows toward the top of the image
};

struct Vec4 {
  float x;  // red
  float y;  // green
  float z;  // blue
  float w;  // alpha: carried, never rendered
};

struct Grid2 {
  std::vector<Vec2> points;
  std::vector<Vec4> colors;  // colors[k] is the colour of points[k]

  [[nodiscard]] std::vector<uint8_t> renderToRGB(int width, int height,
                                                 const Vec4& background) const;
};

namespace grid2_detail {

inline constexpr int kChannels = 3;              // red, green, blue
inline constexpr float kMarginFraction = 0.05f;  // of the extent, on each side
inline constexpr float kFlatExtent = 1e-10f;     // below this an axis counts as flat...
inline constexpr float kFlatMargin = 0.05f;      // ...and is widened by a fixed amount

// Clamps to 0..1 and truncates, not rounds: n / 255 converts back to exactly
// n for every byte n. The value is scaled before it is clamped, which gives
// the same bytes (the scaling is monotonic and exact at 0 and 1) and matches
// the SIMD path below. NaN gives 0: it fails `scaled > 0`, and converting it
// to an integer would be undefined.
inline uint8_t toByte(float c) {
  const float scaled = c * 255.0f;
  const float low = scaled > 0.0f ? scaled : 0.0f;
  return static_cast<uint8_t>(low < 255.0f ? low : 255.0f);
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

struct Bounds {
  float minX;
  float maxX;
  float minY;
  float maxY;
};

// The selects of the box rule: a candidate replaces the current extreme only
// if strictly beyond it, so a NaN never does, and of 0 and -0 the first stays.
inline float lower(float candidate, float current) {
  return candidate < current ? candidate : current;
}
inline float higher(float candidate, float current) {
  return candidate > current ? candidate : current;
}

// Widens `box` by the finite coordinates of `count` points, in point order.
inline Bounds extendBounds(Bounds box, const Vec2* points, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const Vec2& p = points[k];
    if (std::isfinite(p.x)) {
      box.minX = lower(p.x, box.minX);
      box.maxX = higher(p.x, box.maxX);
    }
    if (std::isfinite(p.y)) {
      box.minY = lower(p.y, box.minY);
      box.maxY = higher(p.y, box.maxY);
    }
  }
  return box;
}

// The bounding box of count >= 1 points, one point at a time. It starts empty
// (+inf..-inf), so that the first finite coordinate of each axis starts it;
// an axis that has none is 0..0.
inline Bounds boundsScalar(const Vec2* points, std::size_t count) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  Bounds box = extendBounds({kInf, -kInf, kInf, -kInf}, points, count);
  if (box.minX > box.maxX) {
    box.minX = box.maxX = 0.0f;
  }
  if (box.minY > box.maxY) {
    box.minY = box.maxY = 0.0f;
  }
  return box;
}

// Writes the colour of each of `count` points into the pixel under it, in
// point order, one point at a time. X and Y are the precisions of the axes.
template <class X, class Y>
void plotScalar(const Vec2* points, const Vec4* colors, std::size_t count, const Axis<X>& ax,
                const Axis<Y>& ay, int width, int height, uint8_t* out) {
  const auto fWidth = static_cast<X>(width);
  const auto fHeight = static_cast<Y>(height);
  for (std::size_t k = 0; k < count; ++k) {
    const int column = toIndex(((X{points[k].x} - ax.low) / ax.span) * fWidth, width);
    // Image rows grow downward while y grows upward.
    const Y fy = (Y{points[k].y} - ay.low) / ay.span;
    const int row = toIndex((Y{1} - fy) * fHeight, height);
    // Fits an int: the size check in renderToRGB bounds every pixel index.
    uint8_t* const pixel = out + static_cast<std::size_t>(row * width + column) * kChannels;
    pixel[0] = toByte(colors[k].x);
    pixel[1] = toByte(colors[k].y);
    pixel[2] = toByte(colors[k].z);
  }
}

#if defined(__SSE2__)
// The same two passes four points at a time, with SSE2 (every x86-64 has it).
// Each step is the scalar step's operation on four lanes, in the same order
// and single precision, so the pixels come out identical: minps/maxps return
// their second operand when the first is NaN or not beyond it, exactly the
// selects above. These passes are most of the time of a render.

static_assert(sizeof(Vec2) == 2 * sizeof(float), "points are read as packed float pairs");
static_assert(sizeof(Vec4) == 4 * sizeof(float), "colours are read as packed float quads");

// Whether two lane results are 0 and -0. Equal values have equal bits
// otherwise; for these two the rule keeps the one that came first, and the
// lanes have lost which one that was.
inline bool opposedZeros(float a, float b) {
  return a == b && std::signbit(a) != std::signbit(b);
}

// Minima and maxima lane by lane, x in lanes 0 and 2, y in lanes 1 and 3; two
// pairs of accumulators so that the loop is not held up by the latency of one
// chain. Every lane starts from the first point and takes infinities and NaNs
// like finite values: that costs nothing in the loop, and a box that comes out
// finite is then exactly the rule's box over the points seen. A box that does
// not (an infinity, a NaN first point), or lanes that end on 0 and -0, are
// rare: those inputs take the scalar pass. The last few points are merged
// with the rule's own step.
inline Bounds boundsSse2(const Vec2* points, std::size_t count) {
  const __m128 first = _mm_setr_ps(points[0].x, points[0].y, points[0].x, points[0].y);
  __m128 min0 = first;
  __m128 max0 = first;
  __m128 min1 = first;
  __m128 max1 = first;
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m128 a = _mm_loadu_ps(&points[k].x);  // x, y of points k and k + 1
    const __m128 b = _mm_loadu_ps(&points[k + 2].x);
    min0 = _mm_min_ps(a, min0);
    max0 = _mm_max_ps(a, max0);
    min1 = _mm_min_ps(b, min1);
    max1 = _mm_max_ps(b, max1);
  }
  alignas(16) std::array<float, 4> mins0{};
  alignas(16) std::array<float, 4> mins1{};
  alignas(16) std::array<float, 4> maxs0{};
  alignas(16) std::array<float, 4> maxs1{};
  _mm_store_ps(mins0.data(), min0);
  _mm_store_ps(mins1.data(), min1);
  _mm_store_ps(maxs0.data(), max0);
  _mm_store_ps(maxs1.data(), max1);
  // Axis a (0 for x, 1 for y) is in lanes a and a + 2 of both accumulators.
  bool ordered = true;
  const auto merge = [&ordered](const std::array<float, 4>& lanes0,
                                const std::array<float, 4>& lanes1, std::size_t axis,
                                float (*select)(float, float)) {
    const std::array<float, 4> results = {lanes0[axis], lanes0[axis + 2], lanes1[axis],
                                          lanes1[axis + 2]};
    float extreme = results[0];
    for (const float result : results) {
      extreme = select(result, extreme);
    }
    for (const float result : results) {
      ordered = ordered && !opposedZeros(result, extreme);
    }
    return extreme;
  };
  const Bounds box{merge(mins0, mins1, 0, lower), merge(maxs0, maxs1, 0, higher),
                   merge(mins0, mins1, 1, lower), merge(maxs0, maxs1, 1, higher)};
  const bool finite = std::isfinite(box.minX) && std::isfinite(box.maxX) &&
                      std::isfinite(box.minY) && std::isfinite(box.maxY);
  if (!finite || !ordered) {
    return boundsScalar(points, count);
  }
  return extendBounds(box, points + k, count - k);
}

// toByte on four floats at once (any four: the channels of one colour, or one
// channel of four colours), as four 32-bit lanes.
inline __m128i toByteLanes(__m128 channels) {
  const __m128 k255 = _mm_set1_ps(255.0f);
  const __m128 scaled = _mm_mul_ps(channels, k255);
  return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(scaled, _mm_setzero_ps()), k255));
}

// toByte on the four channels of one colour.
inline __m128i toBytes4(const Vec4& color) {
  return toByteLanes(_mm_loadu_ps(&color.x));
}

// Four points at a time, for images of at most 2^24 bytes: then every column,
// row and byte offset is an integer that single precision holds exactly, so
// the clamps and the offset arithmetic can stay in float lanes. Clamping to
// the last column (or row) before truncating gives what toIndex gives: both
// are the last index for anything beyond it, and the truncation itself below.
inline constexpr int kFloatExactLimit = 1 << 24;

inline void plotSse2(const Vec2* points, const Vec4* colors, std::size_t count,
                     const Axis<float>& ax, const Axis<float>& ay, int width, int height,
                     uint8_t* out) {
  const __m128 lowX = _mm_set1_ps(ax.low);
  const __m128 spanX = _mm_set1_ps(ax.span);
  const __m128 lowY = _mm_set1_ps(ay.low);
  const __m128 spanY = _mm_set1_ps(ay.span);
  const __m128 fWidth = _mm_set1_ps(static_cast<float>(width));
  const __m128 fHeight = _mm_set1_ps(static_cast<float>(height));
  const __m128 lastColumn = _mm_set1_ps(static_cast<float>(width - 1));
  const __m128 lastRow = _mm_set1_ps(static_cast<float>(height - 1));
  const __m128 channels = _mm_set1_ps(static_cast<float>(kChannels));
  const __m128 zero = _mm_setzero_ps();
  alignas(16) std::array<int, 4> offsets{};
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m128 a = _mm_loadu_ps(&points[k].x);  // x, y of points k and k + 1
    const __m128 b = _mm_loadu_ps(&points[k + 2].x);
    const __m128 xs = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 ys = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 fx = _mm_mul_ps(_mm_div_ps(_mm_sub_ps(xs, lowX), spanX), fWidth);
    const __m128 fy = _mm_div_ps(_mm_sub_ps(ys, lowY), spanY);
    const __m128 fRow = _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), fy), fHeight);
    // max(p, 0) is 0 for NaN, as in toIndex; then clamp, truncate and back.
    const __m128 column =
        _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(fx, zero), lastColumn)));
    const __m128 row =
        _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(fRow, zero), lastRow)));
    const __m128 offset = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(row, fWidth), column), channels);
    _mm_store_si128(reinterpret_cast<__m128i*>(offsets.data()), _mm_cvttps_epi32(offset));
    // Sixteen bytes: red, green, blue, alpha of each of the four points.
    __m128i rgba =
        _mm_packus_epi16(_mm_packs_epi32(toBytes4(colors[k]), toBytes4(colors[k + 1])),
                         _mm_packs_epi32(toBytes4(colors[k + 2]), toBytes4(colors[k + 3])));
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const auto bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(rgba));
      rgba = _mm_srli_si128(rgba, 4);
      uint8_t* const pixel = out + offsets[lane];
      pixel[0] = static_cast<uint8_t>(bytes);
      pixel[1] = static_cast<uint8_t>(bytes >> 8);
      pixel[2] = static_cast<uint8_t>(bytes >> 16);
    }
  }
  plotScalar(points + k, colors + k, count - k, ax, ay, width, height, out);
}
#endif  // __SSE2__

inline Bounds bounds(const Vec2* points, std::size_t count) {
#if defined(__SSE2__)
  return boundsSse2(points, count);
#else
  return boundsScalar(points, count);
#endif
}

inline void plot(const Vec2* points, const Vec4* colors, std::size_t count, const Axis<float>& ax,
                 const Axis<float>& ay, int width, int height, uint8_t* out) {
#if defined(__SSE2__)
  if (width <= kFloatExactLimit / kChannels / height) {  // width * height * 3 <= 2^24
    plotSse2(points, colors, count, ax, ay, width, height, out);
    return;
  }
#endif
  plotScalar(points, colors, count, ax, ay, width, height, out);
}

// Which passes scatter runs: the fastest the processor has, or the
// one-point-at-a-time ones that the fast ones must equal.
enum class Passes { fastest, scalar };

// Finds the box of count >= 1 points, fits it onto the image and plots them.
// An axis whose span overflows float is fitted and mapped in double precision
// by the same expressions; that is rare and takes the scalar pass.
inline void scatter(const Vec2* points, const Vec4* colors, std::size_t count, int width,
                    int height, uint8_t* out, Passes passes) {
  const Bounds box =
      passes == Passes::fastest ? bounds(points, count) : boundsScalar(points, count);
  const Axis<float> ax = fitAxis<float>(box.minX, box.maxX);
  const Axis<float> ay = fitAxis<float>(box.minY, box.maxY);
  const bool wideX = !std::isfinite(ax.span);
  const bool wideY = !std::isfinite(ay.span);
  if (wideX && wideY) {
    plotScalar(points, colors, count, fitAxis<double>(box.minX, box.maxX),
               fitAxis<double>(box.minY, box.maxY), width, height, out);
  } else if (wideX) {
    plotScalar(points, colors, count, fitAxis<double>(box.minX, box.maxX), ay, width, height, out);
  } else if (wideY) {
    plotScalar(points, colors, count, ax, fitAxis<double>(box.minY, box.maxY), width, height, out);
  } else if (passes == Passes::fastest) {
    plot(points, colors, count, ax, ay, width, height, out);
  } else {
    plotScalar(points, colors, count, ax, ay, width, height, out);
  }
}

}  // namespace grid2_detail

inline std::vector<uint8_t> Grid2::renderToRGB(int width, int height,
                                               const Vec4& background) const {
  using namespace grid2_detail;
  if (width <= 0 || height <= 0) {
    throw std::invalid_argument("Width and height must be positive");
  }
  // Checked by division so that the check itself cannot overflow.
  if (width > std::numeric_limits<int>::max() / kChannels / height) {
    throw std::invalid_argument("Image too large: width * height * 3 must not exceed 2147483647");
  }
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

  scatter(points.data(), colors.data(), points.size(), width, height, out, Passes::fastest);
  return rgb;
}

#endif  // GRADIENT_GRID2_H
