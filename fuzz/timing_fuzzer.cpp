// SPDX-License-Identifier: MIT
// The timing library's percentile summary and report on arbitrary names
// (any bytes, NUL and newline included, empty, up to 2 KiB) and durations
// (raw doubles: NaN, infinities, negatives, -0.0, subnormals).
//
// Input: a mode byte, then records until the input ends. A record starts with
// a kind byte whose top two bits say what follows: 0, a short name (length in
// the low six bits); 1, a long name (length from the next two bytes); 2, the
// previous record's name again; each followed by a duration (8 raw bytes) that
// is recorded under the name. Kind 3 is a short name put into the registry
// directly with no sample, the one way to get an entry whose count is 0.
//
// Properties of calculatePercentiles, on all durations and on every entry:
// the input is untouched; no samples give all zeros; otherwise every field is
// one of the samples, sits at its rank (floor(n * P / 100), at most n - 1) in
// the order where NaN follows every number, and the numeric fields never
// decrease from min through median, p90, p95, p99, p999 to max; and every
// field, bit for bit, is what a sorted copy holds at that rank.
// Properties of printStats: the registry is unchanged, and the report is byte
// for byte the table its format describes - which fixes every line's length
// at the column widths unless a value overflows its field - rebuilt here with
// snprintf rather than iostreams. The high six bits of the mode byte leave a
// hostile format state on std::cout first (base, sign, case, fill, a pending
// width, a decimal-comma locale, notation, adjustment); the bytes must not
// change, and afterwards the stream must hold that state except for what the
// report documents.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <ios>
#include <iostream>
#include <locale>
#include <string>
#include <vector>

#include <gradient/timing_decorator.h>

#include "fuzz_support.h"

namespace {

using Registry = std::unordered_map<std::string, FunctionTimer::TimingStats>;

constexpr std::size_t kLongNameLimit = 2048;

std::vector<uint64_t> bits(const std::vector<double>& values) {
  std::vector<uint64_t> out;
  out.reserve(values.size());
  for (const double v : values)
    out.push_back(std::bit_cast<uint64_t>(v));
  return out;
}

// The order the summary sorts by: numbers by <, every NaN after them.
bool before(double a, double b) {
  if (std::isnan(a))
    return false;
  if (std::isnan(b))
    return true;
  return a < b;
}

// The value picked for rank `index` must have at most `index` samples before
// it and more than `index` samples not after it.
void checkRank(const std::vector<double>& samples, double value, std::size_t index) {
  std::size_t less = 0;
  std::size_t notGreater = 0;
  bool isSample = false;
  for (const double s : samples) {
    less += before(s, value) ? 1u : 0u;
    notGreater += before(value, s) ? 0u : 1u;
    isSample = isSample || std::bit_cast<uint64_t>(s) == std::bit_cast<uint64_t>(value);
  }
  FUZZ_CHECK(isSample);
  FUZZ_CHECK(less <= index);
  FUZZ_CHECK(index < notGreater);
}

std::size_t rankOf(std::size_t n, double percent) {
  const auto index = static_cast<std::size_t>(static_cast<double>(n) * percent / 100.0);
  return index < n - 1 ? index : n - 1;
}

FunctionTimer::PercentileStats checkPercentiles(const std::vector<double>& samples) {
  const std::vector<uint64_t> original = bits(samples);
  const FunctionTimer::PercentileStats p = FunctionTimer::calculatePercentiles(samples);
  FUZZ_CHECK(bits(samples) == original);
  const double picks[] = {p.min, p.median, p.p90, p.p95, p.p99, p.p999, p.max};
  if (samples.empty()) {
    for (const double v : picks)
      FUZZ_CHECK(std::bit_cast<uint64_t>(v) == 0);  // +0.0
    return p;
  }
  const std::size_t n = samples.size();
  const std::size_t ranks[] = {
      0,    rankOf(n, 50.0), rankOf(n, 90.0), rankOf(n, 95.0), rankOf(n, 99.0), rankOf(n, 99.9),
      n - 1};
  for (std::size_t i = 0; i < 7; ++i) {
    checkRank(samples, picks[i], ranks[i]);
  }
  // And they are exactly the elements a fully sorted copy holds at those
  // ranks, with NaNs moved to the end by the same partition and -0.0 sorted
  // before +0.0: which zero or which NaN is picked follows from the samples.
  std::vector<double> sorted(samples);
  const auto numbersEnd =
      std::partition(sorted.begin(), sorted.end(), [](double x) { return !std::isnan(x); });
  std::sort(sorted.begin(), numbersEnd, [](double a, double b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
  });
  for (std::size_t i = 0; i < 7; ++i) {
    FUZZ_CHECK(std::bit_cast<uint64_t>(picks[i]) == std::bit_cast<uint64_t>(sorted[ranks[i]]));
  }
  // Among the numbers the picks never decrease (a NaN pick is skipped).
  const double* previous = nullptr;
  for (const double& v : picks) {
    if (std::isnan(v))
      continue;
    FUZZ_CHECK(previous == nullptr || *previous <= v);
    previous = &v;
  }
  return p;
}

void appendCell(std::string& line, const std::string& text, std::size_t width) {
  line += text;
  if (text.size() < width)
    line.append(width - text.size(), ' ');
}

std::string fixed6(double value) {
  char buffer[512];  // DBL_MAX has 309 digits before the point
  const int n = std::snprintf(buffer, sizeof buffer, "%.6f", value);
  FUZZ_CHECK(n > 0 && static_cast<std::size_t>(n) < sizeof buffer);
  return {buffer, static_cast<std::size_t>(n)};
}

// The report as its format describes it, for the registry in its own order.
std::string expectedReport(const Registry& registry, bool enhanced) {
  if (registry.empty())
    return "No timing statistics available.\n";
  std::size_t nameWidth = 8;
  for (const auto& [name, entry] : registry)
    nameWidth = name.size() > nameWidth ? name.size() : nameWidth;
  const std::string separator(nameWidth + (enhanced ? 104 : 44), '-');
  std::string report = enhanced ? "\nEnhanced Function Timing Statistics:\n"
                                : "\nBasic Function Timing Statistics:\n";
  report += separator + "\n";
  std::string header;
  appendCell(header, "Function", nameWidth);
  for (const char* heading : {"Calls", "Total (s)", "Avg (s)"})
    appendCell(header, heading, 12);
  if (enhanced) {
    for (const char* heading : {"Min (s)", "Median (s)", "P99 (s)", "P99.9 (s)", "Max (s)"})
      appendCell(header, heading, 12);
  }
  FUZZ_CHECK(header.size() == nameWidth + (enhanced ? 96 : 36));
  report += header + "\n" + separator + "\n";
  for (const auto& [name, entry] : registry) {
    if (entry.count == 0)
      continue;
    std::string row;
    appendCell(row, name, nameWidth);
    appendCell(row, std::to_string(entry.count), 12);
    appendCell(row, fixed6(entry.totalTime), 12);
    appendCell(row, fixed6(entry.totalTime / static_cast<double>(entry.count)), 12);
    if (enhanced) {
      const FunctionTimer::PercentileStats p = checkPercentiles(entry.samples);
      for (const double v : {p.min, p.median, p.p99, p.p999, p.max})
        appendCell(row, fixed6(v), 12);
    }
    report += row + "\n";
  }
  return report + separator + "\n";
}

void checkSameRegistry(const Registry& a, const Registry& b) {
  FUZZ_CHECK(a.size() == b.size());
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib) {
    FUZZ_CHECK(ia->first == ib->first);
    FUZZ_CHECK(ia->second.count == ib->second.count);
    FUZZ_CHECK(std::bit_cast<uint64_t>(ia->second.totalTime) ==
               std::bit_cast<uint64_t>(ib->second.totalTime));
    FUZZ_CHECK(bits(ia->second.samples) == bits(ib->second.samples));
  }
}

// A decimal comma and dots between groups of three digits.
class DecimalComma : public std::numpunct<char> {
 protected:
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

// Starts from the stream's initial state (the previous report changed it on
// purpose) and adds the settings that the bits of `hostile` select.
void setStreamState(std::ostream& out, uint8_t hostile) {
  static const std::ios pristine(nullptr);
  static const std::locale decimalComma(std::locale::classic(), new DecimalComma);
  out.copyfmt(pristine);
  if ((hostile & 1) != 0)
    out << std::hex << std::showbase;
  if ((hostile & 2) != 0)
    out << std::showpos << std::uppercase;
  if ((hostile & 4) != 0)
    out << std::setfill('*') << std::setw(30);
  if ((hostile & 8) != 0)
    out.imbue(decimalComma);
  if ((hostile & 16) != 0)
    out << std::scientific << std::showpoint << std::setprecision(2);
  if ((hostile & 32) != 0)
    out << std::internal;
}

struct StreamState {
  std::ios_base::fmtflags flags;
  std::streamsize precision;
  std::streamsize width;
  char fill;
  std::locale locale;
};

StreamState streamState(const std::ostream& out) {
  return {out.flags(), out.precision(), out.width(), out.fill(), out.getloc()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const uint8_t modeByte = in.byte();
  // 0 and 1 are the two enumerators; any other value must print as Enhanced.
  const auto mode = static_cast<FunctionTimer::Mode>(modeByte % 4);

  FunctionTimer::clearStats();
  std::vector<double> durations;
  std::string name;
  while (!in.empty()) {
    const uint8_t kind = in.byte();
    std::size_t length = kind & 0x3f;
    if (kind >> 6 == 1)
      length = in.take<uint16_t>() % kLongNameLimit;
    if (kind >> 6 != 2) {
      name.clear();
      while (name.size() < length && !in.empty())
        name.push_back(static_cast<char>(in.byte()));
    }
    if (kind >> 6 == 3) {
      FunctionTimer::stats_.try_emplace(name);  // an entry that was never recorded
      continue;
    }
    const auto seconds = in.take<double>();
    durations.push_back(seconds);
    FunctionTimer::recordTiming(name, seconds);
  }

  checkPercentiles(durations);

  const Registry before = FunctionTimer::getStats(mode);
  checkSameRegistry(before, FunctionTimer::stats_);
  std::string report;
  setStreamState(std::cout, static_cast<uint8_t>(modeByte >> 2));
  StreamState expected = streamState(std::cout);
  {
    const fuzz::CaptureStream capture(std::cout);
    FunctionTimer::printStats(mode);
    report = capture.text();
  }
  checkSameRegistry(FunctionTimer::stats_, before);
  FUZZ_CHECK(report == expectedReport(FunctionTimer::stats_, mode != FunctionTimer::Basic));

  expected.width = 0;
  if (!before.empty())
    expected.flags = (expected.flags & ~std::ios_base::adjustfield) | std::ios_base::left;
  bool anyRow = false;
  for (const auto& [entryName, entry] : before)
    anyRow = anyRow || entry.count != 0;
  if (anyRow) {
    expected.flags = (expected.flags & ~std::ios_base::floatfield) | std::ios_base::fixed;
    expected.precision = 6;
  }
  const StreamState after = streamState(std::cout);
  FUZZ_CHECK(after.flags == expected.flags);
  FUZZ_CHECK(after.precision == expected.precision);
  FUZZ_CHECK(after.width == 0);
  FUZZ_CHECK(after.fill == expected.fill);
  FUZZ_CHECK(after.locale == expected.locale);
  FunctionTimer::clearStats();
  return 0;
}
