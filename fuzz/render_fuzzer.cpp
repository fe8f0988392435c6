// SPDX-License-Identifier: MIT
// Grid2::renderToRGB on arbitrary points (NaN, infinities, huge and tiny
// values), colours, backgrounds and sizes.
//
// Input: a shape byte, width and height (int32, either raw or folded into a
// small range), the background, then points with their colours until the
// input ends. The shape byte also picks how points and colours are read (raw
// floats, or small steps that make ordinary geometry and shared pixels likely)
// and whether the grid has one colour too few, exactly enough or extra.
//
// Properties: invalid sizes and a short colour list throw
// std::invalid_argument (non-positive sizes with the fixed message); otherwise
// the buffer holds width * height * 3 bytes, every pixel holds the background
// or the colour of some point, the last point's colour is never overwritten,
// no more pixels change than there are points, the box and plot over lanes
// give the image of one point at a time, and the grid is not modified.
// Colours are held in a vector of exactly their size, so that reading past
// them is an AddressSanitizer finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include <gradient/grid2.h>

#include "fuzz_support.h"
#include "grid2_detail.h"

namespace {

constexpr int64_t kMaxPixels = int64_t{64} * 64;  // keeps one run to microseconds
constexpr std::size_t kMaxPoints = 512;

// -2 .. 61: the non-positive sizes and small images, with 1 often enough.
float smallCoordinate(int8_t raw) {
  return static_cast<float>(raw) / 4.0f;
}

float smallChannel(uint8_t raw) {
  return static_cast<float>(raw) / 200.0f - 0.1f;  // a little beyond 0..1 on both sides
}

uint32_t pixelKey(uint8_t r, uint8_t g, uint8_t b) {
  return uint32_t{r} << 16 | uint32_t{g} << 8 | b;
}

uint32_t colourKey(const Vec4& c) {
  using gradient::grid2_detail::toByte;
  return pixelKey(toByte(c.x), toByte(c.y), toByte(c.z));
}

template <class T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const uint8_t shape = in.byte();
  const fuzz::ImageSize dims = fuzz::takeImageSize(in, shape, 64u);
  const int width = dims.width;
  const int height = dims.height;
  const int colourSurplus = (shape >> 2) % 4 - 1;  // -1, 0, 1 or 2
  const bool rawPoints = (shape & 16) != 0;
  const bool rawColours = (shape & 32) != 0;

  Vec4 background;
  if (rawColours) {
    background = in.take<Vec4>();
  } else {
    background = {smallChannel(in.byte()), smallChannel(in.byte()), smallChannel(in.byte()),
                  smallChannel(in.byte())};
  }

  std::vector<Vec2> points;
  std::vector<Vec4> colours;
  while (!in.empty() && points.size() < kMaxPoints) {
    if (rawPoints) {
      points.push_back(in.take<Vec2>());
    } else {
      points.push_back({smallCoordinate(in.take<int8_t>()), smallCoordinate(in.take<int8_t>())});
    }
    if (rawColours) {
      colours.push_back(in.take<Vec4>());
    } else {
      colours.push_back({smallChannel(in.byte()), smallChannel(in.byte()), smallChannel(in.byte()),
                         smallChannel(in.byte())});
    }
  }
  if (colourSurplus < 0 && !colours.empty()) {
    colours.pop_back();
  }
  for (int extra = 0; extra < colourSurplus; ++extra) {
    colours.push_back({1.0f, 1.0f, 1.0f, 1.0f});
  }

  Grid2 grid;
  grid.points = points;
  grid.colors = std::vector<Vec4>(colours.begin(), colours.end());  // capacity == size
  FUZZ_CHECK(grid.colors.capacity() == grid.colors.size());

  const bool badSize = width <= 0 || height <= 0;
  const int64_t pixels = int64_t{width} * height;  // up to 2^62: times 3 would overflow
  const bool tooLarge = !badSize && pixels > std::numeric_limits<int32_t>::max() / 3;
  const bool fewerColours = grid.colors.size() < grid.points.size();
  if (!badSize && !tooLarge && pixels > kMaxPixels) {
    return 0;  // valid but slow to check; the small sizes cover the same code
  }

  std::vector<uint8_t> rgb;
  try {
    rgb = grid.renderToRGB(width, height, background);
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK(badSize || tooLarge || fewerColours);
    if (badSize) {
      FUZZ_CHECK(std::strcmp(e.what(), "Width and height must be positive") == 0);
    }
    FUZZ_CHECK(sameBytes(grid.points, points) && sameBytes(grid.colors, colours));
    return 0;
  }
  FUZZ_CHECK(!badSize && !tooLarge && !fewerColours);
  FUZZ_CHECK(sameBytes(grid.points, points) && sameBytes(grid.colors, colours));
  FUZZ_CHECK(rgb.size() == static_cast<std::size_t>(pixels * 3));

  const uint32_t backgroundKey = colourKey(background);
  std::set<uint32_t> produced = {backgroundKey};
  for (std::size_t k = 0; k < points.size(); ++k) {
    produced.insert(colourKey(colours[k]));
  }
  std::size_t changed = 0;
  bool lastColourShown = points.empty();
  const uint32_t lastKey = points.empty() ? 0 : colourKey(colours[points.size() - 1]);
  for (std::size_t offset = 0; offset < rgb.size(); offset += 3) {
    const uint32_t key = pixelKey(rgb[offset], rgb[offset + 1], rgb[offset + 2]);
    FUZZ_CHECK(produced.count(key) == 1);
    changed += key != backgroundKey ? 1 : 0;
    lastColourShown = lastColourShown || key == lastKey;
  }
  FUZZ_CHECK(changed <= points.size());
  // The box and plot over lanes give what one point at a time gives.
  {
    using namespace gradient::grid2_detail;
    Bounds box;
    for (const Vec2& p : points) {
      box.x.takeFinite(p.x);
      box.y.takeFinite(p.y);
    }
    const AxisFit ax = fit(box.x.done());
    const AxisFit ay = fit(box.y.done());
    if (!ax.wide && !ay.wide) {
      // The background alone, then every point over it one at a time.
      std::vector<uint8_t> reference = Grid2{}.renderToRGB(width, height, background);
      (void)plot<float>(points.data(), colours.data(), points.size(), ax.single, ay.single, width,
                        height, reference.data());
      FUZZ_CHECK(reference == rgb);
    }
  }
  FUZZ_CHECK(lastColourShown);  // nothing is drawn after the last point
  if (pixels == 1 && !points.empty()) {
    FUZZ_CHECK(pixelKey(rgb[0], rgb[1], rgb[2]) == lastKey);  // every point lands on it
  }
  return 0;
}
