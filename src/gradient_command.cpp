#include "gradient_command.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bmp_writer.h"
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

Vec4 blend(float wa, const Vec4& a, float wb, const Vec4& b) {
  return {wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z, wa * a.w + wb * b.w};
}

// Top edge (v = 1) runs from `topLeft` to `topRight`, bottom edge (v = 0) from
// `bottomLeft` to `bottomRight`.
Vec4 bilinear(float u, float v, const Vec4& topLeft, const Vec4& topRight, const Vec4& bottomLeft,
              const Vec4& bottomRight) {
  const Vec4 top = blend(1.0f - u, topLeft, u, topRight);
  const Vec4 bottom = blend(1.0f - u, bottomLeft, u, bottomRight);
  return blend(v, top, 1.0f - v, bottom);
}

// gradientColorAt itself. The library is built position-independent, where a
// call to an exported function is never inlined (it could be interposed), and
// the call costs more than the colour: the loops call this one instead.
Vec4 colourAt(float u, float v, const Vec4& red, const Vec4& green, const Vec4& blue,
              const Vec4& white, const Vec4& black) {
  // The diagonal u + v = 1 belongs to the lower half.
  if (u + v <= 1.0f) {
    if (u <= 0.5f && v <= 0.5f) {
      const float s = 2.0f * u + 2.0f * v;  // 0 at the corner, 2 at the diagonal
      if (s <= 1.0f) {
        return blend(1.0f - s, red, s, black);
      }
      return blend(2.0f - s, black, s - 1.0f, green);
    }
    return bilinear(u, v, red, white, black, green);
  }
  if (u >= 0.5f && v >= 0.5f) {
    const float t = 2.0f * (u - 0.5f) + 2.0f * (v - 0.5f);  // 0 at (0.5, 0.5), 2 at (1, 1)
    if (t <= 1.0f) {
      return blend(1.0f - t, green, t, white);
    }
    return blend(2.0f - t, white, t - 1.0f, blue);
  }
  return bilinear(u, v, red, white, black, blue);
}

// Column n's share of every colour in it: the bilinear patches' edges, as
// bilinear computes them.
void setColumn(gradient_detail::GradientColumns& columns, std::size_t n, float u, const Vec4& red,
               const Vec4& green, const Vec4& blue, const Vec4& white, const Vec4& black) {
  using Edge = std::array<gradient_detail::GradientColumns::Channel, 3>;
  const auto store = [n](Edge& edge, const Vec4& colour) {
    edge[0][n] = colour.x;
    edge[1][n] = colour.y;
    edge[2][n] = colour.z;
  };
  columns.u[n] = u;
  store(columns.top, blend(1.0f - u, red, u, white));
  store(columns.bottomLow, blend(1.0f - u, black, u, green));
  store(columns.bottomHigh, blend(1.0f - u, black, u, blue));
}

// The scalar path's bytes of one pixel, blue, green, red.
void storePixel(const Vec4& colour, uint8_t* pixel) {
  using namespace grid2_detail;
#if defined(__SSE2__)
  // The rasteriser's four-lane toByte, without the branches of the scalar
  // one, which mispredict on these colours: red, green, blue, alpha in the
  // low four bytes.
  const __m128i lanes = toBytes4(colour);
  const auto rgba = static_cast<uint32_t>(
      _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(lanes, lanes), lanes)));
  pixel[0] = static_cast<uint8_t>(rgba >> 16);
  pixel[1] = static_cast<uint8_t>(rgba >> 8);
  pixel[2] = static_cast<uint8_t>(rgba);
#else
  pixel[0] = toByte(colour.z);
  pixel[1] = toByte(colour.y);
  pixel[2] = toByte(colour.x);
#endif
}

#if defined(__SSE2__)
// Four lattice columns of one row at once, one column per lane. Along a row
// the parts of colourAt's blend come in runs, so most groups of four lie in
// one part: for them every lane does that part's operations, in colourAt's
// order, and gets colourAt's floats. A group that straddles a boundary is left
// to colourAt itself.
struct Channels {
  __m128 red, green, blue;
};

struct RowTerms {
  __m128 v, oneMinusV, twoV, twoVMinusHalf;  // v, 1 - v, 2v, 2(v - 0.5), as colourAt rounds them
  bool lowCorner;                            // v <= 0.5: the lower corner is in reach
  bool highCorner;                           // v >= 0.5: the upper one is
  Channels red, green, blue, white, black;
};

Channels broadcast(const Vec4& c) {
  return {_mm_set1_ps(c.x), _mm_set1_ps(c.y), _mm_set1_ps(c.z)};
}

RowTerms rowTerms(float v, const Vec4& red, const Vec4& green, const Vec4& blue, const Vec4& white,
                  const Vec4& black) {
  return {_mm_set1_ps(v),
          _mm_set1_ps(1.0f - v),
          _mm_set1_ps(2.0f * v),
          _mm_set1_ps(2.0f * (v - 0.5f)),
          v <= 0.5f,
          v >= 0.5f,
          broadcast(red),
          broadcast(green),
          broadcast(blue),
          broadcast(white),
          broadcast(black)};
}

// blend, lane by lane.
__m128 blendLane(__m128 wa, __m128 a, __m128 wb, __m128 b) {
  return _mm_add_ps(_mm_mul_ps(wa, a), _mm_mul_ps(wb, b));
}

Channels blendLanes(__m128 wa, const Channels& a, __m128 wb, const Channels& b) {
  return {blendLane(wa, a.red, wb, b.red), blendLane(wa, a.green, wb, b.green),
          blendLane(wa, a.blue, wb, b.blue)};
}

Channels loadLanes(const std::array<gradient_detail::GradientColumns::Channel, 3>& edge,
                   std::size_t i) {
  return {_mm_load_ps(&edge[0][i]), _mm_load_ps(&edge[1][i]), _mm_load_ps(&edge[2][i])};
}

constexpr int kAllLanes = 0xF;  // _mm_movemask_ps of a comparison true in every lane

// colourAt for columns i..i+3 into `out`, or false where they straddle a
// boundary of its blend. The comparisons are colourAt's, on its own sums.
bool blendFour(const RowTerms& row, const gradient_detail::GradientColumns& columns, std::size_t i,
               Channels& out) {
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 two = _mm_set1_ps(2.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 u = _mm_load_ps(&columns.u[i]);
  const int lower = _mm_movemask_ps(_mm_cmple_ps(_mm_add_ps(u, row.v), one));
  if (lower != 0 && lower != kAllLanes) {
    return false;
  }
  const int nearCorner = row.lowCorner && lower == kAllLanes
                             ? _mm_movemask_ps(_mm_cmple_ps(u, half))
                         : row.highCorner && lower == 0 ? _mm_movemask_ps(_mm_cmpge_ps(u, half))
                                                        : 0;
  if (nearCorner == 0) {
    out = blendLanes(row.v, loadLanes(columns.top, i), row.oneMinusV,
                     loadLanes(lower != 0 ? columns.bottomLow : columns.bottomHigh, i));
    return true;
  }
  if (nearCorner != kAllLanes) {
    return false;
  }
  // s from the lower corner, t from the centre: 0 to 2 along each corner.
  const __m128 d = lower != 0 ? _mm_add_ps(_mm_mul_ps(two, u), row.twoV)
                              : _mm_add_ps(_mm_mul_ps(two, _mm_sub_ps(u, half)), row.twoVMinusHalf);
  const int firstHalf = _mm_movemask_ps(_mm_cmple_ps(d, one));
  const Channels& start = lower != 0 ? row.red : row.green;
  const Channels& middle = lower != 0 ? row.black : row.white;
  const Channels& end = lower != 0 ? row.green : row.blue;
  if (firstHalf == kAllLanes) {
    out = blendLanes(_mm_sub_ps(one, d), start, d, middle);
    return true;
  }
  if (firstHalf == 0) {
    out = blendLanes(_mm_sub_ps(two, d), middle, _mm_sub_ps(d, one), end);
    return true;
  }
  return false;
}

// toByte on every lane, as one word per column: blue, green, red from the low
// byte up, the pixel's order in the file.
__m128i toPixels(const Channels& lanes) {
  using grid2_detail::toByteLanes;
  return _mm_or_si128(
      _mm_or_si128(toByteLanes(lanes.blue), _mm_slli_epi32(toByteLanes(lanes.green), 8)),
      _mm_slli_epi32(toByteLanes(lanes.red), 16));
}
#endif  // __SSE2__

// The 256 lattice parameters, shared by the rows and the columns. A division,
// not a multiplication by 1/255, so that both ends are exact.
std::array<float, kLatticeSize> latticeParams() {
  constexpr auto kLast = static_cast<float>(kLatticeSize - 1);
  std::array<float, kLatticeSize> param{};
  for (int i = 0; i < kLatticeSize; ++i) {
    param[static_cast<std::size_t>(i)] = static_cast<float>(i) / kLast;
  }
  return param;
}

// A lattice parameter in [0, 1] to its coordinate in [-1, 1].
float latticeCoordinate(float p) {
  return 2.0f * p - 1.0f;
}

void printLine(std::ostream& out, std::string_view line) {
  out << line << std::endl;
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

Vec4 gradientColorAt(float u, float v, const Vec4& red, const Vec4& green, const Vec4& blue,
                     const Vec4& white, const Vec4& black) {
  return colourAt(u, v, red, green, blue, white, black);
}

std::optional<std::array<std::array<float, 3>, 4>> gradient_detail::fourColours(
    const std::array<float, 4>& u, float v, const Vec4& red, const Vec4& green, const Vec4& blue,
    const Vec4& white, const Vec4& black) {
#if defined(__SSE2__)
  // On the heap: the columns are the size of the whole lattice row.
  const auto columns = std::make_unique<GradientColumns>();
  for (std::size_t n = 0; n < u.size(); ++n) {
    setColumn(*columns, n, u[n], red, green, blue, white, black);
  }
  Channels lanes{};
  if (!blendFour(rowTerms(v, red, green, blue, white, black), *columns, 0, lanes)) {
    return std::nullopt;
  }
  alignas(16) std::array<std::array<float, 4>, 3> channels{};  // red, green, blue lanes
  _mm_store_ps(channels[0].data(), lanes.red);
  _mm_store_ps(channels[1].data(), lanes.green);
  _mm_store_ps(channels[2].data(), lanes.blue);
  std::array<std::array<float, 3>, 4> colours{};
  for (std::size_t n = 0; n < colours.size(); ++n) {
    colours[n] = {channels[0][n], channels[1][n], channels[2][n]};
  }
  return colours;
#else
  (void)u, (void)v, (void)red, (void)green, (void)blue, (void)white, (void)black;
  return std::nullopt;
#endif
}

Grid2 buildGradientGrid(const Vec4& red, const Vec4& green, const Vec4& blue, const Vec4& white,
                        const Vec4& black) {
  // Local copies: the grid's float stores could otherwise alias the caller's
  // colours, and the compiler would load all five again for every point.
  const Vec4 r = red;
  const Vec4 g = green;
  const Vec4 b = blue;
  const Vec4 w = white;
  const Vec4 k = black;
  const std::array<float, kLatticeSize> param = latticeParams();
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
      *color++ = colourAt(u, v, r, g, b, w, k);
    }
  }
  return grid;
}

GradientRows::GradientRows(const Vec4& red, const Vec4& green, const Vec4& blue, const Vec4& white,
                           const Vec4& black, int width, int height, const Vec4& background)
    : red_(red), green_(green), blue_(blue), white_(white), black_(black) {
  using namespace grid2_detail;
  if (width <= 0 || height <= 0) {
    throw std::invalid_argument("Width and height must be positive");
  }
  param_ = latticeParams();
  for (std::size_t n = 0; n < param_.size(); ++n) {
    setColumn(columns_, n, param_[n], red, green, blue, white, black);
  }
  // The lattice's bounding box is its own corners, the same on both axes.
  const Axis<float> axis =
      fitAxis<float>(latticeCoordinate(param_.front()), latticeCoordinate(param_.back()));
  const auto fWidth = static_cast<float>(width);
  const auto fHeight = static_cast<float>(height);
  // Where renderToRGB puts each lattice column and row: its expressions,
  // operation for operation. Points that share a pixel overwrite one another in
  // lattice order, so the last lattice row that lands on an image row is the one
  // it shows.
  rowAt_.assign(static_cast<std::size_t>(height), -1);
  for (std::size_t n = 0; n < param_.size(); ++n) {
    const float position = latticeCoordinate(param_[n]);
    const int column = toIndex(((position - axis.low) / axis.span) * fWidth, width);
    columnOffset_[n] = static_cast<std::size_t>(column) * kChannels;
    const float fy = (position - axis.low) / axis.span;
    const int row = toIndex((1.0f - fy) * fHeight, height);
    rowAt_[static_cast<std::size_t>(row)] = static_cast<int>(n);
  }
  backgroundRow_.resize(static_cast<std::size_t>(width) * kChannels);
  for (std::size_t at = 0; at < backgroundRow_.size(); at += kChannels) {
    backgroundRow_[at] = toByte(background.z);
    backgroundRow_[at + 1] = toByte(background.y);
    backgroundRow_[at + 2] = toByte(background.x);
  }
}

// Four columns at a time where SSE2 is there (0.12 ms for the picture against
// 0.23 ms one column at a time), colourAt itself for the groups that straddle a
// boundary and on other processors. Flattened: left to itself the compiler
// calls colourAt for every pixel, and the call costs more than the rest of the
// row (0.95 ms against 0.38 ms for the picture).
[[gnu::flatten]] void GradientRows::fill(int row, uint8_t* bgr) const {
  using namespace grid2_detail;
  std::memcpy(bgr, backgroundRow_.data(), backgroundRow_.size());
  const int j = rowAt_[static_cast<std::size_t>(row)];
  if (j < 0) {
    return;  // no lattice row lands here
  }
  // Local copies: the byte stores below could alias the members, and the
  // compiler would load the colours again for every pixel.
  const Vec4 r = red_;
  const Vec4 g = green_;
  const Vec4 b = blue_;
  const Vec4 w = white_;
  const Vec4 k = black_;
  const float v = param_[static_cast<std::size_t>(j)];
#if defined(__SSE2__)
  const RowTerms terms = rowTerms(v, r, g, b, w, k);
  for (std::size_t i = 0; i < param_.size(); i += 4) {
    Channels lanes{};
    if (blendFour(terms, columns_, i, lanes)) {
      // Each column as four bytes, the fourth the background's blue: it lands
      // on the next pixel's blue, which is background or is written over by a
      // later column (the columns only move right). One store per column, not
      // two, except where the fourth byte would pass the end of the row.
      const __m128i fourth = _mm_set1_epi32(static_cast<int>(uint32_t{backgroundRow_[0]} << 24));
      alignas(16) std::array<uint32_t, 4> pixels{};
      _mm_store_si128(reinterpret_cast<__m128i*>(pixels.data()),
                      _mm_or_si128(toPixels(lanes), fourth));
      const bool roomForFour = columnOffset_[i + 3] + 4 <= backgroundRow_.size();
      // In lattice order, so that where columns share a pixel the last one wins.
      for (std::size_t n = 0; n < pixels.size(); ++n) {
        uint8_t* const pixel = bgr + columnOffset_[i + n];
        if (roomForFour) {
          std::memcpy(pixel, &pixels[n], 4);
        } else {
          pixel[0] = static_cast<uint8_t>(pixels[n]);
          pixel[1] = static_cast<uint8_t>(pixels[n] >> 8);
          pixel[2] = static_cast<uint8_t>(pixels[n] >> 16);
        }
      }
      continue;
    }
    for (std::size_t n = i; n < i + 4; ++n) {
      storePixel(colourAt(param_[n], v, r, g, b, w, k), bgr + columnOffset_[n]);
    }
  }
#else
  for (std::size_t i = 0; i < param_.size(); ++i) {
    storePixel(colourAt(param_[i], v, r, g, b, w, k), bgr + columnOffset_[i]);
  }
#endif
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
  // The picture buildGradientGrid and renderToRGB would make, drawn straight
  // into the file's buffer row by row: neither the lattice nor the image is
  // ever held, which is most of a run's memory and time.
  const GradientRows rows(red, green, blue, white, black, kImageWidth, kImageHeight, kBackground);
  const auto fillRow = [&rows](int row, uint8_t* bgr) { rows.fill(row, bgr); };
  const TemporaryCleanup cleanup;
  std::error_code error;
  if (!BMPWriter::saveBMPRows(kOutputFile, kImageWidth, kImageHeight, fillRow, error,
                              TemporaryCleanup::slot())) {
    printLine(std::cerr, "Failed to save gradient image");
    printLine(std::cerr,
              std::string("gradient: cannot write '") + kOutputFile + "': " + error.message());
    return 1;
  }
  // Fixed texts: they name the colour strings, not where each colour lands.
  printLine(std::cout, "Gradient image saved as 'gradient.bmp'");
  printLine(std::cout, "Colors: ");
  printLine(std::cout, "  Top-left: ff0000 (red)");
  printLine(std::cout, "  Center: 00ff00 (green)");
  printLine(std::cout, "  Bottom-right: 0000ff (blue)");
  printLine(std::cout, "  Gradient between ffffff and 000000 throughout");
  return 0;
}

void printUsage(const char* programName) {
  const std::string_view name = programName != nullptr ? programName : "gradient";
  std::cout << "Usage: " << name << " --gradient (-g)" << std::endl;
  printLine(std::cout, "Creates a gradient image with red, green, and blue corners");
}

int gradientMain(int argc, const char* const argv[], int (*command)()) {
  if (selectsGradientCommand(argc, argv)) {
    return command();
  }
  printUsage(argc > 0 ? argv[0] : nullptr);
  return 1;
}
