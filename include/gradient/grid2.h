// SPDX-License-Identifier: MIT
// grid2.h - points, colours and a rasteriser that scatters points onto an RGB image.
//
// Usage:
//   Grid2 grid;
//   grid.points.push_back({0.0f, 0.0f});
//   grid.colors.push_back({1.0f, 0.0f, 0.0f, 1.0f});
//   std::vector<uint8_t> rgb = grid.renderToRGB(512, 512, {0.0f, 0.0f, 0.0f, 1.0f});
//
// Image buffer layout: width * height * 3 bytes, row by row, row 0 at the top,
// each pixel red, green, blue. Pixel (column c, row r) starts at byte
// (r * width + c) * 3.
//
// renderToRGB fits the bounding box of the points, widened by 5 % of its extent
// on each side, onto the whole image and writes each point's colour into the one
// pixel under it; larger y is nearer the top. It does not interpolate or blend:
// a later point on the same pixel overwrites an earlier one, and pixels without
// a point keep the background. Channels are clamped to 0..1 and truncated to
// bytes (c * 255); alpha is carried but never reaches the image.
//
// The box is taken over the finite coordinates, each axis on its own, starting
// from the first; a coordinate replaces an extreme only if strictly beyond it.
// Each axis is then mapped in single precision, every operation rounded in turn,
// so that the same points give the same image everywhere. Points that are far
// out or not numbers still land inside the image:
//   - A non-finite coordinate is left out of the box and lands on the edge:
//     x = +inf on the last column, -inf and NaN on column 0; y = +inf and NaN
//     on row 0 (the top), -inf on the last row. An axis without any finite
//     coordinate is fitted as if every point were at 0 there.
//   - Where the widened extent of an axis overflows single precision (finite
//     points more than about 3e38 apart), that axis is mapped in double
//     precision instead, so that points far apart stay apart.
//   - Where every finite coordinate of an axis is one value beyond about 2^20
//     in magnitude, the fixed margin of a flat axis is lost to rounding and
//     the axis has no extent: its points land on column 0 (or row 0).
//
// Errors: std::invalid_argument when
//   - width or height is not positive ("Width and height must be positive"),
//   - width * height * 3 exceeds 2,147,483,647 (the buffer is addressed with
//     32-bit signed offsets),
//   - colors has fewer entries than points.
// Extra colours beyond the number of points are ignored.
//
// LatticeRaster draws the image that renderToRGB gives for a regular lattice,
// one image row at a time into a buffer of the caller's, in the pixel order the
// caller asks for, with neither the points nor the image held:
//   LatticeRaster raster(xs, ys, width, height, background, PixelOrder::bgr);
//   int j = raster.latticeRowAt(row);      // -1: the row is all background
//   raster.fillRow(row, coloursOfLatticeRow(j), out);
// The lattice has xs.size() * ys.size() points, point (i, j) at (xs[i], ys[j]),
// in the order of a Grid2 filled row by row: j = 0 first, i fastest. Image row r
// then shows the points of one lattice row (the last j that lands there) or
// none, and fillRow(r, colours, out) writes exactly row r of renderToRGB for
// that grid, colours[i] being the colour of point (i, latticeRowAt(r)). Both
// share one implementation of the box, the mapping and the byte conversion.
// A raster holds one row of background and an int per lattice column and per
// image row. The constructor throws what renderToRGB throws for the same sizes,
// and std::invalid_argument for more lattice rows than an int counts;
// latticeRowAt and fillRow throw std::out_of_range for a row outside the image.
//
// Speed: where the processor has SSE2, the box and the plot run four points
// at a time, and eight where it runs AVX2 (built with GCC; chosen at each
// call from what the C library found at start-up), by the same expressions as
// one point at a time, for every image size (integer byte offsets). An image
// of 32 MiB or more asks the kernel for huge pages (madvise, where transparent
// huge pages are offered), which spares most of the page faults of a buffer
// that size; it is an ordinary std::vector<uint8_t> all the same, freed as
// any other.
//
// The same image everywhere: the arithmetic is compiled in the library
// (libgradient_grid2) with -ffp-contract=off, so the bytes do not depend on
// the flags of the program that calls it (-march=native, -ffp-contract=fast,
// -O0 or -O3 all give the same image).
// One message for a consumer below the level, instead of the errors of
// everything the header would go on to declare.
#if __cplusplus < 201103L
#error "<gradient/grid2.h> needs C++11 or later (compile with -std=c++11 or newer)"
#elif !defined(GRADIENT_GRID2_H)
#define GRADIENT_GRID2_H

#include <cstddef>
#include <cstdint>
#include <vector>

// C++11 is enough for this header; from C++17 on, ignoring a result that only
// a call makes is a warning.
#if __cplusplus >= 201703L
#define GRADIENT_NODISCARD [[nodiscard]]
#else
#define GRADIENT_NODISCARD
#endif

namespace gradient {

struct Vec2 {
  float x;  // grows to the right
  float y;  // grows toward the top of the image
};

struct Vec4 {
  float x;  // red
  float y;  // green
  float z;  // blue
  float w;  // alpha: carried, never rendered
};

struct Grid2 {
  std::vector<Vec2> points;
  std::vector<Vec4> colors;  // colors[k] is the colour of points[k]

  GRADIENT_NODISCARD std::vector<uint8_t> renderToRGB(int width, int height,
                                                      const Vec4& background) const;
};

// The order of the three bytes of each pixel that LatticeRaster writes.
enum class PixelOrder {
  rgb,  // red, green, blue: renderToRGB's buffer
  bgr,  // blue, green, red: a BMP file's rows
};

class LatticeRaster {
 public:
  LatticeRaster(const std::vector<float>& xs, const std::vector<float>& ys, int width, int height,
                const Vec4& background, PixelOrder order);

  // The lattice row whose points image row `row` (0 at the top, below height)
  // shows, or -1 when no lattice row lands there.
  GRADIENT_NODISCARD int latticeRowAt(int row) const;

  // Writes image row `row` as width * 3 bytes at `out`, and nothing beyond
  // them; what `out` held before does not matter. `colours` holds xs.size()
  // colours, those of the points of lattice row latticeRowAt(row); it is not
  // read (and may be null) when that is -1.
  void fillRow(int row, const Vec4* colours, uint8_t* out) const;

 private:
  PixelOrder order_;
  std::vector<uint32_t> columnOffset_;  // the byte offset of each lattice column
  std::vector<int> latticeRow_;         // latticeRowAt for each image row
  std::vector<uint8_t> backgroundRow_;  // one row of background, in order_
};

}  // namespace gradient

// The attribute's macro is this header's own, not part of what it offers.
#undef GRADIENT_NODISCARD

// The names of the 1.0 interface also at global scope, for code written before
// the namespace; a consumer that defines GRADIENT_NO_GLOBAL_NAMES before its
// first include of a gradient header gets only the gradient:: names. What came
// later is in gradient:: only, so that it cannot clash with a consumer's own.
#ifndef GRADIENT_NO_GLOBAL_NAMES
using gradient::Grid2;
using gradient::Vec2;
using gradient::Vec4;
#endif

#endif  // GRADIENT_GRID2_H
