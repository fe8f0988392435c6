// SPDX-License-Identifier: MIT
// The registry in Bounded storage against Exact storage: the same durations
// recorded through the public functions in each, the reports compared; and
// what a change of storage does to what is recorded.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gradient/timing_decorator.h>

#include "support/fresh_registry.h"
#include "support/live_recorders.h"
#include "support/timing_distributions.h"

namespace {

using Storage = FunctionTimer::Storage;

// The fields of writeCsv's one row, after the name and the calls, as text:
// total, mean, min, median, p90, p95, p99, p99.9, max.
struct CsvRow {
  std::string calls;
  std::vector<double> seconds;
};

CsvRow onlyCsvRow() {
  std::ostringstream out;
  FunctionTimer::writeCsv(out);
  const std::string text = out.str();
  const std::size_t start = text.find("\r\n") + 2;
  std::istringstream row(text.substr(start, text.find("\r\n", start) - start));
  CsvRow result;
  std::string field;
  std::getline(row, field, ',');  // the name
  std::getline(row, result.calls, ',');
  while (std::getline(row, field, ',')) {
    result.seconds.push_back(std::stod(field));
  }
  return result;
}

CsvRow recordIn(Storage storage, const std::vector<double>& samples) {
  FunctionTimer::setStorage(storage);
  for (const double s : samples) {
    FunctionTimer::recordTiming("f", s);
  }
  return onlyCsvRow();
}

std::string printed(FunctionTimer::Mode mode) {
  std::ostringstream out;
  std::streambuf* const saved = std::cout.rdbuf(out.rdbuf());
  FunctionTimer::printStats(mode);
  std::cout.rdbuf(saved);
  return out.str();
}

class TimingStorage : public FreshRegistryTest {};

// Every figure of the export: calls, total, mean, min and max the same, the
// five percentiles within 1 %. One thread records and one read merges, so the
// bounded total is the same sum in the same order.
TEST_F(TimingStorage, BoundedReportsWhatExactReports) {
  constexpr std::size_t kFirstPercentile = 3;  // after total, mean and min
  constexpr std::size_t kMax = 8;
  for (const Distribution& d : distributions()) {
    SCOPED_TRACE(d.what);
    const CsvRow exact = recordIn(Storage::Exact, d.samples);
    const CsvRow bounded = recordIn(Storage::Bounded, d.samples);
    EXPECT_EQ(bounded.calls, exact.calls);
    ASSERT_EQ(bounded.seconds.size(), exact.seconds.size());
    for (std::size_t i = 0; i < exact.seconds.size(); ++i) {
      const bool exactField = i < kFirstPercentile || i == kMax;
      const double tolerance = exactField ? 0.0 : 0.01 * std::fabs(exact.seconds[i]);
      EXPECT_LE(std::fabs(bounded.seconds[i] - exact.seconds[i]), tolerance) << "field " << i;
    }
    const FunctionTimer::TimingStats entry = FunctionTimer::getStats().at("f");
    EXPECT_EQ(entry.count, d.samples.size());
    EXPECT_TRUE(entry.samples.empty());
  }
}

// A name's first 16 durations are kept as they are, so that a name recorded
// a few times costs a few doubles: every figure is then Exact's; from the
// 17th on they move into a summary, and min, max, count and total stay
// Exact's. Recorded on several threads too, whose durations a read adds.
TEST_F(TimingStorage, BoundedNamesWithFewDurationsReportExactly) {
  constexpr std::size_t kMax = 8;
  for (const std::size_t n : {1u, 2u, 15u, 16u, 17u, 40u}) {
    SCOPED_TRACE(n);
    std::vector<double> samples;
    for (std::size_t i = 0; i < n; ++i) {
      samples.push_back(1e-3 * static_cast<double>((i * 7919) % 101 + 1));
    }
    const CsvRow exact = recordIn(Storage::Exact, samples);
    const CsvRow bounded = recordIn(Storage::Bounded, samples);
    EXPECT_EQ(bounded.calls, exact.calls);
    ASSERT_EQ(bounded.seconds.size(), exact.seconds.size());
    for (std::size_t i = 0; i < exact.seconds.size(); ++i) {
      const bool alwaysExact = i < 3 || i == kMax;  // total, mean, min; max
      if (n <= 16 || alwaysExact) {
        EXPECT_EQ(bounded.seconds[i], exact.seconds[i]) << "field " << i;
      } else {
        EXPECT_LE(std::fabs(bounded.seconds[i] - exact.seconds[i]), 0.01 * exact.seconds[i]);
      }
    }
  }
  // Three threads of 7 each: one read adds 21 into one name, past 16.
  FunctionTimer::setStorage(Storage::Bounded);
  FunctionTimer::clearStats();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 7; ++i) {
        FunctionTimer::recordTiming("f", 0.5);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  const CsvRow row = onlyCsvRow();
  EXPECT_EQ(row.calls, "21");
  EXPECT_EQ(row.seconds.front(), 10.5);
}

// Threads that each record their durations under "f" and stay alive.
std::vector<std::function<void()>> recordingsOfF(
    const std::vector<std::vector<double>>& perThread) {
  std::vector<std::function<void()>> recordings;
  for (const std::vector<double>& durations : perThread) {
    recordings.emplace_back([&durations] {
      for (const double s : durations) {
        FunctionTimer::recordTiming("f", s);
      }
    });
  }
  return recordings;
}

// takeStats in Bounded storage keeps only counts and totals, and gathers no
// more from the threads than those (and, once the counters were read, what
// they keep of the window on the grid): its count and total are, to the
// bit, a read's that merged every summary before the take, and so are the
// counters it leaves. The durations sum differently in other orders; up to
// 8 per thread wait as they are, more go into the thread's summary.
TEST_F(TimingStorage, BoundedTakeStatsCountsAndTotalsAsAMergingReadDoes) {
  const std::vector<double> few = {1e16, 1.0, 1.0, 3.0};
  const std::vector<double> many = {-1e16, 1.0, 2.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.5};
  const struct {
    const char* what;
    std::vector<double> beforeOnThisThread;  // straight into the registry's summary
    std::vector<std::vector<double>> perThread;
  } cases[] = {
      {"few on each thread", {}, {few, few, {-1e16, 3.0}}},
      {"a summary on each thread", {}, {many, many}},
      {"few and summaries", {}, {few, many, few}},
      {"after the registry's own durations", {0.5, 1e16, 0.002}, {many, few}},
  };
  struct Taken {
    FunctionTimer::TimingStats entry;
    std::string counters;  // the export after the take, once the counters were read
  };
  const auto take = [](const std::vector<double>& before,
                       const std::vector<std::vector<double>>& perThread, bool mergeFirst,
                       bool counted) {
    FunctionTimer::clearStats();  // the counters too
    for (const double s : before) {
      FunctionTimer::recordTiming("f", s);
    }
    Taken taken;
    {
      const LiveRecorders recorders(recordingsOfF(perThread));
      if (mergeFirst) {
        (void)FunctionTimer::getStats();
      }
      taken.entry = FunctionTimer::takeStats().at("f");
    }
    if (counted) {
      std::ostringstream out;
      FunctionTimer::writePrometheus(out);
      taken.counters = out.str();
    }
    return taken;
  };
  FunctionTimer::setStorage(Storage::Bounded);
  for (const bool counted : {false, true}) {
    if (counted) {
      (void)FunctionTimer::snapshot();  // from now on in this process, takes are counted
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (counted ? ", counted" : ""));
      const Taken merged = take(c.beforeOnThisThread, c.perThread, true, counted);
      const Taken taken = take(c.beforeOnThisThread, c.perThread, false, counted);
      EXPECT_EQ(taken.entry.count, merged.entry.count);
      EXPECT_EQ(std::bit_cast<uint64_t>(taken.entry.totalTime),
                std::bit_cast<uint64_t>(merged.entry.totalTime))
          << taken.entry.totalTime << " against " << merged.entry.totalTime;
      EXPECT_TRUE(taken.entry.samples.empty());
      EXPECT_EQ(taken.counters, merged.counters);
    }
  }
}

// printStats keeps its layout; with durations that every bucket holds
// exactly (one constant value), the bytes are Exact's.
TEST_F(TimingStorage, PrintStatsKeepsItsBytesInBoundedStorage) {
  for (const FunctionTimer::Mode mode : {FunctionTimer::Basic, FunctionTimer::Enhanced}) {
    std::string reports[2];
    for (const Storage storage : {Storage::Exact, Storage::Bounded}) {
      FunctionTimer::setStorage(storage);
      for (int i = 0; i < 1000; ++i) {
        FunctionTimer::recordTiming("parse", 0.00125);
        FunctionTimer::recordTiming("a longer name than the heading", 0.5);
      }
      reports[static_cast<int>(storage)] = printed(mode);
    }
    EXPECT_EQ(reports[1], reports[0]);
  }
}

// A change of storage empties the registry; naming the one in use keeps it.
TEST_F(TimingStorage, ChangingTheStorageDiscardsWhatWasRecorded) {
  const struct {
    Storage from;
    Storage to;
    std::size_t namesAfter;
  } kCases[] = {
      {Storage::Exact, Storage::Bounded, 0},
      {Storage::Bounded, Storage::Exact, 0},
      {Storage::Exact, Storage::Exact, 2},
      {Storage::Bounded, Storage::Bounded, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.from)) + " to " +
                 std::to_string(static_cast<int>(c.to)));
    FunctionTimer::setStorage(c.from);
    FunctionTimer::recordTiming("read", 0.25);
    (void)FunctionTimer::getStats();  // one name in stats_, one still in the thread's log
    FunctionTimer::recordTiming("write", 0.5);
    FunctionTimer::setStorage(c.to);
    EXPECT_EQ(FunctionTimer::getStats().size(), c.namesAfter);
    FunctionTimer::recordTiming("read", 1.0);
    const FunctionTimer::TimingStats read = FunctionTimer::getStats().at("read");
    EXPECT_EQ(read.count, c.namesAfter == 0 ? 1u : 2u);
    EXPECT_EQ(read.samples.size(), c.to == Storage::Exact ? read.count : 0u);
    FunctionTimer::clearStats();
  }
}

// takeStats, clearStats and every way of naming work the same in Bounded.
TEST_F(TimingStorage, BoundedTakesClearsAndTimesAsExactDoes) {
  FunctionTimer::setStorage(Storage::Bounded);
  const std::string name = "step";
  const std::string_view view = name;
  const char* const cName = name.c_str();
  FunctionTimer::recordTiming(name, 1.0);
  FunctionTimer::recordTiming(view, 2.0);
  FunctionTimer::recordTiming(cName, 3.0);
  FunctionTimer::recordTiming("step", 4.0);
  const auto taken = FunctionTimer::takeStats();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken.at(name).count, 4u);
  EXPECT_EQ(taken.at(name).totalTime, 10.0);
  EXPECT_TRUE(FunctionTimer::getStats().empty());

  { const gradient::ScopedTimer timer(view); }
  EXPECT_EQ(FunctionTimer::timeCall(cName, [] { return 7; }), 7);
  FunctionTimer::decorate("step", [] {})();
  EXPECT_EQ(FunctionTimer::takeStats().at(name).count, 3u);

  FunctionTimer::recordTiming(name, 1.0);
  FunctionTimer::clearStats();
  EXPECT_TRUE(FunctionTimer::getStats().empty());
  std::ostringstream report;
  FunctionTimer::writeReport(report);
  EXPECT_EQ(report.str(), "No timing statistics available.\n");
}

// One thread records straight into stats_, remembering where its last names
// were; a caller may change stats_ by hand between two calls. Each case
// records, changes stats_ or reads, then records again: the recording must
// go into the name's own entry of stats_ as it then is, and nowhere else.
class DirectRecording : public FreshRegistryInStorageTest {};

using Registry = std::unordered_map<std::string, FunctionTimer::TimingStats>;

// A name that stats_ puts in the bucket of `name`, of its length and with
// its last bytes: only its first byte differs.
std::string bucketMateOf(const std::string& name) {
  for (char first = 'A'; first <= 'z'; ++first) {
    std::string mate = name;
    mate.front() = first;
    if (mate != name && FunctionTimer::stats_.bucket(mate) == FunctionTimer::stats_.bucket(name)) {
      return mate;
    }
  }
  return {};
}

TEST_P(DirectRecording, ARecordingFindsTheNamesEntryAsStatsNowIs) {
  const Storage storage = GetParam();
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case kCases[] = {
      {"an entry erased by hand, and a name of the same bucket made in its memory",
       [] {
         const std::string name = "a_step_once";
         FunctionTimer::recordTiming(name, 1.0);
         const std::string mate = bucketMateOf(name);
         ASSERT_FALSE(mate.empty());
         FunctionTimer::stats_.erase(name);
         FunctionTimer::recordTiming(mate, 2.0);  // glibc gives it the erased node
         FunctionTimer::recordTiming(name, 4.0);
         EXPECT_EQ(FunctionTimer::stats_.at(mate).count, 1u);
         EXPECT_EQ(FunctionTimer::stats_.at(mate).totalTime, 2.0);
         EXPECT_EQ(FunctionTimer::stats_.count(name), 1u);
       }},
      {"stats_ swapped for another map: the one swapped out is not written",
       [] {
         FunctionTimer::recordTiming("a", 1.0);
         Registry other{{"a", {1, 8.0, {}}}};
         FunctionTimer::stats_.swap(other);
         FunctionTimer::recordTiming("a", 2.0);
         EXPECT_EQ(other.at("a").count, 1u);
         EXPECT_EQ(other.at("a").totalTime, 1.0);
         EXPECT_EQ(FunctionTimer::stats_.at("a").count, 2u);
       }},
      {"stats_ rehashed by hand",
       [] {
         FunctionTimer::recordTiming("a", 1.0);
         FunctionTimer::stats_.rehash(1000);
         FunctionTimer::recordTiming("a", 2.0);
         EXPECT_EQ(FunctionTimer::stats_.at("a").count, 2u);
         EXPECT_EQ(FunctionTimer::stats_.at("a").totalTime, 3.0);
       }},
      {"names alike but for their first byte, in turn",
       [] {
         for (int i = 0; i < 3; ++i) {
           FunctionTimer::recordTiming("parse::one_step", 1.0);
           FunctionTimer::recordTiming(std::string_view("print::one_step"), 2.0);
         }
         EXPECT_EQ(FunctionTimer::stats_.at("parse::one_step").totalTime, 3.0);
         EXPECT_EQ(FunctionTimer::stats_.at("print::one_step").totalTime, 6.0);
       }},
      {"a window taken in between (enough durations for a summary in Bounded)",
       [] {
         for (int i = 0; i < 40; ++i) {
           FunctionTimer::recordTiming("a", 1.0);
         }
         EXPECT_EQ(FunctionTimer::takeStats().at("a").count, 40u);
         FunctionTimer::recordTiming("a", 2.0);
         EXPECT_EQ(FunctionTimer::stats_.at("a").count, 1u);
         EXPECT_EQ(FunctionTimer::stats_.at("a").totalTime, 2.0);
       }},
      {"stats_ set aside by hand across a clearStats, then put back",
       [storage] {
         for (int i = 0; i < 40; ++i) {
           FunctionTimer::recordTiming("a", 1.0);
         }
         Registry aside;
         FunctionTimer::stats_.swap(aside);
         FunctionTimer::clearStats();  // frees the summaries of Bounded storage
         FunctionTimer::stats_.swap(aside);
         FunctionTimer::recordTiming("a", 2.0);
         // Exact goes on from the entry; Bounded's entry shows its new summary.
         EXPECT_EQ(FunctionTimer::stats_.at("a").count, storage == Storage::Exact ? 41u : 1u);
       }},
      {"clearStats in between",
       [] {
         for (int i = 0; i < 40; ++i) {
           FunctionTimer::recordTiming("a", 1.0);
         }
         FunctionTimer::clearStats();
         FunctionTimer::recordTiming("a", 2.0);
         EXPECT_EQ(FunctionTimer::stats_.at("a").count, 1u);
         EXPECT_EQ(FunctionTimer::getStats().at("a").totalTime, 2.0);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FunctionTimer::clearStats();
    c.run();
  }
}

INSTANTIATE_TEST_SUITE_P(BothStorages, DirectRecording,
                         testing::Values(Storage::Exact, Storage::Bounded), storageName);

}  // namespace
