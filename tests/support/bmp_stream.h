// SPDX-License-Identifier: MIT
// The BMP encoder into any std::ostream, one row buffer serving every row:
// the reference bytes that the tests and benchmarks hold the saved files to.
#ifndef GRADIENT_TESTS_BMP_STREAM_H
#define GRADIENT_TESTS_BMP_STREAM_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include <gradient/bmp_encoder.h>

class StreamSink {
 public:
  StreamSink(std::ostream& out, const gradient::bmp_detail::Layout& layout)
      : out_(out), row_(static_cast<std::size_t>(layout.stride)) {}
  void put(const uint8_t* bytes, std::size_t n) {
    out_.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
  }
  uint8_t* rowSpace() { return row_.data(); }
  void rowDone() { put(row_.data(), row_.size()); }
  [[nodiscard]] bool ok() const { return out_.good(); }

 private:
  std::ostream& out_;
  std::vector<uint8_t> row_;
};

// Writes the whole file image to `out`; `data` must hold width * height * 3 bytes.
inline void writeBMP(std::ostream& out, const std::vector<uint8_t>& data,
                     const gradient::bmp_detail::Layout& layout) {
  StreamSink sink(out, layout);
  auto fillRow = gradient::bmp_detail::rgbRows(data, layout.width);
  gradient::bmp_detail::encodeBMP(sink, layout, fillRow);
}

#endif  // GRADIENT_TESTS_BMP_STREAM_H
