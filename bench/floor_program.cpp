// SPDX-License-Identifier: MIT
// The floors for one run of `gradient -g`: a process that builds a 512 x 512
// 24-bit BMP in memory and writes it to gradient.bmp with one system call. No
// C++ runtime start-up beyond the minimum, no streams, no lattice.
//
// Built twice (bench/CMakeLists.txt). floor_program writes the file in place
// and syncs nothing. safe_floor_program (FLOOR_SAFE_REPLACE) is the least a
// safe replace costs: the same write to an unnamed file in the directory
// (O_TMPFILE), its data flushed to the disk (fdatasync), a temporary name
// (linkat), a rename over gradient.bmp and the directory flushed (fsync). A
// crash at any moment leaves the old picture or the new one, never a part of
// either.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

constexpr std::size_t kHeaderSize = 54;      // 14-byte file header + 40-byte info header
constexpr std::size_t kImageSize = 786'432;  // 512 rows of 1,536 bytes, no padding
constexpr std::size_t kFileSize = kHeaderSize + kImageSize;

uint8_t bytes[kFileSize];  // zero pages until written, like a fresh heap block

void put(std::size_t offset, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) {
    bytes[offset + static_cast<std::size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void buildPicture() {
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
}

#if defined(FLOOR_SAFE_REPLACE)
const char* const kTemporary = ".gradient.bmp.floor";

int fail(const char* what) {
  std::perror(what);
  unlink(kTemporary);
  return 1;
}

int save() {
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
#else
int save() {
  const int fd = open("gradient.bmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::perror("gradient.bmp");
    return 1;
  }
  const ssize_t written = write(fd, bytes, kFileSize);
  if (written != static_cast<ssize_t>(kFileSize) || close(fd) != 0) {
    std::perror("gradient.bmp");
    return 1;
  }
  return 0;
}
#endif

}  // namespace

int main() {
  buildPicture();
  return save();
}
