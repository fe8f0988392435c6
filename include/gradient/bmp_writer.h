// SPDX-License-Identifier: MIT
// bmp_writer.h - saves an RGB image as an uncompressed 24-bit BMP file.
//
// Usage:
//   bool ok = BMPWriter::saveBMP("out.bmp", rgb, width, height);
//   bool ok = BMPWriter::saveBMPRows("out.bmp", width, height, [&](int row, uint8_t* bgr) {
//     // write row `row` (0 = top) as width * 3 bytes: blue, green, red per pixel
//   });
//   std::error_code why;  // the same, saying why a save failed
//   if (!BMPWriter::saveBMP("out.bmp", rgb, width, height, why)) use(why.message());
//
// saveBMP input: width * height * 3 bytes, row by row, row 0 at the top, each
// pixel red, green, blue (the layout Grid2::renderToRGB produces).
//
// saveBMPRows streams the picture instead: fillRow(row, bgr) is called once
// per image row, bottom row first (row height - 1 down to 0), and must write
// that row's width * 3 bytes at bgr in file order (blue, green, red per
// pixel); the bytes at bgr are unspecified on entry, and the writer adds the
// row's padding.
//
// The file's bytes are bmp_encoder.h's; how it takes the name's place, which
// links are followed, what the replaced file passes on to the new one, what is
// written in place, what signals do during the save and what survives a crash
// are atomic_file.h's; these saves use its default, durable commit.
//
// All return true once the whole file is in place, and false, throwing
// nothing of their own, with the reason in `error` where it is asked for:
//   - invalid_argument: width or height is not positive (image readers refuse
//     a BMP without pixels), the image would not fit the format's 32-bit
//     signed sizes (the file must stay at most 2,147,483,647 bytes), or
//     data.size() is not width * height * 3 (saveBMP). The file system is not
//     touched.
//   - anything AtomicFile reports: the name is empty (ENOENT) or holds a NUL
//     byte (EINVAL), a link is refused (EACCES), the target may not be
//     replaced, or creating, writing or committing the new file fails (a
//     full disk ENOSPC, the file-size limit EFBIG, a reader that quit EPIPE,
//     an I/O error EIO).
// std::bad_alloc from the buffers is thrown before the file system is
// touched; an exception from fillRow removes the new file, leaves the target
// as it was and propagates.
//
// The file is written through one buffer that grows with the file, from
// 64 KiB for a 512 x 512 picture to 1 MiB for large ones, in pieces that start
// and end at 64 KiB-aligned offsets (but for the last), and rows are produced
// straight into it.
// One message for a consumer below the level, instead of the errors of
// everything the header would go on to declare.
#if __cplusplus < 201703L
#error "<gradient/bmp_writer.h> needs C++17 or later (compile with -std=c++17 or newer)"
#elif !defined(GRADIENT_BMP_WRITER_H)
#define GRADIENT_BMP_WRITER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "bmp_encoder.h"
#include "detail/bmp_file_sink.h"

namespace gradient {

class BMPWriter {
 public:
  [[nodiscard]] static bool saveBMP(const std::string& filename, const std::vector<uint8_t>& data,
                                    int width, int height);
  [[nodiscard]] static bool saveBMP(const std::string& filename, const std::vector<uint8_t>& data,
                                    int width, int height, std::error_code& error);
  template <class FillRow>
  [[nodiscard]] static bool saveBMPRows(const std::string& filename, int width, int height,
                                        FillRow&& fillRow);
  // `slot`, when given, is filled while a named temporary exists (see
  // atomic_file.h on signals).
  template <class FillRow>
  [[nodiscard]] static bool saveBMPRows(const std::string& filename, int width, int height,
                                        FillRow&& fillRow, std::error_code& error,
                                        AtomicFile::SignalSlot* slot = nullptr);
};

template <class FillRow>
bool BMPWriter::saveBMPRows(const std::string& filename, int width, int height, FillRow&& fillRow,
                            std::error_code& error, AtomicFile::SignalSlot* slot) {
  using namespace bmp_detail;
  const std::optional<Layout> layout = layoutFor(width, height);
  if (!layout) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  FileSink sink(*layout);  // both buffers before the file system is touched
  AtomicFile file(filename, error, slot);
  if (error) {
    return false;
  }
  sink.attach(file);
  encodeBMP(sink, *layout, fillRow);
  return sink.finish(error) && file.commit(error);
}

template <class FillRow>
bool BMPWriter::saveBMPRows(const std::string& filename, int width, int height, FillRow&& fillRow) {
  std::error_code ignored;
  return saveBMPRows(filename, width, height, std::forward<FillRow>(fillRow), ignored);
}

inline bool BMPWriter::saveBMP(const std::string& filename, const std::vector<uint8_t>& data,
                               int width, int height, std::error_code& error) {
  using namespace bmp_detail;
  // width * height * 3 fits when layoutFor accepts the sizes: it is at most the file size.
  if (!layoutFor(width, height) || data.size() != static_cast<std::size_t>(width) *
                                                      static_cast<std::size_t>(height) *
                                                      kBytesPerPixel) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  return saveBMPRows(filename, width, height, rgbRows(data, width), error);
}

inline bool BMPWriter::saveBMP(const std::string& filename, const std::vector<uint8_t>& data,
                               int width, int height) {
  std::error_code ignored;
  return saveBMP(filename, data, width, height, ignored);
}

}  // namespace gradient

// The names of the 1.0 interface also at global scope, for code written before
// the namespace; a consumer that defines GRADIENT_NO_GLOBAL_NAMES before its
// first include of a gradient header gets only the gradient:: names. What came
// later is in gradient:: only, so that it cannot clash with a consumer's own.
#ifndef GRADIENT_NO_GLOBAL_NAMES
using gradient::BMPWriter;
#endif

#endif  // GRADIENT_BMP_WRITER_H
