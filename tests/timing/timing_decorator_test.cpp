// SPDX-License-Identifier: MIT
#include <gradient/timing_decorator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <ios>
#include <iostream>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Registry = std::unordered_map<std::string, FunctionTimer::TimingStats>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Doubles compared by their bits, so that -0.0 differs from 0.0 and NaN equals NaN.
uint64_t bits(double value) {
  return std::bit_cast<uint64_t>(value);
}

std::vector<uint64_t> bits(const std::vector<double>& values) {
  std::vector<uint64_t> out;
  for (double v : values) {
    out.push_back(bits(v));
  }
  return out;
}

// "prefix" followed by the number. Built by appending: g++ 12 gives a false
// -Wrestrict warning for "literal" + std::to_string(...).
std::string numbered(const char* prefix, int number) {
  std::string name = prefix;
  name += std::to_string(number);
  return name;
}

std::vector<std::string> keysInOrder(const Registry& registry) {
  std::vector<std::string> keys;
  for (const auto& [name, entry] : registry) {
    keys.push_back(name);
  }
  return keys;
}

// Every test starts from an empty registry and sees std::cout through a buffer
// of its own; the stream's format state is left alone until TearDown, so the
// report's effect on it can be checked.
class TimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FunctionTimer::clearStats();
    savedFlags_ = std::cout.flags();
    savedPrecision_ = std::cout.precision();
    savedBuffer_ = std::cout.rdbuf(captured_.rdbuf());
  }

  void TearDown() override {
    std::cout.rdbuf(savedBuffer_);
    std::cout.flags(savedFlags_);
    std::cout.precision(savedPrecision_);
    FunctionTimer::clearStats();
  }

  std::string output() const { return captured_.str(); }

  std::ostringstream captured_;
  std::streambuf* savedBuffer_ = nullptr;
  std::ios_base::fmtflags savedFlags_{};
  std::streamsize savedPrecision_ = 0;
};

// ---- Registry -------------------------------------------------------------

TEST_F(TimingTest, FirstRecordingCreatesAnEntryWithThatDuration) {
  FunctionTimer::recordTiming("load", 0.25);

  const Registry stats = FunctionTimer::getStats();
  ASSERT_EQ(stats.size(), 1u);
  const FunctionTimer::TimingStats& entry = stats.at("load");
  EXPECT_EQ(entry.count, 1u);
  EXPECT_EQ(entry.totalTime, 0.25);
  EXPECT_EQ(entry.samples, std::vector<double>{0.25});
}

TEST_F(TimingTest, NamesAreKeyedByExactBytes) {
  FunctionTimer::recordTiming("Parse", 1.0);
  FunctionTimer::recordTiming("parse", 2.0);
  FunctionTimer::recordTiming("parse ", 3.0);  // no trimming
  FunctionTimer::recordTiming("", 4.0);        // the empty name is an ordinary name
  FunctionTimer::recordTiming("parse", 5.0);

  const Registry stats = FunctionTimer::getStats();
  ASSERT_EQ(stats.size(), 4u);
  EXPECT_EQ(stats.at("Parse").samples, std::vector<double>{1.0});
  EXPECT_EQ(stats.at("parse").samples, (std::vector<double>{2.0, 5.0}));
  EXPECT_EQ(stats.at("parse").count, 2u);
  EXPECT_EQ(stats.at("parse ").samples, std::vector<double>{3.0});
  EXPECT_EQ(stats.at("").samples, std::vector<double>{4.0});
}

TEST_F(TimingTest, OddDurationsAreStoredAsTheyCome) {
  const std::vector<double> durations{0.0, -1.5, kInf, kNaN, 2.0};
  for (double d : durations) {
    FunctionTimer::recordTiming("odd", d);
  }

  const FunctionTimer::TimingStats entry = FunctionTimer::getStats().at("odd");
  EXPECT_EQ(entry.count, 5u);
  EXPECT_TRUE(std::isnan(entry.totalTime));  // NaN sticks once added
  EXPECT_EQ(bits(entry.samples), bits(durations));
}

// totalTime is ((0.0 + s1) + s2) + ... in recording order; any other order of
// summation (pairwise, sorted, compensated) gives a different double here.
TEST_F(TimingTest, TotalIsTheRunningSumInRecordingOrder) {
  struct Case {
    const char* what;
    std::vector<double> durations;
    double total;
  };
  static const Case kCases[] = {
      {"0.1 + 0.2 rounds up", {0.1, 0.2}, 0.30000000000000004},
      {"small values after a large one vanish", {1e16, 1.0, 1.0}, 1e16},
      {"small values before a large one count", {1.0, 1.0, 1e16}, 1.0000000000000002e16},
      {"the sum starts at +0.0, so -0.0 totals +0.0", {-0.0}, 0.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FunctionTimer::clearStats();
    for (double d : c.durations) {
      FunctionTimer::recordTiming("sum", d);
    }
    const FunctionTimer::TimingStats entry = FunctionTimer::getStats().at("sum");
    EXPECT_EQ(bits(entry.totalTime), bits(c.total));
    EXPECT_EQ(bits(entry.samples), bits(c.durations));
  }
}

TEST_F(TimingTest, ClearStatsEmptiesTheRegistryAndNamesStartAgain) {
  FunctionTimer::clearStats();  // on an empty registry: nothing happens
  EXPECT_TRUE(FunctionTimer::stats_.empty());

  for (int i = 0; i < 50; ++i) {
    FunctionTimer::recordTiming(numbered("name", i), 1.0);
  }
  FunctionTimer::recordTiming("name0", 2.0);
  const std::size_t buckets = FunctionTimer::getStats().bucket_count();
  ASSERT_GT(buckets, 1u);
  FunctionTimer::clearStats();

  EXPECT_TRUE(FunctionTimer::stats_.empty());
  EXPECT_TRUE(FunctionTimer::getStats(FunctionTimer::Basic).empty());
  EXPECT_EQ(FunctionTimer::stats_.bucket_count(), buckets);

  FunctionTimer::recordTiming("name0", 3.0);
  EXPECT_EQ(FunctionTimer::getStats().at("name0").count, 1u);
  EXPECT_EQ(FunctionTimer::stats_.at("name0").samples, std::vector<double>{3.0});
}

TEST_F(TimingTest, GetStatsOfAnEmptyRegistryIsEmptyForEveryMode) {
  EXPECT_TRUE(FunctionTimer::getStats(FunctionTimer::Basic).empty());
  EXPECT_TRUE(FunctionTimer::getStats(FunctionTimer::Enhanced).empty());
  EXPECT_TRUE(FunctionTimer::getStats(static_cast<FunctionTimer::Mode>(7)).empty());
}

TEST_F(TimingTest, GetStatsCopiesTheRegistryInItsOrder) {
  for (int i = 0; i < 20; ++i) {
    FunctionTimer::recordTiming(numbered("f", i % 7), 0.5 * i);
  }

  for (const FunctionTimer::Mode mode :
       {FunctionTimer::Basic, FunctionTimer::Enhanced, static_cast<FunctionTimer::Mode>(7)}) {
    const Registry copy = FunctionTimer::getStats(mode);
    EXPECT_EQ(keysInOrder(copy), keysInOrder(FunctionTimer::stats_));
    EXPECT_EQ(copy.bucket_count(), FunctionTimer::stats_.bucket_count());
    for (const auto& [name, entry] : FunctionTimer::stats_) {
      const FunctionTimer::TimingStats& copied = copy.at(name);
      EXPECT_EQ(copied.count, entry.count);
      EXPECT_EQ(copied.totalTime, entry.totalTime);
      EXPECT_EQ(copied.samples, entry.samples);
    }
  }
}

TEST_F(TimingTest, GetStatsCopyIsIndependentOfTheRegistry) {
  FunctionTimer::recordTiming("a", 1.0);
  FunctionTimer::recordTiming("b", 2.0);

  Registry copy = FunctionTimer::getStats(FunctionTimer::Basic);
  FunctionTimer::recordTiming("a", 10.0);
  FunctionTimer::recordTiming("c", 3.0);
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy.at("a").count, 1u);
  EXPECT_EQ(copy.at("a").samples, std::vector<double>{1.0});

  FunctionTimer::clearStats();
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy.at("b").samples, std::vector<double>{2.0});

  // And the other way: changing the copy does not reach the registry.
  FunctionTimer::recordTiming("a", 1.0);
  Registry second = FunctionTimer::getStats(FunctionTimer::Basic);
  second.at("a").samples.push_back(99.0);
  second.at("a").count = 42;
  second.at("a").totalTime = 42.0;
  second["new"].count = 1;
  (void)FunctionTimer::getStats();
  ASSERT_EQ(FunctionTimer::stats_.size(), 1u);
  EXPECT_EQ(FunctionTimer::stats_.at("a").count, 1u);
  EXPECT_EQ(FunctionTimer::stats_.at("a").totalTime, 1.0);
  EXPECT_EQ(FunctionTimer::stats_.at("a").samples, std::vector<double>{1.0});
}

// stats_ is the registry itself for a program that records from one thread:
// each case reads or changes it directly, with no other call of the timer in
// between.
TEST_F(TimingTest, StatsIsTheRegistryOnOneThread) {
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case kCases[] = {
      {"a recording is in stats_ when recordTiming returns",
       [] {
         FunctionTimer::recordTiming("x", 1.0);
         const FunctionTimer::TimingStats& entry = FunctionTimer::stats_.at("x");
         EXPECT_EQ(entry.count, 1u);
         EXPECT_EQ(entry.totalTime, 1.0);
         EXPECT_EQ(entry.samples, std::vector<double>{1.0});
       }},
      {"the total is summed in recording order",
       [] {
         for (double d : {1e16, 1.0, 1.0}) {
           FunctionTimer::recordTiming("big first", d);
         }
         for (double d : {1.0, 1.0, 1e16}) {
           FunctionTimer::recordTiming(std::string_view("big last"), d);
         }
         EXPECT_EQ(FunctionTimer::stats_.at("big first").totalTime, 1e16);
         EXPECT_EQ(FunctionTimer::stats_.at("big last").totalTime, 1.0000000000000002e16);
       }},
      {"a timer's recording is there when it ends",
       [] {
         { const gradient::ScopedTimer timer("scope"); }
         EXPECT_EQ(FunctionTimer::stats_.at("scope").count, 1u);
       }},
      {"getStats copies stats_ as it reads directly, in its order",
       [] {
         for (int i = 0; i < 40; ++i) {
           FunctionTimer::recordTiming(numbered("f", i % 13), 0.5 * i);
         }
         const std::vector<std::string> direct = keysInOrder(FunctionTimer::stats_);
         EXPECT_EQ(direct.size(), 13u);
         EXPECT_EQ(keysInOrder(FunctionTimer::getStats()), direct);
       }},
      {"stats_ follows later recordings, a copy does not",
       [] {
         FunctionTimer::recordTiming("a", 1.0);
         const Registry copy = FunctionTimer::getStats();
         FunctionTimer::recordTiming("a", 2.0);
         FunctionTimer::recordTiming("b", 3.0);
         EXPECT_EQ(FunctionTimer::stats_.at("a").samples, (std::vector<double>{1.0, 2.0}));
         EXPECT_EQ(FunctionTimer::stats_.size(), 2u);
         EXPECT_EQ(copy.at("a").samples, std::vector<double>{1.0});
         EXPECT_EQ(copy.size(), 1u);
       }},
      {"a signal handler's recording is there after the thread's next one",
       [] {
         FunctionTimer::recordFromSignalHandler("from a handler", 0.25);
         FunctionTimer::recordTiming("x", 1.0);
         EXPECT_EQ(FunctionTimer::stats_.at("from a handler").samples, std::vector<double>{0.25});
       }},
      {"a change made by hand stays, and recording goes on from it",
       [] {
         FunctionTimer::recordTiming("h", 1.0);
         FunctionTimer::stats_.at("h") = {5, 10.0, {2.0}};
         FunctionTimer::recordTiming("h", 0.5);
         const FunctionTimer::TimingStats& entry = FunctionTimer::stats_.at("h");
         EXPECT_EQ(entry.count, 6u);
         EXPECT_EQ(entry.totalTime, 10.5);
         EXPECT_EQ(entry.samples, (std::vector<double>{2.0, 0.5}));
         EXPECT_EQ(FunctionTimer::getStats().at("h").count, 6u);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FunctionTimer::clearStats();
    c.run();
  }
}

// What the signal handler's buffer cannot hold is dropped and counted: a name
// longer than a record, or more durations than the buffer has records
// before a reader takes them.
TEST_F(TimingTest, RecordingFromASignalHandlerDropsWhatItCannotHold) {
  const uint64_t dropped = FunctionTimer::droppedDurations();
  FunctionTimer::recordFromSignalHandler(std::string(63, 'n'), 1.0);
  FunctionTimer::recordFromSignalHandler(std::string(62, 'n'), 1.0);
  EXPECT_EQ(FunctionTimer::droppedDurations() - dropped, 1u);
  for (int i = 0; i < 1100; ++i) {
    FunctionTimer::recordFromSignalHandler("burst", 1.0);
  }
  const Registry stats = FunctionTimer::getStats();
  EXPECT_EQ(stats.at(std::string(62, 'n')).count, 1u);
  EXPECT_EQ(stats.at("burst").count, 1023u);  // the buffer's 1,024 records, one of them taken
  EXPECT_EQ(FunctionTimer::droppedDurations() - dropped, 1u + 1100u - 1023u);
}

// ---- Percentiles ----------------------------------------------------------

// Callers may build a summary with aggregate initialisation; the fields must
// keep this order.
TEST(PercentileStats, FieldsAreInDeclarationOrder) {
  const FunctionTimer::PercentileStats p{1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(p.p999, 1);
  EXPECT_EQ(p.p99, 2);
  EXPECT_EQ(p.p95, 3);
  EXPECT_EQ(p.p90, 4);
  EXPECT_EQ(p.max, 5);
  EXPECT_EQ(p.min, 6);
  EXPECT_EQ(p.median, 7);
}

TEST(CalculatePercentiles, NoSamplesGiveAllZeros) {
  const FunctionTimer::PercentileStats p = FunctionTimer::calculatePercentiles({});
  for (double field : {p.p999, p.p99, p.p95, p.p90, p.max, p.min, p.median}) {
    EXPECT_EQ(bits(field), bits(0.0));
  }
}

// The samples are n-1, n-2, ..., 0, so each field shows the index it picked
// from the sorted copy: floor(n * P / 100), at most n - 1.
TEST(CalculatePercentiles, PicksTheSampleAtFloorOfNTimesPOver100) {
  struct Case {
    std::size_t n;
    double min, median, p90, p95, p99, p999, max;
  };
  static const Case kCases[] = {
      {1, 0, 0, 0, 0, 0, 0, 0},
      {2, 0, 1, 1, 1, 1, 1, 1},  // even count: the upper middle value, not the mean
      {3, 0, 1, 2, 2, 2, 2, 2},
      {4, 0, 2, 3, 3, 3, 3, 3},
      {10, 0, 5, 9, 9, 9, 9, 9},  // 10 * 90 / 100 = 9: the last sample
      {11, 0, 5, 9, 10, 10, 10, 10},
      {100, 0, 50, 90, 95, 99, 99, 99},  // 99.9 clamps to the last index
      {101, 0, 50, 90, 95, 99, 100, 100},
      {1000, 0, 500, 900, 950, 990, 999, 999},  // 1000 * 99.9 / 100 is exactly 999
      {1001, 0, 500, 900, 950, 990, 999, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    std::vector<double> samples;
    for (std::size_t i = c.n; i-- > 0;) {
      samples.push_back(static_cast<double>(i));
    }
    const FunctionTimer::PercentileStats p = FunctionTimer::calculatePercentiles(samples);
    EXPECT_EQ(p.min, c.min);
    EXPECT_EQ(p.median, c.median);
    EXPECT_EQ(p.p90, c.p90);
    EXPECT_EQ(p.p95, c.p95);
    EXPECT_EQ(p.p99, c.p99);
    EXPECT_EQ(p.p999, c.p999);
    EXPECT_EQ(p.max, c.max);
  }
}

TEST(CalculatePercentiles, SortsACopyAndLeavesTheInputAlone) {
  const std::vector<double> samples{4.0, 3.0, 2.0, 1.0};
  const FunctionTimer::PercentileStats p = FunctionTimer::calculatePercentiles(samples);

  EXPECT_EQ(p.min, 1.0);
  EXPECT_EQ(p.median, 3.0);  // not 2.5: no interpolation
  EXPECT_EQ(p.p90, 4.0);
  EXPECT_EQ(p.p999, 4.0);
  EXPECT_EQ(p.max, 4.0);
  EXPECT_EQ(samples, (std::vector<double>{4.0, 3.0, 2.0, 1.0}));
}

TEST(CalculatePercentiles, NegativeAndRepeatedValuesAreOrdinary) {
  const FunctionTimer::PercentileStats p =
      FunctionTimer::calculatePercentiles({0.5, -2.0, 0.5, 7.0, -2.0});
  EXPECT_EQ(p.min, -2.0);
  EXPECT_EQ(p.median, 0.5);  // sorted -2, -2, 0.5, 0.5, 7: index 2
  EXPECT_EQ(p.p90, 7.0);
  EXPECT_EQ(p.max, 7.0);
}

// NaN of either sign sorts after +infinity. With plain `<` the sort's result is
// unspecified and std::sort may read outside the vector.
TEST(CalculatePercentiles, NaNsSortAfterInfinity) {
  const double negativeNaN = std::copysign(kNaN, -1.0);  // what 0.0 / 0.0 gives on x86
  ASSERT_TRUE(std::signbit(negativeNaN));

  const FunctionTimer::PercentileStats small =
      FunctionTimer::calculatePercentiles({kNaN, 3.0, negativeNaN, 1.0, kInf, 2.0});
  EXPECT_EQ(small.min, 1.0);  // sorted: 1, 2, 3, inf, NaN, NaN
  EXPECT_EQ(small.median, kInf);
  EXPECT_TRUE(std::isnan(small.p90));
  EXPECT_TRUE(std::isnan(small.max));

  // Large enough for the sort's unguarded insertion pass: 950 numbers with 50
  // NaNs scattered among them.
  std::vector<double> samples;
  for (int i = 949; i >= 0; --i) {
    samples.push_back(static_cast<double>(i));
    if (i % 19 == 0) {
      samples.push_back(i % 2 == 0 ? kNaN : negativeNaN);
    }
  }
  ASSERT_EQ(samples.size(), 1000u);
  const FunctionTimer::PercentileStats p = FunctionTimer::calculatePercentiles(samples);
  EXPECT_EQ(p.min, 0.0);
  EXPECT_EQ(p.median, 500.0);
  EXPECT_EQ(p.p90, 900.0);
  EXPECT_TRUE(std::isnan(p.p95));  // index 950: the first NaN
  EXPECT_TRUE(std::isnan(p.max));
}

// Two zeros compare equal, so which one a field reports is settled by the
// order the selection uses: -0.0 first, whatever the algorithm.
TEST(CalculatePercentiles, NegativeZeroRanksBeforePositiveZero) {
  const FunctionTimer::PercentileStats p = FunctionTimer::calculatePercentiles({0.0, -0.0});
  EXPECT_EQ(bits(p.min), bits(-0.0));
  EXPECT_EQ(bits(p.median), bits(0.0));
  EXPECT_EQ(bits(p.max), bits(0.0));
}

// What the selection must agree with: the same NaN partition, then a whole
// sort of the numbers in the same order, then the picks by index.
FunctionTimer::PercentileStats sortedReference(const std::vector<double>& samples) {
  FunctionTimer::PercentileStats result{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  if (samples.empty()) {
    return result;
  }
  std::vector<double> sorted(samples);
  const auto numbersEnd =
      std::partition(sorted.begin(), sorted.end(), [](double x) { return !std::isnan(x); });
  std::sort(sorted.begin(), numbersEnd, [](double a, double b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
  });
  const std::size_t n = sorted.size();
  const auto at = [&](double percent) {
    const auto index = static_cast<std::size_t>(static_cast<double>(n) * percent / 100.0);
    return sorted[std::min(index, n - 1)];
  };
  result.min = sorted.front();
  result.max = sorted.back();
  result.median = at(50.0);
  result.p90 = at(90.0);
  result.p95 = at(95.0);
  result.p99 = at(99.0);
  result.p999 = at(99.9);
  return result;
}

std::vector<uint64_t> fieldBits(const FunctionTimer::PercentileStats& p) {
  return bits(std::vector<double>{p.min, p.median, p.p90, p.p95, p.p99, p.p999, p.max});
}

// Random inputs drawn from the values that trip orderings up (NaNs of both
// signs and another payload, infinities, both zeros, subnormals, repeats)
// mixed with ordinary durations, at sizes from empty to past the
// algorithms' small-range cut-offs.
TEST(CalculatePercentiles, SelectionAgreesWithASortedCopyOnRandomInputs) {
  const double payloadNaN = std::bit_cast<double>(uint64_t{0x7ff8000000000123});
  const std::vector<double> awkward{kNaN,
                                    std::copysign(kNaN, -1.0),
                                    payloadNaN,
                                    kInf,
                                    -kInf,
                                    0.0,
                                    -0.0,
                                    std::numeric_limits<double>::denorm_min(),
                                    -std::numeric_limits<double>::denorm_min(),
                                    1e-310,
                                    std::numeric_limits<double>::min(),
                                    std::numeric_limits<double>::max(),
                                    1.0,
                                    -1.0};
  std::mt19937_64 random(20261222);
  std::lognormal_distribution<double> duration(-7.0, 2.0);
  for (int round = 0; round < 20'000; ++round) {
    const std::size_t size = round % 100 == 0 ? 5'000 + random() % 20'000 : random() % 300;
    // Few distinct values in some inputs, so that duplicates are common.
    const std::size_t distinct = 1 + random() % (round % 3 == 0 ? 4 : 1000);
    std::vector<double> pool;
    for (std::size_t i = 0; i < distinct; ++i) {
      pool.push_back(random() % 3 == 0 ? awkward[random() % awkward.size()] : duration(random));
    }
    std::vector<double> samples;
    for (std::size_t i = 0; i < size; ++i) {
      samples.push_back(pool[random() % pool.size()]);
    }
    const std::vector<uint64_t> before = bits(samples);

    const FunctionTimer::PercentileStats selected = FunctionTimer::calculatePercentiles(samples);
    ASSERT_EQ(fieldBits(selected), fieldBits(sortedReference(samples)))
        << "round " << round << ", " << size << " samples";
    ASSERT_EQ(bits(samples), before) << "the input was changed";
  }
}

// ---- Report ---------------------------------------------------------------

TEST_F(TimingTest, EmptyRegistryPrintsOneLineAndLeavesTheFormatAlone) {
  for (const FunctionTimer::Mode mode :
       {FunctionTimer::Basic, FunctionTimer::Enhanced, static_cast<FunctionTimer::Mode>(7)}) {
    captured_.str("");
    const std::ios_base::fmtflags flags = std::cout.flags();
    const std::streamsize precision = std::cout.precision();

    FunctionTimer::printStats(mode);

    EXPECT_EQ(output(), "No timing statistics available.\n");
    EXPECT_EQ(std::cout.flags(), flags);
    EXPECT_EQ(std::cout.precision(), precision);
  }
}

TEST_F(TimingTest, BasicReportOfOneEntry) {
  FunctionTimer::recordTiming("f", 0.5);
  FunctionTimer::recordTiming("f", 1.5);

  FunctionTimer::printStats(FunctionTimer::Basic);

  const std::string separator(52, '-');
  const std::string expected = "\nBasic Function Timing Statistics:\n" + separator + "\n" +
                               "FunctionCalls       Total (s)   Avg (s)     \n" + separator + "\n" +
                               "f       2           2.000000    1.000000    \n" + separator + "\n";
  EXPECT_EQ(output(), expected);
  EXPECT_EQ(output().size(), 284u);
}

TEST_F(TimingTest, EnhancedReportOfOneEntry) {
  for (double d : {0.5, 0.25, 1.0, 0.75}) {
    FunctionTimer::recordTiming("parse_input", d);
  }
  const std::string separator(115, '-');
  const std::string expected =
      "\nEnhanced Function Timing Statistics:\n" + separator + "\n" +
      "Function   Calls       Total (s)   Avg (s)     Min (s)     Median (s)  P99 (s)     "
      "P99.9 (s)   Max (s)     \n" +
      separator + "\n" +
      "parse_input4           2.500000    0.625000    0.250000    0.750000    1.000000    "
      "1.000000    1.000000    \n" +
      separator + "\n";

  FunctionTimer::printStats(FunctionTimer::Enhanced);
  EXPECT_EQ(output(), expected);
  EXPECT_EQ(output().size(), 602u);

  captured_.str("");
  FunctionTimer::printStats(static_cast<FunctionTimer::Mode>(7));  // any non-Basic value
  EXPECT_EQ(output(), expected);
}

// The padding is the column width: a 10-byte name fills its column exactly, and
// a 12-character number gets no blank before the next column.
TEST_F(TimingTest, FullFieldsAreWrittenWholeWithoutBlanks) {
  const std::string name = "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB5";  // 5 Greek letters, 10 bytes
  FunctionTimer::recordTiming(name, 12345.5);

  FunctionTimer::printStats(FunctionTimer::Basic);

  const std::string separator(54, '-');
  EXPECT_EQ(output(), "\nBasic Function Timing Statistics:\n" + separator + "\n" +
                          "Function  Calls       Total (s)   Avg (s)     \n" + separator + "\n" +
                          name + "1           12345.50000012345.500000\n" + separator + "\n");
}

// An entry with a count of 0, however it got there, widens the name column
// and gets no row.
TEST_F(TimingTest, EntriesWithoutSamplesWidenTheNameColumnButGetNoRow) {
  struct Case {
    const char* what;
    std::function<void()> makeIdle;  // leaves "a_long_idle_name" (16 bytes) with a count of 0
  };
  static const Case kCases[] = {
      {"created and never recorded", [] { FunctionTimer::stats_["a_long_idle_name"]; }},
      {"emptied by hand after its recordings",
       [] {
         FunctionTimer::recordTiming("a_long_idle_name", 0.5);
         FunctionTimer::stats_.at("a_long_idle_name") = {};
       }},
  };
  const std::string separator(60, '-');
  const std::string expected =
      "\nBasic Function Timing Statistics:\n" + separator + "\n" +
      "Function        Calls       Total (s)   Avg (s)     \n" + separator + "\n" +
      "f               1           0.007812    0.007812    \n" + separator + "\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FunctionTimer::clearStats();
    captured_.str("");
    c.makeIdle();
    FunctionTimer::recordTiming("f", 0.0078125);

    FunctionTimer::printStats(FunctionTimer::Basic);

    EXPECT_EQ(output(), expected);
  }
}

TEST_F(TimingTest, ReportWithoutRowsSetsOnlyLeftAdjustment) {
  FunctionTimer::stats_["idle"];
  std::cout << std::scientific << std::setprecision(3);

  FunctionTimer::printStats(FunctionTimer::Enhanced);

  const std::string separator(112, '-');
  const std::string header =
      "Function"
      "Calls       Total (s)   Avg (s)     Min (s)     Median (s)  P99 (s)     P99.9 (s)   "
      "Max (s)     \n";
  EXPECT_EQ(output(), "\nEnhanced Function Timing Statistics:\n" + separator + "\n" + header +
                          separator + "\n" + separator + "\n");
  EXPECT_EQ(std::cout.flags() & std::ios_base::adjustfield, std::ios_base::left);
  EXPECT_EQ(std::cout.flags() & std::ios_base::floatfield, std::ios_base::scientific);
  EXPECT_EQ(std::cout.precision(), 3);
}

TEST_F(TimingTest, ReportWithRowsLeavesLeftFixedAndPrecisionSix) {
  FunctionTimer::recordTiming("f", 1.0);
  FunctionTimer::printStats(FunctionTimer::Basic);
  captured_.str("");

  std::cout << 0.1 << '|' << std::setw(6) << 42 << '|';

  EXPECT_EQ(output(), "0.100000|42    |");
}

TEST_F(TimingTest, RowsFollowTheRegistryOrderAndRepeat) {
  for (const char* name : {"zeta", "alpha", "mid", "beta", "omega", "gamma", "delta"}) {
    FunctionTimer::recordTiming(name, 1.0);
  }
  std::string expectedRows;
  for (const auto& [name, entry] : FunctionTimer::getStats()) {
    expectedRows +=
        name + std::string(8 - name.size(), ' ') + "1           1.000000    1.000000    \n";
  }

  FunctionTimer::printStats(FunctionTimer::Basic);
  const std::string first = output();
  captured_.str("");
  FunctionTimer::printStats(FunctionTimer::Basic);

  const std::string separator(52, '-');
  const std::string head = "\nBasic Function Timing Statistics:\n" + separator + "\n" +
                           "FunctionCalls       Total (s)   Avg (s)     \n" + separator + "\n";
  EXPECT_EQ(first, head + expectedRows + separator + "\n");
  EXPECT_EQ(output(), first);
}

// ---- The report and the caller's stream state -----------------------------

// Numbers as a German locale writes them: a decimal comma and dots between
// groups of three digits.
class DecimalComma : public std::numpunct<char> {
 protected:
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

struct StreamState {
  const char* name;
  std::function<void(std::ostream&)> apply;
};

// Every format setting a caller may have left on std::cout, one at a time and
// all together.
const StreamState kHostileStates[] = {
    {"initial", [](std::ostream&) {}},
    {"hex", [](std::ostream& o) { o << std::hex; }},
    {"oct with showbase", [](std::ostream& o) { o << std::oct << std::showbase; }},
    {"showpos", [](std::ostream& o) { o << std::showpos; }},
    {"fill *", [](std::ostream& o) { o << std::setfill('*'); }},
    {"decimal comma locale",
     [](std::ostream& o) { o.imbue(std::locale(std::locale::classic(), new DecimalComma)); }},
    {"pending setw", [](std::ostream& o) { o << std::setw(40); }},
    {"uppercase", [](std::ostream& o) { o << std::uppercase; }},
    {"showpoint", [](std::ostream& o) { o << std::showpoint; }},
    {"scientific", [](std::ostream& o) { o << std::scientific << std::setprecision(2); }},
    {"hexfloat", [](std::ostream& o) { o << std::hexfloat; }},
    {"right", [](std::ostream& o) { o << std::right; }},
    {"internal", [](std::ostream& o) { o << std::internal; }},
    {"all at once",
     [](std::ostream& o) {
       o.imbue(std::locale(std::locale::classic(), new DecimalComma));
       o << std::hex << std::showbase << std::showpos << std::uppercase << std::showpoint
         << std::scientific << std::setprecision(1) << std::internal << std::setfill('#')
         << std::setw(26);
     }},
};

enum class Shape { Empty, NoRows, Rows };

void fill(Shape shape) {
  FunctionTimer::clearStats();
  if (shape == Shape::NoRows) {
    FunctionTimer::stats_["idle"];
  }
  if (shape == Shape::Rows) {
    for (int i = 0; i < 1234; ++i) {
      FunctionTimer::recordTiming("f", 1.25);
    }
    for (double d : {2.5, -0.5, kInf}) {
      FunctionTimer::recordTiming("g", d);
    }
  }
}

// The rows the caller's state must not change: four digits in decimal, a
// total over a thousand with no grouping, a negative value, infinity in
// lower case.
TEST_F(TimingTest, ReportWithHostileValuesInTheInitialState) {
  fill(Shape::Rows);
  FunctionTimer::printStats(FunctionTimer::Enhanced);

  EXPECT_NE(output().find("\nf       1234        1542.500000 1.250000    1.250000    1.250000    "
                          "1.250000    1.250000    1.250000    \n"),
            std::string::npos);
  EXPECT_NE(output().find("\ng       3           inf         inf         -0.500000   2.500000    "
                          "inf         inf         inf         \n"),
            std::string::npos);
}

// Whatever state the caller left, the report's bytes are those of the initial
// state, and afterwards the stream holds what it held before except for what
// the report documents: width zero, and left adjustment after any table, fixed
// notation with precision 6 after a table with rows.
TEST_F(TimingTest, ReportIgnoresTheCallersStreamStateAndChangesOnlyWhatItDocuments) {
  static const std::ios pristine(nullptr);
  for (const Shape shape : {Shape::Empty, Shape::NoRows, Shape::Rows}) {
    fill(shape);
    for (const FunctionTimer::Mode mode : {FunctionTimer::Basic, FunctionTimer::Enhanced}) {
      std::cout.copyfmt(pristine);
      captured_.str("");
      FunctionTimer::printStats(mode);
      const std::string expected = output();

      for (const StreamState& state : kHostileStates) {
        SCOPED_TRACE(std::string(state.name) + ", shape " +
                     std::to_string(static_cast<int>(shape)) + ", mode " + std::to_string(mode));
        std::cout.copyfmt(pristine);
        state.apply(std::cout);
        const std::ios_base::fmtflags flags = std::cout.flags();
        const std::streamsize precision = std::cout.precision();
        const char fillChar = std::cout.fill();
        const std::locale locale = std::cout.getloc();
        captured_.str("");

        FunctionTimer::printStats(mode);

        EXPECT_EQ(output(), expected);
        std::ios_base::fmtflags expectedFlags = flags;
        std::streamsize expectedPrecision = precision;
        if (shape != Shape::Empty) {
          expectedFlags = (expectedFlags & ~std::ios_base::adjustfield) | std::ios_base::left;
        }
        if (shape == Shape::Rows) {
          expectedFlags = (expectedFlags & ~std::ios_base::floatfield) | std::ios_base::fixed;
          expectedPrecision = 6;
        }
        EXPECT_EQ(std::cout.flags(), expectedFlags);
        EXPECT_EQ(std::cout.precision(), expectedPrecision);
        EXPECT_EQ(std::cout.fill(), fillChar);
        EXPECT_EQ(std::cout.width(), 0);
        EXPECT_TRUE(std::cout.getloc() == locale);
      }
    }
  }
  std::cout.copyfmt(pristine);
}

}  // namespace
