// SPDX-License-Identifier: MIT
#include "atomic_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gradient {

namespace {

constexpr int kMaxLinks = 40;  // the system's own limit on links in one lookup
constexpr const char* kAclXattr = "system.posix_acl_access";
constexpr const char* kDefaultAclXattr = "system.posix_acl_default";
// File capabilities are privileges, like the set-id bits: never carried over.
constexpr const char* kCapabilityXattr = "security.capability";
constexpr unsigned kStatusMask = STATX_BASIC_STATS | STATX_MNT_ID;

std::error_code errorOf(int code) {
  return {code, std::system_category()};
}

std::error_code lastError() {
  return errorOf(errno);
}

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

Fd openAt(int dir, const char* name, int flags, mode_t mode = 0) {
  return Fd(retry([&] { return ::openat(dir, name, flags | O_CLOEXEC, mode); }));
}

// Whether a call is missing (an older kernel) or forbidden (a seccomp filter
// answers EPERM or ENOSYS): the save then does without it.
bool missingCall(int error) {
  return error == ENOSYS || error == EPERM;
}

// statx, or fstatat where statx is missing: then the mount id and the
// attributes are unknown (stx_mask and stx_attributes_mask say so).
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
  return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major &&
         a.stx_dev_minor == b.stx_dev_minor;
}

bool hasAttribute(const struct statx& status, uint64_t attribute) {
  return (status.stx_attributes_mask & attribute) != 0 && (status.stx_attributes & attribute) != 0;
}

// The name a descriptor has under /proc, which reaches its file itself.
std::array<char, 32> procName(int fd) {
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), "/proc/self/fd/%d", fd);
  return name;
}

bool procMounted() {
  return static_cast<bool>(Fd(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC)));
}

bool inGroup(gid_t gid) {
  if (gid == ::getegid()) {
    return true;
  }
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  const int got = groups.empty() ? 0 : ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the caller (its effective ids) may open the file for writing.
// faccessat2 answers as open() would, ACLs included. Where it is missing
// (Linux before 5.8) or forbidden, the older faccessat answers for the real
// ids, which are the effective ones outside a set-id program; in one, the
// permission bits answer. `path` reaches the file itself.
std::error_code mayWrite(int fd, const char* path, int dir, const struct statx& status) {
#ifdef SYS_faccessat2
  if (::syscall(SYS_faccessat2, fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) {
    return {};
  }
  if (!missingCall(errno) && errno != EINVAL) {
    return lastError();
  }
#endif
  uid_t ruid = 0;
  uid_t euid = 0;
  uid_t suid = 0;
  gid_t rgid = 0;
  gid_t egid = 0;
  gid_t sgid = 0;
  ::getresuid(&ruid, &euid, &suid);
  ::getresgid(&rgid, &egid, &sgid);
  if (ruid == euid && rgid == egid) {
    return ::syscall(SYS_faccessat, dir, path, W_OK) == 0 ? std::error_code{} : lastError();
  }
  if (euid == 0) {
    return {};
  }
  const unsigned bit = status.stx_uid == euid ? 0200 : inGroup(status.stx_gid) ? 0020 : 0002;
  return (status.stx_mode & bit) != 0 ? std::error_code{} : errorOf(EACCES);
}

// Whether a directory is append-only (chattr +a): statx says so, or where it
// cannot (no statx), the flags ioctl does.
bool isAppendOnly(int directory, const struct statx& status) {
  if ((status.stx_attributes_mask & STATX_ATTR_APPEND) != 0) {
    return (status.stx_attributes & STATX_ATTR_APPEND) != 0;
  }
  const Fd readable = openAt(directory, ".", O_RDONLY | O_DIRECTORY);
  int flags = 0;
  return readable && ::ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & FS_APPEND_FL) != 0;
}

// Whether the system refuses to sync this file at all: it cannot be synced
// (EINVAL: a pipe, a device, a file system without the call) or the call is
// missing or forbidden (ENOSYS, EPERM under a seccomp filter).
bool cannotSync(int error) {
  return error == EINVAL || error == ENOSYS || error == EPERM;
}

// The file's data (and what reading it back needs: its size, its blocks) on
// the disk. fdatasync suffices: the mode, owner and attributes set since reach
// the journal in order with the rename that follows. A write-back error that
// the kernel kept for the file is reported here, or by fsync where fdatasync
// is refused.
std::error_code syncData(int fd) {
  if (retry([&] { return ::fdatasync(fd); }) == 0) {
    return {};
  }
  if (errno == ENOSYS || errno == EPERM) {
    if (retry([&] { return ::fsync(fd); }) == 0) {
      return {};
    }
  }
  return cannotSync(errno) ? std::error_code{} : lastError();
}

// Every signal, or only those a failed write raises, held back in the calling
// thread for the object's lifetime.
class HeldSignals {
 public:
  explicit HeldSignals(const sigset_t& signals) {
    ::pthread_sigmask(SIG_BLOCK, &signals, &before_);
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

  static sigset_t all() {
    sigset_t set;
    sigfillset(&set);
    return set;
  }
  [[nodiscard]] const sigset_t& before() const { return before_; }

 private:
  sigset_t before_{};
};

// SIGPIPE and SIGXFSZ held back around writes. takeBack() removes those the
// writes raised before they are let through; one the caller already held
// back and had pending stays pending, as it was not ours.
class QuietWrites {
 public:
  QuietWrites() : held_(quiet()) {
    sigemptyset(&pendingBefore_);
    for (const int signal : kSignals) {
      if (sigismember(&held_.before(), signal) == 1) {
        ::sigpending(&pendingBefore_);
        break;
      }
    }
  }

  void takeBack() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    for (const int signal : kSignals) {
      if (sigismember(&pending, signal) == 1 && sigismember(&pendingBefore_, signal) != 1) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        const timespec now{};
        ::sigtimedwait(&one, nullptr, &now);
      }
    }
  }

 private:
  static constexpr std::array<int, 2> kSignals = {SIGPIPE, SIGXFSZ};
  static sigset_t quiet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kSignals) {
      sigaddset(&set, signal);
    }
    return set;
  }

  HeldSignals held_;
  sigset_t pendingBefore_{};
};

// ---- Finding the target --------------------------------------------------

// The components of a path, the first one last, so that the walk pops them
// off the back and a link's text can be pushed in their place. A trailing
// slash names a directory, which ends the walk at "." (EISDIR).
void pushComponents(const std::string& path, std::vector<std::string>& stack) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) {
      parts.push_back(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  if (!path.empty() && path.back() == '/') {
    parts.emplace_back(".");
  }
  stack.insert(stack.end(), parts.rbegin(), parts.rend());
}

std::optional<std::string> linkText(int link, const struct statx& status) {
  std::string text(static_cast<std::size_t>(status.stx_size) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link, "", text.data(), text.size());
    if (n < 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);  // the link reports no size (as in /proc)
  }
}

struct Target {
  Fd directory;                        // where `name` is, O_PATH
  std::string name;                    // the last component, links followed
  Fd file;                             // O_PATH of what is there now, if anything
  std::optional<struct statx> status;  // its status
};

class Walk {
 public:
  // Looks the path up one component at a time, as the system would.
  std::error_code run(const std::string& path, Target& target) {
    pushComponents(path, rest_);
    if (rest_.empty()) {
      return errorOf(EISDIR);  // "/" itself
    }
    directory_ = openAt(AT_FDCWD, path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY);
    if (!directory_) {
      return lastError();
    }
    while (!rest_.empty()) {
      std::string name = std::move(rest_.back());
      rest_.pop_back();
      const std::error_code error = rest_.empty() ? last(name, target) : step(name);
      if (error) {
        return error;
      }
    }
    target.directory = std::move(directory_);
    return {};
  }

  // What the system itself reaches through the name's first final link, when
  // there was one: for a /proc link to a pipe or a deleted file the text of
  // the link does not lead there.
  Fd reached;
  // Whether a final link was a /proc one (/dev/stdout leads to one): what it
  // reaches is another descriptor's file, written in place.
  bool throughProc = false;

 private:
  // A directory on the way.
  std::error_code step(const std::string& name) {
    if (name == ".") {
      return {};
    }
    Fd next = openAt(directory_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (next) {
      directory_ = std::move(next);
      return {};
    }
    if (errno != ENOTDIR && errno != ELOOP) {
      return lastError();
    }
    Fd link = openAt(directory_.get(), name.c_str(), O_PATH | O_NOFOLLOW);
    const std::optional<struct statx> status = link ? statusOf(link.get()) : std::nullopt;
    if (!status) {
      return lastError();
    }
    if (!S_ISLNK(status->stx_mode)) {
      return errorOf(ENOTDIR);
    }
    return follow(link, *status);
  }

  // The last component: a link to follow, or the target.
  std::error_code last(const std::string& name, Target& target) {
    if (name == "." || name == "..") {
      return errorOf(EISDIR);
    }
    Fd file = openAt(directory_.get(), name.c_str(), O_PATH | O_NOFOLLOW);
    if (!file) {
      if (errno != ENOENT) {
        return lastError();
      }
      target.name = name;
      return {};
    }
    const std::optional<struct statx> status = statusOf(file.get());
    if (!status) {
      return lastError();
    }
    if (S_ISLNK(status->stx_mode)) {
      if (!checkedReach_) {
        checkedReach_ = true;
        reached = openAt(directory_.get(), name.c_str(), O_PATH);
      }
      struct statfs system {};
      throughProc = throughProc || (::fstatfs(directory_.get(), &system) == 0 &&
                                    system.f_type == PROC_SUPER_MAGIC);
      return follow(file, *status);
    }
    target.name = name;
    target.file = std::move(file);
    target.status = status;
    return {};
  }

  // The protected-symlinks rule, then the link's text in its place. Without
  // the rule a link planted in /tmp would let a save by root replace any file
  // the link names.
  std::error_code follow(const Fd& link, const struct statx& status) {
    if (++links_ > kMaxLinks) {
      return errorOf(ELOOP);
    }
    const std::optional<struct statx> dir = statusOf(directory_.get());
    if (!dir) {
      return lastError();
    }
    const bool shared = (dir->stx_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (shared && status.stx_uid != ::geteuid() && status.stx_uid != dir->stx_uid) {
      return errorOf(EACCES);
    }
    const std::optional<std::string> text = linkText(link.get(), status);
    if (!text) {
      return lastError();
    }
    if (text->empty()) {
      return errorOf(ENOENT);
    }
    if (text->front() == '/') {
      directory_ = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
      if (!directory_) {
        return lastError();
      }
    }
    pushComponents(*text, rest_);
    if (rest_.empty()) {
      rest_.emplace_back(".");  // the link names "/"
    }
    return {};
  }

  Fd directory_;
  std::vector<std::string> rest_;
  int links_ = 0;
  bool checkedReach_ = false;
};

// Fills the six X's at `at` with letters and digits: names for new files that
// O_EXCL (or linkat) then claims, trying again on a clash.
void fillRandom(std::string& name, std::size_t at, unsigned attempt) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The stack address differs between processes (address-space randomisation).
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               reinterpret_cast<uintptr_t>(&now) ^ (uint64_t{attempt} << 56);
  for (std::size_t i = 0; i < 6; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;  // a 64-bit LCG step
    name[at + i] = kAlphabet[(x >> 33) % (sizeof kAlphabet - 1)];
  }
}

// Calls create() with fresh random names in `name` while the name is taken.
template <class Create>
int claimName(std::string& name, Create create) {
  const std::size_t at = name.size() - std::char_traits<char>::length("XXXXXX.tmp");
  constexpr unsigned kAttempts = 100;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    fillRandom(name, at, attempt);
    const int result = retry(create);
    if (result >= 0 || errno != EEXIST) {
      return result;
    }
  }
  return -1;
}

// ".NAME.XXXXXX.tmp", within the system's 255 bytes of a name.
std::string temporaryPattern(const std::string& name) {
  constexpr std::size_t kNameMax = 255 - std::char_traits<char>::length("..XXXXXX.tmp");
  std::string pattern(1, '.');
  pattern.append(name, 0, kNameMax).append(".XXXXXX.tmp");
  return pattern;
}

// ---- Carrying the old file's metadata over -------------------------------

bool notSettable(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP ||
         error == EINVAL || error == ENOSYS;
}

// The mode, where the file system lets it be set. Where it does not (FAT
// through FUSE answers ENOSYS or EPERM; its files all have the mount's mode)
// the file keeps the mode it has, as long as that gives no one more.
std::error_code setMode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) {
    return {};
  }
  const int refused = errno;
  if (!missingCall(refused) && refused != ENOTSUP && refused != EOPNOTSUPP) {
    return errorOf(refused);
  }
  const std::optional<struct statx> status = statusOf(fd);
  if (!status || (status->stx_mode & 07777 & ~mode) != 0) {
    return errorOf(refused);
  }
  return {};
}

// The owning group's permission that an access ACL gives: its group entry
// limited by its mask. Nothing when the ACL cannot be read.
std::optional<unsigned> aclGroupPermission(const std::vector<char>& acl) {
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;  // tag (16 bits), permission (16 bits), id (32 bits)
  constexpr unsigned kGroupObj = 0x04;
  constexpr unsigned kMask = 0x10;
  std::optional<unsigned> group;
  unsigned mask = 7;
  for (std::size_t at = kHeader; at + kEntry <= acl.size(); at += kEntry) {
    const auto byte = [&](std::size_t i) {
      return unsigned{static_cast<unsigned char>(acl[at + i])};
    };
    const unsigned tag = byte(0) | byte(1) << 8;
    const unsigned permission = (byte(2) | byte(3) << 8) & 7;
    if (tag == kGroupObj) {
      group = permission;
    } else if (tag == kMask) {
      mask = permission;
    }
  }
  if (!group) {
    return std::nullopt;
  }
  return *group & mask;
}

// The value of one attribute, or nothing with errno set.
template <class Get>
std::optional<std::vector<char>> readAttribute(Get get) {
  std::vector<char> value;
  for (;;) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) {
      return std::nullopt;
    }
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = get(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) {
      return std::nullopt;
    }  // it grew in between: ask again
  }
}

}  // namespace

struct AtomicFile::State {
  Fd directory;  // O_PATH: every step is relative to it
  std::string name;
  Fd file;  // what is written
  Fd old;   // O_PATH of the file replaced, if any
  struct statx oldStatus {};
  std::string temporary;  // the named temporary's name, while `named`
  bool named = false;
  bool ownerGiven = false;  // the named file is the old owner's now
  bool appendOnly = false;  // the directory's names can be made, never removed
  bool inPlace = false;
  Durability durability = Durability::synced;
  SignalSlot* slot = nullptr;

  std::error_code open(const std::string& target);
  std::error_code openInPlace(const char* path, int dir, const struct statx& checked);
  std::error_code createNamed(bool replacing);
  [[nodiscard]] std::error_code carryOver() const;
  void keepOwner(int fd, const char* path, int flags);
  std::error_code commitHeld();
  [[nodiscard]] std::error_code syncDirectory() const;
  void publish() const;
  void unpublish() const;
  void abandon() noexcept;
};

std::error_code AtomicFile::State::open(const std::string& target) {
  Target found;
  Walk walk;
  const std::error_code walked = walk.run(target, found);
  if (walk.reached) {
    // A /proc link (/dev/stdout, /proc/self/fd/N) names another descriptor's
    // file, and its text may not even lead there (a pipe, a socket, a
    // deleted file): write what the system's own lookup reaches, in place.
    const std::optional<struct statx> reached = statusOf(walk.reached.get());
    const bool sameAsText = !walked && found.status && reached && sameFile(*found.status, *reached);
    const bool textMissing = !walked || walked.value() == ENOENT || walked.value() == ENOTDIR;
    if (reached && (walk.throughProc || (!sameAsText && textMissing))) {
      if (S_ISDIR(reached->stx_mode)) {
        return errorOf(EISDIR);
      }
      return openInPlace(procName(walk.reached.get()).data(), AT_FDCWD, *reached);
    }
  }
  if (walked) {
    return walked;
  }
  directory = std::move(found.directory);
  name = std::move(found.name);
  const std::optional<struct statx> dirStatus = statusOf(directory.get());
  if (!dirStatus) {
    return lastError();
  }
  const bool replacing = found.status.has_value();
  if (replacing) {
    const struct statx& status = *found.status;
    if (S_ISDIR(status.stx_mode)) {
      return errorOf(EISDIR);
    }
    // The kernel's protected-regular and protected-FIFOs rules at their
    // strictest, whatever fs.protected_regular and fs.protected_fifos say: in
    // a sticky directory that others may write (/tmp), a file or FIFO
    // planted by a third user is not written (nor given the picture's data).
    const bool shared =
        (dirStatus->stx_mode & S_ISVTX) != 0 && (dirStatus->stx_mode & (S_IWOTH | S_IWGRP)) != 0;
    if (shared && (S_ISREG(status.stx_mode) || S_ISFIFO(status.stx_mode)) &&
        status.stx_uid != ::geteuid() && status.stx_uid != dirStatus->stx_uid) {
      return errorOf(EACCES);
    }
    // A file mounted on the name (a single-file container volume) cannot be
    // renamed over: EBUSY. It is written in place, like a FIFO or a device.
    const bool mountedOn = (status.stx_mask & STATX_MNT_ID) != 0 &&
                           (dirStatus->stx_mask & STATX_MNT_ID) != 0 &&
                           status.stx_mnt_id != dirStatus->stx_mnt_id;
    if (!S_ISREG(status.stx_mode) || mountedOn) {
      return openInPlace(name.c_str(), directory.get(), status);
    }
    if (hasAttribute(status, STATX_ATTR_APPEND) || hasAttribute(status, STATX_ATTR_IMMUTABLE)) {
      return errorOf(EPERM);
    }
    // A file the caller could not open for writing is not replaced either: the
    // rename would be allowed, but a read-only picture is meant to stay.
    const bool proc = procMounted();
    const std::array<char, 32> self = procName(found.file.get());
    const std::error_code writable = mayWrite(found.file.get(), proc ? self.data() : name.c_str(),
                                              proc ? AT_FDCWD : directory.get(), status);
    if (writable) {
      return writable;
    }
    old = std::move(found.file);
    oldStatus = status;
  }
  // In an append-only directory a name, once made, cannot be removed or
  // renamed over: only a missing target, created by linking the finished
  // unnamed file to its name, can be saved there.
  appendOnly = isAppendOnly(directory.get(), *dirStatus);
  if (appendOnly && replacing) {
    return errorOf(EPERM);
  }
  // linkat needs the file's /proc name to give an unnamed file a name.
  if (procMounted()) {
    file = openAt(directory.get(), ".", O_TMPFILE | O_WRONLY, 0666);
  }
  if (file) {
    return {};
  }
  if (appendOnly) {
    return errorOf(EPERM);
  }
  return createNamed(replacing);
}

std::error_code AtomicFile::State::openInPlace(const char* path, int dir,
                                               const struct statx& checked) {
  inPlace = true;
  // O_NONBLOCK: a FIFO without a reader fails with ENXIO instead of waiting
  // for one; the writes then block as usual. O_NOFOLLOW: a link planted since
  // the check fails instead of redirecting the save (a /proc name is a link by
  // nature, and reaches the very file that was checked).
  const int noFollow = dir == AT_FDCWD ? 0 : O_NOFOLLOW;
  file = openAt(dir, path, O_WRONLY | O_NONBLOCK | O_NOCTTY | noFollow);
  if (!file) {
    return lastError();
  }
  const std::optional<struct statx> opened = statusOf(file.get());
  if (!opened) {
    return lastError();
  }
  if (!sameFile(*opened, checked)) {
    return errorOf(ESTALE);  // not the file that was checked
  }
  if ((S_ISREG(opened->stx_mode) && ::ftruncate(file.get(), 0) != 0) ||
      ::fcntl(file.get(), F_SETFL, 0) != 0) {
    return lastError();
  }
  return {};
}

std::error_code AtomicFile::State::createNamed(bool replacing) {
  temporary = temporaryPattern(name);
  // Held back from the create to the slot's filling, so that a handler that
  // reads the slot always knows of the file.
  const HeldSignals held(HeldSignals::all());
  const int fd = claimName(temporary, [&] {
    return ::openat(directory.get(), temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, replacing ? 0600 : 0666);
  });
  if (fd < 0) {
    return lastError();
  }
  file = Fd(fd);
  named = true;
  publish();
  return {};
}

void AtomicFile::State::publish() const {
  if (slot != nullptr) {
    std::snprintf(slot->name, sizeof slot->name, "%s", temporary.c_str());
    slot->directory.store(directory.get());
  }
}

void AtomicFile::State::unpublish() const {
  if (slot != nullptr) {
    slot->directory.store(-1);
  }
}

// The old file's extended attributes (those the caller may set), its
// permission bits and its access ACL, onto the new file.
std::error_code AtomicFile::State::carryOver() const {
  const std::array<char, 32> oldName = procName(old.get());
  Fd readable;  // without /proc the attributes are read through a descriptor
  if (!procMounted()) {
    // A file the caller may write but not read (mode 0200) is opened for
    // writing, which changes nothing in it: the attributes are the same
    // either way.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    readable = openAt(directory.get(), name.c_str(), O_RDONLY | kFlags);
    if (!readable && errno == EACCES) {
      readable = openAt(directory.get(), name.c_str(), O_WRONLY | kFlags);
    }
    const std::optional<struct statx> status = readable ? statusOf(readable.get()) : std::nullopt;
    if (!status) {
      return lastError();
    }
    if (!sameFile(*status, oldStatus)) {
      return errorOf(ESTALE);
    }
  }
  const auto list = [&](char* into, std::size_t size) {
    return readable ? ::flistxattr(readable.get(), into, size)
                    : ::listxattr(oldName.data(), into, size);
  };
  const auto get = [&](const char* attribute) {
    return readAttribute([&](void* into, std::size_t size) {
      return readable ? ::fgetxattr(readable.get(), attribute, into, size)
                      : ::getxattr(oldName.data(), attribute, into, size);
    });
  };
  std::optional<std::vector<char>> names = readAttribute(
      [&](void* into, std::size_t size) { return list(static_cast<char*>(into), size); });
  if (!names) {
    if (errno != ENOTSUP && errno != EOPNOTSUPP && !missingCall(errno)) {
      return lastError();
    }
    // Nothing to list, or no listing allowed: the ACL is asked for by name,
    // since it decides what the mode's group bits mean.
    names.emplace(kAclXattr, kAclXattr + std::strlen(kAclXattr) + 1);
  }
  std::optional<std::vector<char>> acl;
  bool aclUnreadable = false;  // there may be one, but it could not be read
  for (std::size_t at = 0; at < names->size();) {
    const char* attribute = names->data() + at;
    at += std::strlen(attribute) + 1;
    if (std::strcmp(attribute, kDefaultAclXattr) == 0 ||
        std::strcmp(attribute, kCapabilityXattr) == 0) {
      continue;
    }
    std::optional<std::vector<char>> value = get(attribute);
    if (!value) {
      if (errno == ENODATA) {
        continue;  // gone since the list (or never there)
      }
      if (notSettable(errno)) {
        // Not the caller's to read, or no such call; ENOTSUP: the file
        // system has no such attributes.
        const bool unread = errno == EACCES || missingCall(errno);
        aclUnreadable = aclUnreadable || (unread && std::strcmp(attribute, kAclXattr) == 0);
        continue;
      }
      return lastError();
    }
    if (std::strcmp(attribute, kAclXattr) == 0) {
      acl = std::move(value);
      continue;
    }
    if (::fsetxattr(file.get(), attribute, value->data(), value->size(), 0) != 0 &&
        !notSettable(errno)) {
      return lastError();
    }
  }
  // A new file may have inherited an ACL from the directory's default one,
  // which the old file did not have: it would widen access.
  if (!acl && ::fremovexattr(file.get(), kAclXattr) != 0 && errno != ENODATA &&
      !notSettable(errno)) {
    return lastError();
  }
  // The mode's group bits are an ACL's mask: alone, they would give the
  // owning group the mask's permission. Where an ACL could not be read (or
  // not set, below) the owning group keeps what the ACL gave it, or nothing
  // where that is unknown.
  mode_t mode = oldStatus.stx_mode & 0777;
  const std::optional<unsigned> group = acl ? aclGroupPermission(*acl) : std::nullopt;
  if (acl && group) {
    mode = (mode & ~mode_t{070}) | static_cast<mode_t>(*group << 3);
  }
  if (aclUnreadable) {
    mode &= 0707;
  }
  if (const std::error_code error = setMode(file.get(), mode)) {
    return error;
  }
  if (acl && ::fsetxattr(file.get(), kAclXattr, acl->data(), acl->size(), 0) != 0) {
    if (!notSettable(errno)) {
      return lastError();
    }
    if (!group) {
      return setMode(file.get(), mode & 0707);
    }
  }
  return {};
}

// The old owner and group, where the caller may give them; else the group
// alone (an owner may give a group it is in); else the file stays the caller's.
void AtomicFile::State::keepOwner(int fd, const char* path, int flags) {
  const uid_t uid = oldStatus.stx_uid;
  const gid_t gid = oldStatus.stx_gid;
  if (uid == ::geteuid() && gid == ::getegid()) {
    return;
  }
  ownerGiven = true;
  if (::fchownat(fd, path, uid, gid, flags) != 0) {
    [[maybe_unused]] const int ignored = ::fchownat(fd, path, static_cast<uid_t>(-1), gid, flags);
  }
}

std::error_code AtomicFile::State::commitHeld() {
  const bool replacing = static_cast<bool>(old);
  if (named) {
    if (replacing) {
      keepOwner(file.get(), "", AT_EMPTY_PATH);
    }
    if (!file.close()) {
      return lastError();
    }
  } else {
    // The data's last errors come with the close, so the file is closed
    // before it gets a name, and named through a handle that writes nothing.
    Fd handle = openAt(AT_FDCWD, procName(file.get()).data(), O_PATH);
    if (!handle) {
      return lastError();
    }
    if (!file.close()) {
      return lastError();
    }
    const std::array<char, 32> self = procName(handle.get());
    if (!replacing) {
      // A missing target takes its name at once: no rename, which also
      // works in an append-only directory. Where another save made the name
      // in the meantime this one replaces it, as it would have had it come
      // second: the last save wins.
      if (retry([&] {
            return ::linkat(AT_FDCWD, self.data(), directory.get(), name.c_str(),
                            AT_SYMLINK_FOLLOW);
          }) == 0) {
        return {};
      }
      if (errno != EEXIST || appendOnly) {
        return lastError();
      }
    }
    temporary = temporaryPattern(name);
    if (claimName(temporary, [&] {
          return ::linkat(AT_FDCWD, self.data(), directory.get(), temporary.c_str(),
                          AT_SYMLINK_FOLLOW);
        }) != 0) {
      return lastError();
    }
    named = true;
    publish();
    // After the link: with fs.protected_hardlinks a caller without CAP_FOWNER
    // may not link a file that is no longer its own.
    if (replacing) {
      keepOwner(handle.get(), "", AT_EMPTY_PATH);
    }
  }
  if (::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
    return lastError();
  }
  named = false;  // the name is the target's now
  unpublish();
  return {};
}

std::error_code AtomicFile::State::syncDirectory() const {
  // The O_PATH descriptor cannot be synced: the directory is opened for
  // reading. One it may not read (mode 0300) cannot be synced by the caller.
  const Fd readable = openAt(directory.get(), ".", O_RDONLY | O_DIRECTORY);
  if (!readable) {
    return errno == EACCES ? std::error_code{} : lastError();
  }
  return syncData(readable.get());
}

void AtomicFile::State::abandon() noexcept {
  file.reset();
  if (named) {
    // In a sticky directory only the file's owner (or the directory's, or a
    // holder of CAP_FOWNER) may remove it: a file given to the old owner is
    // taken back first, as the caller could give it away. Then the unlink
    // cannot fail where the directory was checked: it is not append-only.
    if (ownerGiven) {
      [[maybe_unused]] const int ignored = ::fchownat(
          directory.get(), temporary.c_str(), ::geteuid(), ::getegid(), AT_SYMLINK_NOFOLLOW);
    }
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    named = false;
    unpublish();
  }
}

AtomicFile::AtomicFile() noexcept = default;

AtomicFile::AtomicFile(const std::string& target, std::error_code& error, SignalSlot* slot,
                       Durability durability)
    : state_(std::make_unique<State>()) {
  error.clear();
  state_->slot = slot;
  state_->durability = durability;
  if (target.empty()) {
    error = errorOf(ENOENT);
  } else if (target.find('\0') != std::string::npos) {
    error = errorOf(EINVAL);
  } else {
    error = state_->open(target);
  }
  if (error) {
    state_->abandon();
    state_.reset();
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept = default;

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

AtomicFile::~AtomicFile() {
  abandon();
}

bool AtomicFile::isOpen() const noexcept {
  return state_ && state_->file;
}

bool AtomicFile::inPlace() const noexcept {
  return state_ && state_->inPlace;
}

bool AtomicFile::write(const void* bytes, std::size_t size, std::error_code& error) noexcept {
  if (!isOpen()) {
    error = errorOf(EBADF);
    return false;
  }
  {
    QuietWrites quiet;
    const auto* next = static_cast<const char*>(bytes);
    while (size > 0) {
      const ssize_t written = ::write(state_->file.get(), next, size);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        error = written < 0 ? lastError() : errorOf(EIO);
        if (error.value() == EPIPE || error.value() == EFBIG) {
          quiet.takeBack();
        }
        break;
      }
      next += written;
      size -= static_cast<std::size_t>(written);
    }
  }
  if (size > 0) {
    abandon();
    return false;
  }
  return true;
}

bool AtomicFile::commit(std::error_code& error) noexcept {
  if (!isOpen()) {
    error = errorOf(EBADF);
    return false;
  }
  State& state = *state_;
  const bool durable = state.durability == Durability::synced;
  if (!state.inPlace && state.old) {
    error = state.carryOver();
  }
  // Before the rename, so that a crash after it finds the new data under the
  // name, and a write-back error (a full thin-provisioned disk, a failing
  // one) fails the save while the old file is still there.
  if (!error && durable) {
    error = syncData(state.file.get());
  }
  if (state.inPlace) {
    if (!error && !state.file.close()) {
      error = lastError();
    }
  } else if (!error) {
    {
      // A signal that would end the process now is delivered after the
      // rename, or after the named file is gone, never in between.
      const HeldSignals held(HeldSignals::all());
      error = state.commitHeld();
      if (error) {
        state.abandon();
      }
    }
    // The rename itself on the disk: the new file is in place either way,
    // but a failure here means it may not be after a crash.
    if (!error && durable) {
      error = state.syncDirectory();
    }
  }
  const bool committed = !error;
  abandon();
  return committed;
}

void AtomicFile::abandon() noexcept {
  if (state_) {
    state_->abandon();
    state_.reset();
  }
}

void AtomicFile::removeTemporary(SignalSlot& slot) noexcept {
  const int directory = slot.directory.exchange(-1);
  if (directory >= 0) {
    ::unlinkat(directory, slot.name, 0);
  }
}

}  // namespace gradient
