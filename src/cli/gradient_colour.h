// SPDX-License-Identifier: MIT
// gradient_colour.h - the gradient's five-colour blend, written once over a
// float (gradientColorAt) and over lanes::Float4 and lanes::Float8 (four or
// eight lattice columns of one row at a time, each lane rounded as the float
// code rounds).
#ifndef GRADIENT_GRADIENT_COLOUR_H
#define GRADIENT_GRADIENT_COLOUR_H

#include <gradient/grid2.h>

#include "image_lanes.h"
#include "image_lanes8.h"

namespace gradient_detail {

template <class F>
struct Colour {
  F red, green, blue, alpha;
};

template <class F>
struct Palette {
  Colour<F> red, green, blue, white, black;
};

template <class F>
Colour<F> colourOf(const Vec4& c) {
  return {F{c.x}, F{c.y}, F{c.z}, F{c.w}};
}

template <class F>
Palette<F> paletteOf(const Vec4& red, const Vec4& green, const Vec4& blue, const Vec4& white,
                     const Vec4& black) {
  return {colourOf<F>(red), colourOf<F>(green), colourOf<F>(blue), colourOf<F>(white),
          colourOf<F>(black)};
}

template <class F>
Colour<F> blend(F wa, const Colour<F>& a, F wb, const Colour<F>& b) {
  return {wa * a.red + wb * b.red, wa * a.green + wb * b.green, wa * a.blue + wb * b.blue,
          wa * a.alpha + wb * b.alpha};
}

// What a lattice column contributes to every colour in it: the edges of the
// bilinear patches at its u, which the blend then weighs by v. The top edge
// (v = 1) runs from red to white, the bottom one (v = 0) from black to green
// where u + v <= 1 and from black to blue above.
template <class F>
struct ColumnEdges {
  Colour<F> top, bottomLow, bottomHigh;
};

template <class F>
ColumnEdges<F> columnEdges(F u, const Palette<F>& p) {
  const F one{1.0f};
  return {blend(one - u, p.red, u, p.white), blend(one - u, p.black, u, p.green),
          blend(one - u, p.black, u, p.blue)};
}

// Lanes whose comparison came out differently: they lie in different parts
// of the blend, which one expression cannot follow. Never so for a float.
template <class Mask>
bool split(Mask m) {
  return !gradient::lanes::all(m) && !gradient::lanes::none(m);
}

// Along a corner d runs from 0 to 2: from `start` to `middle` while d <= 1,
// then on to `end`. False where lanes lie on both sides of d = 1.
template <class F>
bool alongCorner(F d, const Colour<F>& start, const Colour<F>& middle, const Colour<F>& end,
                 Colour<F>& out) {
  const F one{1.0f};
  const F two{2.0f};
  const auto firstBand = d <= one;
  if (split(firstBand)) {
    return false;
  }
  out = gradient::lanes::all(firstBand) ? blend(one - d, start, d, middle)
                                        : blend(two - d, middle, d - one, end);
  return true;
}

// The colour at lattice parameters (u, v) into `out`, or false, leaving `out`
// alone, where lanes lie in different parts of the blend (then each takes the
// float code on its own). A float is always in one part. edges() gives
// columnEdges(u, p), asked for only where a patch needs it, so that a caller
// may work it out once per column.
template <class F, class Edges>
bool colourAt(F u, F v, const Palette<F>& p, const Edges& edges, Colour<F>& out) {
  using gradient::lanes::all;
  using gradient::lanes::both;
  const F one{1.0f};
  const F two{2.0f};
  const F half{0.5f};
  // The diagonal u + v = 1 belongs to the lower half.
  const auto lowerHalf = u + v <= one;
  if (split(lowerHalf)) {
    return false;
  }
  const bool lower = all(lowerHalf);
  const auto corner = lower ? both(u <= half, v <= half) : both(u >= half, v >= half);
  if (split(corner)) {
    return false;
  }
  if (!all(corner)) {
    // The bilinear patch: the column's top edge weighed by v against its bottom one.
    const ColumnEdges<F>& e = edges();
    out = blend(v, e.top, one - v, lower ? e.bottomLow : e.bottomHigh);
    return true;
  }
  if (lower) {
    // s: 0 at the corner (0, 0), 2 at the diagonal.
    return alongCorner(two * u + two * v, p.red, p.black, p.green, out);
  }
  // t: 0 at (0.5, 0.5), 2 at (1, 1).
  return alongCorner(two * (u - half) + two * (v - half), p.green, p.white, p.blue, out);
}

}  // namespace gradient_detail

#endif  // GRADIENT_GRADIENT_COLOUR_H
