// SPDX-License-Identifier: MIT
// FunctionTimer::Handle: a name made ready once records what recordTiming
// records, in both storages, and stays valid whatever drops what the
// registry or a thread held. Its threaded cases run under ThreadSanitizer in
// the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gradient/timing_decorator.h>

#include "support/fresh_registry.h"

namespace {

using Storage = FunctionTimer::Storage;
using Registry = std::unordered_map<std::string, FunctionTimer::TimingStats>;

// writeCsv's row of `name`, without the name.
std::string csvFields(const std::string& name) {
  std::ostringstream out;
  FunctionTimer::writeCsv(out);
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ",", 0) == 0) {
      return line.substr(name.size());
    }
  }
  return "no row for " + name;
}

class TimingHandle : public FreshRegistryInStorageTest {};

// "h" and the number. Built by appending: g++ 12 gives a false -Wrestrict
// warning for "literal" + std::to_string(...).
std::string handleName(std::size_t number) {
  std::string name = "h";
  name += std::to_string(number);
  return name;
}

// The same durations through a handle and through recordTiming: the same
// count, total, samples and report row, also where a summary is made (past
// the few durations each storage keeps as they are).
TEST_P(TimingHandle, RecordsWhatRecordTimingRecords) {
  const FunctionTimer::Handle handle = FunctionTimer::handle("by handle");
  std::vector<double> durations;
  for (int i = 0; i < 100; ++i) {
    durations.push_back(0.001 * (i % 7) + 1e-6 * i);
  }
  durations.push_back(-0.0);
  for (const double d : durations) {
    handle.record(d);
    FunctionTimer::recordTiming("by name", d);
  }
  handle.record(std::chrono::milliseconds(3));
  FunctionTimer::recordTiming("by name", std::chrono::milliseconds(3));

  const Registry stats = FunctionTimer::getStats();
  const FunctionTimer::TimingStats& byHandle = stats.at("by handle");
  const FunctionTimer::TimingStats& byName = stats.at("by name");
  EXPECT_EQ(byHandle.count, durations.size() + 1);
  EXPECT_EQ(byHandle.count, byName.count);
  EXPECT_EQ(byHandle.totalTime, byName.totalTime);
  EXPECT_EQ(byHandle.samples, byName.samples);
  EXPECT_EQ(csvFields("by handle"), csvFields("by name"));
  EXPECT_EQ(handle.name(), "by handle");
}

// Each case drops what the registry holds between recordings through one
// handle made before, which threads that have ended used too: what follows
// lands under the name all the same.
TEST_P(TimingHandle, StaysValidAcrossEverythingThatDropsTheRegistry) {
  const Storage other = GetParam() == Storage::Exact ? Storage::Bounded : Storage::Exact;
  const std::pair<const char*, std::function<void()>> kDrops[] = {
      {"clearStats", [] { FunctionTimer::clearStats(); }},
      {"takeStats", [] { (void)FunctionTimer::takeStats(); }},
      {"setStorage to the other and back",
       [&] {
         FunctionTimer::setStorage(other);
         FunctionTimer::setStorage(GetParam());
       }},
  };
  for (const auto& [what, drop] : kDrops) {
    SCOPED_TRACE(what);
    FunctionTimer::clearStats();
    const FunctionTimer::Handle handle("kept");
    std::thread([&] { handle.record(1.0); }).join();
    handle.record(1.0);
    drop();
    handle.record(2.0);
    std::thread([&] { handle.record(4.0); }).join();
    const Registry stats = FunctionTimer::getStats();
    EXPECT_EQ(stats.at("kept").count, 2u);
    EXPECT_EQ(stats.at("kept").totalTime, 6.0);
  }
}

// More handles than a thread's table holds, used in turn, and copies: every
// recording under its own name.
TEST_P(TimingHandle, ManyHandlesAndTheirCopiesKeepTheirNames) {
  constexpr std::size_t kHandles = 200;
  std::vector<FunctionTimer::Handle> handles;
  for (std::size_t i = 0; i < kHandles; ++i) {
    handles.push_back(FunctionTimer::handle(handleName(i)));
  }
  const std::vector<FunctionTimer::Handle> copies = handles;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < kHandles; ++i) {
      handles[i].record(1.0);
      copies[kHandles - 1 - i].record(1.0);
    }
  }
  FunctionTimer::Handle moved = std::move(handles[0]);
  moved.record(1.0);
  handles[0] = FunctionTimer::handle("reassigned");
  handles[0].record(1.0);

  const Registry stats = FunctionTimer::getStats();
  ASSERT_EQ(stats.size(), kHandles + 1u);
  EXPECT_EQ(stats.at("h0").count, 7u);
  for (std::size_t i = 1; i < kHandles; ++i) {
    EXPECT_EQ(stats.at(handleName(i)).count, 6u) << i;
  }
  EXPECT_EQ(stats.at("reassigned").count, 1u);
}

// A handle's recordings and recordTiming's of the same name keep the order
// the thread made them in; stats_ holds them once gathered, and at once
// after the thread's next recordTiming.
TEST(TimingHandleExact, KeepsTheThreadsOrderBesideRecordTiming) {
  FunctionTimer::clearStats();
  const FunctionTimer::Handle handle("mixed");
  handle.record(1.0);
  FunctionTimer::recordTiming("mixed", 2.0);
  EXPECT_EQ(FunctionTimer::stats_.at("mixed").samples, (std::vector<double>{1.0, 2.0}));
  handle.record(3.0);
  handle.record(4.0);
  (void)FunctionTimer::getStats();
  EXPECT_EQ(FunctionTimer::stats_.at("mixed").samples, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  FunctionTimer::clearStats();
}

// One handle shared by threads that start and end in waves, beside a reader
// taking windows: every recording in exactly one snapshot.
TEST_P(TimingHandle, OneHandleSharedByThreadsThatComeAndGo) {
  constexpr int kWaves = 3;
  constexpr int kThreads = 4;
  constexpr int kRecords = 20'000;
  const FunctionTimer::Handle shared("shared");
  std::atomic<bool> done{false};
  uint64_t taken = 0;
  double takenTotal = 0.0;
  std::thread reader([&] {
    while (!done.load()) {
      const Registry window = FunctionTimer::takeStats();
      if (const auto it = window.find("shared"); it != window.end()) {
        taken += it->second.count;
        takenTotal += it->second.totalTime;
      }
    }
  });
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        const FunctionTimer::Handle own = shared;  // a copy on this thread's stack
        for (int i = 0; i < kRecords; ++i) {
          (i % 2 == 0 ? shared : own).record(0.5);
        }
      });
    }
    for (std::thread& t : threads) {
      t.join();
    }
  }
  done.store(true);
  reader.join();
  const Registry rest = FunctionTimer::takeStats();
  if (const auto it = rest.find("shared"); it != rest.end()) {
    taken += it->second.count;
    takenTotal += it->second.totalTime;
  }
  EXPECT_EQ(taken, uint64_t{kWaves} * kThreads * kRecords);
  EXPECT_EQ(takenTotal, 0.5 * kWaves * kThreads * kRecords);  // halves add exactly
}

INSTANTIATE_TEST_SUITE_P(Storages, TimingHandle, testing::Values(Storage::Exact, Storage::Bounded),
                         storageName);

}  // namespace
