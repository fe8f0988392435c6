// SPDX-License-Identifier: MIT
// detail/bmp_file_sink.h - how BMPWriter buffers a picture's bytes on their
// way into an AtomicFile. Part of <gradient/bmp_writer.h>, which includes it:
// not an interface of its own, and free to change in any release.
#ifndef GRADIENT_DETAIL_BMP_FILE_SINK_H
#define GRADIENT_DETAIL_BMP_FILE_SINK_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "../atomic_file.h"
#include "../bmp_encoder.h"

namespace gradient::bmp_detail {

// The buffer for a file of `fileSize` bytes: a sixteenth of the file, from
// 64 KiB up to 1 MiB, and never more than the file. A larger buffer halves the
// write calls of a large file, but its fresh pages cost a small one more than
// the calls it saves.
inline std::size_t fileBufferSize(std::size_t fileSize) {
  constexpr std::size_t kSmallest = std::size_t{1} << 16;
  constexpr std::size_t kLargest = std::size_t{1} << 20;
  std::size_t size = kSmallest;
  while (size < kLargest && size < fileSize / 16) {
    size *= 2;
  }
  return std::min(size, fileSize);
}

// Bytes that are not zeroed first: each is written before it is read.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t size)
      : size_(size), data_(size > 0 ? std::allocator<uint8_t>().allocate(size) : nullptr) {}
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() {
    if (data_ != nullptr) {
      std::allocator<uint8_t>().deallocate(data_, size_);
    }
  }
  [[nodiscard]] uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  uint8_t* data_;
};

// Encoding into an AtomicFile through a buffer of its own, written out only
// when full: the buffer's size is a power of two from 64 KiB, so every write
// but the last starts and ends at a 64 KiB-aligned file offset (unaligned
// pieces cost the file system a partial block at both ends). Rows are made
// in place in the buffer; a row that would not fit in what is left of it is
// made in a row buffer and copied across the boundary. Both are allocated
// when the sink is made, before any file exists.
class FileSink {
 public:
  explicit FileSink(const Layout& layout)
      : stride_(static_cast<std::size_t>(layout.stride)),
        buffer_(fileBufferSize(static_cast<std::size_t>(layout.fileSize))),
        row_(stride_) {}

  void attach(AtomicFile& file) { file_ = &file; }

  void put(const uint8_t* bytes, std::size_t n) {
    while (n > 0 && ok()) {
      if (used_ == buffer_.size()) {
        drain();
      }
      const std::size_t chunk = std::min(n, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, bytes, chunk);
      used_ += chunk;
      bytes += chunk;
      n -= chunk;
    }
  }
  uint8_t* rowSpace() {
    if (used_ == buffer_.size()) {
      drain();
    }
    inRowBuffer_ = buffer_.size() - used_ < stride_;
    return inRowBuffer_ ? row_.data() : buffer_.data() + used_;
  }
  void rowDone() {
    if (inRowBuffer_) {
      put(row_.data(), row_.size());
    } else {
      used_ += stride_;
    }
  }
  [[nodiscard]] bool ok() const { return !error_; }

  // Writes what is buffered. False, with the first failure's reason, if any
  // write failed.
  [[nodiscard]] bool finish(std::error_code& error) {
    drain();
    error = error_;
    return !error_;
  }

 private:
  void drain() {
    if (ok() && used_ > 0) {
      file_->write(buffer_.data(), used_, error_);
    }
    used_ = 0;  // the buffer is empty again, or its contents are lost
  }

  std::size_t stride_;
  ByteBuffer buffer_;
  std::vector<uint8_t> row_;
  bool inRowBuffer_ = false;
  std::size_t used_ = 0;
  AtomicFile* file_ = nullptr;
  std::error_code error_;
};

}  // namespace gradient::bmp_detail

#endif  // GRADIENT_DETAIL_BMP_FILE_SINK_H
