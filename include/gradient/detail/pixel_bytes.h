// SPDX-License-Identifier: MIT
// detail/pixel_bytes.h - the bytes of a pixel, for the rasteriser, which
// writes them in either order, and the BMP encoder, which turns one order
// into the other: one rule for both. Included by <gradient/bmp_encoder.h>;
// not an interface of its own, and free to change in any release.
#ifndef GRADIENT_DETAIL_PIXEL_BYTES_H
#define GRADIENT_DETAIL_PIXEL_BYTES_H

namespace gradient::pixel_detail {

// A pixel is three bytes, one per channel; alpha is never stored.
inline constexpr int kBytesPerPixel = 3;

// Where each channel's byte lies within a pixel.
struct ChannelOffsets {
  int red;
  int green;
  int blue;
};
// renderToRGB's buffer: red, green, blue.
inline constexpr ChannelOffsets kRgb = {0, 1, 2};
// A BMP file's rows, as the format stores a 24-bit pixel: blue, green, red.
inline constexpr ChannelOffsets kBgr = {2, 1, 0};

}  // namespace gradient::pixel_detail

#endif  // GRADIENT_DETAIL_PIXEL_BYTES_H
