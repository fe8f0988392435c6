// SPDX-License-Identifier: MIT
// Snapshots and windows: every writer given a snapshot writes what the
// registry's own writer writes; a window keeps what its percentiles need in
// both storages; and the counters of the Prometheus export only grow while
// windows are taken, until clearStats resets them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gradient/timing_decorator.h>

#include "support/fresh_registry.h"

namespace {

using Storage = FunctionTimer::Storage;

constexpr Storage kStorages[] = {Storage::Exact, Storage::Bounded};

const char* nameOf(Storage storage) {
  return storage == Storage::Exact ? "exact" : "bounded";
}

class TimingWindows : public FreshRegistryTest {};

// `name` recorded `n` times, the i-th duration (i + 1) ms: more than the
// few durations that Bounded storage keeps as they are, for n above 16.
void recordMilliseconds(const std::string& name, int n) {
  for (int i = 0; i < n; ++i) {
    FunctionTimer::recordTiming(name, (i + 1) * 1e-3);
  }
}

// The value of one series of a Prometheus text, or NaN where it is missing.
double seriesValue(const std::string& text, const std::string& series) {
  const std::string line = "\n" + series + " ";
  const std::size_t at = ("\n" + text).find(line);
  if (at == std::string::npos) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::stod(text.substr(at + line.size() - 1));
}

std::string scraped() {
  std::ostringstream out;
  FunctionTimer::writePrometheus(out);
  return out.str();
}

std::string written(const std::function<void(std::ostream&)>& write) {
  std::ostringstream out;
  write(out);
  return out.str();
}

bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void expectSamePercentiles(const FunctionTimer::PercentileStats& a,
                           const FunctionTimer::PercentileStats& b) {
  EXPECT_TRUE(sameBits(a.min, b.min)) << a.min << " " << b.min;
  EXPECT_TRUE(sameBits(a.median, b.median)) << a.median << " " << b.median;
  EXPECT_TRUE(sameBits(a.p90, b.p90)) << a.p90 << " " << b.p90;
  EXPECT_TRUE(sameBits(a.p95, b.p95)) << a.p95 << " " << b.p95;
  EXPECT_TRUE(sameBits(a.p99, b.p99)) << a.p99 << " " << b.p99;
  EXPECT_TRUE(sameBits(a.p999, b.p999)) << a.p999 << " " << b.p999;
  EXPECT_TRUE(sameBits(a.max, b.max)) << a.max << " " << b.max;
}

// Each writer given snapshot() writes the bytes of the registry's writer, in
// both storages, on a registry with names of one, a few and many durations,
// a name that only an earlier window holds and one that has both; a snapshot
// leaves the registry as it was.
TEST_F(TimingWindows, WritersOfASnapshotWriteWhatTheRegistrysWritersWrite) {
  const FunctionTimer::PrometheusOptions labelled("svc_", {{"service", "checkout"}});
  struct Writer {
    const char* name;
    std::function<void(std::ostream&)> registry;
    std::function<void(std::ostream&, const FunctionTimer::Snapshot&)> snapshot;
  };
  const Writer writers[] = {
      {"writeReport", [](std::ostream& out) { FunctionTimer::writeReport(out); },
       [](std::ostream& out, const FunctionTimer::Snapshot& s) {
         FunctionTimer::writeReport(out, s);
       }},
      {"writeCsv", [](std::ostream& out) { FunctionTimer::writeCsv(out); },
       [](std::ostream& out, const FunctionTimer::Snapshot& s) {
         FunctionTimer::writeCsv(out, s);
       }},
      {"writeJson", [](std::ostream& out) { FunctionTimer::writeJson(out); },
       [](std::ostream& out, const FunctionTimer::Snapshot& s) {
         FunctionTimer::writeJson(out, s);
       }},
      {"writePrometheus", [](std::ostream& out) { FunctionTimer::writePrometheus(out); },
       [](std::ostream& out, const FunctionTimer::Snapshot& s) {
         FunctionTimer::writePrometheus(out, s);
       }},
      {"writePrometheus OpenMetrics",
       [&](std::ostream& out) {
         FunctionTimer::writePrometheus(out, labelled,
                                        FunctionTimer::PrometheusFormat::OpenMetrics);
       },
       [&](std::ostream& out, const FunctionTimer::Snapshot& s) {
         FunctionTimer::writePrometheus(out, s, labelled,
                                        FunctionTimer::PrometheusFormat::OpenMetrics);
       }},
  };
  (void)FunctionTimer::snapshot();  // the counters keep windows from their first read on
  for (const Storage storage : kStorages) {
    FunctionTimer::setStorage(storage);
    recordMilliseconds("taken_only", 40);
    recordMilliseconds("taken_and_current", 30);
    (void)FunctionTimer::takeStats();
    recordMilliseconds("taken_and_current", 3);
    recordMilliseconds("one", 1);
    recordMilliseconds("few", 5);
    recordMilliseconds("many", 2000);
    for (const Writer& writer : writers) {
      SCOPED_TRACE(std::string(nameOf(storage)) + " " + writer.name);
      const std::string fromRegistry = written(writer.registry);
      const FunctionTimer::Snapshot snapshot = FunctionTimer::snapshot();
      EXPECT_EQ(written([&](std::ostream& out) { writer.snapshot(out, snapshot); }), fromRegistry);
      EXPECT_EQ(written(writer.registry), fromRegistry);  // the snapshot took nothing
    }
    EXPECT_EQ(FunctionTimer::getStats().at("many").count, 2000u);
    FunctionTimer::clearStats();
  }
}

// What a snapshot holds of each name: the window as getStats has it, the
// counters beyond it, sorted by name.
TEST_F(TimingWindows, ASnapshotHoldsEachNamesWindowAndCounters) {
  (void)FunctionTimer::snapshot();  // the counters keep windows from their first read on
  recordMilliseconds("b", 4);       // 1 + 2 + 3 + 4 ms
  (void)FunctionTimer::takeStats();
  recordMilliseconds("b", 1);
  recordMilliseconds("a", 2);
  const FunctionTimer::Snapshot snapshot = FunctionTimer::snapshot();
  ASSERT_EQ(snapshot.entries.size(), 2u);
  const gradient::TimingSnapshotEntry& a = snapshot.entries[0];
  const gradient::TimingSnapshotEntry& b = snapshot.entries[1];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.count, 2u);
  EXPECT_EQ(a.counters.count, 2u);
  EXPECT_EQ(a.counters.sum, a.totalTime);
  EXPECT_EQ(b.name, "b");
  EXPECT_EQ(b.count, 1u);
  EXPECT_EQ(b.totalTime, 1e-3);
  EXPECT_EQ(b.percentiles.max, 1e-3);
  EXPECT_EQ(b.counters.count, 5u);
  EXPECT_DOUBLE_EQ(b.counters.sum, 11e-3);
  // le="0.001" is the bound at index 30: 1 ms of the window and 1 ms taken.
  EXPECT_EQ(b.counters.buckets[30], 2u);
  EXPECT_EQ(b.counters.buckets.back(), 5u);
  EXPECT_EQ(snapshot.dropped, FunctionTimer::droppedDurations());
}

// A window carries its percentiles in both storages: takeSnapshot gives the
// figures that the registry showed just before the take (in Bounded storage
// the summary's, within 1 % of the exact ones, not zeros), and writing it
// gives the registry's report and CSV of that moment.
TEST_F(TimingWindows, AWindowsPercentilesAreTheRegistrysAtTheTake) {
  std::vector<double> samples;
  for (int i = 0; i < 1000; ++i) {
    samples.push_back((1 + (i * 37) % 1000) * 1e-4);  // 0.1 ms to 100 ms, shuffled
  }
  const FunctionTimer::PercentileStats exact = FunctionTimer::calculatePercentiles(samples);
  for (const Storage storage : kStorages) {
    SCOPED_TRACE(nameOf(storage));
    FunctionTimer::setStorage(storage);
    for (const double s : samples) {
      FunctionTimer::recordTiming("step", s);
    }
    const FunctionTimer::Snapshot before = FunctionTimer::snapshot();
    const std::string csv = written([](std::ostream& out) { FunctionTimer::writeCsv(out); });
    const std::string report = written([](std::ostream& out) { FunctionTimer::writeReport(out); });
    const FunctionTimer::Snapshot window = FunctionTimer::takeSnapshot();
    EXPECT_TRUE(FunctionTimer::getStats().empty());
    ASSERT_EQ(window.entries.size(), 1u);
    EXPECT_EQ(window.entries[0].count, 1000u);
    expectSamePercentiles(window.entries[0].percentiles, before.entries[0].percentiles);
    EXPECT_EQ(written([&](std::ostream& out) { FunctionTimer::writeCsv(out, window); }), csv);
    EXPECT_EQ(written([&](std::ostream& out) { FunctionTimer::writeReport(out, window); }), report);
    const FunctionTimer::PercentileStats& p = window.entries[0].percentiles;
    if (storage == Storage::Exact) {
      expectSamePercentiles(p, exact);
    } else {
      EXPECT_NEAR(p.median, exact.median, exact.median / 100);
      EXPECT_NEAR(p.p99, exact.p99, exact.p99 / 100);
      EXPECT_EQ(p.min, exact.min);
      EXPECT_EQ(p.max, exact.max);
    }
  }
}

// A service that takes windows while it is scraped: whichever way it takes
// them, and whether it writes the registry or the window it took, every
// scrape shows the counters of everything recorded so far (none fall at a
// take), the quantiles of a name whose window is empty are NaN, and only
// clearStats resets the counters.
TEST_F(TimingWindows, CountersOnlyGrowWhileWindowsAreTaken) {
  struct Take {
    const char* name;
    std::function<std::string()> take;  // returns a scrape taken at the take
  };
  const Take takes[] = {
      {"takeStats",
       [] {
         (void)FunctionTimer::takeStats();
         return scraped();
       }},
      {"takeSnapshot, the registry scraped",
       [] {
         (void)FunctionTimer::takeSnapshot();
         return scraped();
       }},
      {"takeSnapshot, the window written",
       [] {
         const FunctionTimer::Snapshot window = FunctionTimer::takeSnapshot();
         return written([&](std::ostream& out) { FunctionTimer::writePrometheus(out, window); });
       }},
  };
  const std::string count = "function_duration_seconds_count{name=\"work\"}";
  const std::string sum = "function_duration_grid_seconds_sum{name=\"work\"}";
  const std::string atOneMs = "function_duration_grid_seconds_bucket{name=\"work\",le=\"0.001\"}";
  const std::string median = "function_duration_seconds{name=\"work\",quantile=\"0.5\"}";
  for (const Storage storage : kStorages) {
    for (const Take& take : takes) {
      SCOPED_TRACE(std::string(nameOf(storage)) + ", " + take.name);
      FunctionTimer::setStorage(storage);
      int recorded = 0;
      for (const int n : {1, 20, 300}) {
        recordMilliseconds("work", n);  // one duration at most 1 ms per round
        recorded += n;
        const std::string before = scraped();
        EXPECT_EQ(seriesValue(before, count), recorded);
        EXPECT_EQ(seriesValue(before, atOneMs), recorded == 1 ? 1 : (recorded == 21 ? 2 : 3));
        const std::string atTake = take.take();
        EXPECT_EQ(seriesValue(atTake, count), recorded);
        EXPECT_EQ(seriesValue(atTake, atOneMs), seriesValue(before, atOneMs));
        EXPECT_EQ(seriesValue(atTake, sum), seriesValue(before, sum));
        const std::string after = scraped();
        EXPECT_EQ(seriesValue(after, count), recorded);
        EXPECT_TRUE(std::isnan(seriesValue(after, median)));
        EXPECT_NE(after.find(median + " NaN\n"), std::string::npos);
      }
      // Nothing in the window: no row for people, the series for the scraper.
      EXPECT_EQ(written([](std::ostream& out) { FunctionTimer::writeReport(out); }),
                "No timing statistics available.\n");
      FunctionTimer::clearStats();
      EXPECT_EQ(scraped().find("name=\"work\""), std::string::npos);
      recordMilliseconds("work", 1);
      EXPECT_EQ(seriesValue(scraped(), count), 1);
      FunctionTimer::clearStats();
    }
  }
}

// Changing the storage discards the counters with everything else.
TEST_F(TimingWindows, SetStorageResetsTheCounters) {
  recordMilliseconds("work", 3);
  (void)FunctionTimer::takeStats();
  FunctionTimer::setStorage(Storage::Bounded);
  EXPECT_TRUE(FunctionTimer::snapshot().entries.empty());
}

}  // namespace
