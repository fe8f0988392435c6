#include "timing_decorator.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <iostream>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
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
// To end a line is to write a newline and flush, so that a report interleaves
// correctly with the caller's own output, whatever buffering it chose.
void endLine(std::ostream& out) {
  out.put('\n');
  out.flush();
}

std::size_t rankIndex(std::size_t n, double percent) {
  const double position = static_cast<double>(n) * percent / 100.0;
  const auto index = static_cast<uint64_t>(position);
  return static_cast<std::size_t>(std::min<uint64_t>(index, n - 1));
}

// The report formats every field itself and writes it unformatted, so that
// nothing the caller left on the stream (fill, width, base, sign, locale,
// notation, precision, case) reaches the bytes.

// Blanks up to `width` after a text of `length` bytes; none when the text
// already fills the field.
void writeBlanks(std::ostream& out, std::size_t length, std::size_t width) {
  static constexpr char kBlanks[] = "                ";
  constexpr std::size_t kChunk = sizeof kBlanks - 1;
  for (std::size_t missing = width > length ? width - length : 0; missing > 0;) {
    const std::size_t n = std::min(missing, kChunk);
    out.write(kBlanks, static_cast<std::streamsize>(n));
    missing -= n;
  }
}

// One left-adjusted field: the text, then blanks up to `width`. Text at least
// as wide as the field is written whole with no blank.
void writeCell(std::ostream& out, std::string_view text, std::size_t width) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  writeBlanks(out, text.size(), width);
}

// Digits only: no sign, base prefix or grouping.
void writeCountCell(std::ostream& out, uint64_t value) {
  std::array<char, std::numeric_limits<uint64_t>::digits10 + 2> text{};
  char* const end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
  writeCell(out, {text.data(), static_cast<std::size_t>(end - text.data())}, kColumnWidth);
}

// Fixed notation, six decimals, correctly rounded, '.' as the point, '-' for a
// negative value and nothing for a positive one; nan and inf in lower case.
void writeNumberCell(std::ostream& out, double value) {
  // DBL_MAX has 309 digits before the point; then the sign, the point and six decimals.
  std::array<char, std::numeric_limits<double>::max_exponent10 + 1 + 2 + kDecimals> text{};
  char* const end = std::to_chars(text.data(), text.data() + text.size(), value,
                                  std::chars_format::fixed, kDecimals)
                        .ptr;
  writeCell(out, {text.data(), static_cast<std::size_t>(end - text.data())}, kColumnWidth);
}

// Writes `text` and ends the line: a newline, then a flush.
void writeLine(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  endLine(out);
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
  // A width the caller left pending would otherwise apply to the caller's
  // next output; every write clears it, and so does the report.
  out.width(0);
  if (stats_.empty()) {
    writeLine(out, "No timing statistics available.");
    return;
  }
  const bool enhanced = mode != Basic;

  // Entries without samples get no row but still widen the name column.
  std::size_t nameWidth = kMinNameWidth;
  for (const auto& [name, entry] : stats_) {
    nameWidth = std::max(nameWidth, name.size());
  }

  writeLine(out, enhanced ? "\nEnhanced Function Timing Statistics:"
                          : "\nBasic Function Timing Statistics:");
  const std::string separator(
      nameWidth + (enhanced ? kEnhancedSeparatorExtra : kBasicSeparatorExtra), '-');
  writeLine(out, separator);

  // The report is left-adjusted, and says so on the stream: callers rely on
  // finding it set afterwards, as on fixed notation with six decimals below.
  out.setf(std::ios_base::left, std::ios_base::adjustfield);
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
  endLine(out);
  writeLine(out, separator);

  for (const auto& [name, entry] : stats_) {
    if (entry.count == 0) {
      continue;
    }
    PercentileStats summary{};
    if (enhanced) {
      summary = calculatePercentiles(entry.samples);
    }
    out.setf(std::ios_base::fixed, std::ios_base::floatfield);
    out.precision(kDecimals);
    const double average = entry.totalTime / static_cast<double>(entry.count);
    writeCell(out, name, nameWidth);
    writeCountCell(out, entry.count);
    writeNumberCell(out, entry.totalTime);
    writeNumberCell(out, average);
    if (enhanced) {
      writeNumberCell(out, summary.min);
      writeNumberCell(out, summary.median);
      writeNumberCell(out, summary.p99);
      writeNumberCell(out, summary.p999);
      writeNumberCell(out, summary.max);
    }
    endLine(out);
  }
  writeLine(out, separator);
}
