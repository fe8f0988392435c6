// The four-lane passes of Grid2::renderToRGB against the one-point-at-a-time
// passes, on few points with awkward coordinates: NaNs (quiet, signalling,
// negative), infinities, both zeros, values near the float limits and ones
// whose extent overflows it. Counts of 1 to 9 points, where the lanes leave
// some over, are the common case.
//
// Input: a shape byte (bit 0: colours raw instead of from a palette), the
// width and height (1..32 each), a grey background, then for each point its x
// and y and its colour until the input ends. A coordinate byte c reads as
// (c - 64) / 4 below 0x80, as an entry of the table below up to 0xBF, and as
// a raw float from the next four bytes above that.
//
// Properties: the box of both passes has the same bits, is finite and holds
// every finite coordinate; the image that renderToRGB gives is byte for byte
// the one that the scalar passes plot on the same background.
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_support.h"
#include "grid2.h"

namespace {

constexpr std::size_t kMaxPoints = 64;
constexpr int kMaxSide = 32;

const std::array<float, 29> kAwkward = {
    0.0f,
    -0.0f,
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    std::bit_cast<float>(0x7fc00001u),  // a NaN with a payload
    std::numeric_limits<float>::signaling_NaN(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::max(),
    -std::numeric_limits<float>::max(),
    2e38f,
    -2e38f,
    3e38f,
    std::numeric_limits<float>::min(),
    -std::numeric_limits<float>::min(),
    std::numeric_limits<float>::denorm_min(),
    1e-10f,
    0.99e-10f,
    1000000.0f,
    1000000.125f,
    16777216.0f,
    1e30f,
    -1e30f,
    2147483648.0f,
    0.5f,
    -0.5f,
    1.0f,
    -1.0f,
    10.0f,
};

float coordinate(fuzz::Input& in) {
  const uint8_t c = in.byte();
  if (c < 0x80) {
    return static_cast<float>(c - 64) / 4.0f;
  }
  if (c < 0xC0) {
    return kAwkward[(c - 0x80u) % kAwkward.size()];
  }
  return in.take<float>();
}

// Two bits a channel: 0, 1/3, 2/3, 1, so that most points differ in colour.
Vec4 paletteColour(uint8_t c) {
  const auto channel = [c](int shift) { return static_cast<float>((c >> shift) & 3) / 3.0f; };
  return {channel(0), channel(2), channel(4), 1.0f};
}

std::array<uint32_t, 4> bitsOf(const grid2_detail::Bounds& b) {
  return {std::bit_cast<uint32_t>(b.minX), std::bit_cast<uint32_t>(b.maxX),
          std::bit_cast<uint32_t>(b.minY), std::bit_cast<uint32_t>(b.maxY)};
}

bool holds(float min, float max, float value) {
  return !std::isfinite(value) || (min <= value && value <= max);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const uint8_t shape = in.byte();
  const bool rawColours = (shape & 1) != 0;
  const int width = 1 + in.byte() % kMaxSide;
  const int height = 1 + in.byte() % kMaxSide;
  const float grey = static_cast<float>(in.byte()) / 255.0f;
  const Vec4 background{grey, grey, grey, 1.0f};

  Grid2 grid;
  while (!in.empty() && grid.points.size() < kMaxPoints) {
    const float x = coordinate(in);
    const float y = coordinate(in);
    grid.points.push_back({x, y});
    grid.colors.push_back(rawColours ? in.take<Vec4>() : paletteColour(in.byte()));
  }
  if (grid.points.empty()) {
    return 0;
  }

  const Vec2* points = grid.points.data();
  const std::size_t count = grid.points.size();
  const grid2_detail::Bounds fast = grid2_detail::bounds(points, count);
  const grid2_detail::Bounds slow = grid2_detail::boundsScalar(points, count);
  FUZZ_CHECK(bitsOf(fast) == bitsOf(slow));
  FUZZ_CHECK(std::isfinite(slow.minX) && std::isfinite(slow.maxX) && std::isfinite(slow.minY) &&
             std::isfinite(slow.maxY));
  for (const Vec2& p : grid.points) {
    FUZZ_CHECK(holds(slow.minX, slow.maxX, p.x) && holds(slow.minY, slow.maxY, p.y));
  }

  const std::vector<uint8_t> rendered = grid.renderToRGB(width, height, background);
  std::vector<uint8_t> scalar = Grid2{}.renderToRGB(width, height, background);
  grid2_detail::scatter(points, grid.colors.data(), count, width, height, scalar.data(),
                        grid2_detail::Passes::scalar);
  FUZZ_CHECK(rendered == scalar);
  return 0;
}
