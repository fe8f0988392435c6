// SPDX-License-Identifier: MIT
// descriptors.h - what every step of the save is made of: descriptors that
// close themselves, calls retried after EINTR, a file's status (statx, or
// fstatat where it is missing) and its name under /proc.
#ifndef GRADIENT_SAVE_DESCRIPTORS_H
#define GRADIENT_SAVE_DESCRIPTORS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

namespace gradient::save_detail {

constexpr unsigned kStatusMask = STATX_BASIC_STATS | STATX_MNT_ID;

template <class Call>
auto retry(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// A descriptor that is closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Closes it, saying whether the close succeeded (it reports delayed write
  // errors). Not retried: Linux frees the descriptor even on EINTR.
  [[nodiscard]] bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_ = -1;
};

std::error_code errorOf(int code);
std::error_code lastError();  // errno's

// openat with O_CLOEXEC, retried after EINTR.
Fd openAt(int dir, const char* name, int flags, mode_t mode = 0);

// Whether a call is missing (an older kernel) or forbidden (a seccomp filter
// answers EPERM or ENOSYS): the save then does without it.
bool missingCall(int error);

// statx, or fstatat where statx is missing: then the mount id and the
// attributes are unknown (stx_mask and stx_attributes_mask say so).
std::optional<struct statx> statusOf(int fd);

bool sameFile(const struct statx& a, const struct statx& b);
// Whether statx reports the attribute (STATX_ATTR_APPEND, ...) and it is set.
bool hasAttribute(const struct statx& status, uint64_t attribute);

// The name a descriptor has under /proc, which reaches its file itself.
std::array<char, 32> procName(int fd);
// Whether /proc/self/fd is there to name descriptors by.
bool procMounted();

}  // namespace gradient::save_detail

#endif  // GRADIENT_SAVE_DESCRIPTORS_H
