// SPDX-License-Identifier: MIT
#include "timing_summary.h"

#include <gradient/timing_decorator.h>

#include <gtest/gtest.h>

#include "support/timing_distributions.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The timing library's internal names, which this file uses.
namespace timing_detail = gradient::timing_detail;

namespace {

using timing_detail::BoundedSummary;
using Percentiles = FunctionTimer::PercentileStats;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

BoundedSummary summaryOf(const std::vector<double>& samples) {
  BoundedSummary summary;
  for (const double s : samples) {
    summary.record(s);
  }
  return summary;
}

// The same value, -0.0 and +0.0 apart and NaN equal to NaN; or, for finite
// nonzero values, within `tolerance` of `exact` relative to it.
bool close(double bounded, double exact, double tolerance) {
  if (std::isnan(exact) || std::isnan(bounded)) {
    return std::isnan(exact) && std::isnan(bounded);
  }
  if (bounded == exact) {
    return std::signbit(bounded) == std::signbit(exact);
  }
  return std::isfinite(exact) && std::fabs(bounded - exact) <= tolerance * std::fabs(exact);
}

// Every field of the bounded summary against calculatePercentiles of the same
// samples: min and max exact, the percentiles within 1 %.
void expectMatchesExact(const std::vector<double>& samples, const BoundedSummary& summary) {
  const Percentiles exact = FunctionTimer::calculatePercentiles(samples);
  const Percentiles bounded = summary.percentiles();
  const struct {
    const char* field;
    double bounded;
    double exact;
    double tolerance;
  } kFields[] = {
      {"min", bounded.min, exact.min, 0.0},  {"median", bounded.median, exact.median, 0.01},
      {"p90", bounded.p90, exact.p90, 0.01}, {"p95", bounded.p95, exact.p95, 0.01},
      {"p99", bounded.p99, exact.p99, 0.01}, {"p99.9", bounded.p999, exact.p999, 0.01},
      {"max", bounded.max, exact.max, 0.0}};
  for (const auto& f : kFields) {
    EXPECT_TRUE(close(f.bounded, f.exact, f.tolerance))
        << f.field << ": bounded " << f.bounded << ", exact " << f.exact;
  }
}

double exactTotal(const std::vector<double>& samples) {
  double total = 0.0;
  for (const double s : samples) {
    total += s;
  }
  return total;
}

TEST(BoundedSummary, PercentilesAreWithinOnePercentOfTheExactOnes) {
  for (const Distribution& d : distributions()) {
    SCOPED_TRACE(d.what);
    const BoundedSummary summary = summaryOf(d.samples);
    EXPECT_EQ(summary.count(), d.samples.size());
    EXPECT_EQ(summary.total(), exactTotal(d.samples));  // the same additions, in the same order
    expectMatchesExact(d.samples, summary);
  }
}

// The worst places for the bound are the edges of the buckets: every bucket's
// lowest and highest value, as the median between two durations far below
// and far above it (neither of them an extreme that is kept exactly).
TEST(BoundedSummary, EveryBucketEdgeFrom1NsTo1e6SecondsIsWithinOnePercent) {
  for (std::size_t i = 0; i < BoundedSummary::kBuckets; ++i) {
    const double lower = BoundedSummary::lowerEdge(i);
    const double highest = std::nextafter(BoundedSummary::upperEdge(i), 0.0);
    if (highest < 1e-9 || lower > 1e6) {
      continue;
    }
    for (const double value : {lower, highest}) {
      const std::vector<double> samples = {1e-12, 1e-12, value, value, 1e9, 1e9};
      const double median = summaryOf(samples).percentiles().median;
      ASSERT_LE(std::fabs(median - value), 0.01 * value) << "bucket " << i << ", " << value;
    }
  }
}

struct PlacementCase {
  const char* what;
  std::vector<double> samples;
};

// Zeros, negatives, infinities and NaN fall where the exact summary puts them.
TEST(BoundedSummary, PlacesZerosNegativesInfinitiesAndNaNAsTheExactSummary) {
  const PlacementCase kCases[] = {
      {"zeros of both signs", {0.0, -0.0, 0.0, -0.0, 0.0}},
      {"NaN last, max NaN", {kNaN, 1e-3, kNaN, 2e-3}},
      {"only NaN", {kNaN, kNaN}},
      {"infinities at both ends", {kInf, 1e-3, -kInf, 2e-3, 3e-3}},
      {"negatives before zero", {-2.0, 1e-3, -0.0, -1.0, 2e-3, 0.0}},
      {"everything at once",
       {kNaN, kInf, -kInf, -0.5, -0.0, 0.0, 1e-3, 5e-3, 2.0, kNaN, 1e-15, 1e12}},
      {"below and above the buckets", {1e-15, 2e-15, 1e12, 3e12, 1e-3}},
      // min and max are exact for every finite double, the buckets' range or not.
      {"only below the buckets", {1e-10, 3e-10}},
      {"subnormal and smallest normal", {5e-324, 2.2e-308}},
      {"largest finite", {1e300, std::numeric_limits<double>::max()}},
  };
  for (const PlacementCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const BoundedSummary summary = summaryOf(c.samples);
    EXPECT_EQ(summary.count(), c.samples.size());
    EXPECT_TRUE(close(summary.total(), exactTotal(c.samples), 0.0));
    expectMatchesExact(c.samples, summary);
  }
  EXPECT_TRUE(close(BoundedSummary().percentiles().max, 0.0, 0.0));
  EXPECT_TRUE(close(BoundedSummary().percentiles().median, 0.0, 0.0));
}

TEST(BoundedSummary, MergedSummariesReportAsOneOfAllTheDurations) {
  const std::vector<Distribution> all = distributions();
  const std::vector<double>& a = all[2].samples;  // log-normal
  const std::vector<double>& b = all[3].samples;  // bimodal
  BoundedSummary merged = summaryOf(a);
  merged.merge(summaryOf(b));
  merged.merge(summaryOf({kNaN, -0.0, -1.0}));
  std::vector<double> both(a);
  both.insert(both.end(), b.begin(), b.end());
  both.insert(both.end(), {kNaN, -0.0, -1.0});
  EXPECT_EQ(merged.count(), both.size());
  expectMatchesExact(both, merged);
}

// A merge adds every bucket the other summary counted in, as recording its
// durations would: each case merges `added` into a summary of `base`, and
// every count at most a bound, on the export's grid too, and every
// percentile must equal those of one summary of both.
TEST(BoundedSummary, MergeCountsAsRecordingTheSameDurations) {
  const struct {
    const char* what;
    std::vector<double> base;
    std::vector<double> added;
  } kCases[] = {
      {"one duration into nothing", {}, {1e-3}},
      {"the two ends of an octave", {5e-3}, {1.0, 1.999}},
      {"the first and the last bucket",
       {1e-3},
       {std::ldexp(1.0, -31), std::nextafter(std::ldexp(1.0, 22), 0.0)}},
      {"in range with one below it", {2e-3}, {1e-12, 3e-3}},
      {"in range with one above it", {2e-3}, {3e-3, 1e9}},
      {"only outside the range, zeros and NaN", {2e-3}, {1e-12, 1e9, 0.0, -1.0, kNaN}},
      {"nothing positive", {2e-3}, {-0.0, -kInf}},
      {"negatives below the grid into positives", {2e-3}, {-1.0, -2.0}},
      {"on grid bounds, into nothing", {}, {1e-3, 0.01, 1.0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<double> both(c.base);
    both.insert(both.end(), c.added.begin(), c.added.end());
    const BoundedSummary direct = summaryOf(both);
    BoundedSummary merged = summaryOf(c.base);
    merged.merge(summaryOf(c.added));
    EXPECT_EQ(merged.count(), direct.count());
    EXPECT_EQ(merged.grid().atMost(), direct.grid().atMost());
    for (const double s : both) {
      for (const double bound : {s * 0.99, s, s * 1.01}) {
        if (bound > 0.0) {
          EXPECT_EQ(merged.countAtMost(bound), direct.countAtMost(bound)) << "at most " << bound;
        }
      }
    }
    const Percentiles a = merged.percentiles();
    const Percentiles b = direct.percentiles();
    for (const auto& [x, y] : {std::pair{a.min, b.min},
                               {a.median, b.median},
                               {a.p90, b.p90},
                               {a.p99, b.p99},
                               {a.p999, b.p999},
                               {a.max, b.max}}) {
      EXPECT_TRUE(close(x, y, 0.0)) << x << " against " << y;
    }
  }
}

// A read moves a thread's summary into a name that has none yet, with the
// name's first durations counted before the thread's: that must hold, byte
// for byte, what making a summary of those durations and merging the
// thread's into it holds, total and its rounding order included.
TEST(BoundedSummary, DurationsRecordedBeforeCountAsAMergeIntoThem) {
  const struct {
    const char* what;
    std::vector<double> before;
    std::vector<double> own;
  } kCases[] = {
      {"nothing before", {}, {1e-3, 2e-3}},
      {"into nothing", {1e-3}, {}},
      {"a total that rounds by order", {1.0, 1e16}, {1.0}},
      {"signed zeros and NaN", {-0.0, kNaN}, {-0.0, 0.0}},
      {"extremes on both sides", {1e-12, -1.0, kInf}, {5e-3, 1e9, -kInf}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto merged = std::make_unique<BoundedSummary>();
    for (const double s : c.before) {
      merged->record(s);
    }
    merged->merge(summaryOf(c.own));
    const auto taken = std::make_unique<BoundedSummary>();
    for (const double s : c.own) {
      taken->record(s);
    }
    double total = 0.0;
    for (const double s : c.before) {
      total += s;
    }
    taken->recordBefore(c.before, total);
    EXPECT_EQ(std::memcmp(taken.get(), merged.get(), sizeof(BoundedSummary)), 0);
  }
}

// A cleared summary is a new one, byte for byte (both made value-initialised,
// so that their padding is zero too): it zeroes only the buckets it counted
// in, and must forget every other field.
TEST(BoundedSummary, ClearedIsANewSummary) {
  const auto fresh = std::make_unique<BoundedSummary>();
  const auto cleared = std::make_unique<BoundedSummary>();
  for (const double s : {1e-3, 2.5, 1e-12, 1e9, 0.0, -0.0, -1.0, kInf, -kInf, kNaN, 1e-9, 3e5}) {
    cleared->record(s);
  }
  cleared->clear();
  EXPECT_EQ(std::memcmp(cleared.get(), fresh.get(), sizeof(BoundedSummary)), 0);
}

// The summary holds its buckets in itself and owns nothing on the heap, so
// its size is the memory a name takes, however many durations it counts.
TEST(BoundedSummary, TakesAtMost17KiBWhateverTheNumberOfDurations) {
  static_assert(sizeof(BoundedSummary) <= std::size_t{17} * 1024);
  static_assert(std::is_trivially_copyable_v<BoundedSummary>);
  static_assert(
      std::is_nothrow_invocable_v<decltype(&BoundedSummary::record), BoundedSummary&, double>);
}

// countAtMost, for histogram exports, against a count of the samples: exact
// where no bucket straddles the bound, off by at most the samples near it.
TEST(BoundedSummary, CountsTheDurationsAtMostABound) {
  const std::vector<Distribution> all = distributions();
  for (const std::size_t which : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
    const std::vector<double>& samples = all[which].samples;
    SCOPED_TRACE(all[which].what);
    const BoundedSummary summary = summaryOf(samples);
    for (int step = 0; step <= 32; ++step) {  // 4 bounds a decade from 1 us to 100 s
      const double bound = 1e-6 * std::pow(10.0, step / 4.0);
      uint64_t exact = 0;
      uint64_t near = 0;
      for (const double s : samples) {
        exact += s <= bound ? 1 : 0;
        near += s >= bound / 1.02 && s <= bound * 1.02 ? 1 : 0;
      }
      const uint64_t counted = summary.countAtMost(bound);
      EXPECT_LE(counted > exact ? counted - exact : exact - counted, near) << "bound " << bound;
    }
  }
  const BoundedSummary special = summaryOf({-kInf, -1.0, -0.0, 0.0, 1e-3, kInf, kNaN});
  EXPECT_EQ(special.countAtMost(1e-4), 4u);
  EXPECT_EQ(special.countAtMost(1e-3), 5u);
  EXPECT_EQ(special.countAtMost(kInf), 6u);  // NaN is at most no bound
}

}  // namespace
