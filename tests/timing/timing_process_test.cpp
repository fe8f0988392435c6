// SPDX-License-Identifier: MIT
// The timing registry in whole processes (timing_process_program.cpp): exit
// while threads record, fork beside recording threads, and two copies of the
// library in one process. Each case runs the real program in a temporary
// directory and checks its status and both output streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/sanitizers.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

const std::string kProgram = TIMING_PROCESS_PROGRAM;

ProcessResult run(const std::string& mode, const std::string& storage = {}) {
  const TempDir dir;
  std::vector<std::string> arguments = {kProgram, mode};
  if (!storage.empty()) {
    arguments.push_back(storage);
  }
  return runProcess(kProgram, arguments, dir.path());
}

// Before, such a process crashed in most runs (the registry and the threads'
// logs were destroyed under the threads), so one run proves little.
// Bounded storage records through other code, so it gets runs of its own.
TEST(TimingProcess, ExitWhileThreadsRecordEndsWithTheProgramsOwnStatus) {
  // ThreadSanitizer holds a process that still has threads for a second at
  // its exit, after the static destructors, so that races with the exit
  // show: 120 runs took two minutes. The children here are held 50 ms, ten
  // times the threads' recording before the exit.
  if (kThreadSanitizer) {
    const char* options = std::getenv("TSAN_OPTIONS");
    const std::string held = std::string(options != nullptr ? options : "") + ":atexit_sleep_ms=50";
    ASSERT_EQ(setenv("TSAN_OPTIONS", held.c_str(), 1), 0);
  }
  const struct {
    const char* storage;
    int runs;
  } kStorages[] = {{"", 40}, {"bounded", 20}};
  for (const auto& storage : kStorages) {
    for (const char* mode : {"return", "exit"}) {
      for (int run = 0; run < storage.runs; ++run) {
        const ProcessResult result = ::run(mode, storage.storage);
        ASSERT_EQ(result.status, 0)
            << mode << " " << storage.storage << ", run " << run << ": " << result.err;
        ASSERT_EQ(result.out, "") << mode << " " << storage.storage;
        ASSERT_EQ(result.err, "") << mode << " " << storage.storage;
      }
    }
  }
}

// The program itself gives each child a few seconds; the limit here only
// keeps a hung parent from hanging the suite. The sanitizers' own allocators
// and runtimes keep locks that a fork beside running threads can leave held
// in the child (this test's children hang in them), so there the test cannot
// tell the library's locks from theirs.
TEST(TimingProcess, ForkedChildrenNeitherHangNorMissRecordings) {
  if (kSanitizerRuntime) {
    GTEST_SKIP() << "the sanitizer runtime's locks do not survive fork() beside running threads";
  }
  for (const std::string storage : {"exact", "bounded"}) {
    SCOPED_TRACE(storage);
    const TempDir dir;
    const TempDir streams;
    const std::string outPath = (streams / "stdout").string();
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    std::vector<std::string> arguments = {kProgram, "fork"};
    if (storage == "bounded") {
      arguments.push_back(storage);
    }
    const pid_t pid = spawn(kProgram, arguments, dir.path(), out, out);
    close(out);
    const std::optional<int> status = waitWithin(pid, std::chrono::minutes(2));
    const std::vector<uint8_t> printed = readFile(outPath);
    const std::string text(printed.begin(), printed.end());
    ASSERT_TRUE(status.has_value()) << "the parent hung: " << text;
    EXPECT_EQ(*status, 0) << text;
    EXPECT_EQ(text, "");
  }
}

const std::string kSecondRegistry =
    "gradient_timing: a second timing registry in this process (the static "
    "libgradient_timing.a is linked into more than one module, and each records apart); "
    "link every module to the shared libgradient_timing.so." GRADIENT_TIMING_SOVERSION
    " instead (gradient::timing "
    "built without -DGRADIENT_SHARED=OFF)\n";

// The Prometheus counters keep the windows taken once they were first read,
// and only those, in both storages.
TEST(TimingProcess, TheCountersKeepWindowsFromTheirFirstReadOn) {
  for (const std::string storage : {"", "bounded"}) {
    const ProcessResult result = run("first-read", storage);
    EXPECT_EQ(result.status, 0) << storage << ": " << result.err;
    EXPECT_EQ(result.out, "1 1\n") << storage;
  }
}

TEST(TimingProcess, ASecondCopyOfTheLibrarySaysSoOnceAndChangesNothingElse) {
  const ProcessResult result = run("two-copies");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "apart\n");
  EXPECT_EQ(result.err, kSecondRegistry);
}

// The static archive in an executable linked without -rdynamic, and the
// shared library in a plugin it loads with dlopen: the executable exports
// the claim (the archive's link option), so the plugin's copy finds it.
TEST(TimingProcess, AStaticExecutableAndASharedPluginSaySoOnce) {
#ifdef TIMING_STATIC_PROGRAM
  const TempDir dir;
  const ProcessResult result =
      runProcess(TIMING_STATIC_PROGRAM, {TIMING_STATIC_PROGRAM}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "apart\n");
  EXPECT_EQ(result.err, kSecondRegistry);
#else
  GTEST_SKIP() << "built with the static archive only: no shared library for a plugin";
#endif
}

}  // namespace
