// SPDX-License-Identifier: MIT
#include "gradient_command.h"

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gradient/bmp_writer.h>

#include "gradient_colour.h"
#include "image_lanes.h"
#include "image_lanes8.h"
#include "support/case_name.h"
#include "support/picture_diff.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

constexpr Vec4 kRed{1, 0, 0, 1};
constexpr Vec4 kGreen{0, 1, 0, 1};
constexpr Vec4 kBlue{0, 0, 1, 1};
constexpr Vec4 kWhite{1, 1, 1, 1};
constexpr Vec4 kBlack{0, 0, 0, 1};

void expectVec4Eq(const Vec4& actual, const Vec4& expected, const std::string& label) {
  EXPECT_EQ(actual.x, expected.x) << label;
  EXPECT_EQ(actual.y, expected.y) << label;
  EXPECT_EQ(actual.z, expected.z) << label;
  EXPECT_EQ(actual.w, expected.w) << label;
}

struct HexCase {
  const char* text;
  Vec4 expected;
};

TEST(HexToVec4, ParsesSixHexDigitsAndGivesOpaqueBlackOtherwise) {
  const float half = 128.0f / 255.0f;
  const HexCase cases[] = {
      {"ff0000", kRed},
      {"00ff00", kGreen},
      {"0000ff", kBlue},
      {"ffffff", kWhite},
      {"000000", kBlack},
      {"FF00fF", {1, 0, 1, 1}},  // either letter case
      {"808080", {half, half, half, 1}},
      {"0a1B2c", {10 / 255.0f, 27 / 255.0f, 44 / 255.0f, 1}},
      // Wrong length.
      {"", kBlack},
      {"fff", kBlack},
      {"fffffff", kBlack},
      // Six characters that are not six hex digits: no partial parse.
      {"ff00gg", kBlack},
      {"#ff000", kBlack},
      {" ff000", kBlack},
      {"+f0000", kBlack},
      {"0x0000", kBlack},
      {"ff 000", kBlack},
  };
  for (const HexCase& c : cases) {
    expectVec4Eq(hexToVec4(c.text), c.expected, std::string("\"") + c.text + "\"");
  }
}

struct BlendCase {
  float u;
  float v;
  Vec4 expected;
};

// Parameters chosen to be exactly representable, on and beside each boundary.
TEST(GradientColorAt, ExactValuesOnAndBesideTheBoundaries) {
  const BlendCase cases[] = {
      {0.0f, 0.0f, kRed},
      {0.25f, 0.25f, kBlack},                      // s = 1: the red-black band ends
      {0.5f, 0.125f, {0, 0.25f, 0, 1}},            // u = 0.5 still takes the lower corner
      {0.5f, 0.5f, kGreen},                        // u + v = 1 belongs to the lower half
      {0.25f, 0.75f, {0.75f, 0.25f, 0.1875f, 1}},  // on the diagonal: green patch
      {0.75f, 0.25f, {0.25f, 0.75f, 0.1875f, 1}},
      {1.0f, 0.0f, kGreen},
      {0.0f, 1.0f, kRed},
      {0.5f, 0.75f, {0.5f, 1, 0.5f, 1}},              // u = 0.5 takes the upper corner
      {0.75f, 0.75f, kWhite},                         // t = 1
      {1.0f, 1.0f, kBlue},                            // t = 2
      {0.25f, 0.875f, {0.875f, 0.21875f, 0.25f, 1}},  // blue patch
  };
  for (const BlendCase& c : cases) {
    std::ostringstream label;
    label << "(" << c.u << ", " << c.v << ")";
    expectVec4Eq(gradientColorAt(c.u, c.v, kRed, kGreen, kBlue, kWhite, kBlack), c.expected,
                 label.str());
  }
}

// The region of lattice entry (i, j), decided in integers as an independent check
// of the single-precision tests in gradientColorAt.
int regionOf(int i, int j) {
  if (i + j <= 255) {
    if (i <= 127 && j <= 127)
      return i + j <= 127 ? 1 : 2;
    return 3;
  }
  if (i >= 128 && j >= 128)
    return i + j <= 382 ? 4 : 5;
  return 6;
}

class GradientLattice : public testing::Test {
 protected:
  const Grid2 grid = buildGradientGrid(kRed, kGreen, kBlue, kWhite, kBlack);
};

TEST_F(GradientLattice, HasOneColourPerPointAndTheExpectedCorners) {
  ASSERT_EQ(grid.points.size(), 65536u);
  ASSERT_EQ(grid.colors.size(), 65536u);
  struct Corner {
    std::size_t index;
    Vec2 point;
    Vec4 colour;
  };
  const Corner corners[] = {
      {0, {-1, -1}, kRed}, {255, {1, -1}, kGreen}, {65280, {-1, 1}, kRed}, {65535, {1, 1}, kBlue}};
  for (const Corner& c : corners) {
    EXPECT_EQ(grid.points[c.index].x, c.point.x) << c.index;
    EXPECT_EQ(grid.points[c.index].y, c.point.y) << c.index;
    expectVec4Eq(grid.colors[c.index], c.colour, std::to_string(c.index));
  }
}

// The colours each region blends, one bit each in gradientColorAt's order,
// read off the table of cases rather than the code.
constexpr unsigned kRedBit = 1;
constexpr unsigned kGreenBit = 2;
constexpr unsigned kBlueBit = 4;
constexpr unsigned kWhiteBit = 8;
constexpr unsigned kBlackBit = 16;
constexpr std::array<unsigned, 7> kRegionColours = {
    0,
    kRedBit | kBlackBit,
    kBlackBit | kGreenBit,
    kRedBit | kWhiteBit | kBlackBit | kGreenBit,
    kGreenBit | kWhiteBit,
    kWhiteBit | kBlueBit,
    kRedBit | kWhiteBit | kBlackBit | kBlueBit,
};

// Those of them with a weight above 0 at entry (i, j): on the lattice's own
// edges a patch takes only its edge's two colours, and the far corners only
// red or blue.
unsigned expectedColours(int i, int j) {
  const int region = regionOf(i, j);
  unsigned colours = kRegionColours[static_cast<std::size_t>(region)];
  if (region == 3 || region == 6) {
    const unsigned bottomRight = region == 3 ? kGreenBit : kBlueBit;
    if (i == 0) {
      colours &= ~(kWhiteBit | bottomRight);  // u = 0: the left end of both edges
    }
    if (i == 255) {
      colours &= ~(kRedBit | kBlackBit);
    }
    if (j == 0) {
      colours &= ~(kRedBit | kWhiteBit);  // v = 0: the bottom edge alone
    }
    if (j == 255) {
      colours &= ~(kBlackBit | bottomRight);
    }
  }
  if (i + j == 0) {
    return kRedBit;  // s = 0
  }
  return i + j == 510 ? kBlueBit : colours;  // t = 2
}

// The colours that entry (u, v) takes anything of: gradientColorAt with one
// colour 1 and the others 0, each in turn. Every weight is positive or zero,
// so a colour counts exactly when its weight does.
unsigned coloursBlendedAt(float u, float v) {
  unsigned blended = 0;
  for (unsigned n = 0; n < 5; ++n) {
    std::array<Vec4, 5> palette{};
    palette[n] = {1, 1, 1, 1};
    const Vec4 c =
        gradientColorAt(u, v, palette[0], palette[1], palette[2], palette[3], palette[4]);
    blended |= c.x != 0.0f ? 1u << n : 0u;
  }
  return blended;
}

TEST_F(GradientLattice, EveryEntryBlendsOnlyTheColoursOfItsRegion) {
  std::array<int, 7> counts{};
  for (int j = 0; j < 256; ++j) {
    for (int i = 0; i < 256; ++i) {
      const auto k = static_cast<std::size_t>(256 * j + i);
      const float u = static_cast<float>(i) / 255.0f;
      const float v = static_cast<float>(j) / 255.0f;
      ASSERT_EQ(grid.points[k].x, 2 * u - 1) << "i=" << i << " j=" << j;
      ASSERT_EQ(grid.points[k].y, 2 * v - 1) << "i=" << i << " j=" << j;
      const int region = regionOf(i, j);
      ++counts[static_cast<std::size_t>(region)];
      ASSERT_EQ(coloursBlendedAt(u, v), expectedColours(i, j))
          << "i=" << i << " j=" << j << " region " << region;
      // The weights add up to 1: all five colours white give white.
      const Vec4 white = gradientColorAt(u, v, kWhite, kWhite, kWhite, kWhite, kWhite);
      ASSERT_NEAR(white.x, 1.0f, 1e-6) << "i=" << i << " j=" << j;
      const Vec4& got = grid.colors[k];
      const Vec4 want = gradientColorAt(u, v, kRed, kGreen, kBlue, kWhite, kBlack);
      ASSERT_TRUE(got.x == want.x && got.y == want.y && got.z == want.z && got.w == want.w)
          << "i=" << i << " j=" << j;
    }
  }
  // Guards the classifier above against the known size of each region.
  EXPECT_EQ(counts, (std::array<int, 7>{0, 8256, 8128, 16512, 8128, 8256, 16256}));
}

// Colours that encode each point's index show where it lands and that no
// point overwrites another.
TEST_F(GradientLattice, RendersEveryPointOnAPixelOfItsOwn) {
  Grid2 indexed = grid;
  for (std::size_t k = 0; k < indexed.colors.size(); ++k) {
    indexed.colors[k] = {static_cast<float>(k % 256) / 255.0f, static_cast<float>(k / 256) / 255.0f,
                         1.0f, 1.0f};
  }
  const std::vector<uint8_t> rgb = indexed.renderToRGB(512, 512, kBlack);
  std::array<int, 256> columnOf{}, rowOf{};
  columnOf.fill(-1);
  rowOf.fill(-1);
  int plotted = 0;
  for (int row = 0; row < 512; ++row) {
    for (int column = 0; column < 512; ++column) {
      const auto offset = static_cast<std::size_t>((row * 512 + column) * 3);
      if (rgb[offset + 2] == 0)
        continue;  // background
      ++plotted;
      const int i = rgb[offset];
      const int j = rgb[offset + 1];
      EXPECT_TRUE(columnOf[static_cast<std::size_t>(i)] == -1 ||
                  columnOf[static_cast<std::size_t>(i)] == column);
      EXPECT_TRUE(rowOf[static_cast<std::size_t>(j)] == -1 ||
                  rowOf[static_cast<std::size_t>(j)] == row);
      columnOf[static_cast<std::size_t>(i)] = column;
      rowOf[static_cast<std::size_t>(j)] = row;
    }
  }
  EXPECT_EQ(plotted, 65536);
  EXPECT_EQ(columnOf.front(), 23);
  EXPECT_EQ(columnOf.back(), 488);
  EXPECT_EQ(rowOf.front(), 488);  // y = -1 at the bottom
  EXPECT_EQ(rowOf.back(), 23);
  for (std::size_t n = 1; n < 256; ++n) {
    const int columnStep = columnOf[n] - columnOf[n - 1];
    const int rowStep = rowOf[n - 1] - rowOf[n];
    EXPECT_TRUE(columnStep == 1 || columnStep == 2) << "column " << n;
    EXPECT_TRUE(rowStep == 1 || rowStep == 2) << "row " << n;
  }
}

struct SaveCase {
  const char* name;
  int width;
  int height;
  Vec4 red, green, blue, white, black, background;
  friend void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }
};

class StreamedPicture : public testing::TestWithParam<SaveCase> {};

// The streamed file must be the one the lattice, the image and saveBMP give.
TEST_P(StreamedPicture, IsTheFileOfTheWholePipeline) {
  const SaveCase& c = GetParam();
  const TempDir dir;
  const std::vector<uint8_t> rgb = buildGradientGrid(c.red, c.green, c.blue, c.white, c.black)
                                       .renderToRGB(c.width, c.height, c.background);
  ASSERT_TRUE(BMPWriter::saveBMP((dir / "pipeline.bmp").string(), rgb, c.width, c.height));
  ASSERT_TRUE(saveGradientBMP((dir / "streamed.bmp").string(), c.red, c.green, c.blue, c.white,
                              c.black, c.width, c.height, c.background));
  EXPECT_EQ(firstDifference(readFile(dir / "pipeline.bmp"), readFile(dir / "streamed.bmp"), c.width,
                            c.height),
            "");
}

// The program's picture, streamed, is the pinned one; with the cases above,
// so is the library's. cli_test.cpp pins the program's own file to the same md5.
TEST(StreamedPicture, OfTheCommandIsThePinnedPicture) {
  const TempDir dir;
  ASSERT_TRUE(saveGradientBMP((dir / "streamed.bmp").string(), kRed, kGreen, kBlue, kWhite, kBlack,
                              512, 512, kBlack));
  EXPECT_EQ(pinnedPictureMismatch(readFile(dir / "streamed.bmp")), "");
}

constexpr Vec4 kGrey{0.2f, 0.4f, 0.6f, 1};  // unequal channels show a swapped background

INSTANTIATE_TEST_SUITE_P(
    Sizes, StreamedPicture,
    testing::Values(
        SaveCase{"TheCommandsPicture", 512, 512, kRed, kGreen, kBlue, kWhite, kBlack, kBlack},
        // Fewer pixels than lattice points: points share pixels, the last one wins.
        SaveCase{"PointsSharePixels", 5, 3, kRed, kGreen, kBlue, kWhite, kBlack, kGrey},
        SaveCase{"OnePixel", 1, 1, kRed, kGreen, kBlue, kWhite, kBlack, kGrey},
        // Some lattice columns collide and some image rows stay empty.
        SaveCase{"WideAndFlat", 301, 200, kRed, kGreen, kBlue, kWhite, kBlack, kGrey},
        SaveCase{"NarrowAndTall", 257, 1031, kRed, kGreen, kBlue, kWhite, kBlack, kGrey},
        // Colours out of 0..1 and a white that is not white exercise the clamps.
        SaveCase{"OtherColours",
                 512,
                 512,
                 {0.9f, -0.5f, 0.1f, 1},
                 {0.3f, 1.7f, 0.2f, 1},
                 {0.25f, 0.5f, 0.75f, 1},
                 {0.6f, 0.6f, 0.1f, 1},
                 {0.05f, 0.1f, 0.15f, 1},
                 kGrey}),
    CaseName());

TEST(SaveGradientBMP, RejectsTheSizesRenderToRGBRejectsAndWritesNothing) {
  const TempDir dir;
  for (const auto& [width, height] : {std::pair{0, 5}, {5, 0}, {7, -3}, {-1, -1}}) {
    try {
      (void)saveGradientBMP((dir / "never.bmp").string(), kRed, kGreen, kBlue, kWhite, kBlack,
                            width, height, kBlack);
      ADD_FAILURE() << width << " x " << height << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Width and height must be positive") << width << " x " << height;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A picture a BMP cannot hold is refused as the writer refuses it, before the
// raster's tables are made or the file system is touched. Run in a child
// under an address-space limit, so that any table sized by the picture (a
// row table for 536,870,899 rows is 2 GiB) fails to allocate instead of
// passing unnoticed.
TEST(SaveGradientBMP, RefusesAPictureTooLargeForABmpBeforeAllocating) {
  if (kSanitizerRuntime) {
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit";
  }
  struct Case {
    const char* name;
    int width;
    int height;
  };
  static const Case kCases[] = {
      {"one column: 4-byte rows, 4 bytes past the 2^31 - 1 file", 1, 536870899},
      {"width * height * 3 past 2^31 - 1", 46341, 46341},
      {"one row wider than the format", 715827883, 1},
  };
  const TempDir dir;
  for (const Case& c : kCases) {
    const int status = runAsChild([&] {
      constexpr rlim_t kLimit = rlim_t{1} << 30;
      const rlimit limit{kLimit, kLimit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) {
        return 3;
      }
      try {
        std::error_code error;
        const bool saved = saveGradientBMP((dir / "never.bmp").string(), kRed, kGreen, kBlue,
                                           kWhite, kBlack, c.width, c.height, kBlack, error);
        return !saved && error == std::errc::invalid_argument ? 0 : 1;
      } catch (const std::bad_alloc&) {
        return 2;
      } catch (const std::exception&) {
        return 4;
      }
    });
    EXPECT_EQ(status, 0) << c.name << " (1: not refused with invalid_argument, 2: allocated, "
                         << "3: no limit, 4: threw)";
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

#if defined(GRADIENT_FOUR_LANES)
struct ColourSet {
  const char* name;
  Vec4 red, green, blue, white, black;
};

const ColourSet kColourSets[] = {
    {"the command's", kRed, kGreen, kBlue, kWhite, kBlack},
    // Unequal channels, out of 0..1: a lane that took another part's colours shows.
    {"other",
     {0.9f, -0.5f, 0.1f, 1},
     {0.3f, 1.7f, 0.2f, 1},
     {0.25f, 0.5f, 0.75f, 1},
     {0.6f, 0.6f, 0.1f, 1},
     {0.05f, 0.1f, 0.15f, 1}},
};

// Each value, with the floats just below and above it.
std::vector<float> withNeighbours(std::initializer_list<float> values) {
  std::vector<float> out;
  for (const float x : values) {
    out.insert(out.end(), {std::nextafter(x, -1.0f), x, std::nextafter(x, 2.0f)});
  }
  return out;
}

// The u to try on row v: every lattice column, and on and beside each place
// where the blend changes part along the row: u = 0.5, u + v = 1, s = 1
// (u + v = 0.5) and t = 1 (u + v = 1.5).
std::vector<float> columnsToTry(float v) {
  std::vector<float> u = withNeighbours({0.0f, 0.5f, 1.0f, 1.0f - v, 0.5f - v, 1.5f - v});
  for (int i = 0; i < kLatticeSize; ++i) {
    u.push_back(static_cast<float>(i) / static_cast<float>(kLatticeSize - 1));
  }
  std::erase_if(u, [](float x) { return x < 0.0f || x > 1.0f; });
  std::sort(u.begin(), u.end());
  return u;
}

std::vector<float> rowsToTry() {
  std::vector<float> v = withNeighbours({0.0f, 0.25f, 0.5f, 0.75f, 1.0f});
  for (int j = 0; j < kLatticeSize; ++j) {
    v.push_back(static_cast<float>(j) / static_cast<float>(kLatticeSize - 1));
  }
  std::erase_if(v, [](float x) { return x < 0.0f || x > 1.0f; });
  return v;
}

// The blend over N lanes at u (each lane its own column) on row v: whether
// it took them, and if so their red, green and blue lanes in `got`.
template <std::size_t N>
using LanesAt = bool (*)(const std::array<float, N>& u, float v, const ColourSet& c,
                         std::array<std::array<float, N>, 3>& got);

template <class F>
bool lanesAt(const std::array<float, gradient::lanes::kLanes<F>>& u, float v, const ColourSet& c,
             std::array<std::array<float, gradient::lanes::kLanes<F>>, 3>& got) {
  const auto palette = gradient_detail::paletteOf<F>(c.red, c.green, c.blue, c.white, c.black);
  const F columns = F::load(u.data());
  const auto edges = [&] { return gradient_detail::columnEdges(columns, palette); };
  gradient_detail::Colour<F> lanes{};
  if (!gradient_detail::colourAt(columns, F{v}, palette, edges, lanes)) {
    return false;
  }
  got = {gradient::lanes::toArray(lanes.red), gradient::lanes::toArray(lanes.green),
         gradient::lanes::toArray(lanes.blue)};
  return true;
}

#if defined(GRADIENT_EIGHT_LANES)
// Compiled for AVX2 and flattened, as the command's own eight-lane fill is.
GRADIENT_AVX2 [[gnu::flatten]] bool eightLanesAt(const std::array<float, 8>& u, float v,
                                                 const ColourSet& c,
                                                 std::array<std::array<float, 8>, 3>& got) {
  return lanesAt<gradient::lanes::Float8>(u, v, c, got);
}
#endif

// The blend over N lanes must give gradientColorAt's floats, not merely its
// bytes, wherever it takes N columns on: so it can never round apart.
template <std::size_t N>
void expectTheFloatColours(const char* lanesName, LanesAt<N> lanesAt) {
  for (const ColourSet& c : kColourSets) {
    for (const float v : rowsToTry()) {
      const std::vector<float> u = columnsToTry(v);
      // One u in all lanes, then N neighbours in a row: the first lie in one
      // part, so the lanes must take them; the second straddle a boundary
      // wherever one passes between them.
      std::vector<std::array<float, N>> groups;
      groups.reserve(2 * u.size());
      for (const float x : u) {
        std::array<float, N> same{};
        same.fill(x);
        groups.push_back(same);
      }
      for (std::size_t n = 0; n + N <= u.size(); ++n) {
        std::array<float, N> row{};
        std::copy_n(u.begin() + static_cast<std::ptrdiff_t>(n), N, row.begin());
        groups.push_back(row);
      }
      for (const std::array<float, N>& group : groups) {
        std::array<std::array<float, N>, 3> got{};  // red, green, blue lanes
        const bool taken = lanesAt(group, v, c, got);
        if (group[0] == group[N - 1]) {
          ASSERT_TRUE(taken) << lanesName << ", " << c.name << " u = " << group[0] << ", v = " << v;
        }
        if (!taken) {
          continue;
        }
        for (std::size_t n = 0; n < N; ++n) {
          const Vec4 want = gradientColorAt(group[n], v, c.red, c.green, c.blue, c.white, c.black);
          std::ostringstream label;
          label.precision(9);
          label << lanesName << ", " << c.name << " colours, u = " << group[n] << ", v = " << v;
          ASSERT_EQ(got[0][n], want.x) << label.str();
          ASSERT_EQ(got[1][n], want.y) << label.str();
          ASSERT_EQ(got[2][n], want.z) << label.str();
        }
      }
    }
  }
}

TEST(LaneBlend, GivesTheFloatColoursOnAndBesideEveryBoundary) {
  expectTheFloatColours<4>("four lanes", lanesAt<gradient::lanes::Float4>);
#if defined(GRADIENT_EIGHT_LANES)
  if (gradient::lanes::eightLanesActive()) {
    expectTheFloatColours<8>("eight lanes", eightLanesAt);
  }
#endif
}
#endif  // GRADIENT_FOUR_LANES

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  bool runsCommand;
  friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
};

class ArgumentScan : public testing::TestWithParam<ArgsCase> {};

TEST_P(ArgumentScan, RecognisesOnlyTheExactOptions) {
  const ArgsCase& c = GetParam();
  std::vector<const char*> argv = {"gradient"};
  for (const std::string& arg : c.args)
    argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  EXPECT_EQ(selectsGradientCommand(static_cast<int>(argv.size() - 1), argv.data()), c.runsCommand);
}

INSTANTIATE_TEST_SUITE_P(Options, ArgumentScan,
                         testing::Values(ArgsCase{"NoArguments", {}, false},
                                         ArgsCase{"LongOption", {"--gradient"}, true},
                                         ArgsCase{"ShortOption", {"-g"}, true},
                                         ArgsCase{"LongInOtherCase", {"--Gradient"}, false},
                                         ArgsCase{"LongShortened", {"--grad"}, false},
                                         ArgsCase{"LongWithOneDash", {"-gradient"}, false},
                                         ArgsCase{"LongWithValue", {"--gradient=1"}, false},
                                         ArgsCase{"ShortUpperCase", {"-G"}, false},
                                         ArgsCase{"ShortWithMoreLetters", {"-gx"}, false},
                                         ArgsCase{"ShortWithoutDash", {"g"}, false},
                                         ArgsCase{"Empty", {""}, false},
                                         ArgsCase{"UnknownBefore", {"--verbose", "-g"}, true},
                                         ArgsCase{"UnknownAfter", {"-g", "extra"}, true},
                                         ArgsCase{"BothOptions", {"-g", "--gradient"}, true},
                                         ArgsCase{"OnlyUnknown", {"a", "b", "c"}, false}),
                         CaseName());

TEST(ArgumentScan, EmptyArgumentVectorSelectsUsage) {
  const char* argv[] = {nullptr};
  EXPECT_FALSE(selectsGradientCommand(0, argv));
}

// Standard output's descriptor pointed at a temporary file for the test: the
// usage text is written to descriptor 1 itself, not through std::cout.
class CapturedStdout : public testing::Test {
 protected:
  void SetUp() override {
    std::fflush(stdout);
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    saved_ = dup(STDOUT_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(dup2(fileno(file_), STDOUT_FILENO), STDOUT_FILENO);
  }
  void TearDown() override {
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
    if (file_ != nullptr) {
      std::fclose(file_);
    }
  }
  std::string output() const {
    std::string text;
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
      text += static_cast<char>(c);
    }
    return text;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

TEST_F(CapturedStdout, UsagePrintsTheNameVerbatim) {
  printUsage("./bin/my gradient");
  printUsage(nullptr);
  EXPECT_EQ(output(),
            "Usage: ./bin/my gradient --gradient (-g)\n"
            "Creates a gradient image with red, green, and blue corners\n"
            "Usage: gradient --gradient (-g)\n"
            "Creates a gradient image with red, green, and blue corners\n");
}

int stubCalls = 0;
int stubCommand() {
  ++stubCalls;
  return 42;
}

// The command's status is passed through unchanged, and the command runs once
// however many options follow.
TEST_F(CapturedStdout, EntryRunsTheCommandOnceOrPrintsUsage) {
  const char* both[] = {"gradient", "x", "-g", "--gradient", nullptr};
  stubCalls = 0;
  EXPECT_EQ(gradientMain(4, both, stubCommand), 42);
  EXPECT_EQ(stubCalls, 1);
  EXPECT_EQ(output(), "");

  const char* none[] = {"./gradient", "-G", nullptr};
  const char* empty[] = {nullptr};
  EXPECT_EQ(gradientMain(2, none, stubCommand), 1);
  EXPECT_EQ(gradientMain(0, empty, stubCommand), 1);
  EXPECT_EQ(stubCalls, 1);
  EXPECT_EQ(output(),
            "Usage: ./gradient --gradient (-g)\n"
            "Creates a gradient image with red, green, and blue corners\n"
            "Usage: gradient --gradient (-g)\n"
            "Creates a gradient image with red, green, and blue corners\n");
}

}  // namespace
