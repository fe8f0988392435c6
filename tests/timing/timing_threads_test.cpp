// SPDX-License-Identifier: MIT
// The timing registry under threads: recording from many threads at once while
// others copy, print and clear it. Built and run under ThreadSanitizer by the
// tsan preset, where a data race fails the test; in the other builds the
// checks of counts, totals and order still hold.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <iostream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gradient/timing_decorator.h>

#include "timing_report.h"

// The timing library's internal names, which this file uses.
namespace timing_detail = gradient::timing_detail;

namespace {

using Registry = std::unordered_map<std::string, FunctionTimer::TimingStats>;

constexpr int kThreads = 8;
constexpr int kRecordsPerThread = 100'000;
const std::string kShared = "shared";

// Discards everything: the reports' bytes are checked elsewhere; here they only
// have to be produced while the registry changes under them.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char* /*s*/, std::streamsize n) override { return n; }
};

// Sends std::cout to a NullBuffer for the life of the object. The stream is
// swapped before any thread starts and restored after they all ended.
class SilentCout {
 public:
  SilentCout() : saved_(std::cout.rdbuf(&null_)), flags_(std::cout.flags()) {}
  SilentCout(const SilentCout&) = delete;
  SilentCout& operator=(const SilentCout&) = delete;
  ~SilentCout() {
    std::cout.rdbuf(saved_);
    std::cout.flags(flags_);
  }

 private:
  NullBuffer null_;
  std::streambuf* saved_;
  std::ios_base::fmtflags flags_;
};

std::string ownName(int thread) {
  std::string name = "thread_";
  name += std::to_string(thread);
  return name;
}

// Thread t records the j-th duration of its own name as j, and under the
// shared name as t * kRecordsPerThread + j: every value is an integer well
// below 2^53, so any order of summation is exact, and a shared sample tells
// which thread recorded it and when.
void recordAll(int thread) {
  const std::string own = ownName(thread);
  for (int j = 0; j < kRecordsPerThread; ++j) {
    FunctionTimer::recordTiming(own, static_cast<double>(j));
    FunctionTimer::recordTiming(kShared, static_cast<double>(thread * kRecordsPerThread + j));
  }
}

// What every snapshot must show, whatever runs beside it: each entry holds as
// many samples as its count, and its total is their sum in the stored order.
void expectConsistent(const Registry& registry) {
  for (const auto& [name, entry] : registry) {
    ASSERT_EQ(entry.count, entry.samples.size()) << name;
    double total = 0.0;
    for (const double s : entry.samples) {
      total += s;
    }
    ASSERT_EQ(entry.totalTime, total) << name;
  }
}

// What snapshots taken (and reset) while recordAll ran on every thread must
// add up to, with the last one taken after: each recording in exactly one of
// them, so every name's counts and totals come out whole.
void expectSnapshotsAddUpToEveryRecording(const std::vector<Registry>& snapshots) {
  std::unordered_map<std::string, uint64_t> counts;
  std::unordered_map<std::string, double> totals;
  for (const Registry& snapshot : snapshots) {
    for (const auto& [name, entry] : snapshot) {
      counts[name] += entry.count;
      totals[name] += entry.totalTime;
    }
  }
  constexpr double kSumOfIndices =
      static_cast<double>(kRecordsPerThread) * (kRecordsPerThread - 1) / 2;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(counts[ownName(t)], static_cast<uint64_t>(kRecordsPerThread)) << ownName(t);
    EXPECT_EQ(totals[ownName(t)], kSumOfIndices) << ownName(t);
  }
  constexpr int kAll = kThreads * kRecordsPerThread;
  EXPECT_EQ(counts[kShared], static_cast<uint64_t>(kAll));
  EXPECT_EQ(totals[kShared], static_cast<double>(kAll) * (kAll - 1) / 2);
}

// Runs `reader` over and over on one more thread while kThreads threads
// record, and returns how many times it ran.
template <class Reader>
int recordWhileReading(Reader reader) {
  std::atomic<bool> done{false};
  int reads = 0;
  std::thread readerThread([&] {
    do {
      reader();
      ++reads;
    } while (!done.load());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back(recordAll, t);
  }
  for (std::thread& w : writers) {
    w.join();
  }
  done.store(true);
  readerThread.join();
  return reads;
}

class TimingThreads : public ::testing::Test {
 protected:
  void SetUp() override { FunctionTimer::clearStats(); }
  void TearDown() override { FunctionTimer::clearStats(); }
  SilentCout silent_;
};

TEST_F(TimingThreads, EveryCountAndTotalIsExactWhileOthersCopyAndPrint) {
  std::size_t lastShared = 0;
  const int reads = recordWhileReading([&] {
    const Registry snapshot = FunctionTimer::getStats(FunctionTimer::Basic);
    expectConsistent(snapshot);
    // Without clearStats a name only grows.
    const auto it = snapshot.find(kShared);
    const std::size_t shared = it == snapshot.end() ? 0 : it->second.samples.size();
    EXPECT_GE(shared, lastShared);
    lastShared = shared;
    FunctionTimer::printStats(FunctionTimer::Basic);
    FunctionTimer::printStats(FunctionTimer::Enhanced);
  });
  EXPECT_GE(reads, 1);

  const Registry stats = FunctionTimer::getStats(FunctionTimer::Basic);
  ASSERT_EQ(stats.size(), static_cast<std::size_t>(kThreads) + 1);
  expectConsistent(stats);
  constexpr double kSumOfIndices =
      static_cast<double>(kRecordsPerThread) * (kRecordsPerThread - 1) / 2;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(ownName(t));
    const FunctionTimer::TimingStats& own = stats.at(ownName(t));
    EXPECT_EQ(own.count, static_cast<uint64_t>(kRecordsPerThread));
    EXPECT_EQ(own.totalTime, kSumOfIndices);
    // One thread's samples of its own name stay in the order it recorded them.
    for (int j = 0; j < kRecordsPerThread; ++j) {
      ASSERT_EQ(own.samples[static_cast<std::size_t>(j)], static_cast<double>(j));
    }
  }

  const FunctionTimer::TimingStats& shared = stats.at(kShared);
  constexpr int kAll = kThreads * kRecordsPerThread;
  EXPECT_EQ(shared.count, static_cast<uint64_t>(kAll));
  EXPECT_EQ(shared.totalTime, static_cast<double>(kAll) * (kAll - 1) / 2);
  // Interleaved across threads, but each thread's samples in its own order,
  // and each exactly once.
  std::vector<int> next(kThreads, 0);
  for (const double s : shared.samples) {
    const int value = static_cast<int>(s);
    const int thread = value / kRecordsPerThread;
    ASSERT_EQ(value % kRecordsPerThread, next[static_cast<std::size_t>(thread)]++);
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[static_cast<std::size_t>(t)], kRecordsPerThread) << t;
  }
}

// Clearing at any moment loses the recordings made before it and nothing
// else; what survives is consistent, and no name holds more than was recorded.
TEST_F(TimingThreads, ClearingWhileThreadsRecordLeavesConsistentEntries) {
  int round = 0;
  NullBuffer null;
  std::ostream discard(&null);
  recordWhileReading([&] {
    switch (round++ % 6) {
      case 0:
        FunctionTimer::clearStats();
        break;
      case 1:
        expectConsistent(FunctionTimer::getStats(FunctionTimer::Enhanced));
        break;
      case 2:
        FunctionTimer::printStats(FunctionTimer::Enhanced);
        break;
      case 3:
        FunctionTimer::writeReport(discard);
        break;
      case 4:
        FunctionTimer::writeCsv(discard);
        break;
      default:
        FunctionTimer::writeJson(discard);
        break;
    }
  });

  const Registry stats = FunctionTimer::getStats(FunctionTimer::Basic);
  expectConsistent(stats);
  for (const auto& [name, entry] : stats) {
    EXPECT_LE(entry.count, static_cast<uint64_t>(name == kShared ? kThreads * kRecordsPerThread
                                                                 : kRecordsPerThread))
        << name;
  }
  // A name's surviving samples are the last ones recorded: a clear removes a
  // prefix of each thread's recordings, never a sample from the middle.
  for (int t = 0; t < kThreads; ++t) {
    const auto it = stats.find(ownName(t));
    if (it == stats.end()) {
      continue;
    }
    const std::vector<double>& samples = it->second.samples;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      ASSERT_EQ(samples[i], static_cast<double>(kRecordsPerThread - samples.size() + i))
          << ownName(t);
    }
  }
}

// Threads that end before anyone reads: what they recorded is still there,
// and stats_ holds it after a getStats, as the header promises.
TEST_F(TimingThreads, RecordingsOfEndedThreadsAreKept) {
  constexpr int kShortLived = 64;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kShortLived; ++t) {
    threads.emplace_back([] {
      for (int j = 0; j < kEach; ++j) {
        FunctionTimer::recordTiming(kShared, 1.0);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }

  EXPECT_EQ(FunctionTimer::getStats(FunctionTimer::Basic).at(kShared).count,
            static_cast<uint64_t>(kShortLived * kEach));
  EXPECT_EQ(FunctionTimer::stats_.at(kShared).count, static_cast<uint64_t>(kShortLived * kEach));
  EXPECT_EQ(FunctionTimer::stats_.at(kShared).totalTime, kShortLived * kEach * 1.0);
}

// While one thread records, its recordings go straight into stats_; readers
// on other threads (which record nothing) must still see whole entries.
TEST_F(TimingThreads, ReadersBesideTheOneRecordingThreadSeeWholeEntries) {
  for (const FunctionTimer::Storage storage :
       {FunctionTimer::Storage::Exact, FunctionTimer::Storage::Bounded}) {
    SCOPED_TRACE(storage == FunctionTimer::Storage::Exact ? "exact" : "bounded");
    FunctionTimer::setStorage(storage);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      std::ostringstream out;
      do {
        const Registry snapshot = FunctionTimer::getStats();
        if (storage == FunctionTimer::Storage::Exact) {
          expectConsistent(snapshot);
        }
        FunctionTimer::writeReport(out);
        out.str("");
      } while (!done.load());
    });
    for (int j = 0; j < kRecordsPerThread; ++j) {
      FunctionTimer::recordTiming("one", static_cast<double>(j));
      FunctionTimer::recordTiming(std::string_view("one view"), 1.0);
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(FunctionTimer::stats_.at("one").count, static_cast<uint64_t>(kRecordsPerThread));
    EXPECT_EQ(FunctionTimer::stats_.at("one view").totalTime, kRecordsPerThread * 1.0);
    FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
  }
}

// A second recording thread sends recordings through the logs; once it has
// ended, the remaining thread's recordings are in stats_ again as each
// returns, all of them in the order it made them.
TEST_F(TimingThreads, StatsIsLiveAgainOnceTheOtherRecordingThreadEnded) {
  for (const FunctionTimer::Storage storage :
       {FunctionTimer::Storage::Exact, FunctionTimer::Storage::Bounded}) {
    const bool exact = storage == FunctionTimer::Storage::Exact;
    SCOPED_TRACE(exact ? "exact" : "bounded");
    FunctionTimer::setStorage(storage);
    int next = 0;
    const auto recordMain = [&](int n) {
      for (int j = 0; j < n; ++j) {
        FunctionTimer::recordTiming("main", static_cast<double>(next++));
      }
    };
    recordMain(1000);
    EXPECT_EQ(FunctionTimer::stats_.at("main").count, 1000u);

    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    int workerRecords = 0;
    std::thread worker([&] {
      do {
        FunctionTimer::recordTiming("worker", 1.0);
        ++workerRecords;
        started.store(true);
      } while (!stop.load());
    });
    while (!started.load()) {
      std::this_thread::yield();
    }
    recordMain(1000);  // beside the worker: through this thread's log
    stop.store(true);
    worker.join();

    recordMain(1);  // the first after the worker ended
    const FunctionTimer::TimingStats& main = FunctionTimer::stats_.at("main");
    EXPECT_EQ(main.count, 2001u);
    EXPECT_EQ(main.totalTime, 2000.0 * 2001.0 / 2.0);
    if (exact) {
      std::vector<double> inOrder(2001);
      for (std::size_t j = 0; j < inOrder.size(); ++j) {
        inOrder[j] = static_cast<double>(j);
      }
      EXPECT_EQ(main.samples, inOrder);
    }
    EXPECT_EQ(FunctionTimer::stats_.at("worker").count, static_cast<uint64_t>(workerRecords));
    recordMain(1);
    EXPECT_EQ(FunctionTimer::stats_.at("main").count, 2002u);
    FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
  }
}

std::atomic<uint64_t> g_signalsRecorded{0};

// A sampling profiler's handler: one duration a signal, through the one
// recording function that a handler may call.
void onProfilingSignal(int /*signal*/) {
  FunctionTimer::recordFromSignalHandler("sigprof", 0.001);
  g_signalsRecorded.fetch_add(1, std::memory_order_relaxed);
}

// SIGPROF at 1 kHz of CPU time lands in recording threads, in readers and in
// the library's own code and malloc: nothing hangs or is corrupted (the
// sanitizer builds check the heap and the races), and every duration of the
// handler is recorded or counted as dropped.
TEST_F(TimingThreads, RecordingFromASignalHandlerBesideThreadsAndReaders) {
  for (const FunctionTimer::Storage storage :
       {FunctionTimer::Storage::Exact, FunctionTimer::Storage::Bounded}) {
    SCOPED_TRACE(storage == FunctionTimer::Storage::Exact ? "exact" : "bounded");
    FunctionTimer::setStorage(storage);
    g_signalsRecorded.store(0);
    const uint64_t droppedBefore = FunctionTimer::droppedDurations();
    struct sigaction action {};
    action.sa_handler = onProfilingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGPROF, &action, &previous), 0);
    const itimerval every1ms{{0, 1000}, {0, 1000}};
    ASSERT_EQ(setitimer(ITIMER_PROF, &every1ms, nullptr), 0);

    uint64_t taken = 0;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      std::ostringstream out;
      while (!done.load()) {
        for (const auto& [name, entry] : FunctionTimer::takeStats()) {
          if (name == "sigprof") {
            taken += entry.count;
          }
        }
        FunctionTimer::writeReport(out);
        out.str("");
      }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
      std::vector<std::thread> shortLived;
      for (int t = 0; t < 4; ++t) {
        shortLived.emplace_back([t] {
          for (int j = 0; j < 2000; ++j) {
            FunctionTimer::recordTiming(ownName(t), 1.0);
            const gradient::ScopedTimer timer("scoped");
          }
        });
      }
      for (std::thread& t : shortLived) {
        t.join();
      }
    }
    const itimerval off{};
    ASSERT_EQ(setitimer(ITIMER_PROF, &off, nullptr), 0);
    ASSERT_EQ(sigaction(SIGPROF, &previous, nullptr), 0);
    done.store(true);
    reader.join();

    const Registry last = FunctionTimer::takeStats();
    const auto rest = last.find("sigprof");
    const uint64_t recorded = taken + (rest == last.end() ? 0 : rest->second.count);
    EXPECT_GT(g_signalsRecorded.load(), 0u);
    EXPECT_EQ(recorded + (FunctionTimer::droppedDurations() - droppedBefore),
              g_signalsRecorded.load());
    FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
  }
}

// The public writers format what getStats returns at that moment, the
// durations still in the threads' logs included.
TEST_F(TimingThreads, WritersShowWhatOtherThreadsRecorded) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int j = 0; j < 10'000; ++j) {
        FunctionTimer::recordTiming(ownName(t), 0.5);
        FunctionTimer::recordTiming(kShared, 0.25);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }

  using Writer = void (*)(std::ostream&, const Registry&);
  using PublicWriter = void (*)(std::ostream&);
  const struct {
    const char* name;
    PublicWriter member;
    Writer fromSnapshot;
  } kWriters[] = {
      {"writeReport", FunctionTimer::writeReport, timing_detail::writeReport},
      {"writeCsv", FunctionTimer::writeCsv, timing_detail::writeCsv},
      {"writeJson", FunctionTimer::writeJson, timing_detail::writeJson},
  };
  const Registry snapshot = FunctionTimer::getStats(FunctionTimer::Basic);
  ASSERT_EQ(snapshot.at(kShared).count, static_cast<uint64_t>(kThreads * 10'000));
  for (const auto& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    std::ostringstream viaMember;
    std::ostringstream viaSnapshot;
    writer.member(viaMember);
    writer.fromSnapshot(viaSnapshot, snapshot);
    EXPECT_EQ(viaMember.str(), viaSnapshot.str());
    EXPECT_NE(viaMember.str().find("thread_7"), std::string::npos);
  }
}

// A scraper that takes and resets the registry while threads record, as a
// metrics exporter does: every recording lands in exactly one snapshot, and
// each thread's samples of its own name come out in order across them.
TEST_F(TimingThreads, TakeStatsPutsEveryRecordingInExactlyOneSnapshot) {
  std::vector<Registry> snapshots;
  recordWhileReading([&] { snapshots.push_back(FunctionTimer::takeStats()); });
  snapshots.push_back(FunctionTimer::takeStats());
  EXPECT_TRUE(FunctionTimer::getStats().empty());

  std::vector<int> next(kThreads, 0);
  for (const Registry& snapshot : snapshots) {
    expectConsistent(snapshot);
    for (int t = 0; t < kThreads; ++t) {
      const auto it = snapshot.find(ownName(t));
      if (it == snapshot.end()) {
        continue;
      }
      for (const double s : it->second.samples) {
        ASSERT_EQ(s, static_cast<double>(next[static_cast<std::size_t>(t)]++)) << ownName(t);
      }
    }
  }
  expectSnapshotsAddUpToEveryRecording(snapshots);
}

// The same in Bounded storage, where the threads add into summaries of their
// own that each scrape swaps out: the counts and totals of the snapshots add
// up exactly, and a report written beside them sees whole summaries only.
TEST_F(TimingThreads, BoundedTakeStatsPutsEveryRecordingInExactlyOneSnapshot) {
  struct BoundedForTheTest {
    BoundedForTheTest() { FunctionTimer::setStorage(FunctionTimer::Storage::Bounded); }
    BoundedForTheTest(const BoundedForTheTest&) = delete;
    BoundedForTheTest& operator=(const BoundedForTheTest&) = delete;
    ~BoundedForTheTest() { FunctionTimer::setStorage(FunctionTimer::Storage::Exact); }
  } bounded;
  std::vector<Registry> snapshots;
  std::ostringstream reports;
  recordWhileReading([&] {
    snapshots.push_back(FunctionTimer::takeStats());
    FunctionTimer::writeReport(reports);
  });
  snapshots.push_back(FunctionTimer::takeStats());
  EXPECT_TRUE(FunctionTimer::getStats().empty());

  for (const Registry& snapshot : snapshots) {
    for (const auto& [name, entry] : snapshot) {
      ASSERT_TRUE(entry.samples.empty()) << name;
    }
  }
  expectSnapshotsAddUpToEveryRecording(snapshots);
}

// _count of `name` in a Prometheus text, 0 where it has no series.
uint64_t scrapedCount(const std::string& text, const std::string& name) {
  const std::string series = "\nfunction_duration_seconds_count{name=\"" + name + "\"} ";
  const std::size_t at = text.find(series);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + series.size()));
}

// A service that takes windows (both ways, in turn) while a metrics system
// scrapes it, in both storages: no scrape ever shows a counter below the one
// before (a fall would read as a reset and lose what the window took), the
// last one shows every recording, and the windows add up to it too.
TEST_F(TimingThreads, ScrapesWhileWindowsAreTakenLoseNoCounts) {
  constexpr uint64_t kAll = uint64_t{kThreads} * kRecordsPerThread;
  for (const FunctionTimer::Storage storage :
       {FunctionTimer::Storage::Exact, FunctionTimer::Storage::Bounded}) {
    SCOPED_TRACE(storage == FunctionTimer::Storage::Exact ? "exact" : "bounded");
    FunctionTimer::setStorage(storage);
    (void)FunctionTimer::snapshot();  // the counters keep windows from their first read on
    uint64_t windows = 0;
    uint64_t lastScraped = 0;
    bool bySnapshot = false;
    recordWhileReading([&] {
      if (bySnapshot) {
        for (const gradient::TimingSnapshotEntry& e : FunctionTimer::takeSnapshot().entries) {
          windows += e.name == kShared ? e.count : 0;
        }
      } else {
        const Registry taken = FunctionTimer::takeStats();
        const auto it = taken.find(kShared);
        windows += it != taken.end() ? it->second.count : 0;
      }
      bySnapshot = !bySnapshot;
      std::ostringstream scrape;
      FunctionTimer::writePrometheus(scrape);
      const uint64_t count = scrapedCount(scrape.str(), kShared);
      ASSERT_GE(count, lastScraped);
      ASSERT_GE(count, windows);
      lastScraped = count;
    });
    std::ostringstream last;
    FunctionTimer::writePrometheus(last);
    EXPECT_EQ(scrapedCount(last.str(), kShared), kAll);
    EXPECT_EQ(windows + FunctionTimer::takeStats()[kShared].count, kAll);
    FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
    FunctionTimer::clearStats();
  }
}

// A std::cout that stops at its first write until released, like a full pipe
// or a stalled terminal.
class StalledBuffer : public std::streambuf {
 public:
  void waitUntilWriting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return writing_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 protected:
  int_type overflow(int_type c) override {
    stall();
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* /*s*/, std::streamsize n) override {
    stall();
    return n;
  }

 private:
  void stall() {
    std::unique_lock lock(mutex_);
    writing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool writing_ = false;
  bool released_ = false;
};

// While printStats waits on its stream, everything else goes on: recording
// new names, reading, taking, clearing and a thread's exit, which all take
// the registry lock.
TEST_F(TimingThreads, PrintStatsDoesNotHoldTheLockWhileItWrites) {
  FunctionTimer::recordTiming("before", 1.0);
  StalledBuffer stalled;
  std::streambuf* const saved = std::cout.rdbuf(&stalled);
  std::thread printer([] { FunctionTimer::printStats(FunctionTimer::Enhanced); });
  stalled.waitUntilWriting();

  auto others = std::async(std::launch::async, [] {
    std::thread recorder([] { FunctionTimer::recordTiming("a new name", 2.0); });
    recorder.join();
    const bool seen = FunctionTimer::getStats().count("a new name") == 1;
    (void)FunctionTimer::takeStats();
    FunctionTimer::clearStats();
    return seen;
  });
  const bool finished = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  stalled.release();
  printer.join();
  std::cout.rdbuf(saved);
  ASSERT_TRUE(finished) << "the others waited for the stalled report";
  EXPECT_TRUE(others.get());
}

}  // namespace
