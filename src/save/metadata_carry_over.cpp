// SPDX-License-Identifier: MIT
#include "metadata_carry_over.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "descriptors.h"

namespace gradient::save_detail {

namespace {

constexpr const char* kAclXattr = "system.posix_acl_access";
constexpr const char* kDefaultAclXattr = "system.posix_acl_default";
// File capabilities are privileges, like the set-id bits: never carried over.
constexpr const char* kCapabilityXattr = "security.capability";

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

// Whether the file may have an access ACL: it has one, or asking failed.
bool mayHaveAcl(int file) {
  return ::fgetxattr(file, kAclXattr, nullptr, 0) >= 0 ||
         (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP);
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

std::error_code carryOver(const OldFile& old, int file) {
  const std::array<char, 32> oldName = procName(old.file);
  Fd readable;  // without /proc the attributes are read through a descriptor
  if (!procMounted()) {
    // A file the caller may write but not read (mode 0200) is opened for
    // writing, which changes nothing in it: the attributes are the same
    // either way.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    readable = openAt(old.directory, old.name.c_str(), O_RDONLY | kFlags);
    if (!readable && errno == EACCES) {
      readable = openAt(old.directory, old.name.c_str(), O_WRONLY | kFlags);
    }
    const std::optional<struct statx> status = readable ? statusOf(readable.get()) : std::nullopt;
    if (!status) {
      return lastError();
    }
    if (!sameFile(*status, old.status)) {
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
    if (::fsetxattr(file, attribute, value->data(), value->size(), 0) != 0 && !notSettable(errno)) {
      return lastError();
    }
  }
  // A new file may have inherited an ACL from the directory's default one,
  // which the old file did not have: it would widen access. Where it stays
  // (the removal refused), its mask, the mode's group bits, is cleared below
  // so that its entries give nothing, as for an ACL that cannot be set.
  bool inheritedStays = false;
  if (!acl && ::fremovexattr(file, kAclXattr) != 0 && errno != ENODATA) {
    if (!notSettable(errno)) {
      return lastError();
    }
    inheritedStays = errno != ENOTSUP && errno != EOPNOTSUPP && mayHaveAcl(file);
  }
  // The mode's group bits are an ACL's mask: alone, they would give the
  // owning group the mask's permission. Where an ACL could not be read (or
  // not set, below) the owning group keeps what the ACL gave it, or nothing
  // where that is unknown.
  mode_t mode = old.status.stx_mode & 0777;
  const std::optional<unsigned> group = acl ? aclGroupPermission(*acl) : std::nullopt;
  if (acl && group) {
    mode = (mode & ~mode_t{070}) | static_cast<mode_t>(*group << 3);
  }
  if (aclUnreadable || inheritedStays) {
    mode &= 0707;
  }
  if (const std::error_code error = setMode(file, mode)) {
    return error;
  }
  if (acl && ::fsetxattr(file, kAclXattr, acl->data(), acl->size(), 0) != 0) {
    if (!notSettable(errno)) {
      return lastError();
    }
    // An ACL the new file inherited stays, with the mode's group bits as
    // its mask: they would let its entries through.
    if (!group || mayHaveAcl(file)) {
      return setMode(file, mode & 0707);
    }
  }
  return {};
}

// The old owner and group, where the caller may give them; else the group
// alone (an owner may give a group it is in); else the file stays the caller's.
bool giveOwner(int fd, const char* path, int flags, const struct statx& old) {
  const uid_t uid = old.stx_uid;
  const gid_t gid = old.stx_gid;
  if (uid == ::geteuid() && gid == ::getegid()) {
    return false;
  }
  if (::fchownat(fd, path, uid, gid, flags) != 0) {
    [[maybe_unused]] const int ignored = ::fchownat(fd, path, static_cast<uid_t>(-1), gid, flags);
  }
  return true;
}

}  // namespace gradient::save_detail
