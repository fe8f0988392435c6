// SPDX-License-Identifier: MIT
// The timing library under allocation failure. This binary replaces the global
// operator new with a countdown: once armed, the allocation after `allowed`
// successful ones throws std::bad_alloc. It also counts the blocks that are
// live, so that a failed call can be checked to have freed all it allocated,
// and an ended thread to have left nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gradient/timing_decorator.h>

#include "support/live_recorders.h"

namespace {

// Armed only while one thread runs; atomic because other threads allocate too.
std::atomic<bool> g_armed = false;
int g_allowed = 0;
std::atomic<long> g_live = 0;  // blocks from operator new not yet deleted

void* allocate(std::size_t size, std::size_t alignment) {
  if (g_armed) {
    if (g_allowed == 0) {
      g_armed = false;  // so that building the exception and reporting work normally
      throw std::bad_alloc();
    }
    --g_allowed;
  }
  void* p = nullptr;
  if (size == 0) {
    size = 1;
  }
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  ++g_live;
  return p;
}

void release(void* p) noexcept {
  if (p != nullptr) {
    --g_live;
    std::free(p);
  }
}

void* allocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size, 0);
}
void* operator new[](std::size_t size) {
  return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, 0);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}

namespace {

using Registry = std::unordered_map<std::string, FunctionTimer::TimingStats>;

std::vector<uint64_t> bits(const std::vector<double>& values) {
  std::vector<uint64_t> out;
  for (double v : values) {
    out.push_back(std::bit_cast<uint64_t>(v));
  }
  return out;
}

// Same entries, same order, same bucket array: nothing about the registry moved.
void expectSameRegistry(const Registry& actual, const Registry& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_EQ(actual.bucket_count(), expected.bucket_count());
  auto a = actual.begin();
  for (auto e = expected.begin(); e != expected.end(); ++e, ++a) {
    EXPECT_EQ(a->first, e->first);
    EXPECT_EQ(a->second.count, e->second.count);
    EXPECT_EQ(std::bit_cast<uint64_t>(a->second.totalTime),
              std::bit_cast<uint64_t>(e->second.totalTime));
    EXPECT_EQ(bits(a->second.samples), bits(e->second.samples));
  }
}

// Lets 0, 1, 2, ... allocations succeed until `call` completes, so that every
// allocation it makes fails once. Each failure must reach the caller as
// std::bad_alloc with the registry as before (`expectUnchanged(before)`
// checks it against stats_ as it was) and every block the call allocated
// freed again. Returns how many attempts failed: how many allocations the
// call makes is its own business, so tests only ask for some where a call
// cannot do without.
template <class Call, class Check>
int failEachAllocation(Call call, Check expectUnchanged) {
  for (int allowed = 0;; ++allowed) {
    const Registry before = FunctionTimer::stats_;
    const long liveBefore = g_live;
    g_allowed = allowed;
    g_armed = true;
    try {
      call();
      g_armed = false;
      return allowed;
    } catch (const std::bad_alloc&) {
      g_armed = false;
    }
    const long liveAfter = g_live;  // before the trace below allocates
    SCOPED_TRACE("allocation " + std::to_string(allowed) + " failed");
    EXPECT_EQ(liveAfter, liveBefore) << "blocks leaked";
    expectUnchanged(before);
  }
}

// The same for a call on a thread that records alone, so that stats_ is
// the registry: it and a copy of it are exactly as before.
template <class Call>
int failEachAllocation(Call call) {
  return failEachAllocation(call, [](const Registry& before) {
    expectSameRegistry(FunctionTimer::stats_, before);
    expectSameRegistry(FunctionTimer::getStats(), before);
  });
}

int recordUnderEveryFailure(const std::string& name, double seconds) {
  return failEachAllocation([&] { FunctionTimer::recordTiming(name, seconds); });
}

class TimingAllocationFailure : public ::testing::Test {
 protected:
  // This thread has recorded before, so that what it keeps for all its
  // recordings (its log, the log's index) exists before a countdown starts.
  void SetUp() override {
    FunctionTimer::recordTiming("warm-up", 0.0);
    FunctionTimer::clearStats();
  }
  void TearDown() override {
    g_armed = false;
    FunctionTimer::clearStats();
  }
};

// Appends under a known name allocate now and then, as the storage grows;
// whichever of them fails, the name keeps count, total and samples together.
TEST_F(TimingAllocationFailure, ExistingNameKeepsCountTotalAndSamplesTogether) {
  FunctionTimer::recordTiming("f", 0.5);
  FunctionTimer::recordTiming("other", 1.0);

  constexpr int kAppends = 2000;
  int failures = 0;
  for (int i = 0; i < kAppends; ++i) {
    failures += recordUnderEveryFailure("f", 1.5);
  }
  EXPECT_GE(failures, 1);

  const FunctionTimer::TimingStats entry = FunctionTimer::getStats().at("f");
  EXPECT_EQ(entry.count, kAppends + 1u);
  EXPECT_EQ(entry.totalTime, 0.5 + 1.5 * kAppends);
  EXPECT_EQ(entry.samples.size(), entry.count);
}

TEST_F(TimingAllocationFailure, NewNameLeavesNoEntryBehind) {
  // Long enough that copying the key allocates too; the first name also makes
  // the map allocate its bucket array.
  const std::string first = "a name longer than the short-string buffer";
  const std::string second = "another name longer than the short-string buffer";

  EXPECT_GE(recordUnderEveryFailure(first, 0.25), 1);
  EXPECT_GE(recordUnderEveryFailure(second, 0.75), 1);

  const Registry stats = FunctionTimer::getStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats.at(first).count, 1u);
  EXPECT_EQ(stats.at(first).samples, std::vector<double>{0.25});
  EXPECT_EQ(stats.at(second).count, 1u);
  EXPECT_EQ(stats.at(second).totalTime, 0.75);
}

// In Bounded storage a name's memory is fixed once the name has its summary
// (from its 17th duration on): recording allocates nothing, and a read takes
// what the threads hold and frees it, so the live blocks stay as they were.
TEST_F(TimingAllocationFailure, BoundedStorageDoesNotGrowWithTheDurations) {
  FunctionTimer::setStorage(FunctionTimer::Storage::Bounded);
  for (int i = 0; i < 100; ++i) {
    FunctionTimer::recordTiming("f", 1e-3);
  }
  (void)FunctionTimer::getStats();
  const long before = g_live;
  for (int i = 0; i < 1'000'000; ++i) {
    FunctionTimer::recordTiming("f", 1e-6 * (i % 1000 + 1));
  }
  EXPECT_EQ(g_live, before);
  EXPECT_EQ(FunctionTimer::getStats().at("f").count, 1'000'100u);
  EXPECT_EQ(g_live, before);

  // And a new name under every failure leaves no entry behind.
  EXPECT_GE(recordUnderEveryFailure("a name longer than the short-string buffer", 0.25), 1);
  EXPECT_EQ(FunctionTimer::getStats().at("a name longer than the short-string buffer").count, 1u);
  FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
}

// takeStats in Bounded storage, with two live threads' durations to take
// (a few of one name on each, a thread summary of another), before and
// after the counters were first read (which makes a take count its window
// on the grid): whichever allocation fails, it reaches the caller with
// nothing moved and nothing leaked, and the take that succeeds has every
// duration, on the grid too. The names are in the counters before the
// failures, and stats_ has its bucket array, so that a failed take has
// nothing of its own to keep.
TEST_F(TimingAllocationFailure, BoundedTakeStatsMovesNothingWhenItFails) {
  const std::string few = "a name longer than the short-string buffer";
  const auto record = [&] {
    for (int i = 0; i < 20; ++i) {
      FunctionTimer::recordTiming("f", 0.25);
    }
    for (int i = 0; i < 3; ++i) {
      FunctionTimer::recordTiming(few, 0.5);
    }
  };
  FunctionTimer::setStorage(FunctionTimer::Storage::Bounded);
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted" : "not counted");
    if (counted) {
      record();
      (void)FunctionTimer::takeSnapshot();  // reads the counters, and puts the names there
      FunctionTimer::recordTiming("f", 0.25);
    }
    const LiveRecorders recorders({record, record});
    Registry taken;
    // Nothing moved into stats_: the threads' durations wait in their logs.
    const int failures = failEachAllocation(
        [&] { taken = FunctionTimer::takeStats(); },
        [](const Registry& before) { expectSameRegistry(FunctionTimer::stats_, before); });
    EXPECT_GE(failures, 1);
    const uint64_t before = counted ? 1 : 0;  // recorded on this thread
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken.at("f").count, 40u + before);
    EXPECT_EQ(taken.at("f").totalTime, 10.0 + 0.25 * static_cast<double>(before));
    EXPECT_EQ(taken.at(few).count, 6u);
    if (counted) {
      std::ostringstream out;
      FunctionTimer::writePrometheus(out);
      const std::string text = out.str();
      for (const char* series :
           {"function_duration_grid_seconds_bucket{name=\"f\",le=\"0.2\"} 0\n",
            "function_duration_grid_seconds_bucket{name=\"f\",le=\"0.25\"} 61\n",
            "function_duration_seconds_count{name=\"f\"} 61\n"}) {
        EXPECT_NE(text.find(series), std::string::npos) << series;
      }
    }
  }
  FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
}

// A timer never throws: each duration it cannot store is counted as dropped
// instead, whether its scope ends normally or by an exception, and nothing
// leaks. Each case has a name of its own, new to this thread, so that
// recording it must allocate; the names fit the short-string buffer.
TEST_F(TimingAllocationFailure, ScopedTimerDropsAndCountsWhatItCannotStore) {
  static_assert(std::is_nothrow_destructible_v<gradient::ScopedTimer>);
  const std::runtime_error leaving("leaving");  // built before any countdown
  for (const bool throwing : {false, true}) {
    const char* const name = throwing ? "thrown" : "ended";
    SCOPED_TRACE(name);
    FunctionTimer::clearStats();
    uint64_t recorded = 0;
    int failures = 0;
    for (int allowed = 0; allowed < 64 && recorded == 0; ++allowed) {
      const uint64_t dropped = FunctionTimer::droppedDurations();
      const long live = g_live;
      try {
        const gradient::ScopedTimer timer(name);
        g_allowed = allowed;
        g_armed = true;
        if (throwing) {
          throw leaving;
        }
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "leaving");
      }
      const bool failed = !g_armed;
      g_armed = false;
      recorded = FunctionTimer::getStats().count(name);
      EXPECT_EQ(FunctionTimer::droppedDurations() - dropped, failed ? 1u : 0u);
      EXPECT_NE(failed, recorded == 1) << "a duration is stored or dropped, never both";
      if (failed) {
        ++failures;
        EXPECT_EQ(g_live, live) << "blocks leaked";
      }
    }
    EXPECT_EQ(recorded, 1u);
    EXPECT_GE(failures, 1);
  }
  // The readable report says that its table is short.
  std::ostringstream report;
  FunctionTimer::writeReport(report);
  EXPECT_NE(report.str().find("\ndropped: "), std::string::npos) << report.str();
}

// A name too long for the timer's own buffer is copied to the heap as the
// timer starts; when that fails the constructor still returns, and the
// duration is counted as dropped.
TEST_F(TimingAllocationFailure, ScopedTimerWithoutRoomForItsNameDropsItsDuration) {
  const std::string name(gradient::ScopedTimer::kInlineName + 1, 'n');
  const uint64_t dropped = FunctionTimer::droppedDurations();
  const long live = g_live;
  {
    g_allowed = 0;
    g_armed = true;
    const gradient::ScopedTimer timer(name);
    g_armed = false;
  }
  EXPECT_EQ(FunctionTimer::droppedDurations() - dropped, 1u);
  EXPECT_EQ(g_live, live);
  EXPECT_TRUE(FunctionTimer::getStats().empty());
}

// Names longer than the short-string buffer, so that copies of them allocate.
void recordSeveral() {
  FunctionTimer::recordTiming("a name longer than the short-string buffer", 0.5);
  FunctionTimer::recordTiming("a name longer than the short-string buffer", 1.5);
  FunctionTimer::recordTiming("another name longer than the short-string buffer", 0.25);
  FunctionTimer::recordTiming("third", 2.0);
}

TEST_F(TimingAllocationFailure, GetStatsFreesItsPartialCopy) {
  recordSeveral();
  EXPECT_GE(failEachAllocation([] { (void)FunctionTimer::getStats(FunctionTimer::Enhanced); }), 1);
}

TEST_F(TimingAllocationFailure, CalculatePercentilesLeavesItsInputAlone) {
  const std::vector<double> samples = {4.0, 3.0, 2.0, 1.0};
  EXPECT_GE(failEachAllocation([&] { (void)FunctionTimer::calculatePercentiles(samples); }), 1);
  EXPECT_EQ(samples, (std::vector<double>{4.0, 3.0, 2.0, 1.0}));
}

// Collects what std::cout receives in storage reserved up front, so that the
// stream itself allocates nothing while the countdown runs.
class FixedBuffer : public std::streambuf {
 public:
  FixedBuffer() : storage_(1 << 16, '\0') { reset(); }
  void reset() { setp(storage_.data(), storage_.data() + storage_.size()); }
  std::string text() const { return std::string(pbase(), pptr()); }

 private:
  std::string storage_;
};

TEST_F(TimingAllocationFailure, PrintStatsKeepsWhatItWroteAndLeaksNothing) {
  recordSeveral();
  FixedBuffer buffer;
  std::streambuf* const saved = std::cout.rdbuf(&buffer);
  const std::ios_base::fmtflags flags = std::cout.flags();
  const std::streamsize precision = std::cout.precision();
  for (const FunctionTimer::Mode mode : {FunctionTimer::Basic, FunctionTimer::Enhanced}) {
    SCOPED_TRACE(mode == FunctionTimer::Basic ? "Basic" : "Enhanced");
    FunctionTimer::printStats(mode);
    const std::string complete = buffer.text();
    const int failures = failEachAllocation([&] {
      buffer.reset();
      FunctionTimer::printStats(mode);
    });
    EXPECT_GE(failures, 1);
    EXPECT_EQ(buffer.text(), complete);

    // Whatever a failed report wrote is the start of the whole report.
    for (int allowed = 0; allowed < failures; ++allowed) {
      buffer.reset();
      g_allowed = allowed;
      g_armed = true;
      EXPECT_THROW(FunctionTimer::printStats(mode), std::bad_alloc);
      g_armed = false;
      EXPECT_EQ(complete.compare(0, buffer.text().size(), buffer.text()), 0) << allowed;
    }
    buffer.reset();
  }
  std::cout.rdbuf(saved);
  std::cout.flags(flags);
  std::cout.precision(precision);
}

// A thread's log goes when the thread ends, without waiting for a reader:
// once threads that recorded have ended, the process holds the registry's
// blocks and nothing more. Short names, so that no key needs a block.
TEST_F(TimingAllocationFailure, EndedThreadsLeaveOnlyTheirRecordings) {
  const auto recordOnFourThreads = [] {
    std::vector<std::thread> threads;
    for (const char* name : {"t0", "t1", "t2", "t3"}) {
      threads.emplace_back([name] {
        for (int i = 0; i < 5000; ++i) {
          FunctionTimer::recordTiming(name, 1.0);
        }
        FunctionTimer::recordTiming("shared", 1.0);
      });
    }
    for (std::thread& t : threads) {
      t.join();
    }
  };
  recordOnFourThreads();             // what the first round makes for good: the list of logs
  (void)FunctionTimer::takeStats();  // leaves the registry without a block
  const long before = g_live;

  recordOnFourThreads();
  const long after = g_live;
  const Registry copy = FunctionTimer::stats_;  // as many blocks as the registry has
  const long registryBlocks = g_live - after;

  EXPECT_EQ(after - before, registryBlocks);
  EXPECT_EQ(copy.at("shared").count, 4u);
  EXPECT_EQ(copy.at("t3").count, 5000u);
}

}  // namespace
