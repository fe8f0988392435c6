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
//
// The file is written through a 64 KiB buffer with POSIX open/write/close, so
// a 512 x 512 image leaves in 13 write calls rather than one per row.
#ifndef GRADIENT_BMP_WRITER_H
#define GRADIENT_BMP_WRITER_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// The file is written in pieces of this size: a 512 x 512 image leaves in 13
// write calls, and the buffer is small enough to stay in cache between them.
inline constexpr std::size_t kFileBufferSize = std::size_t{1} << 16;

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

// Copies `width` pixels of one row from red, green, blue to blue, green, red.
inline void toBgrScalar(const uint8_t* rgb, char* bgr, std::size_t width) {
  for (std::size_t c = 0; c < width; ++c) {
    const std::size_t at = c * kBytesPerPixel;
    bgr[at] = static_cast<char>(rgb[at + 2]);
    bgr[at + 1] = static_cast<char>(rgb[at + 1]);
    bgr[at + 2] = static_cast<char>(rgb[at]);
  }
}

#if defined(__SSE2__)
// The same four pixels at a time with SSE2 (every x86-64 has it): green stays,
// red and blue trade places by shifting the 16 bytes two places either way.
// Each step reads and writes 16 bytes from the pixel's start, so it runs only
// while those lie inside the row's pixels; the last two to five pixels of the
// row are left to the scalar loop. Returns the number of pixels done.
inline std::size_t toBgrSse2(const uint8_t* rgb, char* bgr, std::size_t width) {
  const __m128i keep = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
  const __m128i fromRight = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1);
  const __m128i fromLeft = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
  std::size_t c = 0;
  for (; c + 6 <= width; c += 4) {  // 3 * (c + 6) > 3 * c + 16: the 16 bytes fit
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + c * kBytesPerPixel));
    const __m128i out = _mm_or_si128(_mm_and_si128(in, keep),
                                     _mm_or_si128(_mm_and_si128(_mm_srli_si128(in, 2), fromRight),
                                                  _mm_and_si128(_mm_slli_si128(in, 2), fromLeft)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bgr + c * kBytesPerPixel), out);
  }
  return c;
}
#endif

inline void toBgr(const uint8_t* rgb, char* bgr, std::size_t width) {
  std::size_t done = 0;
#if defined(__SSE2__)
  done = toBgrSse2(rgb, bgr, width);
#endif
  toBgrScalar(rgb + done * kBytesPerPixel, bgr + done * kBytesPerPixel, width - done);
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
    toBgr(data.data() + rowStart, row.data(), width);
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
}

// A write-only file behind a std::streambuf with a buffer of its own.
// std::filebuf would not do: it hands every write of 1 KiB or more straight to
// the kernel, which for 1,536-byte rows means one system call per row. This
// buffer copies whatever it is given and writes only when it is full.
class FileBuffer : public std::streambuf {
 public:
  explicit FileBuffer(std::size_t capacity)
      : buffer_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer() override { close(); }

  // Creates or truncates the file, as std::ofstream would (mode 0666 less the umask).
  bool open(const std::string& path) {
    do {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      return false;
    }
    setp(buffer_.get(), buffer_.get() + capacity_);
    return true;
  }

  // Writes what is buffered and closes the file. False if any write since
  // open() failed, or the close did; the file may then be incomplete.
  bool close() {
    if (fd_ < 0) {
      return false;
    }
    const bool flushed = drain();
    const bool closed = ::close(fd_) == 0;  // not retried: Linux frees fd_ even on EINTR
    fd_ = -1;
    setp(nullptr, nullptr);
    return flushed && closed && !failed_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      if (pptr() == epptr() && !drain()) {
        break;
      }
      const std::streamsize room = epptr() - pptr();
      const std::streamsize chunk = std::min(n - done, room);
      std::memcpy(pptr(), s + done, static_cast<std::size_t>(chunk));
      pbump(static_cast<int>(chunk));  // chunk <= capacity_, which the caller keeps small
      done += chunk;
    }
    return done;
  }

  int_type overflow(int_type ch) override {
    if (!drain()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  // Writes the buffered bytes, resuming after short writes and interruptions.
  bool drain() {
    if (fd_ < 0) {  // nothing to write to: not opened, or closed already
      return false;
    }
    const char* next = pbase();
    while (!failed_ && next < pptr()) {
      const ssize_t written = ::write(fd_, next, static_cast<std::size_t>(pptr() - next));
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        failed_ = true;
        break;
      }
      next += written;
    }
    setp(pbase(), epptr());  // the buffer is empty again, or its contents are lost
    return !failed_;
  }

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  int fd_ = -1;
  bool failed_ = false;
};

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

  FileBuffer file(std::min(kFileBufferSize, static_cast<std::size_t>(layout->fileSize)));
  if (!file.open(filename)) {
    return false;
  }
  std::ostream out(&file);
  writeBMP(out, data, *layout);
  const bool written = out.good();  // badbit once a write came back short
  return file.close() && written;
}

#endif  // GRADIENT_BMP_WRITER_H
