// SPDX-License-Identifier: MIT
// BMPWriter::saveBMP on arbitrary dimensions and buffers, into a file in a
// temporary directory.
//
// Input: a shape byte, width and height (int32, raw or folded into a small
// range), then the pixel bytes. The shape byte also picks the buffer length:
// exactly width * height * 3, one byte off either way, or whatever is left of
// the input.
//
// Properties: the result is true exactly for positive dimensions that fit the
// format with a buffer of the right length; when it is true the file is a
// valid 24-bit BMP whose headers carry the dimensions and whose pixels, read
// back by the small decoder below, are exactly the input; when it is false no
// file was created.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gradient/bmp_writer.h>

#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxPixels = int64_t{64} * 64;

const fs::path& imagePath() {
  static const fuzz::ScratchDir dir;
  static const fs::path path = dir.path() / "image.bmp";
  return path;
}

uint32_t le(const std::vector<uint8_t>& bytes, std::size_t offset, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
  }
  return value;
}

// Checks every header field of a 24-bit bottom-up BMP of width x height and
// returns its pixels as top-down RGB rows.
std::vector<uint8_t> decode(const std::vector<uint8_t>& file, int width, int height) {
  FUZZ_CHECK(file.size() >= 54);
  const int64_t stride = (int64_t{width} * 3 + 3) / 4 * 4;
  const int64_t imageSize = stride * height;
  FUZZ_CHECK(static_cast<int64_t>(file.size()) == 54 + imageSize);
  FUZZ_CHECK(file[0] == 'B' && file[1] == 'M');
  FUZZ_CHECK(le(file, 2, 4) == file.size());  // file size
  FUZZ_CHECK(le(file, 6, 4) == 0);            // two reserved fields
  FUZZ_CHECK(le(file, 10, 4) == 54);          // pixel data offset
  FUZZ_CHECK(le(file, 14, 4) == 40);          // info header size
  FUZZ_CHECK(le(file, 18, 4) == static_cast<uint32_t>(width));
  FUZZ_CHECK(le(file, 22, 4) == static_cast<uint32_t>(height));
  FUZZ_CHECK(le(file, 26, 2) == 1);   // planes
  FUZZ_CHECK(le(file, 28, 2) == 24);  // bits per pixel
  FUZZ_CHECK(le(file, 30, 4) == 0);   // no compression
  FUZZ_CHECK(le(file, 34, 4) == static_cast<uint32_t>(imageSize));
  for (std::size_t offset = 38; offset < 54; ++offset) {
    FUZZ_CHECK(file[offset] == 0);  // resolutions, colours used, important colours
  }
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const auto rowBytes = static_cast<std::size_t>(stride);
  std::vector<uint8_t> rgb(w * h * 3);
  for (std::size_t fileRow = 0; fileRow < h; ++fileRow) {
    const std::size_t imageRow = h - 1 - fileRow;  // stored bottom-up
    const std::size_t start = 54 + fileRow * rowBytes;
    for (std::size_t c = 0; c < w; ++c) {
      const std::size_t out = (imageRow * w + c) * 3;
      rgb[out] = file[start + c * 3 + 2];  // stored blue, green, red
      rgb[out + 1] = file[start + c * 3 + 1];
      rgb[out + 2] = file[start + c * 3];
    }
    for (std::size_t pad = w * 3; pad < rowBytes; ++pad) {
      FUZZ_CHECK(file[start + pad] == 0);
    }
  }
  return rgb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const uint8_t shape = in.byte();
  const fuzz::ImageSize dims = fuzz::takeImageSize(in, shape, 40u);
  const int width = dims.width;
  const int height = dims.height;
  std::vector<uint8_t> pixels = in.rest();

  // Up to 2^62 in magnitude; times 3 only where that cannot overflow.
  const int64_t product = int64_t{width} * height;
  const bool fitsInMemory = width >= 0 && height >= 0 && product <= kMaxPixels;
  const int64_t expectedLength = product > INT64_MAX / 3 || product < INT64_MIN / 3
                                     ? -1  // no buffer of the input's size has that length
                                     : product * 3;
  if (fitsInMemory) {
    // 0, 1: exactly the right length; 2: one byte short; 3: one byte long.
    // Bytes added to reach the length are zero, which are pixels like any other.
    const int64_t lengths[] = {expectedLength, expectedLength, expectedLength - 1,
                               expectedLength + 1};
    const int64_t length = lengths[(shape >> 2) % 4];
    pixels.resize(static_cast<std::size_t>(length < 0 ? 0 : length));
  }  // otherwise the buffer is whatever was left of the input

  // The row stride and the file size are 32-bit signed fields of the format;
  // a picture without pixels is refused, as image readers refuse it.
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  const int64_t stride = (int64_t{width} * 3 + 3) / 4 * 4;
  const bool fitsFormat = width > 0 && height > 0 && stride <= kMax && 54 + stride * height <= kMax;
  const bool valid = fitsFormat && static_cast<int64_t>(pixels.size()) == expectedLength;

  const fs::path& path = imagePath();
  fs::remove(path);
  const bool saved = BMPWriter::saveBMP(path.string(), pixels, width, height);
  FUZZ_CHECK(saved == valid);
  if (saved) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>()};
    FUZZ_CHECK(decode(bytes, width, height) == pixels);
  } else {
    FUZZ_CHECK(!fs::exists(path));
  }
  fs::remove(path);
  return 0;
}
