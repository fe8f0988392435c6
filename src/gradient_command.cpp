#include "gradient_command.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "bmp_writer.h"

namespace {

constexpr int kLatticeSize = 256;  // points per row and per column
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

Grid2 buildGradientGrid(const Vec4& red, const Vec4& green, const Vec4& blue, const Vec4& white,
                        const Vec4& black) {
  // Local copies: the grid's float stores could otherwise alias the caller's
  // colours, and the compiler would load all five again for every point.
  const Vec4 r = red;
  const Vec4 g = green;
  const Vec4 b = blue;
  const Vec4 w = white;
  const Vec4 k = black;
  // The 256 lattice parameters, shared by the rows and the columns. A
  // division, not a multiplication by 1/255, so that both ends are exact.
  constexpr auto kLast = static_cast<float>(kLatticeSize - 1);
  std::array<float, kLatticeSize> param{};
  for (int i = 0; i < kLatticeSize; ++i) {
    param[static_cast<std::size_t>(i)] = static_cast<float>(i) / kLast;
  }
  // Sized up front and filled through pointers: push_back would store both
  // vectors' end pointers back to memory for every point.
  Grid2 grid;
  grid.points.resize(kLatticePoints);
  grid.colors.resize(kLatticePoints);
  Vec2* point = grid.points.data();
  Vec4* color = grid.colors.data();
  for (const float v : param) {
    const float y = 2.0f * v - 1.0f;
    for (const float u : param) {
      *point++ = {2.0f * u - 1.0f, y};
      *color++ = gradientColorAt(u, v, r, g, b, w, k);
    }
  }
  return grid;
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
  const Grid2 grid = buildGradientGrid(red, green, blue, white, black);
  const std::vector<uint8_t> rgb = grid.renderToRGB(kImageWidth, kImageHeight, kBackground);

  if (!BMPWriter::saveBMP(kOutputFile, rgb, kImageWidth, kImageHeight)) {
    printLine(std::cerr, "Failed to save gradient image");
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
