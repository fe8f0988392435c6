// SPDX-License-Identifier: MIT
// Runs a program as a child process in a given working directory and collects
// its exit status and both output streams.
#ifndef GRADIENT_TESTS_RUN_PROCESS_H
#define GRADIENT_TESTS_RUN_PROCESS_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "spawn.h"
#include "temp_dir.h"

struct ProcessResult {
  int status;  // exit status, or 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// Where the child's standard output goes.
enum class Stdout { Capture, Closed, DevFull };

// `argv` holds every argument, the program name the child sees included.
inline ProcessResult runProcess(const std::string& program, const std::vector<std::string>& argv,
                                const std::filesystem::path& workingDir,
                                Stdout stdoutMode = Stdout::Capture, ChildSetup setup = nullptr) {
  const TempDir streams;
  const std::string outPath = (streams / "stdout").string();
  const std::string errPath = (streams / "stderr").string();
  const int out = stdoutMode == Stdout::DevFull
                      ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                      : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) {
    throw std::runtime_error("cannot open the files for the child's output");
  }
  const pid_t pid =
      spawn(program, argv, workingDir, stdoutMode == Stdout::Closed ? -1 : out, err, setup);
  close(out);
  close(err);
  int raw = 0;
  if (waitpid(pid, &raw, 0) != pid) {
    throw std::runtime_error("waitpid failed");
  }
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  const auto slurp = [](const std::string& path) {
    const std::vector<uint8_t> bytes =
        std::filesystem::exists(path) ? readFile(path) : std::vector<uint8_t>{};
    return std::string(bytes.begin(), bytes.end());
  };
  return {status, stdoutMode == Stdout::Capture ? slurp(outPath) : "", slurp(errPath)};
}

#endif  // GRADIENT_TESTS_RUN_PROCESS_H
