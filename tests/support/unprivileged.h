// SPDX-License-Identifier: MIT
// Dropping to the unprivileged user "nobody" in a child process, so that the
// cases about permissions run where the suite runs as root (CI does).
#ifndef GRADIENT_TESTS_UNPRIVILEGED_H
#define GRADIENT_TESTS_UNPRIVILEGED_H

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

struct Nobody {
  uid_t uid;
  gid_t gid;
};

// The account, looked up before any fork.
inline Nobody nobody() {
  const passwd* entry = getpwnam("nobody");
  if (entry == nullptr) {
    throw std::runtime_error("there is no user nobody");
  }
  return {entry->pw_uid, entry->pw_gid};
}

// In a child after fork: no supplementary groups, then the group, then the
// user, real, effective and saved alike, so that nothing can be taken back.
// Only system calls: safe between fork and exec.
inline bool becomeNobody(const Nobody& user) {
  return setgroups(0, nullptr) == 0 && setresgid(user.gid, user.gid, user.gid) == 0 &&
         setresuid(user.uid, user.uid, user.uid) == 0;
}

// Makes `path` nobody's, so that nobody may work in it.
inline void giveToNobody(const std::filesystem::path& path) {
  const Nobody user = nobody();
  if (chown(path.c_str(), user.uid, user.gid) != 0) {
    throw std::runtime_error("cannot give " + path.string() + " to nobody");
  }
}

// Runs body() in a child process, for what must not touch the test process
// (credentials, capabilities, mounts), and returns what it returns (its exit
// status) or 128 + the signal that ended it.
template <class Body>
int runAsChild(Body body) {
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    _exit(body());
  }
  int raw = 0;
  if (waitpid(pid, &raw, 0) != pid) {
    throw std::runtime_error("waitpid failed");
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// The same as nobody; 125 when the child could not drop to nobody. The
// parent needs to be root or nobody already.
template <class Body>
int runAsNobody(Body body) {
  const Nobody user = nobody();
  return runAsChild([&] { return becomeNobody(user) ? body() : 125; });
}

// The two ways a save must be refused for lack of permission, run as nobody:
// a read-only file is not replaced, and a writable file in a read-only
// directory is not rewritten in place (the modes of the file and its directory).
struct ReadOnlyCase {
  const char* name;
  std::filesystem::perms file;
  std::filesystem::perms directory;
};
inline constexpr ReadOnlyCase kReadOnlyCases[] = {
    {"read-only file", std::filesystem::perms::owner_read, std::filesystem::perms::owner_all},
    {"read-only directory",
     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec},
};

#endif  // GRADIENT_TESTS_UNPRIVILEGED_H
