// SPDX-License-Identifier: MIT
#include "descriptors.h"

#include <sys/sysmacros.h>

#include <cstdio>

namespace gradient::save_detail {

// Wraps the system calls that the path walk and the metadata carry-over share. Failures stay in
// errno: openAt gives an empty Fd and statusOf gives nothing, so a caller has to use lastError
// before another call overwrites the cause.
std::error_code errorOf(int code) {
  return {code, std::system_category()};
}

std::error_code lastError() {
  return errorOf(errno);
}

Fd openAt(int dir, const char* name, int flags, mode_t mode) {
  return Fd(retry([&] { return ::openat(dir, name, flags | O_CLOEXEC, mode); }));
}

bool missingCall(int error) {
  return error == ENOSYS || error == EPERM;
}

std::optional<struct statx> statusOf(int fd) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatusMask, &status) == 0) {
    return status;
  }
  if (!missingCall(errno)) {
    return std::nullopt;
  }
  struct stat old {};
  if (::fstatat(fd, "", &old, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  // Fields not filled in below stay zero; with stx_attributes_mask at zero, hasAttribute answers
  // false for every attribute.
  status = {};
  status.stx_mask = STATX_BASIC_STATS;
  status.stx_mode = static_cast<uint16_t>(old.st_mode);
  status.stx_uid = old.st_uid;
  status.stx_gid = old.st_gid;
  status.stx_ino = old.st_ino;
  status.stx_size = static_cast<uint64_t>(old.st_size);
  status.stx_nlink = static_cast<uint32_t>(old.st_nlink);
  status.stx_dev_major = major(old.st_dev);
  status.stx_dev_minor = minor(old.st_dev);
  return status;
}

bool sameFile(const struct statx& a, const struct statx& b) {
  // Inode numbers are unique only within one file system, so the device has to match too.
  return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major &&
         a.stx_dev_minor == b.stx_dev_minor;
}

bool hasAttribute(const struct statx& status, uint64_t attribute) {
  return (status.stx_attributes_mask & attribute) != 0 && (status.stx_attributes & attribute) != 0;
}

std::array<char, 32> procName(int fd) {
  std::array<char, 32> name{};
  // The prefix takes 14 characters and the largest int 10, so with the terminator 25 of the 32
  // bytes are used.
  std::snprintf(name.data(), name.size(), "/proc/self/fd/%d", fd);
  return name;
}

bool procMounted() {
  // The temporary Fd closes the probe descriptor before the function returns.
  return static_cast<bool>(Fd(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC)));
}

}  // namespace gradient::save_detail
