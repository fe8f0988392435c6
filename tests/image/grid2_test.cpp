// SPDX-License-Identifier: MIT
#include <gradient/grid2.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "grid2_detail.h"
#include "grid2_eight_lanes.h"
#include "support/case_name.h"

namespace {

constexpr Vec4 kBlack{0.0f, 0.0f, 0.0f, 1.0f};
constexpr Vec4 kRed{1.0f, 0.0f, 0.0f, 1.0f};
constexpr Vec4 kGreen{0.0f, 1.0f, 0.0f, 1.0f};
constexpr Vec4 kBlue{0.0f, 0.0f, 1.0f, 1.0f};
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kFloatMax = std::numeric_limits<float>::max();

struct Pixel {
  uint8_t r, g, b;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "{" << int{p.r} << ", " << int{p.g} << ", " << int{p.b} << "}";
}

Pixel pixelAt(const std::vector<uint8_t>& rgb, int width, int column, int row) {
  const auto offset = static_cast<std::size_t>((row * width + column) * 3);
  return {rgb[offset], rgb[offset + 1], rgb[offset + 2]};
}

// Every pixel except those listed must hold `background`.
void expectOnlyPixels(const std::vector<uint8_t>& rgb, int width, int height, Pixel background,
                      const std::vector<std::pair<std::pair<int, int>, Pixel>>& expected) {
  ASSERT_EQ(rgb.size(), static_cast<std::size_t>(width * height * 3));
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      Pixel want = background;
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

// renderToRGB and LatticeRaster take the same sizes.
template <class Render>
void expectSizeErrors(Render render) {
  for (const auto& [width, height] : {std::pair{0, 5}, {5, 0}, {7, -3}, {-1, -1}}) {
    try {
      render(width, height);
      ADD_FAILURE() << width << " x " << height << " did not throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Width and height must be positive");
    }
  }
  // 46341^2 * 3 overflows int; 715827883 * 1 * 3 is one pixel past the limit.
  for (const auto& [width, height] :
       {std::pair{46341, 46341}, {715827883, 1}, {1, std::numeric_limits<int>::max()}}) {
    try {
      render(width, height);
      ADD_FAILURE() << width << " x " << height << " did not throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Image too large: width * height * 3 must not exceed 2147483647");
    }
  }
}

TEST(RenderToRGB, RejectsSizesItCannotAddress) {
  const Grid2 grid = gridOf({{0.0f, 0.0f}});
  expectSizeErrors(
      [&grid](int width, int height) { (void)grid.renderToRGB(width, height, kBlack); });
}

TEST(LatticeRaster, RejectsTheSizesRenderToRGBRejects) {
  expectSizeErrors([](int width, int height) {
    const gradient::LatticeRaster raster({0.0f}, {0.0f}, width, height, kBlack,
                                         gradient::PixelOrder::rgb);
  });
}

TEST(RenderToRGB, RejectsFewerColorsThanPointsAndIgnoresExtraColors) {
  Grid2 grid = gridOf({{0.0f, 0.0f}, {1.0f, 1.0f}});
  grid.colors.pop_back();
  EXPECT_THROW((void)grid.renderToRGB(4, 4, kBlack), std::invalid_argument);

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
  EXPECT_EQ(gradient::grid2_detail::toByte(c.channel), c.byte);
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
    EXPECT_EQ(gradient::grid2_detail::toByte(static_cast<float>(n) / 255.0f), n);
  }
}

TEST(RenderToRGB, AlphaNeverReachesTheImage) {
  const Grid2 opaque = gridOf({{0.0f, 0.0f}}, {0.2f, 0.4f, 0.6f, 1.0f});
  const Grid2 clear = gridOf({{0.0f, 0.0f}}, {0.2f, 0.4f, 0.6f, 0.0f});
  EXPECT_EQ(opaque.renderToRGB(5, 5, {0.1f, 0.1f, 0.1f, 1.0f}),
            clear.renderToRGB(5, 5, {0.1f, 0.1f, 0.1f, -7.0f}));
}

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
    const auto shade = static_cast<uint8_t>(10 * (k + 1));
    grid.points.push_back(c.points[k]);
    grid.colors.push_back({static_cast<float>(shade) / 255.0f, 1.0f, 0.0f, 1.0f});
    expected.push_back({c.places[k], {shade, 255, 0}});
  }
  expectOnlyPixels(grid.renderToRGB(c.width, c.height, {0.0f, 0.0f, 1.0f, 1.0f}), c.width, c.height,
                   {0, 0, 255}, expected);
}

const float kBig = 1000000.0f;
const float kBigNext = 1000000.125f;  // the next float after 1e6 but one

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
            "FarRowIsClamped", {{0.0f, kBig}, {0.0f, kBigNext}}, 16, 16, {{8, 15}, {8, 0}}},
        // A NaN among finite points is left out of the box, and the points
        // after it still widen the box to 0..10.
        PlacementCase{
            "NaNAmongFinitePointsKeepsTheBox",
            {{0.0f, 0.0f}, {1.0f, 1.0f}, {2.0f, 2.0f}, {3.0f, 3.0f}, {kNaN, kNaN}, {10.0f, 10.0f}},
            12,
            12,
            {{0, 11}, {1, 10}, {2, 9}, {3, 8}, {0, 0}, {11, 0}}}),
    CaseName());

// Beyond what single precision can fit: points whose extent overflows float,
// and coordinates that are not finite. The box -1..1 on 512 x 512 puts -1 on
// column (and row) 23 and 1 on 488, as the gradient command's lattice.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, Placement,
    testing::Values(
        PlacementCase{
            "FarApartInXStayApart", {{-2e38f, 0.0f}, {2e38f, 0.0f}}, 100, 100, {{4, 50}, {95, 50}}},
        PlacementCase{
            "FarApartInYStayApart", {{0.0f, -2e38f}, {0.0f, 2e38f}}, 100, 100, {{50, 95}, {50, 4}}},
        // The extent is finite, but not once it is widened by the margins.
        PlacementCase{"ZeroAndFloatMaxStayApart",
                      {{0.0f, 0.0f}, {kFloatMax, kFloatMax}},
                      100,
                      100,
                      {{4, 95}, {95, 4}}},
        PlacementCase{"FarApartInXLeavesYInSinglePrecision",
                      {{-kFloatMax, -1.0f}, {kFloatMax, 1.0f}},
                      512,
                      512,
                      {{23, 488}, {488, 23}}},
        PlacementCase{
            "NonFiniteCoordinatesLandOnTheEdges",
            {{-1.0f, -1.0f},
             {1.0f, 1.0f},
             {kInf, -1.0f},
             {-kInf, 1.0f},
             {-1.0f, kInf},
             {1.0f, -kInf},
             {kNaN, -1.0f},
             {1.0f, kNaN}},
            512,
            512,
            {{23, 488}, {488, 23}, {511, 488}, {0, 23}, {23, 0}, {488, 511}, {0, 488}, {488, 0}}},
        PlacementCase{"NaNFirstPointLeavesTheBoxToTheOthers",
                      {{kNaN, kNaN}, {0.0f, 0.0f}, {1.0f, 1.0f}},
                      10,
                      10,
                      {{0, 0}, {0, 9}, {9, 0}}},
        // No finite x at all: the axis is fitted around 0.
        PlacementCase{"AxisWithoutFiniteCoordinates",
                      {{kInf, kNaN}, {-kInf, 0.0f}, {kNaN, 0.0f}},
                      5,
                      5,
                      {{4, 0}, {0, 2}, {0, 2}}},
        PlacementCase{"LonePointAtInfinity", {{kInf, -kInf}}, 5, 5, {{4, 4}}}),
    CaseName());

// The box itself, where a pass that takes several points at a time could
// part from the rule: a NaN or an infinity at any place among finite points
// (first, between them, last, in one axis only), and zeros of both signs
// apart, of which the rule keeps the first. It must give these exact bits.
struct BoxCase {
  const char* name;
  std::vector<Vec2> points;
  std::array<float, 4> box;  // min x, max x, min y, max y
  friend void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }
};

std::array<uint32_t, 4> bitsOf(const std::array<float, 4>& box) {
  return {std::bit_cast<uint32_t>(box[0]), std::bit_cast<uint32_t>(box[1]),
          std::bit_cast<uint32_t>(box[2]), std::bit_cast<uint32_t>(box[3])};
}

// Each lane width this processor runs, with the box and the plot over it:
// the plot takes whole groups and returns how many points it plotted.
struct LaneWidth {
  const char* name;
  gradient::grid2_detail::Bounds (*boundsOf)(const Vec2*, std::size_t);
  std::size_t (*plot)(const Vec2*, const Vec4*, std::size_t,
                      const gradient::grid2_detail::Axis<float>&,
                      const gradient::grid2_detail::Axis<float>&, int, int, uint8_t*);
};

std::vector<LaneWidth> laneWidths() {
  namespace detail = gradient::grid2_detail;
  std::vector<LaneWidth> widths = {
      {"one point at a time", detail::boundsOf<float>, detail::plot<float>}};
#if defined(GRADIENT_FOUR_LANES)
  widths.push_back({"four lanes", detail::boundsOf<gradient::lanes::Float4>,
                    detail::plot<gradient::lanes::Float4>});
#endif
#if defined(GRADIENT_EIGHT_LANES)
  if (gradient::lanes::eightLanesActive()) {
    widths.push_back({"eight lanes", detail::eightLanes::boundsOf, detail::eightLanes::plot});
  }
#endif
  return widths;
}

class BoundingBox : public testing::TestWithParam<BoxCase> {};

// Each case also repeated, which leaves its box as it is, so that its points
// fill whole steps of the wider lanes too.
TEST_P(BoundingBox, HasTheRulesExactBits) {
  const BoxCase& c = GetParam();
  for (const LaneWidth& lanes : laneWidths()) {
    std::vector<Vec2> points;
    for (const int times : {1, 2, 4}) {
      while (points.size() < c.points.size() * static_cast<std::size_t>(times)) {
        points.insert(points.end(), c.points.begin(), c.points.end());
      }
      const gradient::grid2_detail::Bounds b = lanes.boundsOf(points.data(), points.size());
      EXPECT_EQ(bitsOf({b.x.min, b.x.max, b.y.min, b.y.max}), bitsOf(c.box))
          << lanes.name << ", the points " << times << " times";
    }
  }
}

// Four finite points from 0 to 3 on both axes, before the case's own.
const std::vector<Vec2> kDiagonal = {{0.0f, 0.0f}, {1.0f, 1.0f}, {2.0f, 2.0f}, {3.0f, 3.0f}};

std::vector<Vec2> diagonalThen(const std::vector<Vec2>& tail) {
  std::vector<Vec2> points = kDiagonal;
  points.insert(points.end(), tail.begin(), tail.end());
  return points;
}

INSTANTIATE_TEST_SUITE_P(
    NonFiniteAndSignedZeros, BoundingBox,
    testing::Values(BoxCase{"NaNLast", diagonalThen({{kNaN, kNaN}}), {0.0f, 3.0f, 0.0f, 3.0f}},
                    BoxCase{"NaNThenOnePoint",
                            diagonalThen({{kNaN, kNaN}, {10.0f, 10.0f}}),
                            {0.0f, 10.0f, 0.0f, 10.0f}},
                    BoxCase{"NaNThenTwoPoints",
                            diagonalThen({{kNaN, kNaN}, {-5.0f, 20.0f}, {7.0f, -1.0f}}),
                            {-5.0f, 7.0f, -1.0f, 20.0f}},
                    BoxCase{"NaNInXOnly",
                            diagonalThen({{kNaN, 5.0f}, {10.0f, -10.0f}}),
                            {0.0f, 10.0f, -10.0f, 5.0f}},
                    BoxCase{"NaNInYOnly",
                            diagonalThen({{-4.0f, kNaN}, {1.5f, 9.0f}, {8.0f, 0.5f}}),
                            {-4.0f, 8.0f, 0.0f, 9.0f}},
                    BoxCase{"NaNInTheMiddleOfThree",
                            diagonalThen({{6.0f, -6.0f}, {kNaN, kNaN}, {-6.0f, 6.0f}}),
                            {-6.0f, 6.0f, -6.0f, 6.0f}},
                    BoxCase{"NaNAfterEightPoints",
                            diagonalThen({{-1.0f, 4.0f},
                                          {4.0f, -1.0f},
                                          {1.0f, 1.0f},
                                          {2.0f, 2.0f},
                                          {kNaN, kNaN},
                                          {9.0f, 9.0f}}),
                            {-1.0f, 9.0f, -1.0f, 9.0f}},
                    BoxCase{"NaNFirstOfThree",
                            {{kNaN, kNaN}, {1.0f, 2.0f}, {3.0f, 4.0f}},
                            {1.0f, 3.0f, 2.0f, 4.0f}},
                    BoxCase{"NaNFirstOfFive",
                            {{kNaN, kNaN}, {1.0f, 2.0f}, {3.0f, 4.0f}, {-1.0f, 0.0f}, {0.5f, 8.0f}},
                            {-1.0f, 3.0f, 0.0f, 8.0f}},
                    BoxCase{"InfinityAmongFinitePoints",
                            diagonalThen({{kInf, -kInf}, {-2.0f, 5.0f}}),
                            {-2.0f, 3.0f, 0.0f, 5.0f}},
                    BoxCase{
                        "NothingFinite", {{kNaN, kInf}, {-kInf, kNaN}}, {0.0f, 0.0f, 0.0f, 0.0f}},
                    // Points 2 and 4 are in different lanes: the first of the two zeros stays.
                    BoxCase{"MinusZeroBeforeZero",
                            {{5.0f, 5.0f},
                             {5.0f, 5.0f},
                             {-0.0f, 5.0f},
                             {5.0f, 5.0f},
                             {0.0f, 5.0f},
                             {5.0f, 5.0f},
                             {5.0f, 5.0f},
                             {5.0f, 5.0f}},
                            {-0.0f, 5.0f, 5.0f, 5.0f}},
                    BoxCase{"ZeroBeforeMinusZero",
                            {{5.0f, -5.0f},
                             {5.0f, -5.0f},
                             {5.0f, 0.0f},
                             {5.0f, -5.0f},
                             {5.0f, -0.0f},
                             {5.0f, -5.0f},
                             {5.0f, -5.0f},
                             {5.0f, -5.0f}},
                            {5.0f, 5.0f, -5.0f, 0.0f}}),
    CaseName());

// The plot over each lane width and renderToRGB against the one-point-at-a-
// time plot, on point sets whose lanes fall every way: counts around
// multiples of four and eight, coordinates that are not finite, zeros of both
// signs, channels beyond 0..1, and sizes on both sides of the narrow index
// form (32767) and of 2^24 bytes, where single precision stops holding every
// byte offset. The reference takes the box one point at a time and plots with
// plot<float>; a lane width plots whole groups and plot<float> the rest.
std::vector<uint8_t> plotted(const Grid2& grid, int width, int height, const LaneWidth& lanes) {
  using namespace gradient::grid2_detail;
  std::vector<uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  Bounds box;
  for (const Vec2& p : grid.points) {
    box.x.takeFinite(p.x);
    box.y.takeFinite(p.y);
  }
  const AxisFit ax = fit(box.x.done());
  const AxisFit ay = fit(box.y.done());
  const std::size_t count = grid.points.size();
  const std::size_t k = lanes.plot(grid.points.data(), grid.colors.data(), count, ax.single,
                                   ay.single, width, height, rgb.data());
  (void)plot<float>(grid.points.data() + k, grid.colors.data() + k, count - k, ax.single, ay.single,
                    width, height, rgb.data());
  return rgb;
}

TEST(RenderToRGB, EveryLaneWidthPlotsWhatOnePointAtATimePlots) {
  uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(state >> 33);
  };
  const std::array<float, 8> special = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1e-30f, 7.5f, -3.25f};
  const auto coordinate = [&] {
    return next() % 8 == 0 ? special[next() % special.size()]
                           : static_cast<float>(next() % 20001) / 100.0f - 100.0f;
  };
  const std::vector<LaneWidth> widths = laneWidths();
  const LaneWidth& reference = widths.front();
  const std::array<std::pair<int, int>, 6> sizes = {std::pair{1, 1}, {7, 5},     {64, 48},
                                                    {32767, 3},      {32768, 2}, {3000, 2000}};
  for (const auto& [width, height] : sizes) {
    for (std::size_t count = 0; count <= 37; ++count) {
      Grid2 grid;
      for (std::size_t k = 0; k < count; ++k) {
        grid.points.push_back({coordinate(), coordinate()});
        grid.colors.push_back({static_cast<float>(next() % 1400) / 1000.0f - 0.2f,
                               static_cast<float>(next() % 256) / 255.0f, coordinate(), 1.0f});
      }
      const std::vector<uint8_t> want = plotted(grid, width, height, reference);
      // Compared without gtest's byte-by-byte report of a 18 MB buffer.
      ASSERT_TRUE(grid.renderToRGB(width, height, {0.0f, 0.0f, 0.0f, 1.0f}) == want)
          << "renderToRGB, " << width << " x " << height << ", " << count << " points";
      for (const LaneWidth& lanes : widths) {
        ASSERT_TRUE(plotted(grid, width, height, lanes) == want)
            << lanes.name << ", " << width << " x " << height << ", " << count << " points";
      }
    }
  }
}

// Beyond 2^24 bytes and beyond 32767 columns the pixels still land on their
// exact offsets: the last pixel of a 3000 x 2000 image starts at byte
// 17,999,997, which a float rounds to 18,000,000.
TEST(RenderToRGB, LargeImagesPutPointsOnTheirExactPixels) {
  for (const auto& [width, height] : {std::pair{3000, 2000}, {40000, 4}}) {
    const std::vector<Vec2> corners = {{0.0f, 1.0f}, {1.0f, 1.0f}, {0.0f, 0.0f}, {1.0f, 0.0f},
                                       {1.0f, 0.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}};
    Grid2 grid;
    std::vector<std::pair<int, int>> places;
    for (std::size_t k = 0; k < corners.size(); ++k) {
      grid.points.push_back(corners[k]);
      grid.colors.push_back({static_cast<float>(k + 1) / 255.0f, 0.0f, 1.0f, 1.0f});
    }
    const std::vector<uint8_t> rgb = grid.renderToRGB(width, height, kBlack);
    // The box 0..1 widened by 5 %: 0 lands at 1/22 of the way, 1 at 21/22.
    const int left = static_cast<int>((0.05f / 1.1f) * static_cast<float>(width));
    const int right = width - 1 - left;
    const int top = static_cast<int>((0.05f / 1.1f) * static_cast<float>(height));
    const int bottom = height - 1 - top;
    // The later point of each corner is shown: points 5 to 8 in reverse.
    EXPECT_EQ(pixelAt(rgb, width, left, top), (Pixel{8, 0, 255})) << width;
    EXPECT_EQ(pixelAt(rgb, width, right, top), (Pixel{7, 0, 255})) << width;
    EXPECT_EQ(pixelAt(rgb, width, left, bottom), (Pixel{6, 0, 255})) << width;
    EXPECT_EQ(pixelAt(rgb, width, right, bottom), (Pixel{5, 0, 255})) << width;
  }
}

// From 32 MiB up the image asks for huge pages; the kernel marks the mapping
// "hg" in VmFlags whether or not it found free huge pages to give.
TEST(RenderToRGB, LargeImagesAskForHugePages) {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  if (!std::getline(enabled, modes) || modes.find("[never]") != std::string::npos) {
    GTEST_SKIP() << "the system offers no transparent huge pages";
  }
  const std::vector<uint8_t> rgb = gridOf({{0.0f, 0.0f}}).renderToRGB(4096, 4096, kBlack);
  const auto address = reinterpret_cast<std::uintptr_t>(rgb.data());
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long low = 0;
    unsigned long high = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> low >> dash >> high && dash == '-') {
      inside = low <= address && address < high;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      EXPECT_NE((line + " ").find(" hg "), std::string::npos) << line;
      return;
    }
  }
  ADD_FAILURE() << "the image's mapping is not in /proc/self/smaps";
}

TEST(RenderToRGB, OnePointAtTheOriginLandsAtTheCentreOfTheGradientImage) {
  const std::vector<uint8_t> rgb = gridOf({{0.0f, 0.0f}}).renderToRGB(512, 512, kBlack);
  expectOnlyPixels(rgb, 512, 512, {0, 0, 0}, {{{256, 256}, {255, 0, 0}}});
  EXPECT_EQ(rgb[393984], 255);  // (256 * 512 + 256) * 3
}

TEST(RenderToRGB, LaterPointOverwritesEarlierOnTheSamePixel) {
  const Grid2 grid{{{0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}}, {kRed, kGreen, kBlue}};
  expectOnlyPixels(grid.renderToRGB(512, 512, kBlack), 512, 512, {0, 0, 0},
                   {{{256, 256}, {0, 0, 255}}});

  const Grid2 spread{{{-3.0f, 5.0f}, {2.0f, 9.0f}, {7.0f, -1.0f}}, {kRed, kBlue, kGreen}};
  expectOnlyPixels(spread.renderToRGB(1, 1, kBlack), 1, 1, {0, 0, 0}, {{{0, 0}, {0, 255, 0}}});
}

TEST(RenderToRGB, NonFiniteCoordinatesStayInsideTheImage) {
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
      painted += rgb[i] == 255 ? 1 : 0;
    }
    EXPECT_GE(painted, 1) << "every point lands somewhere";
  }
}

TEST(LatticeRaster, RefusesRowsOutsideTheImage) {
  const gradient::LatticeRaster raster({0.0f}, {0.0f}, 3, 2, kBlack, gradient::PixelOrder::rgb);
  std::vector<uint8_t> row(9, 0xA5);
  const Vec4 colour = kRed;
  for (const int outside : {-1, 2, std::numeric_limits<int>::max()}) {
    EXPECT_THROW((void)raster.latticeRowAt(outside), std::out_of_range) << outside;
    EXPECT_THROW(raster.fillRow(outside, &colour, row.data()), std::out_of_range) << outside;
  }
  EXPECT_EQ(row, std::vector<uint8_t>(9, 0xA5));  // nothing written
}

// A lattice with a colour of its own for each point, so that a point shown in
// another's place shows; some channels out of 0..1 or NaN exercise the clamps.
Grid2 latticeGrid(const std::vector<float>& xs, const std::vector<float>& ys) {
  Grid2 grid;
  for (std::size_t j = 0; j < ys.size(); ++j) {
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const std::size_t k = grid.points.size();
      const float third = k % 5 == 0 ? kNaN : k % 7 == 0 ? 1.5f : static_cast<float>(k % 3) / 2.0f;
      grid.points.push_back({xs[i], ys[j]});
      grid.colors.push_back({static_cast<float>(i % 16) / 15.0f,
                             static_cast<float>(j % 16) / 15.0f - 0.1f, third, 1.0f});
    }
  }
  return grid;
}

std::vector<float> commandCoordinates() {
  std::vector<float> coordinates(256);
  for (std::size_t i = 0; i < coordinates.size(); ++i) {
    coordinates[i] = 2.0f * (static_cast<float>(i) / 255.0f) - 1.0f;
  }
  return coordinates;
}

struct LatticeCase {
  const char* name;
  std::vector<float> xs;
  std::vector<float> ys;
  int width;
  int height;
  friend void PrintTo(const LatticeCase& c, std::ostream* os) { *os << c.name; }
};

class LatticeRows : public testing::TestWithParam<LatticeCase> {};

// Each row must be renderToRGB's row of the same lattice, its pixels in the
// order asked for, whatever the buffer held before and without a byte written
// past the row.
TEST_P(LatticeRows, AreTheRenderedRowsInEitherPixelOrder) {
  const LatticeCase& c = GetParam();
  const Vec4 background{0.2f, 0.4f, 0.6f, 1.0f};  // unequal channels show a swap
  const Grid2 grid = latticeGrid(c.xs, c.ys);
  const std::vector<uint8_t> rgb = grid.renderToRGB(c.width, c.height, background);
  const auto rowBytes = static_cast<std::size_t>(c.width) * 3;
  constexpr std::size_t kGuard = 8;
  for (const gradient::PixelOrder order : {gradient::PixelOrder::rgb, gradient::PixelOrder::bgr}) {
    const gradient::LatticeRaster raster(c.xs, c.ys, c.width, c.height, background, order);
    const bool swap = order == gradient::PixelOrder::bgr;
    for (int row = 0; row < c.height; ++row) {
      std::vector<uint8_t> want(rowBytes + kGuard, 0xA5);
      for (std::size_t at = 0; at < rowBytes; at += 3) {
        const std::size_t from = static_cast<std::size_t>(row) * rowBytes + at;
        want[at] = rgb[from + (swap ? 2 : 0)];
        want[at + 1] = rgb[from + 1];
        want[at + 2] = rgb[from + (swap ? 0 : 2)];
      }
      const int j = raster.latticeRowAt(row);
      const Vec4* colours = j < 0 ? nullptr : grid.colors.data() + c.xs.size() * std::size_t(j);
      std::vector<uint8_t> got(rowBytes + kGuard, 0xA5);
      raster.fillRow(row, colours, got.data());
      ASSERT_EQ(got, want) << "row " << row << (swap ? ", bgr" : ", rgb");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lattices, LatticeRows,
    testing::Values(
        LatticeCase{"TheCommandsLattice", commandCoordinates(), commandCoordinates(), 512, 512},
        // Fewer pixels than points: columns and rows share pixels, the last one wins.
        LatticeCase{"PointsSharePixels", commandCoordinates(), commandCoordinates(), 5, 3},
        LatticeCase{"OnePixel", {0.0f, 1.0f}, {0.0f, 1.0f}, 1, 1},
        // Eight columns, four and one: each lane width draws some of the row.
        LatticeCase{
            "ColumnsOfEveryLaneWidth",
            {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f},
            {0.0f, 1.0f, 2.0f},
            40,
            6},
        LatticeCase{"RowsLeftEmpty", {0.0f, 1.0f, 2.0f}, {0.0f, 1.0f}, 7, 9},
        // The first and last lattice rows share a y: the last is shown.
        LatticeCase{
            "UnorderedCoordinates", {3.0f, -1.0f, 2.0f, 2.0f}, {5.0f, -5.0f, 0.0f, 5.0f}, 9, 7},
        LatticeCase{"NonFiniteCoordinates",
                    {-1.0f, kNaN, 1.0f, kInf, -kInf},
                    {kInf, -1.0f, kNaN, 1.0f, -kInf},
                    11,
                    13},
        LatticeCase{"AxesWiderThanFloat", {-3e38f, 0.0f, 3e38f}, {-kFloatMax, kFloatMax}, 10, 10},
        LatticeCase{"FlatAxes", {2.5f}, {-7.0f, -7.0f}, 5, 5},
        LatticeCase{"NoColumns", {}, {0.0f, 1.0f}, 4, 3},
        LatticeCase{"NoRows", {0.0f, 1.0f}, {}, 4, 3}),
    CaseName());

}  // namespace
