// SPDX-License-Identifier: MIT
#include "timing_prometheus.h"
#include "support/recorded_entry.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

// The timing library's internal names, which this file uses.
namespace timing_detail = gradient::timing_detail;

namespace {

using timing_detail::Snapshot;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string exposition(const Snapshot& snapshot) {
  std::ostringstream out;
  timing_detail::writePrometheus(out, snapshot);
  return out.str();
}

// Both heads must match the writer's text byte for byte, since one test compares the whole output
// with them and another uses the length of this one as an offset.
constexpr const char* kSummaryHead =
    "# HELP function_duration_seconds Durations recorded by FunctionTimer, by name.\n"
    "# TYPE function_duration_seconds summary\n";
constexpr const char* kHistogramHead =
    "# HELP function_duration_histogram_seconds The same durations, counted on a grid that "
    "every process shares.\n"
    "# TYPE function_duration_histogram_seconds histogram\n";

// A name whose entry is empty adds no line at all. Comparing the whole text also shows that
// nothing follows the second head.
TEST(TimingPrometheus, WithoutSeriesHasTheFamiliesHeadsAlone) {
  EXPECT_EQ(exposition({{"never_recorded", {}}}), std::string(kSummaryHead) + kHistogramHead);
}

// The bucket counts are cumulative: a duration on a bound counts in it, NaN
// only in +Inf; the non-numbers are spelled as the format spells them.
TEST(TimingPrometheus, WritesQuantilesSumCountAndCumulativeBuckets) {
  // In ascending order with NaN last, these are 5e-07, 1e-06, 2e-06, 150 and NaN. The middle one
  // gives the median 2e-06, while the 0.9 quantile reaches NaN, and one NaN makes the sum NaN. The
  // bound 1e-06 counts two, 3.2e-06 counts three, and 150 lies above the bound 100, so it joins
  // NaN in +Inf for a total of 5.
  const std::string text = exposition({{"f", recorded({2e-6, 5e-7, 1e-6, kNaN, 150.0})}});
  const char* const kLines[] = {
      "function_duration_seconds{name=\"f\",quantile=\"0.5\"} 2e-06\n",
      "function_duration_seconds{name=\"f\",quantile=\"0.9\"} NaN\n",
      "function_duration_seconds_sum{name=\"f\"} NaN\n",
      "function_duration_seconds_count{name=\"f\"} 5\n",
      "function_duration_histogram_seconds_bucket{name=\"f\",le=\"1e-06\"} 2\n",
      "function_duration_histogram_seconds_bucket{name=\"f\",le=\"1.8e-06\"} 2\n",
      "function_duration_histogram_seconds_bucket{name=\"f\",le=\"3.2e-06\"} 3\n",
      "function_duration_histogram_seconds_bucket{name=\"f\",le=\"0.0001\"} 3\n",
      "function_duration_histogram_seconds_bucket{name=\"f\",le=\"100\"} 3\n",
      "function_duration_histogram_seconds_bucket{name=\"f\",le=\"+Inf\"} 5\n",
      "function_duration_histogram_seconds_count{name=\"f\"} 5\n",
  };
  for (const char* const line : kLines) {
    // The newline ending each expected line pins the whole value, so a count of 2 cannot match 20.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("function_duration_seconds{name=\"f\",quantile=\"0.5\"}"),
            std::string(kSummaryHead).size());  // the summary's series follow its head
}

struct LabelCase {
  const char* what;
  std::string name;
  // The complete text expected between the braces, already escaped.
  const char* labels;
};

TEST(TimingPrometheus, EscapesLabelValuesAndKeepsInvalidBytesApart) {
  // The byte FF is shown as the character U+00FF, which is C3 BF in UTF-8. A name that really
  // holds C3 BF would look the same, so name_hex tells the two apart.
  const LabelCase kCases[] = {
      {"backslash, quote and newline", "a\\b\"c\nd", R"(name="a\\b\"c\nd")"},
      {"other controls as they are", "tab\tcr\r", "name=\"tab\tcr\r\""},
      {"valid UTF-8 as it is", "caf\xC3\xA9", "name=\"caf\xC3\xA9\""},
      {"a byte that is not UTF-8", "\xFF", "name=\"\xC3\xBF\",name_hex=\"ff\""},
  };
  for (const LabelCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string text = exposition({{c.name, recorded({1.0, -kInf})}});
    // 1 plus minus infinity gives the sum -Inf. The closing brace right after the labels makes the
    // match fail if a valid name also got a name_hex.
    EXPECT_NE(text.find(std::string("function_duration_seconds_sum{") + c.labels + "} -Inf\n"),
              std::string::npos)
        << text;
  }
}

}  // namespace
