// SPDX-License-Identifier: MIT
#include "timing_prometheus.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "percentile_rank.h"
#include "timing_text.h"

namespace gradient::timing_detail {
namespace {

// Turns recorded durations into Prometheus text, as a summary with quantiles and a histogram on a
// fixed grid. Input arrives as raw samples, a bounded summary or a whole snapshot, and is first
// reduced to a Series holding count, total, quantiles and cumulative bucket counts. One writer
// then sorts the series by name, builds the escaped labels and prints both metrics from them. A
// Series only views its name, so the string behind it must stay alive until the writing is done.
constexpr std::string_view kSummary = "function_duration_seconds";
constexpr std::string_view kHistogram = "function_duration_histogram_seconds";

// The format's own spellings of the values that are not numbers.
void appendValue(std::string& out, double value) {
  // Tested before the sign matters, so a NaN with its sign bit set gets the same spelling as any
  // other.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    appendShortest(out, value);
  }
}

// A label value: the format escapes backslash, double quote and newline,
// and must be UTF-8, so each byte that is not becomes the code point of the
// same number (as in the JSON export); such a name also gets a name_hex
// label with its bytes, so that no two names give one label set.
void appendNameLabels(std::string& out, std::string_view name) {
  out += "name=\"";
  appendEscaped(out, name, [](std::string& text, const Utf8Char& c) {
    if (!c.valid) {
      // An invalid byte is 0x80 or above, so two bytes always hold its code point: 0xE9 becomes
      // 0xC3 0xA9.
      text += static_cast<char>(0xC0 | (c.codePoint >> 6u));
      text += static_cast<char>(0x80 | (c.codePoint & 0x3Fu));
      return true;
    }
    switch (c.codePoint) {
      case '\\':
        text += "\\\\";
        return true;
      case '"':
        text += "\\\"";
        return true;
      case '\n':
        text += "\\n";
        return true;
      default:
        return false;
    }
  });
  out += '"';
  // The lone byte 0xE9 and the valid pair 0xC3 0xA9 both show as the same name; only the first
  // also gets name_hex="e9".
  if (!isValidUtf8(name)) {
    out += ",name_hex=\"";
    for (const char ch : name) {
      appendHex(out, static_cast<unsigned char>(ch), 2);
    }
    out += '"';
  }
}

// metric{labels[,extra]} value
void appendSample(std::string& out, std::string_view metric, std::string_view labels,
                  std::string_view extra, const std::string& value) {
  // Labels and extra are copied as they are, so the caller must have escaped them already.
  out += metric;
  out += '{';
  out += labels;
  if (!extra.empty()) {
    out += ',';
    out += extra;
  }
  out += "} ";
  out += value;
  out += '\n';
}

std::string valueText(double value) {
  std::string text;
  appendValue(text, value);
  return text;
}

// Kept as an integer throughout: a double would round counts above 2^53.
std::string countText(uint64_t value) {
  std::string text;
  appendIntegerText(text, value);
  return text;
}

}  // namespace

namespace {

// The series of `samples`, which it reorders.
Series seriesOfSamples(std::string_view name, std::vector<double>& samples, uint64_t count,
                       double total) {
  // The count must match the number of samples, because the +Inf bucket is printed from it while
  // the finite buckets are counted from the samples.
  Series series{name, count, total, {}, {}};
  // Each sample in the first bucket that holds it; NaN in none but +Inf.
  std::array<uint64_t, kHistogramBounds.size()> inBucket{};
  for (const double s : samples) {
    // The bounds ascend, so the first match is the tightest: 0.002 goes to the 0.0032 bucket, and
    // a sample equal to a bound belongs to that bound. A sample above 100 s matches none, like
    // NaN.
    const auto* const bucket = std::find_if(kHistogramBounds.begin(), kHistogramBounds.end(),
                                            [s](const Bound& bound) { return s <= bound.seconds; });
    if (bucket != kHistogramBounds.end()) {
      ++inBucket.at(static_cast<std::size_t>(bucket - kHistogramBounds.begin()));
    }
  }
  // Prometheus buckets are cumulative: 2, 0 and 3 samples in the first three become 2, 2 and 5.
  uint64_t below = 0;
  for (std::size_t i = 0; i < inBucket.size(); ++i) {
    below += inBucket[i];
    series.atMost[i] = below;
  }
  series.quantiles = selectPercentiles(samples);
  return series;
}

}  // namespace

Series seriesOf(std::string_view name, const FunctionTimer::TimingStats& entry) {
  // A copy, because selecting the percentiles reorders the samples and the entry is const.
  std::vector<double> samples(entry.samples);
  return seriesOfSamples(name, samples, entry.count, entry.totalTime);
}

NamedSeries seriesOf(std::string name, std::vector<double> samples, uint64_t count, double total) {
  // The name stays empty here, since a view of the local string could dangle once that string is
  // moved into the result.
  Series series = seriesOfSamples({}, samples, count, total);
  return {std::move(name), series};
}

NamedSeries seriesOf(const std::string& name, const BoundedSummary& summary) {
  Series series{{}, summary.count(), summary.total(), summary.percentiles(), {}};
  for (std::size_t b = 0; b < kHistogramBounds.size(); ++b) {
    // Already cumulative, so unlike the sample path this needs no running sum.
    series.atMost.at(b) = summary.countAtMost(kHistogramBounds.at(b).seconds);
  }
  return {name, series};
}

void writePrometheus(std::ostream& out, const std::vector<NamedSeries>& series) {
  std::vector<Series> views;
  views.reserve(series.size());
  for (const NamedSeries& s : series) {
    views.push_back(s.series);
    // Views the caller's string, which outlives this call and does not move when the series are
    // sorted.
    views.back().name = s.name;
  }
  writePrometheus(out, std::move(views));
}

void writePrometheus(std::ostream& out, std::vector<Series> series) {
  // Sorting comes before the labels are built, so that labels[i] belongs to series[i] in both
  // passes below. Equal names are not merged and would repeat the same label sets.
  std::sort(series.begin(), series.end(),
            [](const Series& a, const Series& b) { return a.name < b.name; });
  struct Quantile {
    std::string_view label;
    double FunctionTimer::PercentileStats::*field;
  };
  static constexpr Quantile kQuantiles[] = {
      {"quantile=\"0.5\"", &FunctionTimer::PercentileStats::median},
      {"quantile=\"0.9\"", &FunctionTimer::PercentileStats::p90},
      {"quantile=\"0.95\"", &FunctionTimer::PercentileStats::p95},
      {"quantile=\"0.99\"", &FunctionTimer::PercentileStats::p99},
      {"quantile=\"0.999\"", &FunctionTimer::PercentileStats::p999},
  };

  std::vector<std::string> labels;
  for (const Series& s : series) {
    labels.emplace_back();
    appendNameLabels(labels.back(), s.name);
  }

  std::string text =
      "# HELP function_duration_seconds Durations recorded by FunctionTimer, by name.\n"
      "# TYPE function_duration_seconds summary\n";
  writeText(out, text);
  text.clear();
  for (std::size_t i = 0; i < series.size(); ++i) {
    const Series& s = series[i];
    for (const Quantile& q : kQuantiles) {
      appendSample(text, kSummary, labels[i], q.label, valueText(s.quantiles.*q.field));
    }
    appendSample(text, std::string(kSummary) + "_sum", labels[i], {}, valueText(s.total));
    appendSample(text, std::string(kSummary) + "_count", labels[i], {}, countText(s.count));
    // Written out after each name, so the buffer holds the text of one name at a time.
    writeText(out, text);
    text.clear();
  }

  // A second pass over the series, because the format wants all lines of one metric in a single
  // group.
  text =
      "# HELP function_duration_histogram_seconds The same durations, counted on a grid "
      "that every process shares.\n"
      "# TYPE function_duration_histogram_seconds histogram\n";
  writeText(out, text);
  text.clear();
  const std::string bucket = std::string(kHistogram) + "_bucket";
  for (std::size_t i = 0; i < series.size(); ++i) {
    const Series& s = series[i];
    for (std::size_t b = 0; b < kHistogramBounds.size(); ++b) {
      appendSample(text, bucket, labels[i], "le=\"" + std::string(kHistogramBounds[b].text) + '"',
                   countText(s.atMost[b]));
    }
    // Takes in NaN and durations above the last bound, and so equals the _count line.
    appendSample(text, bucket, labels[i], "le=\"+Inf\"", countText(s.count));
    appendSample(text, std::string(kHistogram) + "_sum", labels[i], {}, valueText(s.total));
    appendSample(text, std::string(kHistogram) + "_count", labels[i], {}, countText(s.count));
    writeText(out, text);
    text.clear();
  }
}

void writePrometheus(std::ostream& out, const Snapshot& snapshot) {
  std::vector<Series> series;
  series.reserve(snapshot.size());
  for (const auto& [name, entry] : snapshot) {
    if (entry.count != 0) {
      // The series views the name inside the snapshot, which has to stay unchanged until the write
      // below returns.
      series.push_back(seriesOf(name, entry));
    }
  }
  writePrometheus(out, std::move(series));
}

}  // namespace gradient::timing_detail
