// SPDX-License-Identifier: MIT
#include "timing_prometheus.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "timing_escape.h"
#include "timing_percentile_rank.h"
#include "timing_rows.h"
#include "timing_text.h"

namespace gradient {
namespace {

// Turns timing data into Prometheus text or OpenMetrics. PrometheusOptions checks the prefix and
// the label names when it is built, so the writer can append them unescaped. A registry copy
// becomes a snapshot, and each snapshot entry with counters a Series; the overload that takes
// Series sorts them, builds each label set once and writes a summary family, then a histogram
// family. Text gathers in one buffer that goes to the stream after each series.
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}

// [a-zA-Z_][a-zA-Z0-9_]*; the empty text is not a name.
bool isName(std::string_view text) {
  // The empty test comes first because front() and begin() + 1 are undefined on an empty view.
  return !text.empty() && isNameStart(text.front()) &&
         std::all_of(text.begin() + 1, text.end(), isNameChar);
}

// The text in double quotes for an error message, each byte that is not
// printable ASCII as \xHH, so that the message itself stays readable.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    // The quote and the backslash are escaped too, though printable, so that the closing quote
    // stays unambiguous: a quote inside the text comes out as \x22.
    if (byte < 0x20 || byte >= 0x7F || ch == '"' || ch == '\\') {
      out += "\\x";
      timing_detail::appendHex(out, byte, 2);
    } else {
      out += ch;
    }
  }
  return out + '"';
}

[[noreturn]] void refuse(const std::string& what) {
  throw std::invalid_argument("gradient timing: " + what);
}

}  // namespace

FunctionTimer::PrometheusOptions::PrometheusOptions(
    std::string prefix, std::vector<std::pair<std::string, std::string>> constantLabels)
    : prefix_(std::move(prefix)), constantLabels_(std::move(constantLabels)) {
  // An empty prefix is allowed and leaves the metric names bare. Nothing is put between prefix and
  // name, so "app_" gives app_function_duration_seconds, while "app" would give
  // appfunction_duration_seconds.
  if (!prefix_.empty() && !isName(prefix_)) {
    refuse("the Prometheus metric name prefix " + quoted(prefix_) +
           " must match [a-zA-Z_][a-zA-Z0-9_]* (a colon is kept for recording rules)");
  }
  // name and name_hex come from appendNameLabels, le from the buckets and quantile from the
  // summary; a constant label of the same name would appear twice in one sample.
  static constexpr std::string_view kWritten[] = {"name", "name_hex", "le", "quantile"};
  for (auto label = constantLabels_.begin(); label != constantLabels_.end(); ++label) {
    const std::string& name = label->first;
    if (!isName(name)) {
      refuse("the Prometheus label name " + quoted(name) + " must match [a-zA-Z_][a-zA-Z0-9_]*");
    }
    if (name.starts_with("__")) {
      refuse("the Prometheus label name " + quoted(name) +
             " starts with \"__\", which Prometheus keeps for its own labels");
    }
    if (std::find(std::begin(kWritten), std::end(kWritten), name) != std::end(kWritten)) {
      refuse("the Prometheus label name " + quoted(name) + " is one the export writes itself");
    }
    // Searches only the labels before this one, so a label never matches itself and the second of
    // two equal names is the one refused.
    if (std::any_of(constantLabels_.begin(), label,
                    [&name](const auto& earlier) { return earlier.first == name; })) {
      refuse("the Prometheus label name " + quoted(name) + " is given twice");
    }
    if (!timing_detail::isValidUtf8(label->second)) {
      refuse("the value " + quoted(label->second) + " of the Prometheus label " + name +
             " is not valid UTF-8");
    }
  }
}

std::string_view FunctionTimer::prometheusContentType(PrometheusFormat format) noexcept {
  return format == PrometheusFormat::OpenMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

namespace timing_detail {
namespace {

constexpr std::string_view kSummary = "function_duration_seconds";
constexpr std::string_view kHistogram = "function_duration_grid_seconds";

// The format's own spellings of the values that are not numbers.
void appendValue(std::string& out, double value) {
  // Both special cases are taken out first, so appendShortest is only given finite values.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    appendShortest(out, value);
  }
}

// The name's labels; a name that is not UTF-8 also gets a name_hex label
// with its bytes, so that no two names give one label set.
void appendNameLabels(std::string& out, std::string_view name) {
  out += "name=";
  appendLabelValue(out, name);
  if (!isValidUtf8(name)) {
    out += ",name_hex=\"";
    appendHexBytes(out, name);
    out += '"';
  }
}

// metric{labels[,extra]} value
void appendSample(std::string& out, std::string_view metric, std::string_view suffix,
                  std::string_view labels, std::string_view extra, std::string_view value) {
  // labels holds at least the name label, so the comma before extra never directly follows the
  // brace. A quantile line reads metric{name="f",quantile="0.5"} 1.5.
  out += metric;
  out += suffix;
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

std::string countText(uint64_t value) {
  std::string text;
  appendIntegerText(text, value);
  return text;
}

// What OpenMetrics allows in a counter (_sum, _count): no NaN, nothing below zero.
bool isCounterValue(double value) {
  // Positive infinity passes, and so does -0.0, since it does not compare below 0.0.
  return !std::isnan(value) && !(value < 0.0);
}

// The series of `samples`, which it reorders.
Series seriesOfSamples(std::string_view name, std::vector<double>& samples, uint64_t count,
                       double total) {
  const GridCounts grid = gridOf(samples);
  return {name, count, total, selectPercentiles(samples), grid.atMost()};
}

void appendHead(std::string& out, std::string_view metric, std::string_view help,
                std::string_view type, bool openMetrics) {
  out += "# HELP ";
  out += metric;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += metric;
  out += ' ';
  out += type;
  out += '\n';
  // OpenMetrics wants a metric's name to end in its unit, so this line relies on both kSummary and
  // kHistogram ending in _seconds.
  if (openMetrics) {
    out += "# UNIT ";
    out += metric;
    out += " seconds\n";
  }
}

}  // namespace

Series seriesOf(std::string_view name, const TimingStats& entry) {
  // Selecting the percentiles reorders the vector, so it works on a copy and the entry keeps its
  // recording order.
  std::vector<double> samples(entry.samples);
  return seriesOfSamples(name, samples, entry.count, entry.totalTime);
}

NamedSeries seriesOf(const std::string& name, const BoundedSummary& summary) {
  // The inner name stays an empty view: one into the string beside it could dangle once the
  // NamedSeries is moved, as a short string keeps its characters inside the object.
  return {name,
          {{}, summary.count(), summary.total(), summary.percentiles(), summary.grid().atMost()}};
}

void writePrometheus(std::ostream& out, std::vector<Series> series, const Exposition& how) {
  std::sort(series.begin(), series.end(),
            [](const Series& a, const Series& b) { return a.name < b.name; });
  const bool openMetrics = how.format == FunctionTimer::PrometheusFormat::OpenMetrics;
  const std::string summary = how.options.prefix() + std::string(kSummary);
  const std::string histogram = how.options.prefix() + std::string(kHistogram);

  std::string constant;
  for (const auto& [name, value] : how.options.constantLabels()) {
    constant += name;
    constant += '=';
    appendLabelValue(constant, value);
    // Every constant label ends in a comma, so the name label can follow directly: env="prod", and
    // then name="f". With no constant labels the text is empty and no stray comma appears.
    constant += ',';
  }
  // Built after the sort, so that labels[i] belongs to series[i] in both loops below; sorting
  // later would put names on the wrong numbers.
  std::vector<std::string> labels;
  labels.reserve(series.size());
  for (const Series& s : series) {
    labels.push_back(constant);
    appendNameLabels(labels.back(), s.name);
  }

  std::string text;
  std::string quantile;
  appendHead(text, summary, "Durations recorded by FunctionTimer, by name.", "summary",
             openMetrics);
  writeText(out, text);
  text.clear();
  // The summary family is finished for all names before the histogram starts, because the format
  // wants the lines of one metric in a single group.
  for (std::size_t i = 0; i < series.size(); ++i) {
    const Series& s = series[i];
    for (const ReportedRank& rank : kReportedRanks) {
      const double value = s.quantiles.*rank.field;
      // Written as a negated comparison so that NaN gets through: OpenMetrics permits a NaN
      // quantile but not a negative one. A value of -0.5 is left out there and still written in
      // the text format.
      if (!openMetrics || !(value < 0.0)) {
        quantile = "quantile=\"";
        quantile += rank.quantile;
        quantile += '"';
        appendSample(text, summary, {}, labels[i], quantile, valueText(value));
      }
    }
    // A sum that OpenMetrics would reject is dropped alone; the summary's _count below is written
    // all the same, unlike the histogram's.
    if (!openMetrics || isCounterValue(s.total)) {
      appendSample(text, summary, "_sum", labels[i], {}, valueText(s.total));
    }
    appendSample(text, summary, "_count", labels[i], {}, countText(s.count));
    writeText(out, text);
    text.clear();
  }

  appendHead(text, histogram, "The same durations, counted on a grid that every process shares.",
             "histogram", openMetrics);
  writeText(out, text);
  text.clear();
  std::string le;
  for (std::size_t i = 0; i < series.size(); ++i) {
    const Series& s = series[i];
    for (std::size_t b = 0; b < kGridBounds.size(); ++b) {
      le = "le=\"";
      le += kGridBounds[b].text;
      le += '"';
      // atMost is already cumulative, as the format requires of buckets, so each count is written
      // as it stands with no running sum.
      appendSample(text, histogram, "_bucket", labels[i], le, countText(s.atMost[b]));
    }
    // The format wants this bucket to equal _count, so it takes count itself. With 7 in the last
    // finite bucket and a count of 9, the other 2 show up only here.
    appendSample(text, histogram, "_bucket", labels[i], "le=\"+Inf\"", countText(s.count));
    // OpenMetrics has a histogram's _count only beside its _sum.
    if (!openMetrics || isCounterValue(s.total)) {
      appendSample(text, histogram, "_sum", labels[i], {}, valueText(s.total));
      appendSample(text, histogram, "_count", labels[i], {}, countText(s.count));
    }
    writeText(out, text);
    text.clear();
  }
  if (openMetrics) {
    // OpenMetrics requires this as the last line. It is written even when there are no series,
    // where the output is just the two heads and this marker.
    writeText(out, "# EOF\n");
  }
}

void writePrometheus(std::ostream& out, const TimingSnapshot& snapshot, const Exposition& how) {
  std::vector<Series> series;
  series.reserve(snapshot.entries.size());
  for (const TimingSnapshotEntry& e : snapshot.entries) {
    if (!hasCounters(e)) {
      continue;
    }
    // The quantiles describe the window; once a window took all of it, the
    // summary has none to give, and says so as Prometheus's own do.
    PercentileStats quantiles = e.percentiles;
    // min and max keep their values, since the writer reads only the fields listed in
    // kReportedRanks. The count, sum and buckets are still reported from the counters.
    if (!hasWindow(e)) {
      for (const ReportedRank& rank : kReportedRanks) {
        quantiles.*rank.field = std::numeric_limits<double>::quiet_NaN();
      }
    }
    series.push_back({e.name, e.counters.count, e.counters.sum, quantiles, e.counters.buckets});
  }
  writePrometheus(out, std::move(series), how);
}

void writePrometheus(std::ostream& out, const RegistryCopy& entries, const Exposition& how) {
  // The temporary snapshot lives until this call returns, which matters because each Series holds
  // only a view of its entry's name.
  writePrometheus(out, snapshotOf(entries), how);
}

}  // namespace timing_detail
}  // namespace gradient
