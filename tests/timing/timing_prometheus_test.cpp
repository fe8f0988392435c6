// SPDX-License-Identifier: MIT
#include "timing_prometheus.h"
#include "support/recorded_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The timing library's internal names, which this file uses.
namespace timing_detail = gradient::timing_detail;

namespace {

using timing_detail::kGridBounds;
using Snapshot = timing_detail::RegistryCopy;
using Format = FunctionTimer::PrometheusFormat;
using Options = FunctionTimer::PrometheusOptions;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Renders a snapshot into a string through the writer under test. Left out, `how` gives the text
// format with no prefix and no constant labels; the tests that need options or OpenMetrics pass
// them as its first and second member.
std::string exposition(const Snapshot& snapshot, const timing_detail::Exposition& how = {}) {
  std::ostringstream out;
  timing_detail::writePrometheus(out, snapshot, how);
  return out.str();
}

// The tests use this head in two ways: as expected text, and by its length, as the offset at which
// the first summary series must start.
constexpr const char* kSummaryHead =
    "# HELP function_duration_seconds Durations recorded by FunctionTimer, by name.\n"
    "# TYPE function_duration_seconds summary\n";
// A metric family has one type, and a summary and a histogram both write `_sum` and `_count`, so
// the buckets stand in a family with a name of its own.
constexpr const char* kHistogramHead =
    "# HELP function_duration_grid_seconds The same durations, counted on a grid that "
    "every process shares.\n"
    "# TYPE function_duration_grid_seconds histogram\n";

// A plain substring search, anchored at neither end. Expected lines therefore carry their "\n",
// which pins the end of the value: without it "} 2" would also be found in "} 20".
bool holds(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

TEST(TimingPrometheus, WithoutSeriesHasTheFamiliesHeadsAlone) {
  // A name with an empty entry counts as no series, so it leaves no sample behind, only the two
  // heads.
  EXPECT_EQ(exposition({{"never_recorded", {}}}), std::string(kSummaryHead) + kHistogramHead);
  // OpenMetrics adds a UNIT line to each head and closes with the EOF marker, which must stand
  // even when there is nothing to write.
  EXPECT_EQ(exposition({}, {{}, Format::OpenMetrics}),
            "# HELP function_duration_seconds Durations recorded by FunctionTimer, by name.\n"
            "# TYPE function_duration_seconds summary\n"
            "# UNIT function_duration_seconds seconds\n"
            "# HELP function_duration_grid_seconds The same durations, counted on a grid that "
            "every process shares.\n"
            "# TYPE function_duration_grid_seconds histogram\n"
            "# UNIT function_duration_grid_seconds seconds\n"
            "# EOF\n");
}

// The bucket counts are cumulative: a duration on a bound counts in it, NaN
// only in +Inf; the non-numbers are spelled as the format spells them.
TEST(TimingPrometheus, WritesQuantilesSumCountAndCumulativeBuckets) {
  // In order, with NaN last, the samples are 5e-7, 1e-6, 2e-6, 150 and NaN. The third is the
  // median, and the 0.9 quantile falls on the fifth, NaN. Three are at most 100 s; 150 and NaN
  // appear in +Inf alone, which makes it 5. One NaN makes both sums NaN.
  const std::string text = exposition({{"f", recorded({2e-6, 5e-7, 1e-6, kNaN, 150.0})}});
  const char* const kLines[] = {
      "function_duration_seconds{name=\"f\",quantile=\"0.5\"} 2e-06\n",
      "function_duration_seconds{name=\"f\",quantile=\"0.9\"} NaN\n",
      "function_duration_seconds_sum{name=\"f\"} NaN\n",
      "function_duration_seconds_count{name=\"f\"} 5\n",
      "function_duration_grid_seconds_bucket{name=\"f\",le=\"1e-06\"} 2\n",
      "function_duration_grid_seconds_bucket{name=\"f\",le=\"1.6e-06\"} 2\n",
      "function_duration_grid_seconds_bucket{name=\"f\",le=\"2e-06\"} 3\n",
      "function_duration_grid_seconds_bucket{name=\"f\",le=\"0.0001\"} 3\n",
      "function_duration_grid_seconds_bucket{name=\"f\",le=\"1.0\"} 3\n",
      "function_duration_grid_seconds_bucket{name=\"f\",le=\"100.0\"} 3\n",
      "function_duration_grid_seconds_bucket{name=\"f\",le=\"+Inf\"} 5\n",
      "function_duration_grid_seconds_sum{name=\"f\"} NaN\n",
      "function_duration_grid_seconds_count{name=\"f\"} 5\n",
  };
  for (const char* const line : kLines) {
    EXPECT_TRUE(holds(text, line)) << line;
  }
  EXPECT_EQ(text.find("function_duration_seconds{name=\"f\",quantile=\"0.5\"}"),
            std::string(kSummaryHead).size());  // the summary's series follow its head
}

// `labels` is the whole text expected between the braces, not just a part of it.
struct LabelCase {
  const char* what;
  std::string name;
  const char* labels;
};

TEST(TimingPrometheus, EscapesLabelValuesAndKeepsInvalidBytesApart) {
  // A byte that is not UTF-8 is written as the code point of the same value, 0xFF as U+00FF (C3
  // BF). That alone would look like a name that really is U+00FF, so the `name_hex` label keeps
  // the two apart.
  const LabelCase kCases[] = {
      {"backslash, quote and newline", "a\\b\"c\nd", R"(name="a\\b\"c\nd")"},
      {"other controls as they are", "tab\tcr\r", "name=\"tab\tcr\r\""},
      {"valid UTF-8 as it is", "caf\xC3\xA9", "name=\"caf\xC3\xA9\""},
      {"a byte that is not UTF-8", "\xFF", "name=\"\xC3\xBF\",name_hex=\"ff\""},
  };
  for (const LabelCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string text = exposition({{c.name, recorded({1.0, -kInf})}});
    // The sum of 1.0 and -Inf is -Inf, which also checks how the format spells it. The closing
    // brace right after the labels shows that a valid name gets no `name_hex`.
    EXPECT_TRUE(holds(text, std::string("function_duration_seconds_sum{") + c.labels + "} -Inf\n"))
        << text;
  }
}

// The grid as each storage counts it, beside a plain count of `s <= bound`.
struct GridCounts {
  // One count for each bound, at the same index as in `kGridBounds`, so the vectors compare
  // element by element.
  std::vector<uint64_t> plain, exact, bounded;
};

// Counts the same durations three ways: directly against the bounds, through the exact storage,
// and through the bounded one. The direct count is the reference; a NaN fails every `<=` there and
// so lands in no bucket, while -Inf lands in all of them.
GridCounts gridCounts(const std::vector<double>& durations) {
  GridCounts counts;
  for (const auto& bound : kGridBounds) {
    counts.plain.push_back(static_cast<uint64_t>(std::count_if(
        durations.begin(), durations.end(), [&bound](double s) { return s <= bound.seconds; })));
  }
  const timing_detail::Series exact = timing_detail::seriesOf("x", recorded(durations));
  counts.exact.assign(exact.atMost.begin(), exact.atMost.end());
  // Recorded in two summaries and merged, as the registry gathers threads.
  const auto first = std::make_unique<timing_detail::BoundedSummary>();
  const auto second = std::make_unique<timing_detail::BoundedSummary>();
  // Even indices go to the first summary and odd ones to the second, so the merge has to add up
  // two filled grids rather than copy one.
  for (std::size_t i = 0; i < durations.size(); ++i) {
    (i % 2 == 0 ? *first : *second).record(durations[i]);
  }
  first->merge(*second);
  const timing_detail::NamedSeries bounded = timing_detail::seriesOf("x", *first);
  counts.bounded.assign(bounded.series.atMost.begin(), bounded.series.atMost.end());
  return counts;
}

// Finds a bucket by the text of its bound, so a test also fixes how that bound is spelled in `le`.
// An unknown text fails the test without stopping it, and the 0 only gives the caller something to
// return with.
uint64_t bucketAt(const std::vector<uint64_t>& atMost, std::string_view le) {
  for (std::size_t i = 0; i < kGridBounds.size(); ++i) {
    if (kGridBounds[i].text == le) {
      return atMost[i];
    }
  }
  ADD_FAILURE() << "no bound " << le;
  return 0;
}

// Millisecond timers give durations on the grid's bounds, and a fleet's
// buckets only add up if every process counts each duration in its bucket
// exactly: a duration equal to a bound is at most it, the next double above
// is not.
TEST(TimingPrometheus, CountsEachDurationInItsGridBucketExactlyInBothStorages) {
  // 2000 durations. The division rounds to the nearest double, so 2 / 1000.0 is the very double
  // that the literal 0.002 gives, and each value can be equal to a bound.
  std::vector<double> milliseconds;
  for (int ms = 1; ms <= 20; ++ms) {
    milliseconds.insert(milliseconds.end(), 100, ms / 1000.0);
  }
  // Seven of these lie below the smallest bound, 1e-06: all from -kInf to 1e-300, and 9e-7. The
  // other four, 101.0, 1e300, kInf and kNaN, are at most no bound at all.
  std::vector<double> edges = {-kInf, -1.0,  -0.0,  0.0,  5e-324, 1e-300,
                               9e-7,  101.0, 1e300, kInf, kNaN};
  // Three values for each of the 81 bounds. At 1e-06 the bound and the double below it count,
  // which gives 7 + 2 = 9; at 100.0 all but the double above it do, 7 + 243 - 1 = 249.
  for (const auto& bound : kGridBounds) {
    edges.push_back(bound.seconds);
    edges.push_back(std::nextafter(bound.seconds, 0.0));
    edges.push_back(std::nextafter(bound.seconds, kInf));
  }
  struct Case {
    const char* what;
    std::vector<double> durations;
    std::vector<std::pair<const char*, uint64_t>> buckets;
  };
  const Case kCases[] = {
      {"0.5, 1.0 and 2.0 s", {0.5, 1.0, 2.0}, {{"0.5", 1}, {"1.0", 2}, {"2.0", 3}}},
      {"1 to 20 ms, 100 of each",
       milliseconds,
       {{"0.001", 100}, {"0.00125", 100}, {"0.002", 200}, {"0.01", 1000}, {"0.02", 2000}}},
      {"every bound and the doubles beside it, and the outliers",
       edges,
       {{"1e-06", 7 + 2}, {"100.0", 7 + 3 * 81 - 1}}},  // 7 outliers at most every bound
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const GridCounts counts = gridCounts(c.durations);
    EXPECT_EQ(counts.exact, counts.plain);
    EXPECT_EQ(counts.bounded, counts.plain);
    // The plain count reads the same `kGridBounds` as the library, so a wrong bound would shift
    // all three alike. These counts, worked out by hand for a bound's text, would show it.
    for (const auto& [le, count] : c.buckets) {
      EXPECT_EQ(bucketAt(counts.bounded, le), count) << "le=" << le;
    }
  }
}

// PromQL's histogram_quantile on cumulative buckets: the bucket that holds
// the rank, and linear interpolation within it from the bound below (0 for
// the first).
double histogramQuantile(double q, const timing_detail::Series& series) {
  // The rank must be above 0, so q and the count must be too. Then the bucket found below is the
  // first to reach the rank, the one before it fell short, and `count - below` cannot be zero.
  const double rank = q * static_cast<double>(series.count);
  for (std::size_t b = 0; b < kGridBounds.size(); ++b) {
    const auto count = static_cast<double>(series.atMost[b]);
    if (count >= rank) {
      const double start = b == 0 ? 0.0 : kGridBounds[b - 1].seconds;
      const double below = b == 0 ? 0.0 : static_cast<double>(series.atMost[b - 1]);
      // With 2 durations at most the lower bound, 6 at most the upper and a rank of 3, the result
      // lies (3 - 2) / (6 - 2), a quarter, of the way through the bucket.
      return start + (kGridBounds[b].seconds - start) * (rank - below) / (count - below);
    }
  }
  // The rank lies in +Inf, which has no upper end to interpolate to; PromQL answers with the
  // highest finite bound, too.
  return kGridBounds.back().seconds;
}

// The mix of a service: 97 % of calls from 1 to 5 ms, 3 % from 20 to 40 ms,
// spread evenly over each range (`scale` moves it along the grid).
std::vector<double> serviceMix(double scale) {
  std::vector<double> durations;
  constexpr double kGoldenFraction = 0.6180339887498949;
  for (int i = 0; i < 100'000; ++i) {
    // The fractional parts of the multiples of this constant fill 0 to 1 evenly and are the same
    // in every run, so the mix needs no random numbers.
    const double u = std::fmod(i * kGoldenFraction, 1.0);
    // Three of every hundred calls are slow. At scale 1, 97,000 of the 100,000 are at most 5 ms,
    // so the p99 is 2,000 into the 3,000 slow ones, near 20 + 20 * 2/3 = 33.3 ms.
    durations.push_back(scale * (i % 100 < 3 ? 20e-3 + 20e-3 * u : 1e-3 + 4e-3 * u));
  }
  return durations;
}

// Where the grid puts PromQL's p99 on the mix, against the exact p99: within
// 3 %, wherever the mix lies on the grid (the grid repeats every decade).
TEST(TimingPrometheus, GridBringsHistogramQuantileWithinThreePercentOfP99) {
  // The factors step through one decade, so the p99 falls at different places within its bucket,
  // where interpolation errs by different amounts.
  for (const double scale :
       {1.0, 1.12, 1.26, 1.41, 1.58, 1.78, 2.0, 2.24, 2.51, 2.82, 3.16, 3.98, 5.01, 6.31, 7.94}) {
    SCOPED_TRACE(scale);
    std::vector<double> durations = serviceMix(scale);
    const timing_detail::Series series = timing_detail::seriesOf("mix", recorded(durations));
    const double estimate = histogramQuantile(0.99, series);
    // The ratio makes the tolerance relative: the p99 itself moves from about 33 ms to about 265
    // ms over the scales.
    EXPECT_NEAR(estimate / series.quantiles.p99, 1.0, 0.03)
        << "histogram_quantile " << estimate << ", p99 " << series.quantiles.p99;
  }
}

TEST(TimingPrometheus, PrefixesEveryMetricAndPutsConstantLabelsFirst) {
  // The label value holds a quote and a newline, so constant labels must be escaped as names are.
  // They keep the order given here and come before `name`, with `quantile` or `le` last.
  const Options options("checkout_", {{"service", "pay \"eu\"\n"}, {"zone", "b"}});
  const std::string text = exposition({{"f", recorded({0.002})}}, {options});
  const char* const kLines[] = {
      "# TYPE checkout_function_duration_seconds summary\n",
      "checkout_function_duration_seconds{service=\"pay \\\"eu\\\"\\n\",zone=\"b\",name=\"f\","
      "quantile=\"0.5\"} 0.002\n",
      "# TYPE checkout_function_duration_grid_seconds histogram\n",
      "checkout_function_duration_grid_seconds_bucket{service=\"pay \\\"eu\\\"\\n\",zone=\"b\","
      "name=\"f\",le=\"0.002\"} 1\n",
      "checkout_function_duration_grid_seconds_count{service=\"pay \\\"eu\\\"\\n\",zone=\"b\","
      "name=\"f\"} 1\n",
  };
  for (const char* const line : kLines) {
    EXPECT_TRUE(holds(text, line)) << line;
  }
  // `holds` would find the bare name inside the prefixed one, so the newline in front limits the
  // search to samples that start a line without the prefix.
  EXPECT_FALSE(holds(text, "\nfunction_duration"));
}

TEST(TimingPrometheus, RefusesPrefixesAndLabelsThatPrometheusWouldNot) {
  struct Case {
    const char* what;
    std::string prefix;
    std::vector<std::pair<std::string, std::string>> labels;
    const char* message;  // a part of the error's text
  };
  // The messages show a bad byte escaped, as \xc3, not raw. `__address__` fits the pattern for
  // names and is refused for its two leading underscores; a single one is accepted further down.
  const Case kCases[] = {
      {"a prefix that starts with a digit", "1st_", {}, "prefix \"1st_\" must match"},
      {"a colon, kept for recording rules", "job:", {}, "colon is kept for recording rules"},
      {"a dash", "my-app_", {}, "must match [a-zA-Z_][a-zA-Z0-9_]*"},
      {"a byte that is not ASCII", "caf\xC3\xA9", {}, "prefix \"caf\\xc3\\xa9\""},
      {"an empty label name", "", {{"", "x"}}, "label name \"\" must match"},
      {"a label name with a dot", "", {{"service.name", "x"}}, "\"service.name\" must match"},
      {"a reserved label name", "", {{"__address__", "x"}}, "Prometheus keeps for its own"},
      {"the name label", "", {{"name", "x"}}, "\"name\" is one the export writes"},
      {"the le label", "", {{"le", "x"}}, "\"le\" is one the export writes"},
      {"the quantile label", "", {{"quantile", "x"}}, "\"quantile\" is one the export writes"},
      {"the name_hex label", "", {{"name_hex", "x"}}, "\"name_hex\" is one the export writes"},
      {"a label given twice", "", {{"a", "x"}, {"b", "y"}, {"a", "z"}}, "\"a\" is given twice"},
      {"a value that is not UTF-8",
       "",
       {{"service", "\xFF"}},
       "value \"\\xff\" of the Prometheus label service is not valid UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    try {
      // The constructor does the checking, so building the options is all that must throw. An
      // exception of another type is not caught here and fails the test.
      const Options options(c.prefix, c.labels);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_TRUE(holds(error.what(), c.message)) << error.what();
    }
  }
  // What Prometheus takes, the empty prefix included.
  EXPECT_NO_THROW(Options("", {{"service", ""}, {"_zone9", "caf\xC3\xA9\n\"\\"}}));
  EXPECT_NO_THROW(Options("_App_2_"));
}

// OpenMetrics allows a counter no NaN and nothing below zero, and a quantile
// nothing below zero: those samples are left out, the rest stays.
TEST(TimingPrometheus, OpenMetricsLeavesOutWhatItCannotHoldAndEnds) {
  // The sum of `neg` is -1.0 + 0.5 = -0.5 and that of `nan` is NaN, so both lose their sums; `ok`
  // shows that its neighbours do not affect it.
  const std::string text = exposition(
      {{"neg", recorded({-1.0, 0.5})}, {"nan", recorded({kNaN})}, {"ok", recorded({0.5})}},
      {{}, Format::OpenMetrics});
  // A NaN quantile stays, unlike a NaN sum. The summary keeps its count without a sum, and the
  // +Inf bucket still gives the histogram's total.
  const char* const kPresent[] = {
      "function_duration_seconds{name=\"neg\",quantile=\"0.5\"} 0.5\n",
      "function_duration_seconds_count{name=\"neg\"} 2\n",
      "function_duration_grid_seconds_bucket{name=\"neg\",le=\"1e-06\"} 1\n",
      "function_duration_grid_seconds_bucket{name=\"neg\",le=\"+Inf\"} 2\n",
      "function_duration_seconds{name=\"nan\",quantile=\"0.5\"} NaN\n",
      "function_duration_grid_seconds_bucket{name=\"nan\",le=\"+Inf\"} 1\n",
      "function_duration_seconds_sum{name=\"ok\"} 0.5\n",
      "function_duration_grid_seconds_sum{name=\"ok\"} 0.5\n",
      "function_duration_grid_seconds_count{name=\"ok\"} 1\n",
  };
  for (const char* const line : kPresent) {
    EXPECT_TRUE(holds(text, line)) << line;
  }
  // Apart from the first, these parts stop at the closing brace, so the sample is found whatever
  // its value. The histogram's count goes together with its sum.
  const char* const kAbsent[] = {
      "quantile=\"0.5\"} -1\n",
      "function_duration_seconds_sum{name=\"neg\"}",
      "function_duration_seconds_sum{name=\"nan\"}",
      "function_duration_grid_seconds_sum{name=\"neg\"}",
      "function_duration_grid_seconds_count{name=\"neg\"}",
      "function_duration_grid_seconds_count{name=\"nan\"}",
  };
  for (const char* const part : kAbsent) {
    EXPECT_FALSE(holds(text, part)) << part;
  }
  // The grid family follows the summary and `ok` comes last in it, so its count is the final
  // sample, and nothing may follow the EOF marker.
  EXPECT_TRUE(text.ends_with("function_duration_grid_seconds_count{name=\"ok\"} 1\n# EOF\n"));
  // The text format keeps every sample.
  EXPECT_TRUE(holds(exposition({{"neg", recorded({-1.0, 0.5})}}),
                    "function_duration_seconds_sum{name=\"neg\"} -0.5\n"));
}

// A scraper chooses its parser by the content type, so a server must send the one for the format
// it passed to the writer.
TEST(TimingPrometheus, NamesTheContentTypeOfEachFormat) {
  EXPECT_EQ(FunctionTimer::prometheusContentType(Format::Text),
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(FunctionTimer::prometheusContentType(Format::OpenMetrics),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

}  // namespace
