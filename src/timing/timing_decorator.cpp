// SPDX-License-Identifier: MIT
#include <gradient/timing_decorator.h>

#include "timing_counters.h"
#include "timing_percentile_rank.h"
#include "timing_prometheus.h"
#include "timing_registry.h"
#include "timing_report.h"
#include "timing_rows.h"
#include "timing_windows.h"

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
#include <memory>
#include <mutex>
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
  const std::lock_guard windows(timing_detail::windowMutex());  // it resets the counters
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

FunctionTimer::PercentileStats FunctionTimer::calculatePercentiles(
    const std::vector<double>& samples) {
  std::vector<double> values(samples);
  return timing_detail::selectPercentiles(values);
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
  const timing_detail::Summaries& summaries = *lock.summaries();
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
      const auto summary = summaries.find(name);
      row.summary = timing_detail::percentilesOf(
          entry, summary != summaries.end() ? &summary->second : nullptr);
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

void FunctionTimer::writeReport(std::ostream& out) {
  timing_detail::writeReport(out, timing_detail::readRegistry(false));  // it shows no counters
}

void FunctionTimer::writeReport(std::ostream& out, const Snapshot& snapshot) {
  timing_detail::writeReport(out, snapshot);
}

void FunctionTimer::writeCsv(std::ostream& out) {
  timing_detail::writeCsv(out, timing_detail::readRegistry(false));  // it shows no counters
}

void FunctionTimer::writeCsv(std::ostream& out, const Snapshot& snapshot) {
  timing_detail::writeCsv(out, snapshot);
}

void FunctionTimer::writeJson(std::ostream& out) {
  timing_detail::writeJson(out, timing_detail::readRegistry(false));  // it shows no counters
}

void FunctionTimer::writeJson(std::ostream& out, const Snapshot& snapshot) {
  timing_detail::writeJson(out, snapshot);
}

void FunctionTimer::writePrometheus(std::ostream& out) {
  writePrometheus(out, snapshot());
}

void FunctionTimer::writePrometheus(std::ostream& out, const PrometheusOptions& options,
                                    PrometheusFormat format) {
  writePrometheus(out, snapshot(), options, format);
}

void FunctionTimer::writePrometheus(std::ostream& out, const Snapshot& snapshot,
                                    const PrometheusOptions& options, PrometheusFormat format) {
  timing_detail::writePrometheus(out, snapshot, {options, format});
}

}  // namespace gradient
