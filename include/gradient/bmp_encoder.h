// SPDX-License-Identifier: MIT
// bmp_encoder.h - the bytes of an uncompressed 24-bit BMP file, for any sink.
//
// File layout: 14-byte file header, 40-byte BITMAPINFOHEADER, then the rows
// bottom-up, each pixel stored blue, green, red, each row padded with zero
// bytes to a multiple of 4. All header fields are little-endian.
//
// Pure computation: no file, no system call, nothing thrown of its own.
// bmp_writer.h puts these bytes in a file.
// One message for a consumer below the level, instead of the errors of
// everything the header would go on to declare.
#if __cplusplus < 201703L
#error "<gradient/bmp_encoder.h> needs C++17 or later (compile with -std=c++17 or newer)"
#elif !defined(GRADIENT_BMP_ENCODER_H)
#define GRADIENT_BMP_ENCODER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "detail/pixel_bytes.h"

namespace gradient::bmp_detail {

inline constexpr int kFileHeaderSize = 14;  // "BM", file size, 2 reserved, pixel data offset
inline constexpr int kInfoHeaderSize = 40;  // BITMAPINFOHEADER
inline constexpr int kHeaderSize = kFileHeaderSize + kInfoHeaderSize;
inline constexpr int kBytesPerPixel = pixel_detail::kBytesPerPixel;
inline constexpr uint16_t kBitsPerPixel = 24;
inline constexpr uint16_t kSignature = 0x4D42;  // "BM" read as a little-endian 16-bit value

struct Layout {
  int32_t width;
  int32_t height;
  int32_t stride;     // bytes per row in the file, pixels plus padding
  int32_t imageSize;  // stride * height
  int32_t fileSize;   // headers plus imageSize
};

// The sizes of a BMP for width x height, or nothing when a dimension is not
// positive (image readers refuse a BMP without pixels) or a size would not fit
// the format's 32-bit signed fields. All arithmetic is done in 64 bits so that
// the check itself cannot overflow; the stride is checked before it is
// multiplied, because a stride near 2^33 times a height near 2^31 is past even
// 64 bits.
inline std::optional<Layout> layoutFor(int width, int height) {
  if (width <= 0 || height <= 0) {
    return std::nullopt;
  }
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  const int64_t rowBytes = int64_t{width} * kBytesPerPixel;
  const int64_t stride = (rowBytes + 3) & ~int64_t{3};  // rows are padded to 4 bytes
  if (stride > kMax) {
    return std::nullopt;
  }
  const int64_t imageSize = stride * height;  // below 2^62
  const int64_t fileSize = kHeaderSize + imageSize;
  if (fileSize > kMax) {
    return std::nullopt;
  }
  return Layout{width, height, static_cast<int32_t>(stride), static_cast<int32_t>(imageSize),
                static_cast<int32_t>(fileSize)};
}

inline std::array<uint8_t, kHeaderSize> headerBytes(const Layout& layout) {
  std::array<uint8_t, kHeaderSize> bytes{};
  const auto put = [&bytes](std::size_t offset, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      bytes[offset + static_cast<std::size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
  };
  put(0, kSignature, 2);
  put(2, static_cast<uint32_t>(layout.fileSize), 4);
  // 6..9: two reserved 16-bit fields, zero
  put(10, kHeaderSize, 4);  // pixel data follows the headers directly
  constexpr std::size_t kInfo = kFileHeaderSize;
  put(kInfo, kInfoHeaderSize, 4);
  put(kInfo + 4, static_cast<uint32_t>(layout.width), 4);
  put(kInfo + 8, static_cast<uint32_t>(layout.height), 4);  // positive: rows stored bottom-up
  put(kInfo + 12, 1, 2);                                    // colour planes
  put(kInfo + 14, kBitsPerPixel, 2);
  // kInfo + 16: compression 0 (none)
  put(kInfo + 20, static_cast<uint32_t>(layout.imageSize), 4);
  // kInfo + 24..39: resolutions, colours used and important colours, all zero
  return bytes;
}

// Copies `width` pixels of one row from red, green, blue to blue, green, red.
inline void toBgr(const uint8_t* rgb, uint8_t* bgr, std::size_t width) {
  using pixel_detail::kBgr;
  using pixel_detail::kRgb;
  for (std::size_t c = 0; c < width; ++c) {
    const std::size_t at = c * kBytesPerPixel;
    bgr[at + kBgr.red] = rgb[at + kRgb.red];
    bgr[at + kBgr.green] = rgb[at + kRgb.green];
    bgr[at + kBgr.blue] = rgb[at + kRgb.blue];
  }
}

// The rows of an RGB buffer (width * height * 3 bytes, row 0 at the top) as
// encodeBMP asks for them.
inline auto rgbRows(const std::vector<uint8_t>& data, int width) {
  return [&data, w = static_cast<std::size_t>(width)](int row, uint8_t* bgr) {
    toBgr(data.data() + static_cast<std::size_t>(row) * w * kBytesPerPixel, bgr, w);
  };
}

// The one encoder behind every output: the headers, then the rows bottom-up
// as fillRow(row, bgr) makes them (row height - 1 down to 0, width * 3 bytes
// at bgr), each followed by its zero padding. A Sink takes the bytes:
// put(bytes, n) for the headers, rowSpace() for the place of the next row's
// stride bytes, rowDone() once they are there, ok() while nothing failed (no
// further row is made after a failure).
template <class Sink, class FillRow>
void encodeBMP(Sink& sink, const Layout& layout, FillRow& fillRow) {
  const std::array<uint8_t, kHeaderSize> headers = headerBytes(layout);
  sink.put(headers.data(), headers.size());
  const std::size_t pixelBytes = static_cast<std::size_t>(layout.width) * kBytesPerPixel;
  const auto stride = static_cast<std::size_t>(layout.stride);
  for (int32_t r = layout.height - 1; r >= 0 && sink.ok(); --r) {
    uint8_t* row = sink.rowSpace();
    fillRow(static_cast<int>(r), row);
    std::memset(row + pixelBytes, 0, stride - pixelBytes);
    sink.rowDone();
  }
}

}  // namespace gradient::bmp_detail

#endif  // GRADIENT_BMP_ENCODER_H
