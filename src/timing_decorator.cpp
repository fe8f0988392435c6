#include "timing_decorator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

std::unordered_map<std::string, FunctionTimer::TimingStats> FunctionTimer::stats_;

namespace {

constexpr std::size_t kMinNameWidth = 8;  // the length of the "Function" heading
constexpr std::size_t kColumnWidth = 12;  // every column after the name
// The separators run 8 characters past the columns (name + 3 x 12 + 8 and
// name + 8 x 12 + 8); readers of the report expect that length.
constexpr std::size_t kBasicSeparatorExtra = 44;
constexpr std::size_t kEnhancedSeparatorExtra = 104;
constexpr int kDecimals = 6;

// floor(n * percent / 100): the product first, then the quotient, each rounded
// to double as written; clamped to the last sample.
std::size_t rankIndex(std::size_t n, double percent) {
  const double position = static_cast<double>(n) * percent / 100.0;
  const auto index = static_cast<uint64_t>(position);
  return static_cast<std::size_t>(std::min<uint64_t>(index, n - 1));
}

// One left-adjusted field: the text, then blanks up to `width`. Text at least
// as wide as the field is written whole with no blank.
template <typename T>
void writeCell(std::ostream& out, const T& value, std::size_t width) {
  out.width(static_cast<std::streamsize>(width));
  out << value;
}

void writeNumberCell(std::ostream& out, double value) {
  out << std::fixed << std::setprecision(kDecimals);
  writeCell(out, value, kColumnWidth);
}

// The first sample of a name: build the record before inserting it, so that
// an allocation failure for either the sample or the map node leaves no entry
// behind. Kept out of line so that recording under a known name, the common
// case, stays a short function without this path's stack frame.
[[gnu::noinline]] void recordFirst(
    std::unordered_map<std::string, FunctionTimer::TimingStats>& stats, const std::string& name,
    double seconds) {
  FunctionTimer::TimingStats entry;
  entry.samples.push_back(seconds);
  entry.count = 1;
  entry.totalTime = 0.0 + seconds;  // from 0.0: a first sample of -0.0 totals +0.0
  stats.try_emplace(name, std::move(entry));
}

}  // namespace

void FunctionTimer::recordTiming(const std::string& name, double seconds) {
  const auto it = stats_.find(name);
  if (it == stats_.end()) {
    recordFirst(stats_, name, seconds);
    return;
  }
  TimingStats& entry = it->second;
  // The append is the only step that can throw; doing it first means a
  // failure leaves count, totalTime and samples as they were.
  entry.samples.push_back(seconds);
  ++entry.count;
  entry.totalTime += seconds;
}

void FunctionTimer::clearStats() {
  stats_.clear();
}

std::unordered_map<std::string, FunctionTimer::TimingStats> FunctionTimer::getStats(Mode /*mode*/) {
  return stats_;
}

FunctionTimer::PercentileStats FunctionTimer::calculatePercentiles(
    const std::vector<double>& samples) {
  PercentileStats result{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  if (samples.empty()) {
    return result;
  }
  std::vector<double> sorted(samples);
  // NaNs go to the end, in no particular order; the numbers before them are
  // then sorted with plain `<`, a strict weak order once no NaN is left.
  const auto numbersEnd =
      std::partition(sorted.begin(), sorted.end(), [](double x) { return !std::isnan(x); });
  std::sort(sorted.begin(), numbersEnd);
  const std::size_t n = sorted.size();
  result.min = sorted.front();
  result.max = sorted.back();
  result.median = sorted[rankIndex(n, 50.0)];
  result.p90 = sorted[rankIndex(n, 90.0)];
  result.p95 = sorted[rankIndex(n, 95.0)];
  result.p99 = sorted[rankIndex(n, 99.0)];
  result.p999 = sorted[rankIndex(n, 99.9)];
  return result;
}

void FunctionTimer::printStats(Mode mode) {
  std::ostream& out = std::cout;
  if (stats_.empty()) {
    out << "No timing statistics available." << std::endl;
    return;
  }
  const bool enhanced = mode != Basic;

  // Entries without samples get no row but still widen the name column.
  std::size_t nameWidth = kMinNameWidth;
  for (const auto& [name, entry] : stats_) {
    nameWidth = std::max(nameWidth, name.size());
  }

  out << (enhanced ? "\nEnhanced Function Timing Statistics:"
                   : "\nBasic Function Timing Statistics:")
      << std::endl;
  const std::string separator(
      nameWidth + (enhanced ? kEnhancedSeparatorExtra : kBasicSeparatorExtra), '-');
  out << separator << std::endl;

  out << std::left;
  writeCell(out, "Function", nameWidth);
  writeCell(out, "Calls", kColumnWidth);
  writeCell(out, "Total (s)", kColumnWidth);
  writeCell(out, "Avg (s)", kColumnWidth);
  if (enhanced) {
    writeCell(out, "Min (s)", kColumnWidth);
    writeCell(out, "Median (s)", kColumnWidth);
    writeCell(out, "P99 (s)", kColumnWidth);
    writeCell(out, "P99.9 (s)", kColumnWidth);
    writeCell(out, "Max (s)", kColumnWidth);
  }
  out << std::endl;
  out << separator << std::endl;

  for (const auto& [name, entry] : stats_) {
    if (entry.count == 0) {
      continue;
    }
    PercentileStats summary{};
    if (enhanced) {
      summary = calculatePercentiles(entry.samples);
    }
    const double average = entry.totalTime / static_cast<double>(entry.count);
    writeCell(out, name, nameWidth);
    writeCell(out, entry.count, kColumnWidth);
    writeNumberCell(out, entry.totalTime);
    writeNumberCell(out, average);
    if (enhanced) {
      writeNumberCell(out, summary.min);
      writeNumberCell(out, summary.median);
      writeNumberCell(out, summary.p99);
      writeNumberCell(out, summary.p999);
      writeNumberCell(out, summary.max);
    }
    out << std::endl;
  }
  out << separator << std::endl;
}
