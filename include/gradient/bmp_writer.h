// bmp_writer.h - writes an RGB image as an uncompressed 24-bit BMP file.
//
// Usage:
//   bool ok = BMPWriter::saveBMP("out.bmp", rgb, width, height);
//   bool ok = BMPWriter::saveBMPRows("out.bmp", width, height, [&](int row, uint8_t* bgr) {
//     // write row `row` (0 = top) as width * 3 bytes: blue, green, red per pixel
//   });
//
// saveBMP input: width * height * 3 bytes, row by row, row 0 at the top, each
// pixel red, green, blue (the layout Grid2::renderToRGB produces).
//
// saveBMPRows streams the picture instead: fillRow(row, bgr) is called once
// per image row, bottom row first (row height - 1 down to 0), and must write
// that row's width * 3 bytes at bgr in file order (blue, green, red per
// pixel); the bytes at bgr are unspecified on entry, and the writer adds the
// row's padding. It is not called for an image without pixels.
//
// File layout: 14-byte file header, 40-byte BITMAPINFOHEADER, then the rows
// bottom-up, each pixel stored blue, green, red, each row padded with zero
// bytes to a multiple of 4. All header fields are little-endian. A zero width
// or height gives a 54-byte file that holds only the headers.
//
// Both return true once the whole file is in place, and false, throwing
// nothing of their own, when
//   - width or height is negative, or the image would not fit the format's
//     32-bit signed sizes (the file must stay at most 2,147,483,647 bytes),
//   - data.size() is not width * height * 3 (saveBMP),
//   - the file name is empty or contains a NUL byte,
//     (in these three cases the file system is not touched)
//   - the name is a symbolic link that the system's protected-symlinks rule
//     forbids following: a link in a sticky, world-writable directory such as
//     /tmp, owned neither by the caller (effective user) nor by the
//     directory's owner. It is refused whatever fs.protected_symlinks says,
//   - the new file cannot be created, or writing, closing or committing it
//     fails (a full disk, a file-size limit, an I/O error).
// std::bad_alloc from the two buffers is thrown before the file system is
// touched; an exception from fillRow removes the new file, leaves the target
// as it was and propagates.
//
// How the file is written. Symbolic links are followed as the system follows
// them (at most 40), so a link to elsewhere/pic.bmp updates elsewhere/pic.bmp
// and the link stays a link.
//   - When the target is a regular file or does not exist, the image goes to a
//     new file in the target's directory, which is renamed over the target
//     only when it is complete: readers see the old file or the new one, never
//     a mix, and on every failure the new file is removed and an existing
//     target keeps its bytes. The new file has no name until the commit where
//     the system supports O_TMPFILE (and /proc is mounted); elsewhere it is
//     created as ".NAME.XXXXXX.tmp" beside the target, and only a process
//     killed during the save (SIGKILL; or any signal, on such systems) leaves
//     it behind. Asynchronous signals are held back during the commit itself,
//     in the calling thread (in a program with several threads, block them in
//     the others too, or one of those may take a signal that ends the process
//     and leave the named file). A named file that replaces an existing one is
//     created readable by its owner only, until it gets the old file's mode.
//     The target's directory must be writable, and an existing target
//     writable by the caller: a read-only file is left alone, and a writable
//     file in a read-only directory is reported as a failure, not rewritten
//     in place.
//   - A new file gets mode 0666 less the umask. A replaced file's permission
//     bits (read, write and execute for owner, group and others; set-id and
//     sticky bits are not carried over) are kept, and so are its owner and
//     group where the caller may set them (root may, so a root save leaves
//     another user's picture theirs); otherwise the new file belongs to the
//     caller. Other hard links to the old file keep the old picture.
//   - An existing file that is not a regular file (a FIFO, a character device
//     such as /dev/stdout or /dev/full) is written in place, where a failure
//     can leave partial output; a FIFO that no process reads fails at once
//     instead of waiting for a reader. The name must still lead to the file
//     that was checked when it is opened: a link planted in between fails
//     the save instead of redirecting it.
//   - Nothing is synced to the disk (an fsync would cost more than the whole
//     save). Once true is returned every reader of the path sees the new
//     picture, but after a power failure or a system crash the path may hold
//     the old picture, the new one, or, on file systems that do not write a
//     renamed file's data before the rename, an empty or partial file. A
//     caller that needs the picture to survive that must fsync the file and
//     its directory itself.
//
// The file is written through a 64 KiB buffer with POSIX calls, and rows are
// produced straight into that buffer, so a 512 x 512 image leaves in 13
// write calls rather than one per row.
#ifndef GRADIENT_BMP_WRITER_H
#define GRADIENT_BMP_WRITER_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

class BMPWriter {
 public:
  [[nodiscard]] static bool saveBMP(const std::string& filename, const std::vector<uint8_t>& data,
                                    int width, int height);
  template <class FillRow>
  [[nodiscard]] static bool saveBMPRows(const std::string& filename, int width, int height,
                                        FillRow&& fillRow);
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
inline void toBgrScalar(const uint8_t* rgb, uint8_t* bgr, std::size_t width) {
  for (std::size_t c = 0; c < width; ++c) {
    const std::size_t at = c * kBytesPerPixel;
    bgr[at] = rgb[at + 2];
    bgr[at + 1] = rgb[at + 1];
    bgr[at + 2] = rgb[at];
  }
}

#if defined(__SSE2__)
// The same four pixels at a time with SSE2 (every x86-64 has it): green stays,
// red and blue trade places by shifting the 16 bytes two places either way.
// Each step reads and writes 16 bytes from the pixel's start, so it runs only
// while those lie inside the row's pixels; the last two to five pixels of the
// row are left to the scalar loop. Returns the number of pixels done.
inline std::size_t toBgrSse2(const uint8_t* rgb, uint8_t* bgr, std::size_t width) {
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

inline void toBgr(const uint8_t* rgb, uint8_t* bgr, std::size_t width) {
  std::size_t done = 0;
#if defined(__SSE2__)
  done = toBgrSse2(rgb, bgr, width);
#endif
  toBgrScalar(rgb + done * kBytesPerPixel, bgr + done * kBytesPerPixel, width - done);
}

// The rows of an RGB buffer (saveBMP's input) as saveBMPRows asks for them.
inline auto rgbRows(const std::vector<uint8_t>& data, int width) {
  return [&data, w = static_cast<std::size_t>(width)](int row, uint8_t* bgr) {
    toBgr(data.data() + static_cast<std::size_t>(row) * w * kBytesPerPixel, bgr, w);
  };
}

// The one encoder behind every output: the headers, then the rows bottom-up
// as fillRow makes them, each followed by its zero padding. A Sink takes the
// bytes: put(bytes, n) for the headers, rowSpace() for the place of the next
// row's stride bytes, rowDone() once they are there, ok() while nothing failed
// (no further row is made after a failure).
template <class Sink, class FillRow>
void encodeBMP(Sink& sink, const Layout& layout, FillRow& fillRow) {
  const std::array<uint8_t, kHeaderSize> headers = headerBytes(layout);
  sink.put(headers.data(), headers.size());
  if (layout.imageSize == 0) {  // zero width or height: the headers are the whole file
    return;
  }
  const std::size_t pixelBytes = static_cast<std::size_t>(layout.width) * kBytesPerPixel;
  const auto stride = static_cast<std::size_t>(layout.stride);
  for (int32_t r = layout.height - 1; r >= 0 && sink.ok(); --r) {
    uint8_t* row = sink.rowSpace();
    fillRow(static_cast<int>(r), row);
    std::memset(row + pixelBytes, 0, stride - pixelBytes);
    sink.rowDone();
  }
}

// Encoding into any std::ostream, one row buffer serving every row.
class StreamSink {
 public:
  StreamSink(std::ostream& out, const Layout& layout)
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
inline void writeBMP(std::ostream& out, const std::vector<uint8_t>& data, const Layout& layout) {
  StreamSink sink(out, layout);
  auto fillRow = rgbRows(data, layout.width);
  encodeBMP(sink, layout, fillRow);
}

// Encoding into a file descriptor through a buffer of its own. Rows are made
// in place in the buffer, which is written out whenever the next row would
// not fit; only a row longer than the whole buffer goes through a row buffer.
// Both are allocated when the sink is made, before any file exists.
class FileSink {
 public:
  explicit FileSink(const Layout& layout)
      : capacity_(std::min(kFileBufferSize, static_cast<std::size_t>(layout.fileSize))),
        stride_(static_cast<std::size_t>(layout.stride)),
        buffer_(std::make_unique_for_overwrite<uint8_t[]>(capacity_)),
        // A picture without rows needs no row buffer, however wide: a zero
        // height must not cost the 2 GiB a maximal stride would.
        row_(layout.imageSize > 0 && stride_ > capacity_ ? stride_ : 0) {}

  void attach(int fd) { fd_ = fd; }

  void put(const uint8_t* bytes, std::size_t n) {
    while (n > 0 && !failed_) {
      if (used_ == capacity_) {
        drain();
      }
      const std::size_t chunk = std::min(n, capacity_ - used_);
      std::memcpy(buffer_.get() + used_, bytes, chunk);
      used_ += chunk;
      bytes += chunk;
      n -= chunk;
    }
  }
  uint8_t* rowSpace() {
    if (!row_.empty()) {
      return row_.data();
    }
    if (capacity_ - used_ < stride_) {
      drain();
    }
    return buffer_.get() + used_;
  }
  void rowDone() {
    if (row_.empty()) {
      used_ += stride_;
    } else {
      put(row_.data(), row_.size());
    }
  }
  [[nodiscard]] bool ok() const { return !failed_; }

  // Writes what is buffered. False if any write failed.
  [[nodiscard]] bool finish() {
    drain();
    return !failed_;
  }

 private:
  // Writes the buffered bytes, resuming after short writes and interruptions.
  void drain() {
    const uint8_t* next = buffer_.get();
    const uint8_t* end = next + used_;
    while (!failed_ && next < end) {
      const ssize_t written = ::write(fd_, next, static_cast<std::size_t>(end - next));
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        failed_ = true;
        break;
      }
      next += written;
    }
    used_ = 0;  // the buffer is empty again, or its contents are lost
  }

  std::size_t capacity_;
  std::size_t stride_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::vector<uint8_t> row_;
  std::size_t used_ = 0;
  int fd_ = -1;
  bool failed_ = false;
};

// ---- Where the file goes ------------------------------------------------

inline constexpr int kMaxLinks = 40;  // the system's own limit on links in one lookup

inline std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string nameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The protected-symlinks rule: a link in a sticky, world-writable directory is
// followed only by the link's owner, or when the directory's owner owns the
// link too. Without it, a link planted in /tmp would let a save by root
// replace any file the link names.
inline bool isPlantedLink(const std::string& link, const struct stat& linkStatus) {
  struct stat dir {};
  if (::stat(parentOf(link).c_str(), &dir) != 0) {
    return true;  // the rule cannot be checked: do not follow
  }
  const bool shared = (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return shared && linkStatus.st_uid != ::geteuid() && linkStatus.st_uid != dir.st_uid;
}

inline std::optional<std::string> readLink(const std::string& link, const struct stat& status) {
  std::string text(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
    if (n < 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);  // the link grew since lstat, or reports no size
  }
}

struct Destination {
  bool inPlace;        // written through the given name, not replaced
  std::string path;    // the file to replace or create, links followed; or the given name
  bool exists;         // a regular file is there to be replaced
  struct stat status;  // its status, when it exists; for inPlace, the file that was checked
};

// Follows the name's links the way the system would, checking each against
// the protected-symlinks rule. Nothing when the name cannot be saved to.
inline std::optional<Destination> findDestination(const std::string& filename) {
  std::string path = filename;
  struct stat status {};
  bool followed = false;
  bool exists = true;
  for (int links = 0;; ++links) {
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT) {
        return std::nullopt;
      }
      exists = false;
      break;
    }
    if (!S_ISLNK(status.st_mode)) {
      break;
    }
    if (links == kMaxLinks || isPlantedLink(path, status)) {
      return std::nullopt;
    }
    const std::optional<std::string> text = readLink(path, status);
    if (!text || text->empty()) {
      return std::nullopt;
    }
    path = (*text)[0] == '/' ? *text : parentOf(path) + "/" + *text;
    followed = true;
  }
  if (followed) {
    // What the system reaches through the links decides; the walk above only
    // found the directory. A link whose text does not lead there (a /proc
    // link to a pipe or to a deleted file) is written through as it is.
    struct stat reached {};
    if (::stat(filename.c_str(), &reached) != 0) {
      if (errno != ENOENT || exists) {
        return std::nullopt;
      }
    } else if (!exists || !S_ISREG(reached.st_mode) || reached.st_dev != status.st_dev ||
               reached.st_ino != status.st_ino) {
      return Destination{true, filename, false, reached};
    }
  }
  if (exists && !S_ISREG(status.st_mode)) {
    return Destination{true, filename, false, status};
  }
  const std::string name = nameOf(path);
  if (name.empty() || name == "." || name == "..") {
    return std::nullopt;
  }
  // A file the caller could not open for writing is not replaced either: the
  // rename would be allowed, but a read-only picture is meant to stay.
  if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::nullopt;
  }
  return Destination{false, path, exists, status};
}

// Fills the six X's at `at` with letters and digits: names for new files that
// O_EXCL (or linkat) then claims, trying again on a clash.
inline void fillRandom(std::string& path, std::size_t at, unsigned attempt) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The stack address differs between processes (address-space randomisation).
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               reinterpret_cast<uintptr_t>(&now) ^ (uint64_t{attempt} << 56);
  for (std::size_t i = 0; i < 6; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;  // a 64-bit LCG step
    path[at + i] = kAlphabet[(x >> 33) % (sizeof kAlphabet - 1)];
  }
}

// Holds the file being written: the new file beside the target until it is
// committed, or the existing non-regular file. Whatever has not been committed
// when it goes out of scope is closed and removed.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { abandon(); }

  [[nodiscard]] int fd() const { return fd_; }

  bool open(const Destination& destination) {
    if (destination.inPlace) {
      inPlace_ = true;
      // O_NONBLOCK: a FIFO without a reader fails with ENXIO instead of
      // waiting for one; the writes then block as usual.
      fd_ = retry([&] {
        return ::open(destination.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      });
      // The name is looked up again here: it must still be the file that was
      // checked, not a link planted since, before anything is truncated.
      struct stat opened {};
      return fd_ >= 0 && ::fstat(fd_, &opened) == 0 && opened.st_dev == destination.status.st_dev &&
             opened.st_ino == destination.status.st_ino &&
             (!S_ISREG(opened.st_mode) || ::ftruncate(fd_, 0) == 0) &&
             ::fcntl(fd_, F_SETFL, 0) == 0;
    }
    target_ = destination.path;
    const std::string dir = parentOf(target_);
    std::string name = nameOf(target_);
    constexpr std::size_t kNameMax = 255 - std::char_traits<char>::length("..XXXXXX.tmp");
    name.resize(std::min(name.size(), kNameMax));
    temp_ = dir + "/." + name + ".XXXXXX.tmp";
    randomAt_ = temp_.size() - std::char_traits<char>::length("XXXXXX.tmp");
    // linkat needs the file's /proc name to give an unnamed file a name.
    if (::access("/proc/self/fd", X_OK) == 0) {
      fd_ = retry([&] { return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
    }
    if (fd_ < 0) {
      fd_ = claimName([&] {
        return ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                      destination.exists ? 0600 : 0666);
      });
      if (fd_ < 0) {
        return false;
      }
      named_ = true;
    }
    return !destination.exists || keepOwnerAndMode(destination.status);
  }

  // Closes the file and, for a new one, puts it in the target's place.
  bool commit() {
    if (inPlace_) {
      return closeFile();
    }
    // A signal that would end the process now is delivered after the rename,
    // so that no named temporary file is left for it.
    sigset_t all{};
    sigset_t before{};
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    const bool committed = commitBlocked();
    if (!committed) {
      abandon();  // before a held-back signal can end the process
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return committed;
  }

 private:
  template <class Call>
  static int retry(Call call) {
    int result = 0;
    do {
      result = call();
    } while (result < 0 && errno == EINTR);
    return result;
  }

  // Calls create() with fresh random names while the name is taken.
  template <class Create>
  int claimName(Create create) {
    constexpr unsigned kAttempts = 100;
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
      fillRandom(temp_, randomAt_, attempt);
      const int result = retry(create);
      if (result >= 0 || errno != EEXIST) {
        return result;
      }
    }
    return -1;
  }

  [[nodiscard]] bool keepOwnerAndMode(const struct stat& old) const {
    // The owner first: a change of owner clears set-id bits the mode may give.
    // Not being allowed to keep them is not a failure: the file is the caller's.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(fd_, old.st_uid, old.st_gid);
    }
    return ::fchmod(fd_, old.st_mode & 0777) == 0;
  }

  bool commitBlocked() {
    if (!named_) {
      std::array<char, 32> self{};  // no allocation while signals are held back
      std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", fd_);
      if (claimName([&] {
            return ::linkat(AT_FDCWD, self.data(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW);
          }) != 0) {
        return false;
      }
      named_ = true;
    }
    if (!closeFile() || ::rename(temp_.c_str(), target_.c_str()) != 0) {
      return false;
    }
    named_ = false;  // the name is the target's now
    return true;
  }

  bool closeFile() {
    const bool closed = ::close(fd_) == 0;  // not retried: Linux frees fd_ even on EINTR
    fd_ = -1;
    return closed;
  }

  void abandon() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (named_) {
      ::unlink(temp_.c_str());
      named_ = false;
    }
  }

  int fd_ = -1;
  bool inPlace_ = false;
  bool named_ = false;  // temp_ names a file that the commit has not renamed yet
  std::string target_;
  std::string temp_;
  std::size_t randomAt_ = 0;
};

}  // namespace bmp_detail

template <class FillRow>
bool BMPWriter::saveBMPRows(const std::string& filename, int width, int height, FillRow&& fillRow) {
  using namespace bmp_detail;
  const std::optional<Layout> layout = layoutFor(width, height);
  if (!layout || filename.empty() || filename.find('\0') != std::string::npos) {
    return false;
  }
  FileSink sink(*layout);  // both buffers before the file system is touched
  const std::optional<Destination> destination = findDestination(filename);
  if (!destination) {
    return false;
  }
  OutputFile file;
  if (!file.open(*destination)) {
    return false;
  }
  sink.attach(file.fd());
  encodeBMP(sink, *layout, fillRow);
  return sink.finish() && file.commit();
}

inline bool BMPWriter::saveBMP(const std::string& filename, const std::vector<uint8_t>& data,
                               int width, int height) {
  using namespace bmp_detail;
  // width * height * 3 fits when layoutFor accepts the sizes: it is at most the file size.
  if (!layoutFor(width, height) || data.size() != static_cast<std::size_t>(width) *
                                                      static_cast<std::size_t>(height) *
                                                      kBytesPerPixel) {
    return false;
  }
  return saveBMPRows(filename, width, height, rgbRows(data, width));
}

#endif  // GRADIENT_BMP_WRITER_H
