// SPDX-License-Identifier: MIT
// The least a safe replace of gradient.bmp costs: a process that builds the
// same 512 x 512 24-bit BMP as bench/floor_program, writes it with one system
// call to an unnamed file in the directory (O_TMPFILE), flushes its data to the
// disk (fdatasync), gives it a temporary name (linkat), renames it over
// gradient.bmp and flushes the directory (fsync). A crash at any moment leaves
// the old picture or the new one, never a part of either. Written in C style,
// as the floor program is: no C++ runtime start-up beyond the minimum.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

constexpr std::size_t kHeaderSize = 54;      // 14-byte file header + 40-byte info header
constexpr std::size_t kImageSize = 786'432;  // 512 rows of 1,536 bytes, no padding
constexpr std::size_t kFileSize = kHeaderSize + kImageSize;
const char* const kTemporary = ".gradient.bmp.floor";

uint8_t bytes[kFileSize];  // zero pages until written, like a fresh heap block

void put(std::size_t offset, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) {
    bytes[offset + static_cast<std::size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  }
}

int fail(const char* what) {
  std::perror(what);
  unlink(kTemporary);
  return 1;
}

}  // namespace

int main() {
  put(0, 0x4D42, 2);  // "BM"
  put(2, kFileSize, 4);
  put(10, kHeaderSize, 4);
  put(14, 40, 4);
  put(18, 512, 4);
  put(22, 512, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, kImageSize, 4);
  // Touch every pixel byte, as a real encoder must; the pattern is arbitrary.
  for (std::size_t i = kHeaderSize; i < kFileSize; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7);
  }
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    return fail(".");
  }
  const int fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail("O_TMPFILE");
  }
  if (write(fd, bytes, kFileSize) != static_cast<ssize_t>(kFileSize) || fdatasync(fd) != 0) {
    return fail("gradient.bmp");
  }
  // The unnamed file gets a name through /proc, which needs no privilege.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  unlink(kTemporary);  // left by a run that was killed
  if (linkat(AT_FDCWD, path, directory, kTemporary, AT_SYMLINK_FOLLOW) != 0) {
    return fail("linkat");
  }
  if (renameat(directory, kTemporary, directory, "gradient.bmp") != 0) {
    return fail("rename");
  }
  if (fsync(directory) != 0 || close(fd) != 0 || close(directory) != 0) {
    std::perror("gradient.bmp");
    return 1;
  }
  return 0;
}
