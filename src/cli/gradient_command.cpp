// SPDX-License-Identifier: MIT
#include "gradient_command.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gradient/bmp_writer.h>

#include "gradient_colour.h"
#include "image_lanes.h"
#include "image_lanes8.h"
#include "temporary_cleanup.h"

namespace {

constexpr std::size_t kLatticePoints = std::size_t{kLatticeSize} * kLatticeSize;
constexpr int kImageWidth = 512;
constexpr int kImageHeight = 512;
constexpr Vec4 kBackground{0.0f, 0.0f, 0.0f, 1.0f};
constexpr Vec4 kOpaqueBlack{0.0f, 0.0f, 0.0f, 1.0f};
constexpr float kMaxComponent = 255.0f;
constexpr std::size_t kHexColorLength = 6;
const char* const kOutputFile = "gradient.bmp";

std::optional<int> hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return std::nullopt;
}

// The 256 lattice parameters, shared by the rows and the columns. A division,
// not a multiplication by 1/255, so that both ends are exact.
constexpr std::array<float, kLatticeSize> latticeParams() {
  constexpr auto kLast = static_cast<float>(kLatticeSize - 1);
  std::array<float, kLatticeSize> param{};
  for (int i = 0; i < kLatticeSize; ++i) {
    param[static_cast<std::size_t>(i)] = static_cast<float>(i) / kLast;
  }
  return param;
}

constexpr std::array<float, kLatticeSize> kLatticeParams = latticeParams();

// A lattice parameter in [0, 1] to its coordinate in [-1, 1].
float latticeCoordinate(float p) {
  return 2.0f * p - 1.0f;
}

// The coordinates of the lattice's columns, which its rows share.
std::vector<float> latticeCoordinates() {
  std::vector<float> coordinates;
  coordinates.reserve(kLatticeParams.size());
  for (const float p : kLatticeParams) {
    coordinates.push_back(latticeCoordinate(p));
  }
  return coordinates;
}

constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// One line and its newline in one write(2) call, as std::endl flushed each
// line: a reader sees every line whole the moment it is written. No iostream:
// its static initialisation, locales and text were most of the program's
// start-up and exit. Best effort, as the stream was: a closed or full output
// loses the text, never the picture or the exit status.
void printLine(int fd, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, at, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    at += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

Vec4 hexToVec4(const std::string& hex) {
  if (hex.size() != kHexColorLength) {
    return kOpaqueBlack;
  }
  float channels[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::optional<int> high = hexDigit(hex[2 * i]);
    const std::optional<int> low = hexDigit(hex[2 * i + 1]);
    if (!high || !low) {
      return kOpaqueBlack;
    }
    channels[i] = static_cast<float>(*high * 16 + *low) / kMaxComponent;
  }
  return {channels[0], channels[1], channels[2], 1.0f};
}

// Flattened, as the loops that call it: the compiler would otherwise call the
// column's edges as a function and work out all three where one part needs two.
[[gnu::flatten]] Vec4 gradientColorAt(float u, float v, const Vec4& red, const Vec4& green,
                                      const Vec4& blue, const Vec4& white, const Vec4& black) {
  using namespace gradient_detail;
  const Palette<float> palette = paletteOf<float>(red, green, blue, white, black);
  Colour<float> c{};
  // A float is never split between parts.
  colourAt(
      u, v, palette, [u, &palette] { return columnEdges(u, palette); }, c);
  return {c.red, c.green, c.blue, c.alpha};
}

[[gnu::flatten]] Grid2 buildGradientGrid(const Vec4& red, const Vec4& green, const Vec4& blue,
                                         const Vec4& white, const Vec4& black) {
  // Local copies: the grid's float stores could otherwise alias the caller's
  // colours, and the compiler would load all five again for every point.
  const Vec4 r = red;
  const Vec4 g = green;
  const Vec4 b = blue;
  const Vec4 w = white;
  const Vec4 k = black;
  const std::array<float, kLatticeSize>& param = kLatticeParams;
  // Sized up front and filled through pointers: push_back would store both
  // vectors' end pointers back to memory for every point.
  Grid2 grid;
  grid.points.resize(kLatticePoints);
  grid.colors.resize(kLatticePoints);
  Vec2* point = grid.points.data();
  Vec4* color = grid.colors.data();
  for (const float v : param) {
    const float y = latticeCoordinate(v);
    for (const float u : param) {
      *point++ = {latticeCoordinate(u), y};
      *color++ = gradientColorAt(u, v, r, g, b, w, k);
    }
  }
  return grid;
}

gradient_detail::LatticeRowColours::LatticeRowColours(const Vec4& red, const Vec4& green,
                                                      const Vec4& blue, const Vec4& white,
                                                      const Vec4& black)
    : red_(red), green_(green), blue_(blue), white_(white), black_(black) {
#if defined(GRADIENT_FOUR_LANES)
  using gradient::lanes::Float4;
  const Palette<Float4> palette = paletteOf<Float4>(red, green, blue, white, black);
  for (std::size_t i = 0; i < kLatticeParams.size(); i += 4) {
    edges_[i / 4] = columnEdges(Float4::load(&kLatticeParams[i]), palette);
  }
#endif
}

namespace gradient_detail {
namespace {

// One lattice row's parameter v and palette, for the columns to be filled.
struct RowBlend {
  float v;
  Vec4 red, green, blue, white, black;  // local copies: stores into the row could alias them
  Vec4* out;

  void oneColumn(std::size_t i) const {
    out[i] = gradientColorAt(kLatticeParams[i], v, red, green, blue, white, black);
  }

#if defined(GRADIENT_FOUR_LANES)
  // Columns i .. i + 3 in four lanes where they lie in one part of the blend,
  // else one at a time.
  void fourColumns(std::size_t i, const Palette<gradient::lanes::Float4>& palette,
                   const ColumnEdges<gradient::lanes::Float4>& edges) const {
    using gradient::lanes::Float4;
    Colour<Float4> c{};
    if (colourAt(
            Float4::load(&kLatticeParams[i]), Float4{v},
            palette, [&edges]() -> const auto& { return edges; }, c)) {
      gradient::lanes::storeTransposed(c.red, c.green, c.blue, c.blue, &out[i].x);
      return;
    }
    for (std::size_t n = i; n < i + 4; ++n) {
      oneColumn(n);
    }
  }
#endif
};

#if defined(GRADIENT_EIGHT_LANES)
using gradient::lanes::Float4;
using gradient::lanes::Float8;

GRADIENT_AVX2 Colour<Float8> joined(const Colour<Float4>& low, const Colour<Float4>& high) {
  using gradient::lanes::join;
  return {join(low.red, high.red), join(low.green, high.green), join(low.blue, high.blue),
          join(low.alpha, high.alpha)};
}

// The row eight columns at a time, those of eight that straddle a part of the
// blend four at a time, compiled for AVX2 and flattened as the rasteriser's
// eight-lane functions are (grid2_eight_lanes.h).
GRADIENT_AVX2 [[gnu::flatten]] void fillEightLanes(
    const RowBlend& row, const std::array<ColumnEdges<Float4>, kLatticeSize / 4>& edges) {
  const Palette<Float4> palette4 =
      paletteOf<Float4>(row.red, row.green, row.blue, row.white, row.black);
  const Palette<Float8> palette8 =
      paletteOf<Float8>(row.red, row.green, row.blue, row.white, row.black);
  static_assert(kLatticeSize % 8 == 0);
  for (std::size_t i = 0; i < kLatticeSize; i += 8) {
    const ColumnEdges<Float4>& low = edges[i / 4];
    const ColumnEdges<Float4>& high = edges[i / 4 + 1];
    const auto joinedEdges = [&low, &high] {
      return ColumnEdges<Float8>{joined(low.top, high.top), joined(low.bottomLow, high.bottomLow),
                                 joined(low.bottomHigh, high.bottomHigh)};
    };
    Colour<Float8> c{};
    if (colourAt(Float8::load(&kLatticeParams[i]), Float8{row.v}, palette8, joinedEdges, c)) {
      gradient::lanes::storeTransposed(c.red, c.green, c.blue, c.blue, &row.out[i].x);
      continue;
    }
    row.fourColumns(i, palette4, low);
    row.fourColumns(i + 4, palette4, high);
  }
}
#endif

}  // namespace
}  // namespace gradient_detail

// Flattened: left to itself the compiler calls the blend's pieces for every
// four columns, returning their lanes through memory.
[[gnu::flatten]] void gradient_detail::LatticeRowColours::fill(
    int j, std::array<Vec4, kLatticeSize>& out) const {
  const RowBlend row{kLatticeParams.at(static_cast<std::size_t>(j)),
                     red_,
                     green_,
                     blue_,
                     white_,
                     black_,
                     out.data()};
  std::size_t i = 0;
#if defined(GRADIENT_EIGHT_LANES)
  if (gradient::lanes::eightLanesActive()) {
    fillEightLanes(row, edges_);
    return;
  }
#endif
#if defined(GRADIENT_FOUR_LANES)
  // Along a row the parts of the blend come in runs, so nearly every four
  // columns lie in one part and take the four-lane expression; the few that
  // straddle a boundary take the float one.
  const Palette<gradient::lanes::Float4> palette =
      paletteOf<gradient::lanes::Float4>(red_, green_, blue_, white_, black_);
  for (; i < kLatticeSize; i += 4) {
    row.fourColumns(i, palette, edges_[i / 4]);
  }
#endif
  for (; i < kLatticeSize; ++i) {
    row.oneColumn(i);
  }
}

bool saveGradientBMP(const std::string& path, const Vec4& red, const Vec4& green, const Vec4& blue,
                     const Vec4& white, const Vec4& black, int width, int height,
                     const Vec4& background, std::error_code& error,
                     gradient::AtomicFile::SignalSlot* slot) {
  // The file's size rule decides, before the raster's tables are made: a
  // picture the BMP cannot hold is refused as saveBMPRows refuses it. It is
  // the stricter rule (a padded row is at least width * 3 bytes, plus the
  // headers), so no size it accepts is one the raster refuses; non-positive
  // sizes are left to the raster, which throws for them.
  if (width > 0 && height > 0 && !gradient::bmp_detail::layoutFor(width, height)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  const gradient::LatticeRaster raster(latticeCoordinates(), latticeCoordinates(), width, height,
                                       background, gradient::PixelOrder::bgr);
  const gradient_detail::LatticeRowColours rowColours(red, green, blue, white, black);
  std::array<Vec4, kLatticeSize> colours{};
  return BMPWriter::saveBMPRows(
      path, width, height,
      [&](int row, uint8_t* bgr) {
        const int j = raster.latticeRowAt(row);
        if (j >= 0) {
          rowColours.fill(j, colours);
        }
        raster.fillRow(row, colours.data(), bgr);
      },
      error, slot);
}

bool saveGradientBMP(const std::string& path, const Vec4& red, const Vec4& green, const Vec4& blue,
                     const Vec4& white, const Vec4& black, int width, int height,
                     const Vec4& background) {
  std::error_code ignored;
  return saveGradientBMP(path, red, green, blue, white, black, width, height, background, ignored);
}

bool selectsGradientCommand(int argc, const char* const argv[]) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--gradient" || arg == "-g") {
      return true;
    }
  }
  return false;
}

int runGradientCommand() {
  const Vec4 red = hexToVec4("ff0000");
  const Vec4 green = hexToVec4("00ff00");
  const Vec4 blue = hexToVec4("0000ff");
  const Vec4 white = hexToVec4("ffffff");
  const Vec4 black = hexToVec4("000000");
  // Streamed: neither the lattice nor the image is ever held, which is most of
  // a run's memory and time.
  const TemporaryCleanup cleanup;
  std::error_code error;
  if (!saveGradientBMP(kOutputFile, red, green, blue, white, black, kImageWidth, kImageHeight,
                       kBackground, error, TemporaryCleanup::slot())) {
    printLine(kStandardError, "Failed to save gradient image");
    printLine(kStandardError,
              std::string("gradient: cannot write '") + kOutputFile + "': " + error.message());
    return 1;
  }
  // Fixed texts: they name the colour strings, not where each colour lands.
  printLine(kStandardOutput, "Gradient image saved as 'gradient.bmp'");
  printLine(kStandardOutput, "Colors: ");
  printLine(kStandardOutput, "  Top-left: ff0000 (red)");
  printLine(kStandardOutput, "  Center: 00ff00 (green)");
  printLine(kStandardOutput, "  Bottom-right: 0000ff (blue)");
  printLine(kStandardOutput, "  Gradient between ffffff and 000000 throughout");
  return 0;
}

void printUsage(const char* programName) {
  const std::string_view name = programName != nullptr ? programName : "gradient";
  printLine(kStandardOutput, std::string("Usage: ").append(name).append(" --gradient (-g)"));
  printLine(kStandardOutput, "Creates a gradient image with red, green, and blue corners");
}

int gradientMain(int argc, const char* const argv[], int (*command)()) {
  if (selectsGradientCommand(argc, argv)) {
    return command();
  }
  printUsage(argc > 0 ? argv[0] : nullptr);
  return 1;
}
