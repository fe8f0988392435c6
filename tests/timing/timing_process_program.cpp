// SPDX-License-Identifier: MIT
// Whole processes around the timing registry, run by timing_process_test.cpp:
//
//   timing_process_program return | exit
//     detached threads time work in a loop (ScopedTimer, timeCall,
//     decorate, recordTiming, two through handles of one name) beside readers while
//     main returns, or calls exit(0): the process must end with status 0
//     and print nothing.
//   timing_process_program fork
//     four threads record (one also reads) while the process forks 50 times;
//     each child records, reads with every reader and exits; the parent checks
//     that every child ended in time and saw its own recording and the
//     parent's. Status 0 when all did.
//   timing_process_program return|exit|fork bounded
//     the same in the Bounded storage.
//   timing_process_program first-read [bounded]
//     a window taken before anything read the counters of the Prometheus
//     export, then one taken after the first read: prints the export's
//     _count of the name after each ("1 1": the first window is not kept,
//     the second is).
//   timing_process_program two-copies
//     the executable records through the shared library while a shared
//     library of the test's own carries a copy of the static archive: each
//     copy keeps its own registry, and the second one says so on standard
//     error, once, whatever records.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gradient/timing_decorator.h>

#include "timing_second_copy.h"

namespace {

constexpr int kThreads = 4;

int work(int x) {
  return x * 3 + 1;
}

// Loops until the process ends; counts its first round so that main knows
// every kind of timer (and reader) is running.
void timeForever(int kind, std::atomic<int>& started) {
  auto decorated = FunctionTimer::decorate("decorated", work);
  // On this thread's stack, which outlives the process's static objects.
  const FunctionTimer::Handle handle("handled");
  bool counted = false;
  for (int i = 0;; ++i) {
    switch (kind) {
      case 0: {
        const gradient::ScopedTimer timer("scoped");
        break;
      }
      case 1:
        FunctionTimer::timeCall("call", work, i);
        break;
      case 2:
        decorated(i);
        break;
      case 3:
        FunctionTimer::recordTiming("recorded", 0.001);
        break;
      case 4:  // readers and writers are safe at exit too
        FunctionTimer::clearStats();
        (void)FunctionTimer::takeStats();
        break;
      case 5:
        FunctionTimer::setStorage(i % 2 == 0 ? FunctionTimer::Storage::Exact
                                             : FunctionTimer::Storage::Bounded);
        break;
      default:  // two threads, each with a handle of the same name
        handle.record(0.001);
        break;
    }
    if (!counted) {
      counted = true;
      started.fetch_add(1);
    }
  }
}

int exitWhileRecording(bool callExit) {
  constexpr int kKinds = 8;  // the last, a handle's recordings, on two threads
  static std::atomic<int> started{0};
  for (int kind = 0; kind < kKinds; ++kind) {
    std::thread(timeForever, kind, std::ref(started)).detach();
  }
  while (started.load() < kKinds) {
    std::this_thread::yield();
  }
  // Let them run a little, each through many merges' worth of recordings.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (callExit) {
    std::exit(0);
  }
  return 0;
}

// A child's status: 0 when it saw its own recording and the parent's one
// recording as of the fork.
int childChecks() {
  FunctionTimer::recordTiming("child", 1.0);
  // The child's one thread records into stats_ itself, after the parent's
  // logs as of the fork.
  const auto live = FunctionTimer::stats_.find("child");
  const auto merged = FunctionTimer::stats_.find("parent");
  if (live == FunctionTimer::stats_.end() || live->second.count != 1 ||
      merged == FunctionTimer::stats_.end() || merged->second.count != 1) {
    return 3;
  }
  std::ostringstream sink;
  FunctionTimer::writeReport(sink);
  FunctionTimer::writeCsv(sink);
  FunctionTimer::writeJson(sink);
  std::stringstream discarded;
  std::streambuf* const saved = std::cout.rdbuf(discarded.rdbuf());
  FunctionTimer::printStats(FunctionTimer::Enhanced);
  std::cout.rdbuf(saved);
  const auto stats = FunctionTimer::takeStats();
  const auto child = stats.find("child");
  const auto parent = stats.find("parent");
  FunctionTimer::clearStats();
  return child != stats.end() && child->second.count == 1 && parent != stats.end() &&
                 parent->second.count == 1
             ? 0
             : 1;
}

int forkWhileRecording() {
  std::atomic<bool> stop{false};
  // Each thread records at most kBatchesPerWindow batches for every window
  // main takes: on a loaded machine, where main falls behind, the registry
  // that each child inherits and reads would otherwise grow without bound,
  // and a child reading millions of samples looks hung.
  constexpr int kBatchesPerWindow = 200;
  std::atomic<int> windows{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stop, &windows, t] {
      const std::string own = "thread_" + std::to_string(t);
      int batches = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (batches >= (windows.load(std::memory_order_relaxed) + 1) * kBatchesPerWindow) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          continue;
        }
        ++batches;
        for (int i = 0; i < 1000; ++i) {
          FunctionTimer::recordTiming(own, 0.001);
          FunctionTimer::recordTiming("shared", 0.001);
        }
        if (t == 0) {
          (void)FunctionTimer::getStats();  // a reader holds the lock now and then
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  constexpr int kForks = 50;
  int failures = 0;
  for (int i = 0; i < kForks; ++i) {
    // Taken between forks, so that the registry stays small, and the one
    // "parent" is still in this thread's log at the fork.
    (void)FunctionTimer::takeStats();
    windows.fetch_add(1, std::memory_order_relaxed);
    FunctionTimer::recordTiming("parent", 1.0);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    if (pid == 0) {
      _exit(childChecks());
    }
    // A child that hangs on a lock never ends: give each a few seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int raw = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &raw, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
      std::printf("child %d hung\n", i);
      ++failures;
    } else if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
      std::printf("child %d failed (raw status %d)\n", i, raw);
      ++failures;
    }
  }
  stop.store(true);
  for (std::thread& t : threads) {
    t.join();
  }
  return failures == 0 ? 0 : 1;
}

int recordInTwoCopies() {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        FunctionTimer::recordTiming("executable", 1.0);
        recordInSecondCopy("library", 1.0);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  const auto stats = FunctionTimer::getStats();
  // Each copy holds its own recordings, as without the warning.
  const bool apart = stats.count("library") == 0 && stats.at("executable").count == 400 &&
                     countInSecondCopy("library") == 400 && countInSecondCopy("executable") == 0;
  std::printf(apart ? "apart\n" : "not apart\n");
  return apart ? 0 : 1;
}

// _count of "work" in the registry's Prometheus export, 0 without a series.
unsigned long long scrapedWork() {
  std::ostringstream out;
  FunctionTimer::writePrometheus(out);
  const std::string text = out.str();
  const std::string series = "\nfunction_duration_seconds_count{name=\"work\"} ";
  const std::size_t at = text.find(series);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + series.size()));
}

// In a process of its own: which window is the first one after the first
// read depends on everything the process did before.
int countersFromTheirFirstRead() {
  FunctionTimer::recordTiming("work", 0.001);
  FunctionTimer::recordTiming("work", 0.001);
  (void)FunctionTimer::takeStats();  // nothing read the counters yet
  FunctionTimer::recordTiming("work", 0.001);
  const unsigned long long first = scrapedWork();
  (void)FunctionTimer::takeStats();
  std::printf("%llu %llu\n", first, scrapedWork());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  if (argc == 3 && std::string_view(argv[2]) == "bounded") {
    FunctionTimer::setStorage(FunctionTimer::Storage::Bounded);
  } else if (argc != 2) {
    std::fputs("usage: timing_process_program return|exit|fork|first-read [bounded] | two-copies\n",
               stderr);
    return 64;
  }
  if (mode == "return" || mode == "exit") {
    return exitWhileRecording(mode == "exit");
  }
  if (mode == "fork") {
    return forkWhileRecording();
  }
  if (mode == "first-read") {
    return countersFromTheirFirstRead();
  }
  if (mode == "two-copies") {
    return recordInTwoCopies();
  }
  std::fputs("usage: timing_process_program return|exit|fork|first-read [bounded] | two-copies\n",
             stderr);
  return 64;
}
