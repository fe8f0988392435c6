// SPDX-License-Identifier: MIT
#include "timing_decorator.h"

#include "percentile_rank.h"
#include "timing_prometheus.h"
#include "timing_registry.h"
#include "timing_report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <ios>
#include <iostream>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gradient {

namespace {

constexpr std::size_t kMinNameWidth = 8;  // the length of the "Function" heading
constexpr std::size_t kColumnWidth = 12;  // every column after the name
// The separators run 8 characters past the columns (name + 3 x 12 + 8 and
// name + 8 x 12 + 8); readers of the report expect that length.
constexpr std::size_t kBasicSeparatorExtra = 44;
constexpr std::size_t kEnhancedSeparatorExtra = 104;
constexpr int kDecimals = 6;

using timing_detail::rankIndex;

// Which zero a pick holds. `<` cannot tell -0.0 from +0.0, so a selection by
// it may leave either at a zero's rank; the order the summary promises puts
// every -0.0 before every +0.0. In that order the zeros start after the
// negative numbers and the -0.0s come first, so a zero's rank alone says which
// one it is. Counted only when a pick is a zero, which durations rarely are.
template <class Iterator, class Ranks>
void fixZeroSigns(Iterator numbersBegin, Iterator numbersEnd, const Ranks& ranks) {
  bool anyZero = false;
  for (const auto& rank : ranks) {
    anyZero = anyZero || *rank.field == 0.0;
  }
  if (!anyZero) {
    return;
  }
  std::size_t negatives = 0;
  std::size_t negativeZeros = 0;
  for (Iterator it = numbersBegin; it != numbersEnd; ++it) {
    negatives += *it < 0.0 ? 1u : 0u;
    negativeZeros += *it == 0.0 && std::signbit(*it) ? 1u : 0u;
  }
  for (const auto& rank : ranks) {
    if (*rank.field == 0.0) {
      *rank.field = rank.index < negatives + negativeZeros ? -0.0 : 0.0;
    }
  }
}

// The report formats every field itself and writes it unformatted, so that
// nothing the caller left on the stream (fill, width, base, sign, locale,
// notation, precision, case) reaches the bytes.

// To end a line is to write a newline and flush, so that a report interleaves
// correctly with the caller's own output, whatever buffering it chose.
void endLine(std::ostream& out) {
  out.put('\n');
  out.flush();
}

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

}  // namespace

void FunctionTimer::clearStats() {
  timing_detail::RegistryLock lock;
  lock.discardLogs();
  if (timing_detail::Registry* const stats = lock.registry()) {
    stats->clear();
  }
}

std::unordered_map<std::string, FunctionTimer::TimingStats> FunctionTimer::getStats(Mode /*mode*/) {
  timing_detail::RegistryLock lock;
  lock.mergeLogs();
  timing_detail::Registry* const stats = lock.registry();
  return stats != nullptr ? *stats : timing_detail::Registry();
}

std::unordered_map<std::string, FunctionTimer::TimingStats> FunctionTimer::takeStats() {
  timing_detail::RegistryLock lock;
  lock.mergeLogs();
  timing_detail::Registry* const stats = lock.registry();
  if (stats == nullptr) {
    return {};
  }
  timing_detail::Registry taken = std::move(*stats);
  stats->clear();  // a moved-from map is valid but unspecified
  return taken;
}

FunctionTimer::PercentileStats FunctionTimer::calculatePercentiles(
    const std::vector<double>& samples) {
  PercentileStats result{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  if (samples.empty()) {
    return result;
  }
  std::vector<double> values(samples);
  // NaNs go to the end, in no particular order; every pick at or past the
  // first of them is the NaN found at that position, as in a sorted copy.
  const auto numbersEnd =
      std::partition(values.begin(), values.end(), [](double x) { return !std::isnan(x); });
  const std::size_t n = values.size();
  const auto numbers = static_cast<std::size_t>(numbersEnd - values.begin());

  // Each rank is selected, not sorted for: nth_element within the part above
  // the previous rank, which holds nothing smaller. Ranks never decrease, so
  // one pass over the five leaves the rest of the copy unsorted.
  std::size_t from = 0;
  const auto pick = [&](std::size_t index) {
    if (index < numbers && index >= from) {
      std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(from),
                       values.begin() + static_cast<std::ptrdiff_t>(index), numbersEnd);
      from = index + 1;
    }
    return values[index];
  };
  struct Rank {
    double* field;
    std::size_t index;
  };
  const Rank ranks[] = {
      {&result.min, 0},
      {&result.median, rankIndex(n, 50.0)},
      {&result.p90, rankIndex(n, 90.0)},
      {&result.p95, rankIndex(n, 95.0)},
      {&result.p99, rankIndex(n, 99.0)},
      {&result.p999, rankIndex(n, 99.9)},
      {&result.max, n - 1},
  };
  for (std::size_t r = 1; r + 1 < std::size(ranks); ++r) {
    *ranks[r].field = pick(ranks[r].index);
  }
  // The smallest number lies at or below the median's rank, the largest in
  // the part above the last rank selected; a NaN, if any, is last.
  if (numbers == 0) {
    result.min = values.front();
  } else {
    const std::size_t below = std::min(ranks[1].index + 1, numbers);
    result.min =
        *std::min_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(below));
  }
  if (numbers < n) {
    result.max = values.back();
  } else {
    result.max =
        *std::max_element(values.begin() + static_cast<std::ptrdiff_t>(from - 1), values.end());
  }
  fixZeroSigns(values.begin(), numbersEnd, ranks);
  return result;
}

namespace {

// One row of printStats, gathered under the registry lock.
struct PrintedRow {
  std::string name;
  uint64_t count;
  double totalTime;
  FunctionTimer::PercentileStats summary;
};

// What printStats writes, taken from the registry under its lock so that the
// lock is never held while std::cout is written.
struct PrintedTable {
  bool empty = true;
  std::size_t nameWidth = kMinNameWidth;
  std::vector<PrintedRow> rows;
};

PrintedTable gatherTable(bool enhanced) {
  PrintedTable table;
  timing_detail::RegistryLock lock;
  lock.mergeLogs();
  const timing_detail::Registry* const stats = lock.registry();
  if (stats == nullptr || stats->empty()) {
    return table;
  }
  table.empty = false;
  // Entries without samples get no row but still widen the name column.
  for (const auto& [name, entry] : *stats) {
    table.nameWidth = std::max(table.nameWidth, name.size());
  }
  for (const auto& [name, entry] : *stats) {
    if (entry.count == 0) {
      continue;
    }
    PrintedRow row{name, entry.count, entry.totalTime, {}};
    if (enhanced) {
      row.summary = FunctionTimer::calculatePercentiles(entry.samples);
    }
    table.rows.push_back(std::move(row));
  }
  return table;
}

}  // namespace

void FunctionTimer::printStats(Mode mode) {
  const bool enhanced = mode != Basic;
  const PrintedTable table = gatherTable(enhanced);
  std::ostream& out = std::cout;
  // A width the caller left pending would otherwise apply to the caller's
  // next output; every write clears it, and so does the report.
  out.width(0);
  if (table.empty) {
    writeLine(out, "No timing statistics available.");
    return;
  }
  const std::size_t nameWidth = table.nameWidth;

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

  for (const PrintedRow& row : table.rows) {
    out.setf(std::ios_base::fixed, std::ios_base::floatfield);
    out.precision(kDecimals);
    const double average = row.totalTime / static_cast<double>(row.count);
    writeCell(out, row.name, nameWidth);
    writeCountCell(out, row.count);
    writeNumberCell(out, row.totalTime);
    writeNumberCell(out, average);
    if (enhanced) {
      writeNumberCell(out, row.summary.min);
      writeNumberCell(out, row.summary.median);
      writeNumberCell(out, row.summary.p99);
      writeNumberCell(out, row.summary.p999);
      writeNumberCell(out, row.summary.max);
    }
    endLine(out);
  }
  writeLine(out, separator);
}

// The writers format a copy taken through getStats, so that the registry is
// locked only while it is copied, never while `out` is written.
void FunctionTimer::writeReport(std::ostream& out) {
  timing_detail::writeReport(out, getStats(), droppedDurations());
}

void FunctionTimer::writeCsv(std::ostream& out) {
  timing_detail::writeCsv(out, getStats());
}

void FunctionTimer::writeJson(std::ostream& out) {
  timing_detail::writeJson(out, getStats(), droppedDurations());
}

void FunctionTimer::writePrometheus(std::ostream& out) {
  timing_detail::writePrometheus(out, getStats());
}

}  // namespace gradient
