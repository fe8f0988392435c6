// SPDX-License-Identifier: MIT
// What the Bounded storage costs in memory where a service meets it: pools of
// threads that stay alive, each recording the same thousand names. A binary
// of its own, so that the resident size it reads is the registry's and the
// test's, and nothing else's.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gradient/timing_decorator.h>

#include "support/sanitizers.h"

namespace {

// Under a sanitizer these tests skip: its allocator keeps what is freed in
// quarantine and adds shadow memory, so the resident size measures it.

constexpr int kThreads = 8;
constexpr int kNames = 1000;
constexpr long kMiB = 1024 * 1024;

// The resident size, with what the allocator holds free given back first, so
// that it shows what is in use.
long residentBytes() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::vector<std::string> names() {
  std::vector<std::string> result;
  for (int i = 0; i < kNames; ++i) {
    result.push_back("module::function_" + std::to_string(i));
  }
  return result;
}

TEST(TimingMemory, BoundedNamesOnLiveThreadsCostWhatIsRecorded) {
  if (kSanitizerRuntime) {
    GTEST_SKIP() << "the sanitizer's allocator decides the resident size";
  }
  FunctionTimer::setStorage(FunctionTimer::Storage::Bounded);
  const std::vector<std::string> all = names();
  const long before = residentBytes();

  std::atomic<int> recorded{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < kNames; ++i) {
        FunctionTimer::recordTiming(all[static_cast<std::size_t>(i)], 1e-3 * (i + 1));
      }
      recorded.fetch_add(1);
      while (!release.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  while (recorded.load() < kThreads) {
    std::this_thread::yield();
  }
  const long afterRecording = residentBytes();
  std::printf("resident: %.1f MiB more after recording\n",
              static_cast<double>(afterRecording - before) / kMiB);
  EXPECT_LE(afterRecording - before, 32 * kMiB);

  // Reads of the idle registry: they move what the threads hold into the
  // registry (a few durations per name, no summary) and grow nothing.
  std::vector<long> afterRead;
  for (int read = 0; read < 3; ++read) {
    std::ostringstream report;
    FunctionTimer::writeReport(report);
    EXPECT_NE(report.str().find("module::function_999"), std::string::npos);
    afterRead.push_back(residentBytes());
    std::printf("resident: %.1f MiB more after read %d\n",
                static_cast<double>(afterRead.back() - before) / kMiB, read + 1);
    EXPECT_LE(afterRead.back() - before, 32 * kMiB);
    EXPECT_LE(afterRead.back(), afterRecording + 2 * kMiB);
  }
  EXPECT_EQ(FunctionTimer::getStats().at("module::function_0").count,
            static_cast<uint64_t>(kThreads));

  release.store(true);
  for (std::thread& t : pool) {
    t.join();
  }
  const long afterEnd = residentBytes();
  std::printf("resident: %.1f MiB more once the threads ended\n",
              static_cast<double>(afterEnd - before) / kMiB);
  EXPECT_LE(afterEnd, afterRead[2]);
  FunctionTimer::clearStats();
  const long afterClear = residentBytes();
  std::printf("resident: %.1f MiB more once the registry was cleared\n",
              static_cast<double>(afterClear - before) / kMiB);
  EXPECT_LE(afterClear, afterEnd + kMiB);
  FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
}

// Threads of a pool that stay alive, each recording names it never uses
// again: clearStats and takeStats drop them from the registry, and each
// thread frees what it kept per name at its next recording, in both
// storages.
TEST(TimingMemory, DroppedNamesAreFreedOnLiveThreads) {
  if (kSanitizerRuntime) {
    GTEST_SKIP() << "the sanitizer's allocator decides the resident size";
  }
  constexpr int kFresh = 20'000;
  for (const FunctionTimer::Storage storage :
       {FunctionTimer::Storage::Exact, FunctionTimer::Storage::Bounded}) {
    SCOPED_TRACE(storage == FunctionTimer::Storage::Exact ? "exact" : "bounded");
    FunctionTimer::setStorage(storage);
    const long before = residentBytes();
    std::atomic<int> phase{0};
    std::atomic<int> done{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < kFresh; ++i) {
          FunctionTimer::recordTiming("fresh_" + std::to_string(t) + "_" + std::to_string(i), 1e-3);
        }
        done.fetch_add(1);
        while (phase.load() == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FunctionTimer::recordTiming("after", 1e-3);
        done.fetch_add(1);
        while (phase.load() == 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    while (done.load() < kThreads) {
      std::this_thread::yield();
    }
    (void)FunctionTimer::takeStats();
    const long recorded = residentBytes();
    FunctionTimer::clearStats();
    phase.store(1);
    while (done.load() < 2 * kThreads) {
      std::this_thread::yield();
    }
    const long freed = residentBytes();
    std::printf(
        "resident: %.1f MiB more with %d names on each of %d threads, %.1f MiB once "
        "dropped and each thread recorded again\n",
        static_cast<double>(recorded - before) / kMiB, kFresh, kThreads,
        static_cast<double>(freed - before) / kMiB);
    EXPECT_EQ(FunctionTimer::getStats().at("after").count, static_cast<uint64_t>(kThreads));
    EXPECT_LE(freed - before, (recorded - before) / 4);
    phase.store(2);
    for (std::thread& t : pool) {
      t.join();
    }
    FunctionTimer::clearStats();
  }
  FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
}

// Threads of a pool that stay alive after recording each of their names
// often enough for a summary of their own (16 KiB and more, by the
// header): a read leaves those summaries, emptied, to their threads for
// what they record next, and the read after, the threads having recorded
// nothing, frees them. Measured as the heap in use: the resident size of
// freed 16 KiB blocks between live ones depends on how the allocator's
// pages fall.
TEST(TimingMemory, BoundedSummariesThatThreadsNoLongerNeedAreFreed) {
  if (kSanitizerRuntime) {
    GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
  }
  constexpr int kBusyNames = 200;
  constexpr int kTimes = 20;  // more than a thread keeps without a summary
  constexpr long kThreadSummaries = long{kThreads} * kBusyNames * 16 * 1024;
  const auto inUse = [] { return static_cast<long>(mallinfo2().uordblks); };
  FunctionTimer::setStorage(FunctionTimer::Storage::Bounded);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < kBusyNames; ++i) {
        for (int k = 0; k < kTimes; ++k) {
          FunctionTimer::recordTiming("busy_" + std::to_string(i), 1e-3);
        }
      }
      done.fetch_add(1);
      while (!release.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  while (done.load() < kThreads) {
    std::this_thread::yield();
  }
  const long recorded = inUse();
  (void)FunctionTimer::getStats();  // leaves them to the threads
  const long afterOne = inUse();
  (void)FunctionTimer::getStats();  // the threads did not take them
  const long afterTwo = inUse();
  std::printf("heap in use: %.1f MiB less after one read, %.1f MiB less after two\n",
              static_cast<double>(recorded - afterOne) / kMiB,
              static_cast<double>(recorded - afterTwo) / kMiB);
  EXPECT_GE(recorded - afterTwo, kThreadSummaries * 3 / 4);
  EXPECT_EQ(FunctionTimer::getStats().at("busy_0").count, static_cast<uint64_t>(kThreads * kTimes));
  release.store(true);
  for (std::thread& t : pool) {
    t.join();
  }
  FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
}

}  // namespace
