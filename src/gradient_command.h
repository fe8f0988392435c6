// gradient_command.h - the gradient command: colour parsing, the five-colour
// lattice, rendering it and saving it as gradient.bmp.
//
// Internal to the program; compiled into a library so that tests can call it.
#ifndef GRADIENT_GRADIENT_COMMAND_H
#define GRADIENT_GRADIENT_COMMAND_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "grid2.h"

inline constexpr int kLatticeSize = 256;  // lattice points per row and per column

// "rrggbb" (upper- or lower-case hex digits) to {r/255, g/255, b/255, 1}.
// Anything that is not exactly six hex digits gives opaque black {0, 0, 0, 1}.
Vec4 hexToVec4(const std::string& hex);

// The colour at lattice parameters (u, v) in [0, 1]^2: red -> black -> green
// along the lower-left corner, green -> white -> blue along the upper-right one,
// and bilinear patches between them.
Vec4 gradientColorAt(float u, float v, const Vec4& red, const Vec4& green, const Vec4& blue,
                     const Vec4& white, const Vec4& black);

// 256 x 256 points spanning [-1, 1]^2, row by row from y = -1 up, each row from
// x = -1 to the right, with the colour of each point from gradientColorAt.
Grid2 buildGradientGrid(const Vec4& red, const Vec4& green, const Vec4& blue, const Vec4& white,
                        const Vec4& black);

namespace gradient_detail {

// What a lattice column contributes to every colour in it: its parameter u
// and, per channel (red, green, blue), the edges of the bilinear patches at u,
// which gradientColorAt blends by v. Computed once per column with
// gradientColorAt's own expressions, they are the same floats it computes.
struct GradientColumns {
  using Channel = std::array<float, kLatticeSize>;
  alignas(16) Channel u{};
  alignas(16) std::array<Channel, 3> top{};         // red to white
  alignas(16) std::array<Channel, 3> bottomLow{};   // black to green, where u + v <= 1
  alignas(16) std::array<Channel, 3> bottomHigh{};  // black to blue, above that
};

// Red, green and blue of gradientColorAt(u[n], v, ...) for the four n, blended
// four lanes at a time as GradientRows::fill does; nullopt where the four fall
// in different parts of the blend (fill then takes gradientColorAt's code for
// them) and without SSE2. For tests that hold the lanes to the scalar code.
std::optional<std::array<std::array<float, 3>, 4>> fourColours(const std::array<float, 4>& u,
                                                               float v, const Vec4& red,
                                                               const Vec4& green, const Vec4& blue,
                                                               const Vec4& white,
                                                               const Vec4& black);

}  // namespace gradient_detail

// The picture that buildGradientGrid(red, ..., black).renderToRGB(width, height,
// background) draws, one image row at a time in BMP file order, with neither the
// lattice nor the image in memory: each lattice point is placed and coloured by
// the same single-precision expressions, so every row comes out byte for byte.
// Throws std::invalid_argument("Width and height must be positive") as
// renderToRGB does.
class GradientRows {
 public:
  GradientRows(const Vec4& red, const Vec4& green, const Vec4& blue, const Vec4& white,
               const Vec4& black, int width, int height, const Vec4& background);

  // Writes image row `row` (0 at the top, below height) as width * 3 bytes,
  // blue, green, red per pixel; what `bgr` held before does not matter.
  void fill(int row, uint8_t* bgr) const;

 private:
  Vec4 red_, green_, blue_, white_, black_;
  std::array<float, kLatticeSize> param_{};
  gradient_detail::GradientColumns columns_;
  std::array<std::size_t, kLatticeSize> columnOffset_{};  // byte offset of each lattice column
  std::vector<int> rowAt_;              // the lattice row on each image row, or -1
  std::vector<uint8_t> backgroundRow_;  // one row of background, blue, green, red
};

// True when an argument after the program name is exactly "--gradient" or "-g".
bool selectsGradientCommand(int argc, const char* const argv[]);

// Renders the gradient to gradient.bmp in the working directory and reports on
// standard output (or the failure on standard error). Returns the exit status:
// 0 when the image was saved, 1 otherwise.
int runGradientCommand();

// The two-line usage text on standard output; a null name prints as "gradient".
void printUsage(const char* programName);

// The whole program behind main(): runs `command` (normally runGradientCommand)
// once at the first argument that selects it and returns its status, or prints
// the usage text and returns 1. Taking the command as a parameter lets the
// scan be checked on any argument vector without writing an image.
int gradientMain(int argc, const char* const argv[], int (*command)() = runGradientCommand);

#endif  // GRADIENT_GRADIENT_COMMAND_H
