// SPDX-License-Identifier: MIT
// grid2_eight_lanes.h - the rasteriser's templates (grid2_detail.h) over
// lanes::Float8, each in one function compiled for AVX2. A caller runs them
// only where lanes::eightLanesActive() holds.
//
// flatten inlines every call beneath such a function, the template's own
// included, so that all of it is compiled for AVX2 and no eight-lane value
// crosses a call: the templates themselves carry no target, and a function of
// theirs left out of line would be one without AVX2 (see image_lanes8.h).
#ifndef GRADIENT_GRID2_EIGHT_LANES_H
#define GRADIENT_GRID2_EIGHT_LANES_H

#include "grid2_detail.h"

#if defined(GRADIENT_EIGHT_LANES)

#include <cstddef>
#include <cstdint>

#define GRADIENT_EIGHT_LANES_FUNCTION GRADIENT_AVX2 __attribute__((flatten)) inline

namespace gradient::grid2_detail::eightLanes {

// boundsOf<lanes::Float8>.
GRADIENT_EIGHT_LANES_FUNCTION Bounds boundsOf(const Vec2* points, std::size_t count) {
  return grid2_detail::boundsOf<lanes::Float8>(points, count);
}

// plot<lanes::Float8>: the points of whole groups of eight; returns how many.
GRADIENT_EIGHT_LANES_FUNCTION std::size_t plot(const Vec2* points, const Vec4* colours,
                                               std::size_t count, const Axis<float>& ax,
                                               const Axis<float>& ay, int width, int height,
                                               uint8_t* out) {
  return grid2_detail::plot<lanes::Float8>(points, colours, count, ax, ay, width, height, out);
}

// plotRow<lanes::Float8, order>: the columns of whole groups of eight;
// returns how many.
template <PixelOrder order>
GRADIENT_EIGHT_LANES_FUNCTION std::size_t plotRow(const Vec4* colours, const uint32_t* columnOffset,
                                                  std::size_t columns, uint8_t* out) {
  return grid2_detail::plotRow<lanes::Float8, order>(colours, columnOffset, columns, out);
}

}  // namespace gradient::grid2_detail::eightLanes

#undef GRADIENT_EIGHT_LANES_FUNCTION

#endif  // GRADIENT_EIGHT_LANES

#endif  // GRADIENT_GRID2_EIGHT_LANES_H
