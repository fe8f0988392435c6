// SPDX-License-Identifier: MIT
// The state machine of one save: the target found, a new file opened beside
// it (or the target itself, in place), written, then committed or abandoned.
#include <gradient/atomic_file.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "descriptors.h"
#include "held_signals.h"
#include "metadata_carry_over.h"
#include "path_walk.h"

namespace gradient {

namespace {

using namespace save_detail;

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

}  // namespace

struct AtomicFile::State {
  Fd directory;  // O_PATH: every step is relative to it
  std::string name;
  Fd file;      // what is written
  Fd old;       // O_PATH of the file replaced, if any
  Fd syncable;  // the new file, open still after `file` is closed, for syncfs
  struct statx oldStatus {};
  std::string temporary;  // the named temporary's name, while `named`
  bool named = false;
  bool ownerGiven = false;  // the named file is the old owner's now
  bool appendOnly = false;  // the directory's names can be made, never removed
  bool inPlace = false;
  Durability durability = Durability::synced;
  SignalSlot* slot = nullptr;

  std::error_code open(const std::string& target);
  std::error_code judgeExisting(int existing, const struct statx& status,
                                const struct statx& dirStatus, bool& writeInPlace) const;
  std::error_code judgeAppeared(bool& gone) const;
  std::error_code openInPlace(const char* path, int dir, const struct statx& checked);
  std::error_code createNamed(bool replacing);
  std::error_code commitHeld();
  [[nodiscard]] std::error_code syncDirectory() const;
  void publish() const;
  void unpublish() const;
  void abandon() noexcept;
};

std::error_code AtomicFile::State::open(const std::string& target) {
  Walked walk = walkPath(target);
  const std::error_code walked = walk.error;
  Target& found = walk.target;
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
    bool writeInPlace = false;
    if (const std::error_code refused =
            judgeExisting(found.file.get(), status, *dirStatus, writeInPlace)) {
      return refused;
    }
    if (writeInPlace) {
      return openInPlace(name.c_str(), directory.get(), status);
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

std::error_code AtomicFile::State::judgeExisting(int existing, const struct statx& status,
                                                 const struct statx& dirStatus,
                                                 bool& writeInPlace) const {
  if (S_ISDIR(status.stx_mode)) {
    return errorOf(EISDIR);
  }
  // The kernel's protected-regular and protected-FIFOs rules at their
  // strictest, whatever fs.protected_regular and fs.protected_fifos say: in
  // a sticky directory that others may write (/tmp), a file or FIFO
  // planted by a third user is not written (nor given the picture's data).
  const bool shared =
      (dirStatus.stx_mode & S_ISVTX) != 0 && (dirStatus.stx_mode & (S_IWOTH | S_IWGRP)) != 0;
  if (shared && (S_ISREG(status.stx_mode) || S_ISFIFO(status.stx_mode)) &&
      status.stx_uid != ::geteuid() && status.stx_uid != dirStatus.stx_uid) {
    return errorOf(EACCES);
  }
  // A file mounted on the name (a single-file container volume) cannot be
  // renamed over: EBUSY. It is written in place, like a FIFO or a device.
  const bool mountedOn = (status.stx_mask & STATX_MNT_ID) != 0 &&
                         (dirStatus.stx_mask & STATX_MNT_ID) != 0 &&
                         status.stx_mnt_id != dirStatus.stx_mnt_id;
  if (!S_ISREG(status.stx_mode) || mountedOn) {
    writeInPlace = true;
    return {};
  }
  if (hasAttribute(status, STATX_ATTR_APPEND) || hasAttribute(status, STATX_ATTR_IMMUTABLE)) {
    return errorOf(EPERM);
  }
  // A file the caller could not open for writing is not replaced either: the
  // rename would be allowed, but a read-only picture is meant to stay.
  const bool proc = procMounted();
  const std::array<char, 32> self = procName(existing);
  return mayWrite(existing, proc ? self.data() : name.c_str(), proc ? AT_FDCWD : directory.get(),
                  status);
}

std::error_code AtomicFile::State::judgeAppeared(bool& gone) const {
  const Fd there = openAt(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW);
  gone = !there && errno == ENOENT;
  if (!there) {
    return gone ? std::error_code{} : lastError();
  }
  const std::optional<struct statx> status = statusOf(there.get());
  const std::optional<struct statx> dirStatus = statusOf(directory.get());
  if (!status || !dirStatus) {
    return lastError();
  }
  // What the save would have written in place (a FIFO, a device, a link
  // that it would have followed) is not renamed over either.
  bool writeInPlace = false;
  const std::error_code refused = judgeExisting(there.get(), *status, *dirStatus, writeInPlace);
  return refused ? refused : writeInPlace ? errorOf(EEXIST) : std::error_code{};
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

std::error_code AtomicFile::State::commitHeld() {
  const bool replacing = static_cast<bool>(old);
  if (named) {
    if (replacing) {
      ownerGiven = giveOwner(file.get(), "", AT_EMPTY_PATH, oldStatus);
    }
    if (!file.close()) {
      return lastError();
    }
    // Another save (or user) may have made the missing target's name since.
    bool gone = false;
    if (!replacing) {
      if (const std::error_code refused = judgeAppeared(gone)) {
        return refused;
      }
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
      // second: the last save wins. Whatever else appeared there is judged
      // as a target found by the walk would be.
      constexpr int kAttempts = 10;  // the name comes and goes: link again
      bool gone = true;
      for (int attempt = 0; gone && attempt < kAttempts; ++attempt) {
        if (retry([&] {
              return ::linkat(AT_FDCWD, self.data(), directory.get(), name.c_str(),
                              AT_SYMLINK_FOLLOW);
            }) == 0) {
          return {};
        }
        if (errno != EEXIST || appendOnly) {
          return lastError();
        }
        if (const std::error_code refused = judgeAppeared(gone)) {
          return refused;
        }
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
      ownerGiven = giveOwner(handle.get(), "", AT_EMPTY_PATH, oldStatus);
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
  // reading. One the caller may write but not read (mode 0300) cannot be
  // opened: the whole file system is synced instead, through the new file
  // (syncfs refuses O_PATH descriptors).
  const Fd readable = openAt(directory.get(), ".", O_RDONLY | O_DIRECTORY);
  if (readable) {
    return syncData(readable.get());
  }
  if (errno != EACCES) {
    return lastError();
  }
  if (retry([&] { return ::syncfs(syncable.get()); }) == 0) {
    return {};
  }
  return cannotSync(errno) ? std::error_code{} : lastError();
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
    error = carryOver({state.old.get(), state.directory.get(), state.name, state.oldStatus},
                      state.file.get());
  }
  // Before the rename, so that a crash after it finds the new data under the
  // name, and a write-back error (a full thin-provisioned disk, a failing
  // one) fails the save while the old file is still there.
  if (!error && durable) {
    error = syncData(state.file.get());
    // A copy to reach the file system after the rename (below). Closing
    // `file` still reports the errors that file systems keep for a close
    // (NFS, FUSE): they flush on every close, not only on the last.
    if (!error && !state.inPlace) {
      state.syncable = Fd(::fcntl(state.file.get(), F_DUPFD_CLOEXEC, 0));
    }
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
