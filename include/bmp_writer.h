// bmp_writer.h - writes an RGB image buffer as an uncompressed 24-bit BMP file.
//
// Usage:
//   bool ok = BMPWriter::saveBMP("out.bmp", rgb, width, height);
//
// Input layout: width * height * 3 bytes, row by row, row 0 at the top, each
// pixel red, green, blue (the layout Grid2::renderToRGB produces).
//
// File layout: 14-byte file header, 40-byte BITMAPINFOHEADER, then the rows
// bottom-up, each pixel stored blue, green, red, each row padded with zero
// bytes to a multiple of 4. All header fields are little-endian.
//
// saveBMP returns false, and throws nothing of its own, when
//   - width or height is negative, or the image would not fit the format's
//     32-bit signed sizes (the file must stay at most 2,147,483,647 bytes),
//   - data.size() is not width * height * 3,
//     (in these two cases the file system is not touched)
//   - the file cannot be opened for writing,
//   - writing, flushing or closing the file fails (the file may then be partial).
// An existing file is truncated. A zero width or height with an empty buffer
// gives a 54-byte file that holds only the headers.
#ifndef GRADIENT_BMP_WRITER_H
#define GRADIENT_BMP_WRITER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

class BMPWriter {
 public:
  [[nodiscard]] static bool saveBMP(const std::string& filename, const std::vector<uint8_t>& data,
                                    int width, int height);
};

namespace bmp_detail {

inline constexpr int kFileHeaderSize = 14;  // "BM", file size, 2 reserved, pixel data offset
inline constexpr int kInfoHeaderSize = 40;  // BITMAPINFOHEADER
inline constexpr int kHeaderSize = kFileHeaderSize + kInfoHeaderSize;
inline constexpr int kBytesPerPixel = 3;
inline constexpr uint16_t kBitsPerPixel = 24;
inline constexpr uint16_t kSignature = 0x4D42;  // "BM" read as a little-endian 16-bit value
// Large enough that a typical image leaves in a handful of write calls; the
// stream would otherwise issue one system call per row.
inline constexpr std::size_t kStreamBufferSize = std::size_t{1} << 16;

struct Layout {
  int32_t width;
  int32_t height;
  int32_t stride;     // bytes per row in the file, pixels plus padding
  int32_t imageSize;  // stride * height
  int32_t fileSize;   // headers plus imageSize
};

// The sizes of a BMP for width x height, or nothing when the dimensions are
// negative or a size would not fit the format's 32-bit signed fields. All
// arithmetic is done in 64 bits so that the check itself cannot overflow;
// the stride is checked before it is multiplied, because a stride near
// 2^33 times a height near 2^31 is past even 64 bits.
inline std::optional<Layout> layoutFor(int width, int height) {
  if (width < 0 || height < 0) {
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

template <std::size_t N>
void putLE(std::array<char, N>& bytes, std::size_t offset, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) {
    bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFFu);
  }
}

inline void writeHeaders(std::ostream& out, const Layout& layout) {
  std::array<char, kFileHeaderSize> file{};
  putLE(file, 0, kSignature, 2);
  putLE(file, 2, static_cast<uint32_t>(layout.fileSize), 4);
  // bytes 6..9: two reserved 16-bit fields, zero
  putLE(file, 10, kHeaderSize, 4);  // pixel data follows the headers directly
  out.write(file.data(), file.size());

  std::array<char, kInfoHeaderSize> info{};
  putLE(info, 0, kInfoHeaderSize, 4);
  putLE(info, 4, static_cast<uint32_t>(layout.width), 4);
  putLE(info, 8, static_cast<uint32_t>(layout.height), 4);  // positive: rows stored bottom-up
  putLE(info, 12, 1, 2);                                    // colour planes
  putLE(info, 14, kBitsPerPixel, 2);
  // 16: compression 0 (none)
  putLE(info, 20, static_cast<uint32_t>(layout.imageSize), 4);
  // 24..39: resolutions, colours used and important colours, all zero
  out.write(info.data(), info.size());
}

// Writes the whole file image to `out`; `data` must hold width * height * 3 bytes.
inline void writeBMP(std::ostream& out, const std::vector<uint8_t>& data, const Layout& layout) {
  writeHeaders(out, layout);
  if (layout.imageSize == 0) {  // zero width or height: the headers are the whole file
    return;
  }
  // One row buffer serves every row; only the pixel bytes are overwritten, so
  // the padding at its end stays zero.
  std::vector<char> row(static_cast<std::size_t>(layout.stride));
  const auto width = static_cast<std::size_t>(layout.width);
  for (int32_t r = layout.height - 1; r >= 0; --r) {
    const std::size_t rowStart = static_cast<std::size_t>(r) * width * kBytesPerPixel;
    for (std::size_t c = 0; c < width; ++c) {
      const std::size_t in = rowStart + c * kBytesPerPixel;
      const std::size_t outPos = c * kBytesPerPixel;
      row[outPos] = static_cast<char>(data[in + 2]);  // BMP stores blue, green, red
      row[outPos + 1] = static_cast<char>(data[in + 1]);
      row[outPos + 2] = static_cast<char>(data[in]);
    }
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
}

}  // namespace bmp_detail

inline bool BMPWriter::saveBMP(const std::string& filename, const std::vector<uint8_t>& data,
                               int width, int height) {
  using namespace bmp_detail;
  const std::optional<Layout> layout = layoutFor(width, height);
  if (!layout) {
    return false;
  }
  // width * height * 3 fits: it is at most the file size, which layoutFor checked.
  if (data.size() !=
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * kBytesPerPixel) {
    return false;
  }

  std::vector<char> streamBuffer(kStreamBufferSize);
  std::ofstream file;
  // Must precede open() to take effect with libstdc++.
  file.rdbuf()->pubsetbuf(streamBuffer.data(), static_cast<std::streamsize>(streamBuffer.size()));
  file.open(filename, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    return false;
  }
  writeBMP(file, data, *layout);
  file.close();  // flushes; a failed write, flush or close leaves failbit or badbit set
  return !file.fail();
}

#endif  // GRADIENT_BMP_WRITER_H
