/*
 * Exercises Grid2::renderToRGB, which draws coloured points into a row-by-row buffer of three
 * bytes per pixel, and the grid2_detail helpers for byte conversion, bounds and plotting.
 * Exact-image tests render a small grid and hand the buffer to expectOnlyPixels, which reads it
 * back through pixelAt and compares each pixel with the background or a listed exception. Byte
 * conversion and point placement are table-driven, with a case struct feeding a parameterised
 * suite. The closing fixture bypasses the renderer and compares the fast and scalar passes on the
 * same generated grids.
 */
#include "grid2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace {

constexpr Vec4 kBlack{0.0f, 0.0f, 0.0f, 1.0f};
constexpr Vec4 kRed{1.0f, 0.0f, 0.0f, 1.0f};
constexpr Vec4 kGreen{0.0f, 1.0f, 0.0f, 1.0f};
constexpr Vec4 kBlue{0.0f, 0.0f, 1.0f, 1.0f};

struct Pixel {
  uint8_t r, g, b;
  bool operator==(const Pixel&) const = default;
};

// A uint8_t streams as a character, so the casts are what make a failed comparison print numbers
// such as {255, 0, 0}.
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "{" << int{p.r} << ", " << int{p.g} << ", " << int{p.b} << "}";
}

Pixel pixelAt(const std::vector<uint8_t>& rgb, int width, int column, int row) {
  // Column 9 of row 0 in a 10-wide image starts at byte 27, column 0 of row 9 at byte 270. Nothing
  // is range-checked here, so the caller must have verified the buffer size.
  const auto offset = static_cast<std::size_t>((row * width + column) * 3);
  return {rgb[offset], rgb[offset + 1], rgb[offset + 2]};
}

// Every pixel except those listed must hold `background`.
void expectOnlyPixels(const std::vector<uint8_t>& rgb, int width, int height, Pixel background,
                      const std::vector<std::pair<std::pair<int, int>, Pixel>>& expected) {
  // Guards the unchecked reads below. A failed ASSERT leaves only this helper; the calling test
  // carries on.
  ASSERT_EQ(rgb.size(), static_cast<std::size_t>(width * height * 3));
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      Pixel want = background;
      // There is no break, so of several entries for one place the last counts, just as the last
      // point drawn on a pixel is the one shown.
      for (const auto& [place, colour] : expected) {
        if (place == std::pair{column, row}) {
          want = colour;
        }
      }
      ASSERT_EQ(pixelAt(rgb, width, column, row), want) << "column " << column << ", row " << row;
    }
  }
}

Grid2 gridOf(const std::vector<Vec2>& points, const Vec4& colour = kRed) {
  return Grid2{points, std::vector<Vec4>(points.size(), colour)};
}

TEST(RenderToRGB, RejectsNonPositiveSizesWithTheFixedMessage) {
  const Grid2 grid = gridOf({{0.0f, 0.0f}});
  // The first entry spells out std::pair because the bare braces after it have no type of their
  // own to deduce from.
  for (const auto& [width, height] : {std::pair{0, 5}, {5, 0}, {7, -3}, {-1, -1}}) {
    try {
      (void)grid.renderToRGB(width, height, kBlack);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining sizes are
      // still tried.
      ADD_FAILURE() << width << " x " << height << " did not throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Width and height must be positive");
    }
  }
}

TEST(RenderToRGB, RejectsImagesBeyondThirtyTwoBitOffsets) {
  // Without points or colours, only the size can be the reason for a rejection.
  const Grid2 grid;
  // 46341^2 * 3 overflows int; 715827883 * 1 * 3 is one pixel past the limit.
  EXPECT_THROW((void)grid.renderToRGB(46341, 46341, kBlack), std::invalid_argument);
  // 715827883 * 3 is 2147483649, two above the largest int, while one pixel fewer gives 2147483646
  // and would fit.
  EXPECT_THROW((void)grid.renderToRGB(715827883, 1, kBlack), std::invalid_argument);
  EXPECT_THROW((void)grid.renderToRGB(1, std::numeric_limits<int>::max(), kBlack),
               std::invalid_argument);
}

TEST(RenderToRGB, RejectsFewerColorsThanPointsAndIgnoresExtraColors) {
  Grid2 grid = gridOf({{0.0f, 0.0f}, {1.0f, 1.0f}});
  grid.colors.pop_back();
  EXPECT_THROW((void)grid.renderToRGB(4, 4, kBlack), std::invalid_argument);

  // Three colours for two points: red is the surplus one, and expectOnlyPixels would report it
  // anywhere in the image.
  grid.colors = {kGreen, kBlue, kRed};
  const std::vector<uint8_t> rgb = grid.renderToRGB(10, 10, kBlack);
  expectOnlyPixels(rgb, 10, 10, {0, 0, 0}, {{{0, 9}, {0, 255, 0}}, {{9, 0}, {0, 0, 255}}});
}

TEST(RenderToRGB, EmptyGridIsUniformBackground) {
  const std::vector<uint8_t> rgb = Grid2{}.renderToRGB(4, 2, {1.0f, 0.5f, 0.0f, 0.0f});
  expectOnlyPixels(rgb, 4, 2, {255, 127, 0}, {});
}

struct ByteCase {
  const char* name;
  float channel;
  uint8_t byte;
  friend void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.name; }
};

class ToByte : public testing::TestWithParam<ByteCase> {};

// The background goes through the same conversion as every point colour.
TEST_P(ToByte, ClampsThenTruncates) {
  const ByteCase& c = GetParam();
  EXPECT_EQ(grid2_detail::toByte(c.channel), c.byte);
  // On a 3 x 1 image the lone point is centred on column 1, so column 0 still shows the background
  // and one render covers both uses of the conversion.
  const Grid2 grid = gridOf({{0.0f, 0.0f}}, {c.channel, c.channel, c.channel, 0.0f});
  const std::vector<uint8_t> rgb = grid.renderToRGB(3, 1, {c.channel, 0.0f, 1.0f, 0.0f});
  EXPECT_EQ(pixelAt(rgb, 3, 0, 0), (Pixel{c.byte, 0, 255}));
  EXPECT_EQ(pixelAt(rgb, 3, 1, 0), (Pixel{c.byte, c.byte, c.byte}));
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ToByte,
    testing::Values(ByteCase{"Zero", 0.0f, 0}, ByteCase{"One", 1.0f, 255},
                    ByteCase{"HalfTruncatesDown", 0.5f, 127},
                    ByteCase{"JustBelowOneTruncates", 0.999f, 254},
                    ByteCase{"NegativeClampsToZero", -0.5f, 0},
                    ByteCase{"AboveOneClampsTo255", 2.0f, 255},
                    ByteCase{"InfinityClampsTo255", std::numeric_limits<float>::infinity(), 255},
                    ByteCase{"NaNGivesZero", std::numeric_limits<float>::quiet_NaN(), 0}),
    CaseName());

TEST(ToByte, EveryByteOver255RoundTrips) {
  for (int n = 0; n <= 255; ++n) {
    // The conversion truncates, so a product that rounded to just under n would come out as n - 1.
    // Placement relies on this round trip for its shades.
    EXPECT_EQ(grid2_detail::toByte(static_cast<float>(n) / 255.0f), n);
  }
}

// The two renders differ in nothing but alpha, including a background alpha of -7 that lies far
// outside 0..1.
TEST(RenderToRGB, AlphaNeverReachesTheImage) {
  const Grid2 opaque = gridOf({{0.0f, 0.0f}}, {0.2f, 0.4f, 0.6f, 1.0f});
  const Grid2 clear = gridOf({{0.0f, 0.0f}}, {0.2f, 0.4f, 0.6f, 0.0f});
  EXPECT_EQ(opaque.renderToRGB(5, 5, {0.1f, 0.1f, 0.1f, 1.0f}),
            clear.renderToRGB(5, 5, {0.1f, 0.1f, 0.1f, -7.0f}));
}

// places needs at least one entry per point, since the test indexes it by point without a check.
// Points that share a pixel repeat its place.
struct PlacementCase {
  const char* name;
  std::vector<Vec2> points;
  int width;
  int height;
  std::vector<std::pair<int, int>> places;  // (column, row) of each point, in order
  friend void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }
};

class Placement : public testing::TestWithParam<PlacementCase> {};

// Each point gets its own colour so that a swap of two points shows.
TEST_P(Placement, PutsEachPointOnItsPixel) {
  const PlacementCase& c = GetParam();
  Grid2 grid;
  std::vector<std::pair<std::pair<int, int>, Pixel>> expected;
  for (std::size_t k = 0; k < c.points.size(); ++k) {
    // Shades run 10, 20, 30 and so on, which fits a byte for up to 25 points. Green 255 and blue 0
    // keep each of them distinct from the blue background.
    const auto shade = static_cast<uint8_t>(10 * (k + 1));
    grid.points.push_back(c.points[k]);
    grid.colors.push_back({static_cast<float>(shade) / 255.0f, 1.0f, 0.0f, 1.0f});
    expected.push_back({c.places[k], {shade, 255, 0}});
  }
  expectOnlyPixels(grid.renderToRGB(c.width, c.height, {0.0f, 0.0f, 1.0f, 1.0f}), c.width, c.height,
                   {0, 0, 255}, expected);
}

// Floats near 1e6 are 0.0625 apart. The extent here is 0.125 and a 5 % margin on it is 0.00625,
// too small to change either end, so the far point scales to 0.125 / 0.125 * 16 = 16, one past the
// last index.
const float kBig = 1000000.0f;
const float kBigNext = 1000000.125f;  // the next float after 1e6 but one

// Expected places follow from widening the extent by 5 % at each end: the low point sits 1/22 of
// the way along and the high one 21/22. On 100 pixels that is 4.5 and 95.5, truncated to 4 and 95;
// on 512 it is 23 and 488. A flat axis lands halfway, so 5 pixels give 2.5 and index 2.
INSTANTIATE_TEST_SUITE_P(
    Geometry, Placement,
    testing::Values(
        // A lone point has no extent: the fixed margin centres it.
        PlacementCase{"SinglePointIsCentred", {{0.0f, 0.0f}}, 5, 5, {{2, 2}}},
        PlacementCase{"SinglePointOnOnePixel", {{0.0f, 0.0f}}, 1, 1, {{0, 0}}},
        // Larger y is nearer the top.
        PlacementCase{"DiagonalCornersFlipVertically",
                      {{0.0f, 0.0f}, {1.0f, 1.0f}},
                      10,
                      10,
                      {{0, 9}, {9, 0}}},
        PlacementCase{
            "FlatAxisIsCentred", {{0.0f, 0.0f}, {1.0f, 0.0f}}, 100, 100, {{4, 50}, {95, 50}}},
        // 1e-10 is not below the flat threshold: the margin is proportional.
        PlacementCase{
            "ThresholdIsStrict", {{0.0f, 0.0f}, {1e-10f, 0.0f}}, 512, 1, {{23, 0}, {488, 0}}},
        PlacementCase{"BelowThresholdIsFlat",
                      {{0.0f, 0.0f}, {0.99e-10f, 0.0f}},
                      512,
                      1,
                      {{256, 0}, {256, 0}}},
        // The margin is lost to rounding, so the far point computes column 16.
        PlacementCase{
            "FarColumnIsClamped", {{kBig, 0.0f}, {kBigNext, 0.0f}}, 16, 16, {{0, 8}, {15, 8}}},
        PlacementCase{
            "FarRowIsClamped", {{0.0f, kBig}, {0.0f, kBigNext}}, 16, 16, {{8, 15}, {8, 0}}}),
    CaseName());

TEST(RenderToRGB, OnePointAtTheOriginLandsAtTheCentreOfTheGradientImage) {
  const std::vector<uint8_t> rgb = gridOf({{0.0f, 0.0f}}).renderToRGB(512, 512, kBlack);
  expectOnlyPixels(rgb, 512, 512, {0, 0, 0}, {{{256, 256}, {255, 0, 0}}});
  EXPECT_EQ(rgb[393984], 255);  // (256 * 512 + 256) * 3
}

TEST(RenderToRGB, LaterPointOverwritesEarlierOnTheSamePixel) {
  const Grid2 grid{{{0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}}, {kRed, kGreen, kBlue}};
  expectOnlyPixels(grid.renderToRGB(512, 512, kBlack), 512, 512, {0, 0, 0},
                   {{{256, 256}, {0, 0, 255}}});

  // Here the points differ but a 1 x 1 image leaves them a single pixel. Green is last this time,
  // so the result cannot come from a preference for blue.
  const Grid2 spread{{{-3.0f, 5.0f}, {2.0f, 9.0f}, {7.0f, -1.0f}}, {kRed, kBlue, kGreen}};
  expectOnlyPixels(spread.renderToRGB(1, 1, kBlack), 1, 1, {0, 0, 0}, {{{0, 0}, {0, 255, 0}}});
}

// Converting a NaN or an out-of-range float to int is undefined in C++, and a wild index would
// write outside the buffer. Exact places are not pinned down here, only the buffer size and that
// something was painted.
TEST(RenderToRGB, NonFiniteCoordinatesStayInsideTheImage) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<Vec2>> grids = {
      {{kNaN, kNaN}},
      {{kInf, -kInf}},
      {{0.0f, 0.0f}, {kInf, 1.0f}},
      {{3e38f, -3e38f}, {-3e38f, 3e38f}},  // the span overflows to infinity
      {{kNaN, 1.0f}, {2.0f, kNaN}, {-kInf, 0.5f}},
  };
  for (const std::vector<Vec2>& points : grids) {
    const std::vector<uint8_t> rgb = gridOf(points, kRed).renderToRGB(7, 3, kBlack);
    ASSERT_EQ(rgb.size(), 63u);
    int painted = 0;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      // Red points on black make the first byte of a pixel enough to tell painted from background.
      painted += rgb[i] == 255 ? 1 : 0;
    }
    EXPECT_GE(painted, 1) << "every point lands somewhere";
  }
}

// renderToRGB runs its two passes four points at a time where the processor
// allows; they must give exactly what the one-point-at-a-time passes give,
// for awkward values in every lane and for counts that leave a remainder.
class FourLanePasses : public testing::Test {
 protected:
  static constexpr float kInf = std::numeric_limits<float>::infinity();
  static constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // Awkward values: signed zeros, the edges of the clamps, values that do not
  // fit an int, non-finite ones. Picked in a scrambled order below.
  const std::vector<float> values = {
      0.0f,   -0.0f,         1.0f, -1.0f, 0.5f, 0.999f, 1.0001f,  -0.5f, 1e-10f, 1e30f,
      -1e30f, 2147483648.0f, kInf, -kInf, kNaN, kBig,   kBigNext, 3.75f, -2.25f, 0.003921f};

  // There are 20 values and 7 shares no factor with 20, so each run of 20 indices visits every
  // value once. The i / values.size() term shifts the next run by one: index 0 gives entry 0,
  // index 20 gives entry 1.
  float value(std::size_t i) const { return values[(i * 7 + i / values.size()) % values.size()]; }

  Grid2 grid(std::size_t count) const {
    Grid2 g;
    for (std::size_t k = 0; k < count; ++k) {
      g.points.push_back({value(2 * k), value(2 * k + 1)});
      // The offsets 0, 5 and 11 make the three colour channels of a point come from three
      // different entries of values.
      g.colors.push_back({value(3 * k), value(3 * k + 5), value(3 * k + 11), value(k)});
    }
    return g;
  }
};

TEST_F(FourLanePasses, BoundsAgreeWithTheScalarPass) {
  // NaN never equals itself, so two NaN bounds need their own test. Zeros of opposite sign count
  // as equal here.
  const auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  // Counts 1 to 41 give every remainder modulo four, with zero to ten whole groups before it.
  for (std::size_t count = 1; count <= 41; ++count) {
    for (const float first : {0.0f, kNaN}) {  // a NaN first point is the one NaN that sticks
      Grid2 g = grid(count);
      // value(0) is already 0, so the first round leaves the generated grid as it is and only the
      // NaN round changes it.
      g.points[0].x = first;
      const grid2_detail::Bounds fast = grid2_detail::bounds(g.points.data(), count);
      const grid2_detail::Bounds slow = grid2_detail::boundsScalar(g.points.data(), count);
      EXPECT_TRUE(same(fast.minX, slow.minX)) << count << ": " << fast.minX << " " << slow.minX;
      EXPECT_TRUE(same(fast.maxX, slow.maxX)) << count << ": " << fast.maxX << " " << slow.maxX;
      EXPECT_TRUE(same(fast.minY, slow.minY)) << count << ": " << fast.minY << " " << slow.minY;
      EXPECT_TRUE(same(fast.maxY, slow.maxY)) << count << ": " << fast.maxY << " " << slow.maxY;
    }
  }
}

TEST_F(FourLanePasses, PlotAgreesWithTheScalarPass) {
  // Each entry is a low end and a span. The first is what -1..1 becomes with its margins; the
  // others include zero and infinite spans and a NaN low end.
  const std::vector<grid2_detail::Axis> axes = {{-1.1f, 2.2f}, {0.0f, 1.0f},  {-kBig, 1e-3f},
                                                {0.0f, 0.0f},  {-kInf, kInf}, {kNaN, 1.0f}};
  // One whole group, one group with three left over, and fifty groups with three left over.
  for (const std::size_t count : {std::size_t{4}, std::size_t{7}, std::size_t{203}}) {
    const Grid2 g = grid(count);
    for (const grid2_detail::Axis& ax : axes) {
      for (const grid2_detail::Axis& ay : axes) {
        // An odd size, so that a swapped row and column would show.
        std::vector<uint8_t> fast(7 * 5 * 3, 0);
        std::vector<uint8_t> slow(7 * 5 * 3, 0);
        // With 203 points on 35 pixels some must share one, so equal buffers also require both
        // passes to let the same point win.
        grid2_detail::plot(g.points.data(), g.colors.data(), count, ax, ay, 7, 5, fast.data());
        grid2_detail::plotScalar(g.points.data(), g.colors.data(), count, ax, ay, 7, 5,
                                 slow.data());
        EXPECT_EQ(fast, slow) << count << " points, x axis " << ax.low << " + " << ax.span
                              << ", y axis " << ay.low << " + " << ay.span;
      }
    }
  }
}

}  // namespace
