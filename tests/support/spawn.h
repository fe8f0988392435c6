// SPDX-License-Identifier: MIT
// Starts a program as a child process with the standard streams the test
// chooses (pipes, files, closed ends) and waits for it with a time limit, for
// tests that must kill a child at a chosen moment or survive one that hangs.
#ifndef GRADIENT_TESTS_SPAWN_H
#define GRADIENT_TESTS_SPAWN_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Runs `program` with the argument vector `argv` (the name the child sees
// first). The child gets `out` and `err` as its standard output and error
// (the caller keeps its copies; a negative `out` leaves standard output
// closed) and /dev/null as input, runs in `workingDir` and inherits no other
// descriptor. `setup`, when given, runs in the child just before the program
// (only system calls there: the child of a threaded parent may call nothing
// else); when it returns false the child exits with 125.
//
// The child starts with every signal at its default and none blocked, as
// from a terminal's shell, whatever the test runner's own: a runner started
// in the background by a script ignores SIGINT and SIGQUIT, which the child
// would otherwise inherit.
//
// The program (an ELF executable) is opened here and run through that
// descriptor, so that a setup that drops privileges still runs it when the
// user it becomes cannot reach its path (a build tree under a 0700
// directory, such as root's home or a `mktemp -d` clone).
using ChildSetup = bool (*)();
inline pid_t spawn(const std::string& program, const std::vector<std::string>& argv,
                   const std::filesystem::path& workingDir, int out, int err,
                   ChildSetup setup = nullptr) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const int executable = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (executable < 0) {
    throw std::runtime_error("cannot open " + program);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(executable);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {  // only async-signal-safe calls from here on
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || chdir(workingDir.c_str()) != 0 || dup2(in, STDIN_FILENO) < 0 ||
        (out >= 0 && dup2(out, STDOUT_FILENO) < 0) || dup2(err, STDERR_FILENO) < 0) {
      _exit(126);
    }
    if (out < 0) {
      close(STDOUT_FILENO);
    }
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
      if (fd != executable) {
        close(fd);
      }
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      sigaction(signal, &byDefault, nullptr);  // fails, harmlessly, for SIGKILL and SIGSTOP
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setup != nullptr && !setup()) {
      _exit(125);
    }
    fexecve(executable, args.data(), environ);
    _exit(127);
  }
  close(executable);
  return pid;
}

// The same, with `argv[0]` as the program's path.
inline pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& workingDir,
                   int out, int err, ChildSetup setup = nullptr) {
  return spawn(argv.at(0), argv, workingDir, out, err, setup);
}

// The exit status, or 128 + the signal number; nothing if the child was still
// running after `limit`, in which case it has been killed and reaped.
inline std::optional<int> waitWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    if (done < 0) {
      throw std::runtime_error("waitpid failed");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

#endif  // GRADIENT_TESTS_SPAWN_H
