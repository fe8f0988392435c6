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
// renderToRGB fits the bounding box of all points, widened by 5 % of its extent
// on each side, onto the whole image and writes each point's colour into the one
// pixel under it; larger y is nearer the top. It does not interpolate or blend:
// a later point on the same pixel overwrites an earlier one, and pixels without
// a point keep the background. Channels are clamped to 0..1 and truncated to
// bytes (c * 255); alpha is carried but never reaches the image.
//
// Errors: std::invalid_argument when
//   - width or height is not positive ("Width and height must be positive"),
//   - width * height * 3 exceeds 2,147,483,647 (the buffer is addressed with
//     32-bit signed offsets),
//   - colors has fewer entries than points.
// Extra colours beyond the number of points are ignored.
#ifndef GRADIENT_GRID2_H
#define GRADIENT_GRID2_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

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

// Truncates, not rounds: n / 255 converts back to exactly n for every byte n.
// The explicit NaN test matters: converting NaN to an integer is undefined.
inline uint8_t toByte(float c) {
  if (c < 0.0f) {
    return 0;
  }
  if (c > 1.0f) {
    return 255;
  }
  if (c != c) {
    return 0;
  }
  return static_cast<uint8_t>(c * 255.0f);
}

// Truncates toward zero, then clamps to 0..size-1. Values that no int can hold
// (NaN, infinities, far-away points) are clamped before the conversion, which
// would otherwise be undefined.
inline int toIndex(float position, int size) {
  constexpr float kIntLimit = 2147483648.0f;  // 2^31, the first float past INT_MAX
  if (!(position >= 1.0f)) {                  // below 1 (or NaN): column or row 0
    return 0;
  }
  if (position >= kIntLimit) {
    return size - 1;
  }
  return std::min(static_cast<int>(position), size - 1);
}

struct Axis {
  float low;
  float span;
};

inline Axis fitAxis(float min, float max) {
  const float range = max - min;
  const float margin = range < kFlatExtent ? kFlatMargin : range * kMarginFraction;
  const float low = min - margin;
  const float high = max + margin;
  return {low, high - low};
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
  std::vector<uint8_t> rgb(static_cast<std::size_t>(size));
  const uint8_t bgRed = toByte(background.x);
  const uint8_t bgGreen = toByte(background.y);
  const uint8_t bgBlue = toByte(background.z);
  for (std::size_t offset = 0; offset < rgb.size(); offset += kChannels) {
    rgb[offset] = bgRed;
    rgb[offset + 1] = bgGreen;
    rgb[offset + 2] = bgBlue;
  }
  if (points.empty()) {
    return rgb;
  }

  float minX = points.front().x;
  float maxX = minX;
  float minY = points.front().y;
  float maxY = minY;
  for (const Vec2& p : points) {
    if (p.x < minX)
      minX = p.x;
    if (p.x > maxX)
      maxX = p.x;
    if (p.y < minY)
      minY = p.y;
    if (p.y > maxY)
      maxY = p.y;
  }
  const Axis ax = fitAxis(minX, maxX);
  const Axis ay = fitAxis(minY, maxY);
  const auto fWidth = static_cast<float>(width);
  const auto fHeight = static_cast<float>(height);

  for (std::size_t k = 0; k < points.size(); ++k) {
    const Vec2& p = points[k];
    const int column = toIndex(((p.x - ax.low) / ax.span) * fWidth, width);
    // Image rows grow downward while y grows upward.
    const float fy = (p.y - ay.low) / ay.span;
    const int row = toIndex((1.0f - fy) * fHeight, height);
    // Fits an int: the size check above bounds every offset.
    const auto offset = static_cast<std::size_t>(row * width + column) * kChannels;
    const Vec4& c = colors[k];
    rgb[offset] = toByte(c.x);
    rgb[offset + 1] = toByte(c.y);
    rgb[offset + 2] = toByte(c.z);
  }
  return rgb;
}

#endif  // GRADIENT_GRID2_H
