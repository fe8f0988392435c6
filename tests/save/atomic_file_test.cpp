// SPDX-License-Identifier: MIT
// AtomicFile on its own: the contract of create, write, commit, abandon,
// inPlace, removeTemporary and moves, every error it reports, and the rules
// it applies in shared, sticky directories.
#include <gradient/atomic_file.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "support/capabilities.h"
#include "support/save_checks.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using gradient::AtomicFile;

std::error_code errorOf(int code) {
  return {code, std::system_category()};
}

std::optional<std::string> contents(const fs::path& path) {
  if (!fs::exists(fs::symlink_status(path))) {
    return std::nullopt;
  }
  const std::vector<uint8_t> bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Opens `target`, writes `text` and commits, stopping at the first failure.
std::error_code save(const fs::path& target, const std::string& text) {
  std::error_code error;
  AtomicFile file(target.string(), error);
  if (!error) {
    file.write(text.data(), text.size(), error);
  }
  if (!error) {
    file.commit(error);
  }
  return error;
}

// ---- The life of one file -------------------------------------------------

// Each case acts on the directory, in which "pic" holds "old" unless the case
// removes it, and names what the calls report and what is left afterwards.
struct LifeCase {
  const char* name;
  bool targetExists;
  std::function<std::error_code(const fs::path& pic)> act;
  std::error_code reported;
  std::optional<std::string> after;  // the target's contents; nothing: missing
};

const LifeCase kLifeCases[] = {
    {"commit replaces the target",
     true,
     [](const fs::path& pic) { return save(pic, "new"); },
     {},
     "new"},
    {"commit creates a missing target",
     false,
     [](const fs::path& pic) { return save(pic, "new"); },
     {},
     "new"},
    {"destroyed before commit: the target stays",
     true,
     [](const fs::path& pic) {
       std::error_code error;
       AtomicFile file(pic.string(), error);
       file.write("new", 3, error);
       return error;
     },
     {},
     "old"},
    {"destroyed before commit: a missing target stays missing",
     false,
     [](const fs::path& pic) {
       std::error_code error;
       AtomicFile file(pic.string(), error);
       file.write("new", 3, error);
       return error;
     },
     {},
     std::nullopt},
    {"abandoned: the target stays, and write and commit say EBADF", true,
     [](const fs::path& pic) {
       std::error_code error;
       AtomicFile file(pic.string(), error);
       file.write("new", 3, error);
       file.abandon();
       if (file.isOpen() || file.write("x", 1, error)) {
         return errorOf(0);
       }
       return file.commit(error) ? errorOf(0) : error;
     },
     errorOf(EBADF), "old"},
    {"a second commit says EBADF and changes nothing", true,
     [](const fs::path& pic) {
       std::error_code error;
       AtomicFile file(pic.string(), error);
       file.write("new", 3, error);
       file.commit(error);
       return file.commit(error) ? errorOf(0) : error;
     },
     errorOf(EBADF), "new"},
    {"a default-constructed file holds nothing", true,
     [](const fs::path&) {
       AtomicFile file;
       std::error_code error;
       if (file.isOpen() || file.inPlace() || file.write("x", 1, error)) {
         return errorOf(0);
       }
       return file.commit(error) ? errorOf(0) : error;
     },
     errorOf(EBADF), "old"},
    {"moved: the new object commits, the old one holds nothing",
     true,
     [](const fs::path& pic) {
       std::error_code error;
       AtomicFile first(pic.string(), error);
       first.write("ne", 2, error);
       AtomicFile second(std::move(first));
       second.write("w", 1, error);
       if (first.isOpen() || !second.isOpen()) {  // NOLINT(bugprone-use-after-move)
         return errorOf(0);
       }
       second.commit(error);
       return error;
     },
     {},
     "new"},
    {"move-assigned: what the left side held is abandoned",
     true,
     [](const fs::path& pic) {
       std::error_code error;
       AtomicFile held(pic.string(), error);
       held.write("abandoned", 9, error);
       AtomicFile other(pic.string(), error);
       other.write("new", 3, error);
       held = std::move(other);
       held.commit(error);
       return error;
     },
     {},
     "new"},
    {"moved onto itself: still the same file",
     true,
     [](const fs::path& pic) {
       std::error_code error;
       AtomicFile file(pic.string(), error);
       file.write("new", 3, error);
       AtomicFile& same = file;
       file = std::move(same);
       file.commit(error);
       return error;
     },
     {},
     "new"},
    {"synced or not, readers see the same file",
     true,
     [](const fs::path& pic) {
       std::error_code error;
       AtomicFile file(pic.string(), error, nullptr, AtomicFile::Durability::unsynced);
       file.write("new", 3, error);
       file.commit(error);
       return error;
     },
     {},
     "new"},
};

TEST(AtomicFileLife, EachStepDoesWhatItSays) {
  for (const LifeCase& c : kLifeCases) {
    const TempDir dir;
    const fs::path pic = dir / "pic";
    if (c.targetExists) {
      writeFile(pic, "old");
    }
    EXPECT_EQ(c.act(pic), c.reported) << c.name;
    EXPECT_EQ(contents(pic), c.after) << c.name;
    const std::set<std::string> names =
        c.after ? std::set<std::string>{"pic"} : std::set<std::string>{};
    EXPECT_EQ(namesIn(dir.path()), names) << c.name;
  }
}

// ---- Every refusal ----------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::function<std::string(const fs::path& dir)> target;  // made in the directory
  std::error_code expected;
};

const RefusalCase kRefusalCases[] = {
    {"an empty name", [](const fs::path&) { return std::string(); }, errorOf(ENOENT)},
    {"a NUL in the name", [](const fs::path& d) { return (d / "a").string() + '\0' + "b"; },
     errorOf(EINVAL)},
    {"a directory", [](const fs::path& d) { return d.string(); }, errorOf(EISDIR)},
    {"a trailing slash", [](const fs::path& d) { return d.string() + "/"; }, errorOf(EISDIR)},
    {"a missing directory", [](const fs::path& d) { return (d / "none" / "pic").string(); },
     errorOf(ENOENT)},
    {"a file on the path",
     [](const fs::path& d) {
       writeFile(d / "file", "x");
       return (d / "file" / "pic").string();
     },
     errorOf(ENOTDIR)},
    {"a link loop",
     [](const fs::path& d) {
       fs::create_symlink("loop", d / "loop");
       return (d / "loop").string();
     },
     errorOf(ELOOP)},
    {"a dangling link to a missing directory",
     [](const fs::path& d) {
       fs::create_symlink("none/pic", d / "link");
       return (d / "link").string();
     },
     errorOf(ENOENT)},
};

TEST(AtomicFileRefusals, EachSaysWhyAndLeavesTheDirectoryAlone) {
  for (const RefusalCase& c : kRefusalCases) {
    const TempDir dir;
    const std::string target = c.target(dir.path());
    const std::set<std::string> before = namesIn(dir.path());
    std::error_code error;
    AtomicFile file(target, error);
    EXPECT_EQ(error, c.expected) << c.name;
    EXPECT_FALSE(file.isOpen()) << c.name;
    EXPECT_FALSE(file.write("x", 1, error)) << c.name;
    EXPECT_EQ(error, errorOf(EBADF)) << c.name;
    EXPECT_EQ(namesIn(dir.path()), before) << c.name;
  }
}

// A write that fails abandons the object: nothing more is written, and the
// next write and the commit say EBADF.
TEST(AtomicFileRefusals, AFailedWriteEndsTheFile) {
  std::error_code error;
  AtomicFile file("/dev/full", error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_TRUE(file.inPlace());
  EXPECT_FALSE(file.write("x", 1, error));
  EXPECT_EQ(error, errorOf(ENOSPC));
  EXPECT_FALSE(file.isOpen());
  EXPECT_FALSE(file.commit(error));
  EXPECT_EQ(error, errorOf(EBADF));
}

// ---- Written in place -----------------------------------------------------------

// A device, and a regular file reached through a /proc descriptor link (as
// /dev/stdout reaches what standard output is), are written in place: the
// file keeps its inode, and what else holds it open sees the new bytes.
TEST(AtomicFileInPlace, DevicesAndProcLinksAreWrittenInPlace) {
  const TempDir dir;
  const fs::path pic = dir / "pic";
  writeFile(pic, "the old, longer contents");
  const int fd = open(pic.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(fstat(fd, &before), 0);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::error_code error;
  {
    AtomicFile file(proc, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(file.inPlace());
    EXPECT_TRUE(file.write("new", 3, error));
    EXPECT_TRUE(file.commit(error)) << error.message();
  }
  struct stat after {};
  ASSERT_EQ(stat(pic.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(contents(pic), "new");
  close(fd);
  AtomicFile null("/dev/null", error);
  EXPECT_TRUE(null.inPlace());
  EXPECT_TRUE(null.write("x", 1, error));
  EXPECT_TRUE(null.commit(error));
}

// ---- The signal slot ----------------------------------------------------------

// In the child: a mount namespace of its own without /proc, where the file
// cannot be unnamed and is a named temporary.
bool hideProc() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         umount2("/proc", MNT_DETACH) == 0;
}

// The slot names the named temporary from its creation to the commit, and
// removeTemporary removes it (once: the slot is empty afterwards).
TEST(AtomicFileSlot, NamesTheTemporaryForASignalHandler) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "hiding /proc needs root";
  }
  const TempDir dir;
  writeFile(dir / "pic", "old");
  const int status = runAsChild([&] {
    if (!hideProc()) {
      return 2;
    }
    static AtomicFile::SignalSlot slot;
    std::error_code error;
    AtomicFile file((dir / "pic").string(), error, &slot);
    if (error || slot.directory.load() < 0) {
      return 3;
    }
    const std::regex temporary(R"(\.pic\.[A-Za-z0-9]{6}\.tmp)");
    if (!std::regex_match(std::string(slot.name), temporary) || !fs::exists(dir / slot.name)) {
      return 4;
    }
    const fs::path named = dir / slot.name;
    AtomicFile::removeTemporary(slot);
    AtomicFile::removeTemporary(slot);  // empty now: nothing to do
    if (fs::exists(named) || slot.directory.load() != -1) {
      return 5;
    }
    AtomicFile kept((dir / "pic").string(), error, &slot);
    kept.write("new", 3, error);
    return kept.commit(error) && slot.directory.load() == -1 ? 0 : 6;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(contents(dir / "pic"), "new");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"pic"});
}

// ---- Shared, sticky directories -------------------------------------------------

// The kernel's protected-regular and protected-FIFOs rules at their
// strictest: in a sticky directory that others may write, a file or FIFO
// owned by neither the caller nor the directory's owner is refused, and
// nothing reaches it.
TEST(AtomicFileShared, RefusesAFileOrFifoPlantedByAnotherUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the files and the directory other owners";
  }
  struct Case {
    const char* name;
    mode_t directoryMode;
    uid_t directoryOwner;
    uid_t fileOwner;
    bool fifo;
    bool refused;
  };
  constexpr uid_t kOther = 4321;
  const Case cases[] = {
      {"another user's file in a world-writable sticky directory", 01777, 0, kOther, false, true},
      {"another user's FIFO in a world-writable sticky directory", 01777, 0, kOther, true, true},
      {"another user's file in a group-writable sticky directory", 01770, 0, kOther, false, true},
      {"the caller's own file", 01777, kOther, 0, false, false},
      {"the directory owner's file", 01777, kOther, kOther, false, false},
      {"another user's file in a sticky directory only its owner writes", 01755, 0, kOther, false,
       false},
      {"another user's file in a world-writable directory without the sticky bit", 0777, 0, kOther,
       false, false},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(chown(shared.c_str(), c.directoryOwner, 0), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.directoryMode), 0);
    const fs::path pic = shared / "gradient.bmp";
    int reader = -1;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(pic.c_str(), 0666), 0);
      reader = open(pic.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else {
      writeFile(pic, "planted");
    }
    ASSERT_EQ(lchown(pic.c_str(), c.fileOwner, 0), 0);
    ASSERT_EQ(chmod(pic.c_str(), 0666), 0);
    const std::error_code error = save(pic, "new");
    EXPECT_EQ(error, c.refused ? errorOf(EACCES) : std::error_code()) << c.name;
    if (c.fifo) {
      char byte = 0;
      EXPECT_LE(read(reader, &byte, 1), 0) << c.name << ": the FIFO was written";
      close(reader);
    } else {
      EXPECT_EQ(contents(pic), c.refused ? "planted" : "new") << c.name;
    }
    EXPECT_EQ(namesIn(shared), std::set<std::string>{"gradient.bmp"}) << c.name;
  }
}

// Root without CAP_FOWNER may not rename over another user's file in a
// sticky directory of a third user: the save fails, and the new file, given
// to the old one's owner before the rename, is not left behind.
TEST(AtomicFileShared, RootWithoutCapFownerLeavesNothingInAThirdUsersStickyDirectory) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the files and the directory other owners";
  }
  for (const bool hideTheProc : {false, true}) {
    const char* label = hideTheProc ? "named temporary" : "unnamed file";
    const TempDir dir;
    const fs::path sticky = dir / "sticky";
    fs::create_directory(sticky);
    ASSERT_EQ(chown(sticky.c_str(), 1234, 0), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01755), 0);
    const fs::path pic = sticky / "gradient.bmp";
    writeFile(pic, "theirs");
    ASSERT_EQ(chown(pic.c_str(), 4321, 4321), 0);
    const int status = runAsChild([&] {
      if ((hideTheProc && !hideProc()) || !dropCapability(CAP_FOWNER)) {
        return 2;
      }
      return save(pic, "new") == errorOf(EPERM) ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << label;
    EXPECT_EQ(contents(pic), "theirs") << label;
    EXPECT_EQ(namesIn(sticky), std::set<std::string>{"gradient.bmp"}) << label;
  }
}

// File capabilities are privileges, as the set-id bits are: the new file
// does not get them, and the other attributes still come along.
TEST(AtomicFileShared, DropsFileCapabilities) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "setting file capabilities needs root";
  }
  const TempDir dir;
  const fs::path pic = dir / "pic";
  writeFile(pic, "old");
  // VFS_CAP_REVISION_2 with the effective flag; CAP_NET_RAW (13) permitted.
  const unsigned char capability[20] = {0x01, 0, 0, 0x02, 0, 0x20, 0, 0};
  if (setxattr(pic.c_str(), "security.capability", capability, sizeof capability, 0) != 0 ||
      setxattr(pic.c_str(), "user.comment", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "the file system under " << dir.path() << " takes no capabilities";
  }
  ASSERT_FALSE(save(pic, "new"));
  char value[64];
  EXPECT_LT(getxattr(pic.c_str(), "security.capability", value, sizeof value), 0);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(getxattr(pic.c_str(), "user.comment", value, sizeof value), 4);
}

}  // namespace
