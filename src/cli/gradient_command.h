// SPDX-License-Identifier: MIT
// gradient_command.h - the gradient command: colour parsing, the five-colour
// lattice, rendering it and saving it as gradient.bmp.
//
// Internal to the program; compiled into a library so that tests can call it.
#ifndef GRADIENT_GRADIENT_COMMAND_H
#define GRADIENT_GRADIENT_COMMAND_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include <gradient/atomic_file.h>
#include <gradient/grid2.h>

#include "gradient_colour.h"
#include "image_lanes.h"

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

// Saves, as a BMP at `path`, the picture that buildGradientGrid(red, ...,
// black).renderToRGB(width, height, background) and BMPWriter::saveBMP would
// save, byte for byte, but drawn straight into the writer's buffer one image
// row at a time (BMPWriter::saveBMPRows, LatticeRaster): neither the lattice
// nor the image is held. Returns what the writer returns, with its reason in
// `error` and its temporary in `slot` (see BMPWriter::saveBMPRows); throws
// std::invalid_argument for a width or height that is not positive, as
// renderToRGB does. A picture too large for a BMP gives false with
// std::errc::invalid_argument, as saveBMPRows does; either is decided before
// anything is allocated or drawn, and the file system is not touched.
[[nodiscard]] bool saveGradientBMP(const std::string& path, const Vec4& red, const Vec4& green,
                                   const Vec4& blue, const Vec4& white, const Vec4& black,
                                   int width, int height, const Vec4& background,
                                   std::error_code& error,
                                   gradient::AtomicFile::SignalSlot* slot = nullptr);
[[nodiscard]] bool saveGradientBMP(const std::string& path, const Vec4& red, const Vec4& green,
                                   const Vec4& blue, const Vec4& white, const Vec4& black,
                                   int width, int height, const Vec4& background);

namespace gradient_detail {

// The colours of buildGradientGrid's lattice, one lattice row at a time.
class LatticeRowColours {
 public:
  LatticeRowColours(const Vec4& red, const Vec4& green, const Vec4& blue, const Vec4& white,
                    const Vec4& black);

  // The colours of lattice row j (0..255), those of buildGradientGrid's
  // entries 256 j .. 256 j + 255, into `out`. Their alpha is left
  // unspecified: nothing renders it, so it is not worked out.
  void fill(int j, std::array<Vec4, kLatticeSize>& out) const;

 private:
  Vec4 red_, green_, blue_, white_, black_;
#if defined(GRADIENT_FOUR_LANES)
  // What each four lattice columns contribute to every row, worked out once.
  // Held in place, not on the heap: a run's fresh pages cost more than its rows.
  std::array<ColumnEdges<gradient::lanes::Float4>, kLatticeSize / 4> edges_{};
#endif
};

}  // namespace gradient_detail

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
