// gradient_colour.h - the gradient's five-colour blend, written once over a
// float (gradientColorAt) and over lanes::Float4 (four lattice columns of one
// row at a time, each lane rounded as the float code rounds).
#ifndef GRADIENT_GRADIENT_COLOUR_H
#define GRADIENT_GRADIENT_COLOUR_H

#include "four_lanes.h"
#include "grid2.h"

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
  return !lanes::all(m) && !lanes::none(m);
}

// The colour at lattice parameters (u, v) into `out`, or false, leaving `out`
// alone, where lanes lie in different parts of the blend (then each takes the
// float code on its own). A float is always in one part. edges() gives
// columnEdges(u, p), asked for only where a patch needs it, so that a caller
// may work it out once per column.
template <class F, class Edges>
bool colourAt(F u, F v, const Palette<F>& p, const Edges& edges, Colour<F>& out) {
  using lanes::all;
  using lanes::both;
  const F one{1.0f};
  const F two{2.0f};
  const F half{0.5f};
  // The diagonal u + v = 1 belongs to the lower half.
  const auto lowerHalf = u + v <= one;
  if (split(lowerHalf)) {
    return false;
  }
  if (all(lowerHalf)) {
    const auto corner = both(u <= half, v <= half);
    if (split(corner)) {
      return false;
    }
    if (!all(corner)) {
      const ColumnEdges<F>& e = edges();
      out = blend(v, e.top, one - v, e.bottomLow);
      return true;
    }
    const F s = two * u + two * v;  // 0 at the corner, 2 at the diagonal
    const auto firstBand = s <= one;
    if (split(firstBand)) {
      return false;
    }
    out = all(firstBand) ? blend(one - s, p.red, s, p.black)
                         : blend(two - s, p.black, s - one, p.green);
    return true;
  }
  const auto corner = both(u >= half, v >= half);
  if (split(corner)) {
    return false;
  }
  if (!all(corner)) {
    const ColumnEdges<F>& e = edges();
    out = blend(v, e.top, one - v, e.bottomHigh);
    return true;
  }
  const F t = two * (u - half) + two * (v - half);  // 0 at (0.5, 0.5), 2 at (1, 1)
  const auto firstBand = t <= one;
  if (split(firstBand)) {
    return false;
  }
  out = all(firstBand) ? blend(one - t, p.green, t, p.white)
                       : blend(two - t, p.white, t - one, p.blue);
  return true;
}

}  // namespace gradient_detail

#endif  // GRADIENT_GRADIENT_COLOUR_H
