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

// Top edge (v = 1) runs from `topLeft` to `topRight`, bottom edge (v = 0) from
// `bottomLeft` to `bottomRight`.
template <class F>
Colour<F> bilinear(F u, F v, const Colour<F>& topLeft, const Colour<F>& topRight,
                   const Colour<F>& bottomLeft, const Colour<F>& bottomRight) {
  const F one{1.0f};
  const Colour<F> top = blend(one - u, topLeft, u, topRight);
  const Colour<F> bottom = blend(one - u, bottomLeft, u, bottomRight);
  return blend(v, top, one - v, bottom);
}

// Lanes whose comparison came out differently: they lie in different parts
// of the blend, which one expression cannot follow. Never so for a float.
template <class Mask>
bool split(Mask m) {
  return !lanes::all(m) && !lanes::none(m);
}

// The colour at lattice parameters (u, v) into `out`, or false, leaving `out`
// alone, where lanes lie in different parts of the blend (then each takes the
// float code on its own). A float is always in one part.
template <class F>
bool colourAt(F u, F v, const Palette<F>& p, Colour<F>& out) {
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
      out = bilinear(u, v, p.red, p.white, p.black, p.green);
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
    out = bilinear(u, v, p.red, p.white, p.black, p.blue);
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
