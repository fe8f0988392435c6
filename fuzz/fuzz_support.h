// SPDX-License-Identifier: MIT
// Shared by the fuzz targets: a property check that fails loudly, and a reader
// that turns the fuzzer's bytes into typed values.
#ifndef GRADIENT_FUZZ_FUZZ_SUPPORT_H
#define GRADIENT_FUZZ_FUZZ_SUPPORT_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

// A property that does not hold is a finding: print it and abort, which both
// libFuzzer and the replay main report as a failure. (Not an assert: it must
// stay on in release builds.)
#define FUZZ_CHECK(condition) ::fuzz::check((condition), #condition, __FILE__, __LINE__)

namespace fuzz {

inline void check(bool ok, const char* what, const char* file, int line) {
  if (!ok) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
    std::abort();
  }
}

// Reads fixed-size values off the front of the input. Once the input runs out
// every further value reads as zero, so a target never has to count bytes.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <class T>
  T take() {
    static_assert(std::is_trivially_copyable_v<T>);
    unsigned char bytes[sizeof(T)] = {};
    const std::size_t n = remaining() < sizeof(T) ? remaining() : sizeof(T);
    if (n > 0) {
      std::memcpy(bytes, data_ + pos_, n);
    }
    pos_ += n;
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

  uint8_t byte() { return take<uint8_t>(); }
  std::size_t remaining() const { return size_ - pos_; }
  bool empty() const { return pos_ == size_; }

  std::vector<uint8_t> rest() {
    std::vector<uint8_t> bytes(data_ + pos_, data_ + size_);
    pos_ = size_;
    return bytes;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Image dimensions for a target: two raw 32-bit values, each folded into
// -2 .. limit - 3 unless its bit in `shape` asks for the raw value (huge,
// negative, overflowing), so that most inputs describe a small image.
struct ImageSize {
  int width;
  int height;
};

inline ImageSize takeImageSize(Input& in, uint8_t shape, uint32_t limit) {
  const auto fold = [limit](int32_t raw) {
    return static_cast<int>(static_cast<uint32_t>(raw) % limit) - 2;
  };
  int width = in.take<int32_t>();
  int height = in.take<int32_t>();
  if ((shape & 1) == 0) {
    width = fold(width);
  }
  if ((shape & 2) == 0) {
    height = fold(height);
  }
  return {width, height};
}

// A fresh directory under the system's temporary directory for a target's
// files, removed with them when the object goes out of scope (a static one:
// at exit).
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sends a standard stream into a string for as long as the object lives.
class CaptureStream {
 public:
  explicit CaptureStream(std::ostream& stream) : stream_(stream) {
    saved_ = stream_.rdbuf(captured_.rdbuf());
  }
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  ~CaptureStream() { stream_.rdbuf(saved_); }

  std::string text() const { return captured_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream captured_;
  std::streambuf* saved_ = nullptr;
};

// What is written to descriptor `fd` (1 or 2) while the object lives, for code
// that writes there itself rather than through a stream: the descriptor points
// at a temporary file meanwhile.
class CaptureDescriptor {
 public:
  explicit CaptureDescriptor(int fd) : fd_(fd), file_(std::tmpfile()) {
    std::fflush(nullptr);
    FUZZ_CHECK(file_ != nullptr);
    saved_ = dup(fd_);
    FUZZ_CHECK(saved_ >= 0 && dup2(fileno(file_), fd_) == fd_);
  }
  CaptureDescriptor(const CaptureDescriptor&) = delete;
  CaptureDescriptor& operator=(const CaptureDescriptor&) = delete;
  ~CaptureDescriptor() {
    dup2(saved_, fd_);
    close(saved_);
    std::fclose(file_);
  }

  std::string text() const {
    std::string result;
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
      result += static_cast<char>(c);
    }
    return result;
  }

 private:
  int fd_;
  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace fuzz

#endif  // GRADIENT_FUZZ_FUZZ_SUPPORT_H
