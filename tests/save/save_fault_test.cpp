// SPDX-License-Identifier: MIT
// Runs the built gradient binary under faults a careful user meets: failing
// system calls (injected with strace), resource limits, readers that vanish,
// signals at random moments and readers beside the save. In every case the
// picture on disk is the old one or the new one, whole, and nothing is left
// behind but what a SIGKILL cannot clean up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/acl.h"
#include "support/sanitizers.h"
#include "support/save_checks.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = GRADIENT_BINARY;
const std::string kAtomicSave = ATOMIC_SAVE_BINARY;  // a library caller's save, as a process
// The failure's two lines: what failed, then why.
std::string failure(const std::string& reason) {
  return "Failed to save gradient image\ngradient: cannot write 'gradient.bmp': " + reason + "\n";
}
const std::string kOldPicture = "the old picture, which a failed save must leave as it is\n";
constexpr std::size_t kPictureSize = 786486;

// strace's first arguments, writing its log to `log`. LeakSanitizer stops
// the program with ptrace at exit, which fails under strace and would turn
// every traced run into a failure, so the sanitized program checks no leaks
// here; the rest of the suite does.
std::vector<std::string> straceArgs(const std::string& strace, const std::string& log) {
  std::vector<std::string> argv = {strace, "-qq", "-o", log};
  if (kAddressSanitizer) {
    const char* options = std::getenv("ASAN_OPTIONS");
    argv.insert(argv.end(), {"-E", std::string("ASAN_OPTIONS=") +
                                       (options != nullptr ? options : "") + ":detect_leaks=0"});
  }
  return argv;
}

// The path of an executable on PATH, or nothing.
std::optional<std::string> findTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir.append("/").append(name);
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string readText(const fs::path& path) {
  const std::vector<uint8_t> bytes = readFile(path);
  return {bytes.begin(), bytes.end()};
}

bool isWholePicture(const std::vector<uint8_t>& bytes) {
  return bytes.size() == kPictureSize && isPinnedPicture(bytes);
}

// A copy of the program in a directory of its own that every user may enter,
// for the runs as nobody: the build tree may be under a directory nobody
// cannot enter (a checkout in root's home).
class ReachableProgram {
 public:
  explicit ReachableProgram(const std::string& program = kBinary)
      : path_(dir_ / fs::path(program).filename()) {
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::copy_file(program, path_);
  }
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  TempDir dir_;
  fs::path path_;
};

struct Outcome {
  std::optional<int> status;  // nothing: still running after the time limit
  std::string out;
  std::string err;
};

class SaveFaults : public testing::Test {
 protected:
  // Runs argv in the working directory with both output streams captured.
  Outcome run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 120s,
              ChildSetup setup = nullptr) {
    const int out = openCapture("out");
    const int err = openCapture("err");
    const pid_t pid = spawn(argv, dir.path(), out, err, setup);
    close(out);
    close(err);
    const std::optional<int> status = waitWithin(pid, limit);
    return {status, readText(streams / "out"), readText(streams / "err")};
  }

  [[nodiscard]] int openCapture(const std::string& name) const {
    const int fd = open((streams / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw std::runtime_error("cannot capture " + name);
    }
    return fd;
  }

  void plantOldPicture() const { writeFile(image(), kOldPicture); }

  // strace's path when it is installed and may trace here; otherwise nothing,
  // with the reason in `whyNot`.
  std::optional<std::string> usableStrace(std::string& whyNot) {
    std::optional<std::string> strace = findTool("strace");
    if (!strace) {
      whyNot = "strace is not installed";
    } else if (run({*strace, "-qq", "-o", "/dev/null", "/bin/true"}).status != 0) {
      whyNot = "strace cannot trace here (ptrace not permitted)";
      strace.reset();
    }
    return strace;
  }

  // The save failed as the program reports it, and left the old file alone.
  void expectFailureKeptTheOldPicture(const Outcome& outcome, const std::string& reason,
                                      const std::string& label) const {
    EXPECT_EQ(outcome.status, 1) << label;
    EXPECT_EQ(outcome.out, "") << label;
    EXPECT_EQ(outcome.err, failure(reason)) << label;
    EXPECT_EQ(readText(image()), kOldPicture) << label;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << label;
  }

  [[nodiscard]] fs::path image() const { return dir / "gradient.bmp"; }

  // A system call that strace holds the traced program up at, and how the
  // test tells it from the program's other calls.
  struct Hold {
    std::string inject;  // strace's syscall and `when=` for the delay
    long number;         // as /proc/PID/syscall shows it
    int accessMode;      // the flags' O_ACCMODE bits (openat); -1: any call of the number
  };

  // Runs `program` under strace, held up for a second at the call; once it is
  // held there, calls change(). prepare() sets the files up for each try. A
  // try counts only when change() is seen to end less than the delay after
  // the last look that found the program not yet held, which proves it ran
  // within the hold; a machine too busy for that gets three tries, then
  // nothing.
  std::optional<Outcome> runHeld(const std::string& strace, const Hold& hold,
                                 const std::vector<std::string>& program,
                                 const std::function<void()>& prepare,
                                 const std::function<void()>& change) {
    constexpr auto kDelay = 1s;
    std::vector<std::string> argv = straceArgs(strace, (streams / "held-trace").string());
    argv.insert(argv.end(), {"-e", "inject=" + hold.inject + ":delay_enter=" +
                                       std::to_string(std::chrono::microseconds(kDelay).count())});
    argv.insert(argv.end(), program.begin(), program.end());
    for (int attempt = 0; attempt < 3; ++attempt) {
      prepare();
      const int out = openCapture("out");
      const int err = openCapture("err");
      auto notHeldYet = std::chrono::steady_clock::now();
      const pid_t pid = spawn(argv, dir.path(), out, err);
      close(out);
      close(err);
      const auto giveUp = notHeldYet + 60s;
      bool inTime = false;
      for (;;) {
        const auto looked = std::chrono::steady_clock::now();
        if (isHeldAt(childOf(pid), hold)) {
          change();
          inTime = std::chrono::steady_clock::now() - notHeldYet < kDelay;
          break;
        }
        notHeldYet = looked;
        siginfo_t ended{};
        if (looked > giveUp ||
            (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             ended.si_pid == pid)) {
          break;  // never got there
        }
        std::this_thread::sleep_for(1ms);
      }
      if (!inTime) {
        const pid_t traced = childOf(pid);
        if (traced > 0) {
          kill(traced, SIGKILL);  // a save that went on unchanged may wait on a FIFO
        }
      }
      const std::optional<int> status = waitWithin(pid, 60s);
      if (inTime) {
        return Outcome{status, readText(streams / "out"), readText(streams / "err")};
      }
    }
    return std::nullopt;
  }

  // The child of `parent`; 0 while it has none. Looked up each time, as
  // strace may first start a child of its own to probe the system.
  static pid_t childOf(pid_t parent) {
    const std::string task = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent);
    std::ifstream in(task + "/children");
    pid_t child = 0;
    in >> child;
    return child;
  }

  // Whether the process is stopped at (or in) the call: /proc/PID/syscall
  // starts with the call's number and arguments, or says "running".
  static bool isHeldAt(pid_t pid, const Hold& hold) {
    if (pid == 0) {
      return false;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(in >> number) || number != hold.number) {
      return false;
    }
    if (hold.accessMode < 0) {
      return true;
    }
    std::string directory;
    std::string path;
    unsigned long flags = 0;
    in >> directory >> path >> std::hex >> flags;
    return in && static_cast<int>(flags & O_ACCMODE) == hold.accessMode;
  }

  TempDir dir;      // the program's working directory
  TempDir streams;  // where its output is captured
};

// The cases that hold, fail or watch the program's calls under strace:
// skipped, saying why, where strace is not installed or may not trace.
class SaveFaultsUnderStrace : public SaveFaults {
 protected:
  void SetUp() override {
    std::string whyNot;
    strace_ = usableStrace(whyNot);
    if (!strace_) {
      GTEST_SKIP() << whyNot;
    }
  }

  [[nodiscard]] const std::string& strace() const { return *strace_; }

  // The program (gradient -g) under strace with one `-e inject=INJECTION`
  // (strace's CALL:error=...:when=... form), strace's `options` before it.
  [[nodiscard]] std::vector<std::string> injected(
      const std::string& injection, const std::vector<std::string>& options = {}) const {
    std::vector<std::string> argv = straceArgs(strace(), "/dev/null");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-e", "inject=" + injection, kBinary, "-g"});
    return argv;
  }

 private:
  std::optional<std::string> strace_;
};

// ---- Failing system calls -------------------------------------------------

// Where the save's own calls fall among all calls of their kind in one run,
// counted from 1 as strace's `when=` counts them.
struct SaveCalls {
  std::vector<std::pair<std::string, int>> calls;  // name and index, in the order made
  int tmpfileOpen = 0;                             // the O_TMPFILE open, 0 if none was made
  int directorySync = 0;  // the fdatasync of the directory after the rename, 0 if none
};

SaveCalls traceSave(const std::string& strace, const fs::path& dir, const fs::path& log,
                    const std::vector<std::string>& extra) {
  std::vector<std::string> argv = straceArgs(strace, log.string());
  argv.insert(argv.end(), {"-e",
                           "trace=openat,open,write,close,fchmod,fchown,linkat,"
                           "rename,renameat,renameat2,fdatasync"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {kBinary, "-g"});
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::optional<int> status = waitWithin(spawn(argv, dir, null, null), 120s);
  close(null);
  if (status != 0) {
    throw std::runtime_error("the traced run failed");
  }
  std::map<std::string, int> counts;
  SaveCalls save;
  std::string fd;  // the new file's descriptor, once opened
  std::string directoryFd;
  std::ifstream in(log);
  std::string line;
  const std::regex call(R"(^(\w+)\((.*)\)\s+= (-?\d+).*$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, call)) {
      continue;
    }
    const std::string name = m[1];
    const std::string args = m[2];
    const int index = ++counts[name];
    const bool onFile = !fd.empty() && args.rfind(fd + ",", 0) == 0;
    if (name == "openat" && args.find("O_TMPFILE") != std::string::npos) {
      save.tmpfileOpen = index;
    }
    if ((name == "openat" || name == "open") &&
        (args.find("O_TMPFILE") != std::string::npos || args.find("O_EXCL") != std::string::npos) &&
        m[3] != "-1") {
      fd = m[3];
    } else if (name == "openat" && args.find("\".\", O_RDONLY") != std::string::npos &&
               args.find("O_DIRECTORY") != std::string::npos) {
      directoryFd = m[3];
    } else if (name == "fdatasync" && !directoryFd.empty() && args == directoryFd) {
      save.directorySync = index;
    } else if (name == "close" && args == fd) {
      save.calls.emplace_back(name, index);
      fd.clear();
    } else if (((name == "write" || name == "fchmod") && onFile) ||
               (name == "fdatasync" && args == fd) || name == "linkat" ||
               name.rfind("rename", 0) == 0) {
      save.calls.emplace_back(name, index);
    }
  }
  return save;
}

// Each call of the save made to fail in turn with EIO and with ENOSPC: every
// write of the file, setting its mode, syncing its data (a write-back error),
// giving it its name (linkat), closing it and renaming it over the target. Once with the unnamed
// O_TMPFILE file, once with that open failing as on file systems without it, so that the named
// temporary is made and must be removed.
TEST_F(SaveFaultsUnderStrace, EveryFailingCallLeavesTheOldPicture) {
  plantOldPicture();
  const SaveCalls unnamed = traceSave(strace(), dir.path(), streams / "trace", {});
  if (unnamed.tmpfileOpen == 0) {
    GTEST_SKIP() << "the save made no O_TMPFILE open to fail";
  }
  const std::string noTmpfile =
      "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed.tmpfileOpen);
  plantOldPicture();
  const SaveCalls named = traceSave(strace(), dir.path(), streams / "trace", {"-e", noTmpfile});
  ASSERT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << "named save left a file";
  ASSERT_TRUE(isWholePicture(readFile(image()))) << "the named temporary did not become the file";
  // Replacing a picture, the named file is made readable by its owner only: it
  // gets the old file's mode before it takes the old file's place.
  EXPECT_NE(readText(streams / "trace").find("O_CREAT|O_EXCL|O_NOCTTY|O_CLOEXEC, 0600)"),
            std::string::npos);

  struct Mode {
    const char* label;
    const SaveCalls& calls;
    std::vector<std::string> extra;
  };
  const Mode modes[] = {{"unnamed", unnamed, {}}, {"named", named, {"-e", noTmpfile}}};
  for (const Mode& mode : modes) {
    ASSERT_GE(mode.calls.calls.size(), 17u)
        << mode.label << ": 13 writes, mode, sync, close, commit";
    for (const auto& [name, index] : mode.calls.calls) {
      for (const auto& [error, reason] : {std::pair{"EIO", "Input/output error"},
                                          std::pair{"ENOSPC", "No space left on device"}}) {
        plantOldPicture();
        expectFailureKeptTheOldPicture(
            run(injected(name + ":error=" + error + ":when=" + std::to_string(index), mode.extra)),
            reason,
            std::string(mode.label) + " " + name + " #" + std::to_string(index) + " " + error);
      }
    }
  }
}

// The syncs a save makes, by default and when the caller gives them up: the
// new file's data once, before the rename, and the directory once after it;
// none at all when unsynced.
TEST_F(SaveFaultsUnderStrace, SyncsTheDataAndTheDirectoryOnceUnlessToldNotTo) {
  struct Case {
    const char* name;
    bool unsynced;
    bool replacing;
    bool writeOnlyDirectory;         // nobody's, mode 0300, and saved by nobody
    std::vector<std::string> calls;  // "named": the link or rename that gives the name
  };
  const std::vector<std::string> synced = {"fdatasync", "named", "fdatasync"};
  std::vector<Case> cases = {
      {"replacing", false, true, false, synced},
      {"creating", false, false, false, synced},
      {"replacing, unsynced", true, true, false, {"named"}},
      {"creating, unsynced", true, false, false, {"named"}},
  };
  if (geteuid() == 0) {
    // A directory its owner may write but not read cannot be opened to be
    // synced: its whole file system is.
    cases.push_back(
        {"replacing in a 0300 directory", false, true, true, {"fdatasync", "named", "syncfs"}});
    cases.push_back(
        {"creating in a 0300 directory", false, false, true, {"fdatasync", "named", "syncfs"}});
  }
  const ReachableProgram program(kAtomicSave);
  for (const Case& c : cases) {
    fs::remove(dir / "pic");
    if (c.replacing) {
      writeFile(dir / "pic", "old\n");
    }
    std::vector<std::string> argv = straceArgs(strace(), (streams / "trace").string());
    if (c.writeOnlyDirectory) {
      if (c.replacing) {
        giveToNobody(dir / "pic");
      }
      giveToNobody(dir.path());
      fs::permissions(dir.path(), fs::perms::owner_write | fs::perms::owner_exec);
      argv.insert(argv.end(), {"-u", "nobody"});
    }
    argv.insert(argv.end(), {"-e",
                             "trace=fsync,fdatasync,sync,syncfs,sync_file_range,linkat,rename,"
                             "renameat,renameat2",
                             c.writeOnlyDirectory ? program.path() : kAtomicSave});
    if (c.unsynced) {
      argv.emplace_back("--unsynced");
    }
    argv.insert(argv.end(), {"pic", "new\n"});
    const Outcome outcome = run(argv);
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    EXPECT_EQ(readText(dir / "pic"), "new\n") << c.name;
    std::ifstream in(streams / "trace");
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
      std::string call = line.substr(0, line.find('('));
      if (call.find("link") != std::string::npos || call.find("rename") != std::string::npos) {
        call = "named";  // a link to a temporary name and the rename count as one
      }
      if (calls.empty() || call != "named" || calls.back() != "named") {
        calls.push_back(call);
      }
    }
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

// The directory's sync after the rename failing: the new picture is in place
// by then, but may not survive a crash, so the save is not reported as done.
TEST_F(SaveFaultsUnderStrace, FailingSyncOfTheDirectoryIsAFailedSave) {
  plantOldPicture();
  const SaveCalls save = traceSave(strace(), dir.path(), streams / "trace", {});
  ASSERT_NE(save.directorySync, 0) << "the save did not sync the directory";
  plantOldPicture();
  const Outcome outcome =
      run(injected("fdatasync:error=EIO:when=" + std::to_string(save.directorySync)));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, failure("Input/output error"));
  EXPECT_TRUE(isWholePicture(readFile(image())));
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"});
}

// ---- Calls the system lacks or a sandbox forbids ---------------------------

bool hideProc();

// Each call the save can do without, made to fail in every run as an older
// kernel (ENOSYS) or a seccomp filter (EPERM) would: replacing a picture still
// works and keeps its mode. As nobody, a read-only picture is still refused
// when the exact check (faccessat2) is missing.
TEST_F(SaveFaultsUnderStrace, CallsThatAreMissingOrForbiddenDoNotStopTheSave) {
  struct Mode {
    const char* name;
    ChildSetup setup;
    std::vector<const char*> calls;
  };
  std::vector<Mode> modes = {{"unnamed file",
                              nullptr,
                              {"faccessat2", "statx", "listxattr", "getxattr", "fsetxattr",
                               "fremovexattr", "fchown", "fdatasync", "fsync"}}};
  if (geteuid() == 0 && !kAddressSanitizer) {
    // Without /proc the attributes are read through a descriptor.
    modes.push_back({"named temporary, no /proc",
                     hideProc,
                     {"faccessat2", "statx", "flistxattr", "fgetxattr", "fsetxattr", "fchown",
                      "fdatasync", "fsync"}});
  }
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  for (const Mode& m : modes) {
    for (const char* call : m.calls) {
      for (const char* error : {"ENOSYS", "EPERM"}) {
        const std::string label = std::string(m.name) + ", " + call + " " + error;
        plantOldPicture();
        fs::permissions(image(), mode);
        // An attribute to carry over, where the file system takes them.
        setxattr(image().c_str(), "user.comment", "kept", 4, 0);
        const Outcome outcome = run(injected(std::string(call) + ":error=" + error), 120s, m.setup);
        EXPECT_EQ(outcome.status, 0) << label << ": " << outcome.err;
        EXPECT_TRUE(isWholePicture(readFile(image()))) << label;
        EXPECT_EQ(fs::status(image()).permissions(), mode) << label;
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << label;
      }
    }
  }
  // O_TMPFILE refused as a kernel before 3.11 refuses it (EISDIR), as a file
  // system without it does (EOPNOTSUPP) and as a seccomp filter on the flags
  // might (EPERM): the save falls back to a named temporary.
  plantOldPicture();
  const int tmpfileOpen = traceSave(strace(), dir.path(), streams / "trace", {}).tmpfileOpen;
  ASSERT_NE(tmpfileOpen, 0) << "the save made no O_TMPFILE open";
  for (const char* error : {"EISDIR", "EOPNOTSUPP", "EPERM", "ENOSYS"}) {
    const std::string label = std::string("O_TMPFILE ") + error;
    plantOldPicture();
    const Outcome outcome = run(
        injected(std::string("openat:error=") + error + ":when=" + std::to_string(tmpfileOpen)));
    EXPECT_EQ(outcome.status, 0) << label << ": " << outcome.err;
    EXPECT_TRUE(isWholePicture(readFile(image()))) << label;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << label;
  }
  if (geteuid() != 0) {
    return;  // strace -u needs root
  }
  // As nobody: through strace -u (real and effective ids nobody's), and as a
  // program set-user-id nobody run by root (only the effective id nobody's),
  // where the older faccessat would answer for root.
  giveToNobody(dir.path());
  const ReachableProgram program;
  const ReachableProgram setUid;
  giveToNobody(setUid.path());
  fs::permissions(setUid.path(), fs::perms::set_uid | fs::perms::owner_all | fs::perms::group_exec |
                                     fs::perms::others_exec);
  for (const bool viaSetUid : {false, true}) {
    if (viaSetUid && kAddressSanitizer) {
      // A set-id program's sanitizer runtime ignores ASAN_OPTIONS, so its leak
      // check would run under strace and fail.
      std::cout << "set-user-id program not tried under AddressSanitizer" << std::endl;
      continue;
    }
    for (const bool writable : {true, false}) {
      for (const char* error : {"ENOSYS", "EPERM"}) {
        const std::string label = std::string(writable ? "writable" : "read-only") +
                                  (viaSetUid ? " set-user-id nobody" : " as nobody") +
                                  ", faccessat2 " + error;
        plantOldPicture();
        giveToNobody(image());
        fs::permissions(image(), writable ? fs::perms::owner_read | fs::perms::owner_write
                                          : fs::perms::owner_read);
        std::vector<std::string> argv = straceArgs(strace(), "/dev/null");
        if (!viaSetUid) {
          argv.insert(argv.end(), {"-u", "nobody"});
        }
        argv.insert(argv.end(), {"-e", std::string("inject=faccessat2:error=") + error,
                                 viaSetUid ? setUid.path() : program.path(), "-g"});
        const Outcome outcome = run(argv);
        if (writable) {
          EXPECT_EQ(outcome.status, 0) << label << ": " << outcome.err;
          EXPECT_TRUE(isWholePicture(readFile(image()))) << label;
          EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << label;
        } else {
          expectFailureKeptTheOldPicture(outcome, "Permission denied", label);
        }
      }
    }
  }
}

// fchmod refused, as FAT through FUSE refuses it (ENOSYS, EPERM), where
// `cp` and `mv` still work: the new file keeps the mode it was made with
// (0666 less the umask 022) when that gives no one more than the old file
// did, and the save fails, keeping the old picture, when it would.
TEST_F(SaveFaultsUnderStrace, ModeThatCannotBeSetNeverWidensAccess) {
  struct Case {
    const char* name;
    fs::perms old;
    bool saved;
  };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
  const fs::perms readable = fs::perms::group_read | fs::perms::others_read;
  const Case cases[] = {
      {"old 0644, as new files are made", rw | readable, true},
      {"old 0666, wider than new files",
       rw | readable | fs::perms::group_write | fs::perms::others_write, true},
      {"old 0600, narrower than new files", rw, false},
  };
  for (const Case& c : cases) {
    for (const auto& [error, reason] : {std::pair{"ENOSYS", "Function not implemented"},
                                        std::pair{"EPERM", "Operation not permitted"}}) {
      const std::string label = std::string(c.name) + ", fchmod " + error;
      plantOldPicture();
      fs::permissions(image(), c.old);
      std::vector<std::string> argv = {"/bin/sh", "-c", "umask 022 && exec \"$@\"", "sh"};
      const std::vector<std::string> traced = straceArgs(strace(), "/dev/null");
      argv.insert(argv.end(), traced.begin(), traced.end());
      argv.insert(argv.end(), {"-e", std::string("inject=fchmod:error=") + error, kBinary, "-g"});
      const Outcome outcome = run(argv);
      if (c.saved) {
        EXPECT_EQ(outcome.status, 0) << label << ": " << outcome.err;
        EXPECT_TRUE(isWholePicture(readFile(image()))) << label;
        EXPECT_EQ(fs::status(image()).permissions(), rw | readable) << label;
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << label;
      } else {
        expectFailureKeptTheOldPicture(outcome, reason, label);
      }
    }
  }
}

// An ACL that can be listed but not read (getxattr refused with EPERM, or
// missing): the owning group ends with no more than the ACL gave it, here
// nothing, instead of the mask's rw- that the mode's group bits show.
TEST_F(SaveFaultsUnderStrace, AclThatCannotBeReadNeverWidensTheGroup) {
  // group r--, user nobody rw-, mask rw-: the mode shows 0660.
  const std::string acl = aclBytes({{kUserObj, 6, kNoId},
                                    {kUser, 6, 65534},
                                    {kGroupObj, 4, kNoId},
                                    {kMask, 6, kNoId},
                                    {kOther, 0, kNoId}});
  for (const char* error : {"EPERM", "ENOSYS"}) {
    plantOldPicture();
    if (setxattr(image().c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "the file system under " << dir.path() << " takes no ACLs";
    }
    const Outcome outcome = run(injected(std::string("getxattr:error=") + error));
    EXPECT_EQ(outcome.status, 0) << error << ": " << outcome.err;
    EXPECT_TRUE(isWholePicture(readFile(image()))) << error;
    EXPECT_EQ(fs::status(image()).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << error;
  }
}

// The directory's default ACL gives nobody rw- on every new file, and the
// inherited ACL cannot be replaced: not removed where the old 0640 picture
// has no ACL, not overwritten with the old one's (which gives the group and
// daemon r--) where it has one; refused as a sandbox or a file system might.
// The mode's group bits, the ACL's mask, are cleared, so nobody gets
// nothing, as from the old picture, instead of the r-- the mask would let
// through.
TEST_F(SaveFaultsUnderStrace, InheritedAclThatCannotBeReplacedGivesNothing) {
  const std::string inherited = aclBytes({{kUserObj, 7, kNoId},
                                          {kUser, 6, 65534},
                                          {kGroupObj, 5, kNoId},
                                          {kMask, 7, kNoId},
                                          {kOther, 5, kNoId}});
  if (setxattr(dir.path().c_str(), "system.posix_acl_default", inherited.data(), inherited.size(),
               0) != 0) {
    GTEST_SKIP() << "the file system under " << dir.path() << " takes no default ACLs";
  }
  const std::string daemonReads = aclBytes({{kUserObj, 6, kNoId},
                                            {kUser, 4, 1},
                                            {kGroupObj, 4, kNoId},
                                            {kMask, 4, kNoId},
                                            {kOther, 0, kNoId}});
  struct Case {
    const char* call;
    const char* error;
    bool oldAcl;  // the old picture has daemonReads, else no ACL
  };
  const Case cases[] = {
      {"fremovexattr", "EPERM", false},  {"fremovexattr", "EACCES", false},
      {"fremovexattr", "ENOSYS", false}, {"fremovexattr", "EINVAL", false},
      {"fsetxattr", "EPERM", true},      {"fsetxattr", "ENOSYS", true},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.call) + " " + c.error;
    fs::remove(image());
    plantOldPicture();
    removexattr(image().c_str(), "system.posix_acl_access");
    fs::permissions(image(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    if (c.oldAcl) {
      ASSERT_EQ(setxattr(image().c_str(), "system.posix_acl_access", daemonReads.data(),
                         daemonReads.size(), 0),
                0);
    }
    const Outcome outcome = run(injected(std::string(c.call) + ":error=" + c.error));
    EXPECT_EQ(outcome.status, 0) << label << ": " << outcome.err;
    EXPECT_TRUE(isWholePicture(readFile(image()))) << label;
    EXPECT_GT(getxattr(image().c_str(), "system.posix_acl_access", nullptr, 0), 0)
        << label << ": the inherited ACL was replaced after all";
    EXPECT_EQ(fs::status(image()).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << label;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << label;
  }
}

// A picture its owner may write but not read (0200) is replaced alike with
// /proc and without it (a chroot), where its attributes cannot be read
// through its /proc name.
TEST_F(SaveFaults, WriteOnlyPictureIsReplacedWithAndWithoutProc) {
  if (geteuid() != 0 || kAddressSanitizer) {
    GTEST_SKIP() << "hiding /proc and dropping to nobody need root; AddressSanitizer needs /proc";
  }
  giveToNobody(dir.path());
  static const Nobody user = nobody();  // looked up before the fork
  const ReachableProgram program;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (const bool withProc : {true, false}) {
    const char* label = withProc ? "with /proc" : "without /proc";
    plantOldPicture();
    giveToNobody(image());
    fs::permissions(image(), fs::perms::owner_write);
    const ChildSetup setup = withProc ? +[] { return becomeNobody(user); }
                                      : +[] { return hideProc() && becomeNobody(user); };
    EXPECT_EQ(waitWithin(spawn({program.path(), "-g"}, dir.path(), null, null, setup), 120s), 0)
        << label;
    EXPECT_EQ(fs::status(image()).permissions(), fs::perms::owner_write) << label;
    fs::permissions(image(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(isWholePicture(readFile(image()))) << label;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << label;
  }
  close(null);
}

// The picture goes to the file in pieces that start and end at 64 KiB
// boundaries, the last one ending the file: a piece that straddles a boundary
// costs the file system a partial block at each end.
TEST_F(SaveFaultsUnderStrace, WritesThePictureInPiecesAlignedTo64KiB) {
  plantOldPicture();
  std::vector<std::string> argv = straceArgs(strace(), (streams / "trace").string());
  argv.insert(argv.end(), {"-e", "trace=openat,write", kBinary, "-g"});
  ASSERT_EQ(run(argv).status, 0);
  std::ifstream in(streams / "trace");
  const std::regex opened(R"(^openat\(.*O_TMPFILE.*\) = (\d+)$)");
  const std::regex written(R"(^write\((\d+), .*\) = (\d+)$)");
  std::string fd;
  std::vector<std::size_t> pieces;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (fd.empty() && std::regex_match(line, m, opened)) {
      fd = m[1];
    } else if (!fd.empty() && std::regex_match(line, m, written) && m[1] == fd) {
      pieces.push_back(std::stoul(m[2]));
    }
  }
  ASSERT_FALSE(pieces.empty()) << "no writes to the new file were traced";
  std::size_t offset = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    offset += pieces[i];
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(offset % 65536, 0u) << "piece " << i << " of " << pieces[i] << " bytes";
    }
  }
  EXPECT_EQ(offset, kPictureSize);
}

// A signal that arrives while a failing commit holds signals back ends the
// process only once the named file is gone: strace sends SIGTERM as the
// rename starts and makes the rename fail.
TEST_F(SaveFaultsUnderStrace, SignalDuringAFailingCommitLeavesNoTemporary) {
  plantOldPicture();
  const SaveCalls save = traceSave(strace(), dir.path(), streams / "trace", {});
  int renameIndex = 0;
  std::string renameCall;
  for (const auto& [name, index] : save.calls) {
    if (name.rfind("rename", 0) == 0) {
      renameCall = name;
      renameIndex = index;
    }
  }
  ASSERT_NE(renameIndex, 0) << "the save made no rename";
  plantOldPicture();
  const Outcome outcome =
      run(injected(renameCall + ":error=EIO:signal=SIGTERM:when=" + std::to_string(renameIndex)));
  EXPECT_EQ(outcome.status, 128 + SIGTERM);
  EXPECT_EQ(readText(image()), kOldPicture);
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"});
}

// ---- Files changed under a save held at its last steps ----------------------

// Root saves into a directory tree another user owns. While the save is held
// at its commit (linkat, the first call that names the file), that user moves
// the directory aside and puts a link to root's own directory in its place:
// the save lands in the directory it found, now moved, and root's directory
// is left as it was.
TEST_F(SaveFaultsUnderStrace, DirectorySwappedAtTheCommitDoesNotRedirectTheSave) {
  struct Case {
    const char* name;
    bool replacing;  // an old picture is there, and one in root's directory
  };
  const Case cases[] = {
      {"no picture yet: the new file is linked to its name", false},
      {"replacing one: linked beside it, then renamed over it", true},
  };
  const std::string picture = "the new picture\n";
  for (const Case& c : cases) {
    const auto prepare = [&] {
      fs::remove_all(dir / "attacker");
      fs::remove_all(dir / "protected");
      fs::create_directories(dir / "attacker" / "sub");
      fs::create_directory(dir / "protected");
      if (c.replacing) {
        writeFile(dir / "attacker" / "sub" / "pic.bmp", "the attacker's picture\n");
        writeFile(dir / "protected" / "pic.bmp", "root's picture\n");
      }
      if (geteuid() == 0) {
        giveToNobody(dir / "attacker");
        giveToNobody(dir / "attacker" / "sub");
        if (c.replacing) {
          giveToNobody(dir / "attacker" / "sub" / "pic.bmp");
        }
      }
    };
    const auto swap = [&] {
      fs::rename(dir / "attacker" / "sub", dir / "attacker" / "moved");
      fs::create_symlink(dir / "protected", dir / "attacker" / "sub");
    };
    const std::optional<Outcome> outcome =
        runHeld(strace(), {"linkat", SYS_linkat, -1},
                {kAtomicSave, "attacker/sub/pic.bmp", picture}, prepare, swap);
    ASSERT_TRUE(outcome) << c.name << ": the swap never fell within the held linkat";
    EXPECT_EQ(outcome->status, 0) << c.name << ": " << outcome->err;
    const std::set<std::string> rootsFiles =
        c.replacing ? std::set<std::string>{"pic.bmp"} : std::set<std::string>{};
    EXPECT_EQ(namesIn(dir / "protected"), rootsFiles) << c.name;
    if (c.replacing) {
      EXPECT_EQ(readText(dir / "protected" / "pic.bmp"), "root's picture\n") << c.name;
    }
    const fs::path moved = dir / "attacker" / "moved";
    EXPECT_EQ(namesIn(moved), std::set<std::string>{"pic.bmp"}) << c.name;
    EXPECT_EQ(fs::exists(moved / "pic.bmp") ? readText(moved / "pic.bmp") : "", picture) << c.name;
  }
}

// Two saves of a missing picture: while one is held at giving its finished
// file the name, the other saves the picture. The held one then replaces it,
// as it would have had it come second, instead of failing with EEXIST.
TEST_F(SaveFaultsUnderStrace, SaveOfAMissingPictureThatAnotherSaveCreatedReplacesIt) {
  const auto prepare = [&] { fs::remove(dir / "pic"); };
  const auto otherSave = [&] { writeFile(dir / "pic", "the other save's\n"); };
  const std::optional<Outcome> outcome =
      runHeld(strace(), {"linkat", SYS_linkat, -1}, {kAtomicSave, "pic", "the held save's\n"},
              prepare, otherSave);
  ASSERT_TRUE(outcome) << "the other save never fell within the held linkat";
  EXPECT_EQ(outcome->status, 0) << outcome->err;
  EXPECT_EQ(readText(dir / "pic"), "the held save's\n");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"pic"});
  // Found there, the other save's picture is replaced at once: the name is
  // not tried again.
  std::istringstream trace(readText(streams / "held-trace"));
  int linksToTheName = 0;
  for (std::string line; std::getline(trace, line);) {
    linksToTheName +=
        line.find("linkat(") != std::string::npos && line.find(", \"pic\", ") != std::string::npos;
  }
  EXPECT_EQ(linksToTheName, 1);
}

// A missing picture in a sticky, world-writable directory, and while the
// save is held before giving the new file its name, another user (nobody)
// plants a file anyone may write there. The save is refused as it would be
// had the file been there from the start, and the planted file stays as it
// is: the last save wins only over a file the save could have replaced.
TEST_F(SaveFaultsUnderStrace, FilePlantedAtAMissingPictureByAnotherUserIsNotReplaced) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "planting a file of nobody's needs root";
  }
  fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
  const int tmpfileOpen = traceSave(strace(), dir.path(), streams / "trace", {}).tmpfileOpen;
  struct Mode {
    const char* name;
    std::vector<std::string> strace;  // further options
    Hold hold;
  };
  std::vector<Mode> modes = {
      {"unnamed file, held at its link", {}, {"linkat:when=1", SYS_linkat, -1}}};
  if (tmpfileOpen != 0) {
    modes.push_back({"named temporary, held at its sync",
                     {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(tmpfileOpen)},
                     {"fdatasync:when=1", SYS_fdatasync, -1}});
  }
  const std::string planted = "nobody's file\n";
  for (const Mode& m : modes) {
    std::vector<std::string> program = m.strace;
    program.insert(program.end(), {kBinary, "-g"});
    const auto prepare = [&] { fs::remove(image()); };
    const auto plant = [&] {
      writeFile(image(), planted);
      giveToNobody(image());
      fs::permissions(image(), fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::group_write |
                                   fs::perms::others_read | fs::perms::others_write);
    };
    const std::optional<Outcome> outcome = runHeld(strace(), m.hold, program, prepare, plant);
    ASSERT_TRUE(outcome) << m.name << ": the file was never planted within the hold";
    EXPECT_EQ(outcome->status, 1) << m.name;
    EXPECT_EQ(outcome->out, "") << m.name;
    EXPECT_EQ(outcome->err, failure("Permission denied")) << m.name;
    EXPECT_TRUE(readText(image()) == planted) << m.name << ": the planted file was replaced";
    EXPECT_EQ(fs::status(image()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write)
        << m.name;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << m.name;
  }
}

// Several runs at once into a directory without the picture, again and
// again: every one succeeds, and a whole picture is left.
TEST_F(SaveFaults, ConcurrentRunsOfAMissingPictureAllSucceed) {
  constexpr int kRounds = 10;
  constexpr int kRunsAtOnce = 8;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(image());
    std::vector<pid_t> pids;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      pids.push_back(spawn({kBinary, "-g"}, dir.path(), null, null));
    }
    for (const pid_t pid : pids) {
      failed += waitWithin(pid, 120s) == 0 ? 0 : 1;
    }
    EXPECT_TRUE(isWholePicture(readFile(image()))) << "round " << round;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << "round " << round;
  }
  close(null);
  EXPECT_EQ(failed, 0) << "of " << kRounds * kRunsAtOnce << " runs";
}

// The index, among the run's openat calls, of the one that opens the
// picture's name for writing in place.
int inPlaceOpenIndex(const std::string& strace, const fs::path& dir, const fs::path& log) {
  std::vector<std::string> argv = straceArgs(strace, log.string());
  argv.insert(argv.end(), {"-e", "trace=openat", kBinary, "-g"});
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  waitWithin(spawn(argv, dir, null, null), 120s);
  close(null);
  std::ifstream in(log);
  std::string line;
  for (int index = 1; std::getline(in, line); ++index) {
    if (line.find("\"gradient.bmp\", O_WRONLY") != std::string::npos) {
      return index;
    }
  }
  throw std::runtime_error("the save never opened gradient.bmp for writing");
}

// The picture's name is a FIFO with a reader when the save checks it. While
// the save is held at opening it, the name is replaced by a link to a file
// elsewhere, or by a hard link of that file: the save fails, saying why, and
// writes nothing through the name.
TEST_F(SaveFaultsUnderStrace, FifoReplacedBeforeItsOpenIsNotWrittenThrough) {
  ASSERT_EQ(mkfifo(image().c_str(), 0600), 0);  // without a reader: fails at that open
  const int index = inPlaceOpenIndex(strace(), dir.path(), streams / "trace");
  struct Case {
    const char* name;
    bool symbolic;
    const char* reason;
  };
  const Case cases[] = {
      {"a symbolic link to it", true, "Too many levels of symbolic links"},
      {"a hard link of it", false, "Stale file handle"},
  };
  const TempDir elsewhere;
  const fs::path outside = elsewhere / "outside";
  const std::string kept = "a file the save must not reach\n";
  for (const Case& c : cases) {
    int reader = -1;
    const auto prepare = [&] {
      if (reader >= 0) {
        close(reader);
      }
      fs::remove(image());
      ASSERT_EQ(mkfifo(image().c_str(), 0600), 0);
      reader = open(image().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      writeFile(outside, kept);
    };
    const auto replace = [&] {
      fs::remove(image());
      if (c.symbolic) {
        fs::create_symlink(outside, image());
      } else {
        fs::create_hard_link(outside, image());
      }
    };
    const std::optional<Outcome> outcome =
        runHeld(strace(), {"openat:when=" + std::to_string(index), SYS_openat, O_WRONLY},
                {kBinary, "-g"}, prepare, replace);
    close(reader);
    ASSERT_TRUE(outcome) << c.name << ": the change never fell within the held open";
    EXPECT_EQ(outcome->status, 1) << c.name;
    EXPECT_EQ(outcome->err, failure(c.reason)) << c.name;
    const std::string after = readText(outside);
    EXPECT_TRUE(after == kept) << c.name << ": written through, now " << after.size() << " bytes";
    EXPECT_EQ(namesIn(elsewhere.path()), std::set<std::string>{"outside"}) << c.name;
  }
}

// ---- Resource limits --------------------------------------------------------

TEST_F(SaveFaults, FileSizeLimitFailsTheSaveInsteadOfKillingTheProgram) {
  plantOldPicture();
  // 100 blocks of 512 bytes: the picture is cut off in its first writes.
  expectFailureKeptTheOldPicture(run({"/bin/sh", "-c", "ulimit -f 100 && exec \"$0\" -g", kBinary}),
                                 "File too large", "ulimit -f 100");
}

// From too little memory to enough: every run that gets as far as main ends
// with a status and the matching words, and a failed one keeps the old file.
TEST_F(SaveFaults, AddressSpaceLimitEndsInAMessageNotASignal) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space at start-up";
  }
  bool reachedMain = false;
  bool saved = false;
  for (int kib = 1024; kib <= 65536 && !saved; kib += 256) {
    const std::string limit = "ulimit -v " + std::to_string(kib) + R"( && exec "$0" "$@")";
    const Outcome usage = run({"/bin/sh", "-c", limit, kBinary});
    if (usage.status != 1 || usage.out.rfind("Usage: ", 0) != 0) {
      continue;  // the program cannot even start in this little memory
    }
    reachedMain = true;
    plantOldPicture();
    const Outcome outcome = run({"/bin/sh", "-c", limit, kBinary, "-g"});
    const std::string label = "ulimit -v " + std::to_string(kib);
    if (outcome.status == 0) {
      saved = true;
      EXPECT_EQ(outcome.err, "") << label;
      EXPECT_TRUE(isWholePicture(readFile(image()))) << label;
      continue;
    }
    EXPECT_EQ(outcome.status, 1) << label;
    EXPECT_TRUE(outcome.err == "gradient: std::bad_alloc\n" ||
                outcome.err == failure("Cannot allocate memory"))
        << label << ": " << outcome.err;
    EXPECT_EQ(readText(image()), kOldPicture) << label;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << label;
  }
  EXPECT_TRUE(reachedMain);
  EXPECT_TRUE(saved) << "no limit up to 64 MiB let the picture be saved";
}

// ---- Readers that are not there ---------------------------------------------

TEST_F(SaveFaults, FifoWithoutAReaderFailsInsteadOfWaiting) {
  ASSERT_EQ(mkfifo(image().c_str(), 0600), 0);
  const Outcome outcome = run({kBinary, "-g"}, 60s);
  ASSERT_TRUE(outcome.status) << "still waiting for a reader after a minute";
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, failure("No such device or address"));
  EXPECT_TRUE(fs::is_fifo(image()));
}

// The reader takes a little and goes: the next write meets a broken pipe,
// which must be a failed save and not a death by SIGPIPE.
TEST_F(SaveFaults, FifoReaderThatQuitsFailsTheSave) {
  ASSERT_EQ(mkfifo(image().c_str(), 0600), 0);
  const int reader = open(image().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int out = openCapture("out");
  const int err = openCapture("err");
  const pid_t pid = spawn({kBinary, "-g"}, dir.path(), out, err);
  close(out);
  close(err);
  pollfd wanted{reader, POLLIN, 0};
  ASSERT_EQ(poll(&wanted, 1, 60000), 1) << "nothing came through the FIFO";
  char first[16];
  EXPECT_GT(read(reader, first, sizeof first), 0);
  close(reader);  // the pipe holds less than the picture: the writer is still at it
  const std::optional<int> status = waitWithin(pid, 60s);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(readText(streams / "err"), failure("Broken pipe"));
}

// Standard output or error a pipe whose reader is gone: the report is best
// effort, so the status still says only whether the picture was saved.
TEST_F(SaveFaults, StreamsWithoutReadersLeaveTheOutcomeAlone) {
  struct Case {
    const char* name;
    bool stdoutBroken;  // otherwise standard error is the broken pipe
    bool saveFails;     // a directory stands where the picture should go
    int status;
  };
  const Case cases[] = {
      {"stdout broken, picture saved", true, false, 0},
      {"stdout broken, save failed", true, true, 1},
      {"stderr broken, picture saved", false, false, 0},
      {"stderr broken, save failed", false, true, 1},
  };
  for (const Case& c : cases) {
    fs::remove_all(image());
    if (c.saveFails) {
      fs::create_directory(image());
    }
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    const int captured = openCapture("captured");
    const int out = c.stdoutBroken ? ends[1] : captured;
    const int err = c.stdoutBroken ? captured : ends[1];
    const pid_t pid = spawn({kBinary, "-g"}, dir.path(), out, err);
    close(ends[1]);
    close(captured);
    EXPECT_EQ(waitWithin(pid, 120s), c.status) << c.name;
    const std::string text = readText(streams / "captured");
    if (c.stdoutBroken) {
      EXPECT_EQ(text, c.saveFails ? failure("Is a directory") : "") << c.name;
    } else {
      EXPECT_EQ(text.empty(), c.saveFails) << c.name;
    }
    if (!c.saveFails) {
      EXPECT_TRUE(isWholePicture(readFile(image()))) << c.name;
    }
  }
}

// `gradient -g > gradient.bmp`: the shell empties the file and hands it over
// as standard output; the picture replaces it, and the report goes to the
// old file, which no name reaches any more.
TEST_F(SaveFaults, ReportRedirectedIntoThePictureLeavesAValidPicture) {
  plantOldPicture();
  const int out = open(image().c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(out, 0);
  const int err = openCapture("err");
  const std::optional<int> status = waitWithin(spawn({kBinary, "-g"}, dir.path(), out, err), 120s);
  close(err);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(isWholePicture(readFile(image())));
  char report[40] = {};
  EXPECT_EQ(pread(out, report, 39, 0), 39);
  EXPECT_EQ(std::string(report), "Gradient image saved as 'gradient.bmp'\n");
  close(out);
}

// ---- Signals and readers beside the save -------------------------------------

// The seed of the random kill moments: GRADIENT_TEST_SEED when it is set, so
// that a failing run can be replayed, otherwise a fresh one. Printed either way.
unsigned killSeed() {
  const char* given = std::getenv("GRADIENT_TEST_SEED");
  const unsigned seed =
      given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  std::cout << "kill moments seeded with " << seed << " (GRADIENT_TEST_SEED=" << seed
            << " replays them)" << std::endl;
  return seed;
}

// In the child, before the program starts: a mount namespace of its own
// without /proc, where the save cannot name an unnamed file and falls back to
// a named temporary.
bool hideProc() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         umount2("/proc", MNT_DETACH) == 0;
}

// Runs killed at random moments, from before the file is opened to after the
// report, with the unnamed new file and with the named temporary: the file is
// always the old picture or the new one. SIGTERM, SIGINT and SIGHUP leave
// nothing else (the program removes a named temporary before it ends);
// SIGKILL may leave a temporary file, which must say what it is.
TEST_F(SaveFaults, KilledAtAnyMomentLeavesTheOldOrTheNewPicture) {
  struct Mode {
    const char* name;
    ChildSetup setup;
  };
  std::vector<Mode> modes = {{"unnamed", nullptr}};
  if (geteuid() != 0) {
    std::cout << "named temporary not tried: hiding /proc needs root" << std::endl;
  } else if (kAddressSanitizer) {
    std::cout << "named temporary not tried: AddressSanitizer needs /proc" << std::endl;
  } else {
    modes.push_back({"named", hideProc});
  }
  const std::pair<int, const char*> signals[] = {
      {SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  std::mt19937 random(killSeed());
  const std::regex temporary(R"(\.gradient\.bmp\.[A-Za-z0-9]{6}\.tmp)");
  constexpr int kRuns = 32;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (const Mode& mode : modes) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(waitWithin(spawn({kBinary, "-g"}, dir.path(), null, null, mode.setup), 120s), 0)
        << mode.name;
    const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    std::uniform_int_distribution<int64_t> moment(0, runTime.count() * 3 / 2);
    for (int i = 0; i < kRuns; ++i) {
      const auto [signal, signalName] = signals[static_cast<std::size_t>(i) % std::size(signals)];
      const std::string label =
          std::string(mode.name) + " " + signalName + " run " + std::to_string(i);
      plantOldPicture();
      const pid_t pid = spawn({kBinary, "-g"}, dir.path(), null, null, mode.setup);
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
      kill(pid, signal);
      const std::optional<int> status = waitWithin(pid, 120s);
      ASSERT_TRUE(status) << label;
      EXPECT_TRUE(*status == 0 || *status == 128 + signal) << label << ": status " << *status;
      const std::vector<uint8_t> bytes = readFile(image());
      EXPECT_TRUE(isWholePicture(bytes) ||
                  bytes == std::vector<uint8_t>(kOldPicture.begin(), kOldPicture.end()))
          << label;
      for (const std::string& name : namesIn(dir.path())) {
        if (name == "gradient.bmp") {
          continue;
        }
        EXPECT_EQ(signal, SIGKILL) << label << " left " << name;
        EXPECT_TRUE(std::regex_match(name, temporary)) << label << " left " << name;
        fs::remove(dir / name);
      }
    }
  }
  close(null);
}

// In the child: no /proc (so the temporary is named) and no core dumps
// (SIGQUIT and SIGXCPU would leave a core file beside the picture).
bool hideProcWithoutCores() {
  const rlimit none{0, 0};
  return setrlimit(RLIMIT_CORE, &none) == 0 && hideProc();
}

// Every signal whose default action ends the program, sent by strace while
// the named temporary exists (as the mode is set, just before the commit):
// the program ends by that signal, the old picture stays and nothing is left.
TEST_F(SaveFaultsUnderStrace, EverySignalThatEndsTheProgramRemovesTheNamedTemporary) {
  if (geteuid() != 0 || kAddressSanitizer) {
    GTEST_SKIP() << "hiding /proc needs root, and AddressSanitizer needs /proc";
  }
  const std::pair<int, const char*> signals[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},     {SIGQUIT, "SIGQUIT"},
      {SIGTERM, "SIGTERM"}, {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"},
      {SIGALRM, "SIGALRM"}, {SIGXCPU, "SIGXCPU"},   {SIGVTALRM, "SIGVTALRM"},
      {SIGPROF, "SIGPROF"}, {SIGPWR, "SIGPWR"},     {SIGIO, "SIGIO"},
      {SIGSYS, "SIGSYS"},   {SIGRTMIN, "SIGRTMIN"}, {SIGRTMAX, "SIGRTMAX"},
  };
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (const auto& [signal, name] : signals) {
    plantOldPicture();
    const std::optional<int> status =
        waitWithin(spawn(injected("fchmod:signal=" + std::to_string(signal)), dir.path(), null,
                         null, hideProcWithoutCores),
                   120s);
    EXPECT_EQ(status, 128 + signal) << name;
    EXPECT_EQ(readText(image()), kOldPicture) << name;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"gradient.bmp"}) << name;
  }
  close(null);
}

// One thread reads the file over and over while runs replace it: every read
// finds the old picture or the new one, whole.
TEST_F(SaveFaults, ReaderBesideRepeatedRunsSeesOnlyWholePictures) {
  plantOldPicture();
  const std::vector<uint8_t> old(kOldPicture.begin(), kOldPicture.end());
  std::atomic<bool> done{false};
  int reads = 0;
  int torn = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const std::vector<uint8_t> bytes = readFile(image());
      ++reads;
      if (!isWholePicture(bytes) && bytes != old) {
        ++torn;
      }
    }
  });
  constexpr int kRuns = 20;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(waitWithin(spawn({kBinary, "-g"}, dir.path(), null, null), 120s), 0);
  }
  close(null);
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
}

}  // namespace
