// SPDX-License-Identifier: MIT
// timing_report.h - the readable report and the CSV and JSON exports of the
// timing registry, written from a snapshot (a copy of the registry) that the
// caller took. Internal: FunctionTimer's public writers take a thread-safe copy
// and hand it here, so that formatting never holds the registry's lock.
//
// The contract of the public members, as FunctionTimer documents them:
//
//   // Writes the registry as a table for people: one row per name that has
//   // samples, sorted by total time (largest first; NaN totals last), ties by
//   // name in byte order, with the columns name, calls, total, mean, min,
//   // median, p90, p95, p99, p99.9 and max. Columns are separated by two
//   // blanks; the name column is left-aligned and as wide as the widest name,
//   // the others are right-aligned; no line ends in a blank. Every time value
//   // has its own unit (40.0 ns, 3.50 ms, 2.00 s): the first of s, ms, µs and
//   // ns in which it shows from 1 to below 1000 at three significant digits,
//   // so the rounding never shows 1000 of a unit (999.5 µs is 1.00 ms); ns
//   // below 1 ns, and s from 1000 s up, with every integer digit (12346 s),
//   // in fixed point while that is no wider than d.dde±XX (0.500 ns,
//   // 1.00e-06 ns, 1.00e+300 s). Within a time column the numbers are
//   // right-aligned and each unit follows one blank after them, so numbers and
//   // units line up; zero, -0 included, is 0, and NaN and infinities are nan,
//   // inf and -inf, all without a unit.
//   // Names are written as UTF-8 with escapes for what could forge a row or
//   // drive a terminal: \n, \r, \t, \\, \xHH for other control characters and
//   // for every byte that is not valid UTF-8, \uHHHH for C1 controls, line and
//   // paragraph separators and bidirectional controls. Widths count displayed
//   // columns (wide East Asian characters 2, combining marks 0). A registry
//   // without a name that has samples gives the single line
//   // "No timing statistics available.".
//   static void writeReport(std::ostream& out);
//
//   // Writes the registry as CSV (RFC 4180, CRLF line ends): the header
//   // name,calls,total_s,mean_s,min_s,median_s,p90_s,p95_s,p99_s,p999_s,max_s
//   // then one row per name that has samples, sorted by name in byte order.
//   // A name is written byte for byte (invalid UTF-8 included), in double
//   // quotes with inner quotes doubled when it holds a comma, quote, CR or LF.
//   // A NUL byte is written as it is too: readers that stop at it (pandas'
//   // C parser, sqlite3's .import) cut the name there; the JSON keeps it.
//   // Times are seconds in the shortest form that reads back as the same
//   // double (-0 stays -0); NaN is nan, infinities inf and -inf.
//   static void writeCsv(std::ostream& out);
//
//   // Writes the registry as one JSON text (RFC 8259, always valid UTF-8):
//   // {"timings": [{"name": ..., "calls": ..., "total_s": ..., ...}, ...]}
//   // with the rows and fields of writeCsv, one row a line, and the same
//   // doubles, each in the shortest text that reads back as it, except that
//   // -0 is written -0.0 (JSON readers take -0 for the integer 0) and NaN and
//   // infinities are null. Names escape ", \ and control characters (\u00XX),
//   // C1 controls, line and paragraph separators and bidirectional controls
//   // (\uXXXX), and each byte that is not valid UTF-8 as \u00XX of that byte.
//   // So that such a name never reads back as another one ("\xff" and "ÿ"),
//   // its row has "name_hex" right after "name": the name's bytes as pairs of
//   // lower-case hex digits. A row without "name_hex" holds its name's UTF-8.
//   static void writeJson(std::ostream& out);
//
//   // All three: a name counts as having samples when its count is not zero;
//   // others get no row. They write to `out` only, with unformatted writes, so
//   // its flags, fill, precision, width and locale neither change the output
//   // nor are changed; a failed write shows in out's state (or throws, if out
//   // has exceptions enabled), as for any output.
#ifndef GRADIENT_TIMING_REPORT_H
#define GRADIENT_TIMING_REPORT_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "timing_decorator.h"

namespace gradient::timing_detail {

using Snapshot = std::unordered_map<std::string, FunctionTimer::TimingStats>;

// One name as the writers show it, whichever storage its figures came from.
struct Figures {
  std::string name;
  uint64_t count;
  double total;  // seconds
  FunctionTimer::PercentileStats percentiles;
};

// The figures of every entry of `snapshot` (calculatePercentiles of its samples).
std::vector<Figures> figuresOf(const Snapshot& snapshot);

// Each writes `snapshot` as the public member of the same name describes;
// `dropped` stands for FunctionTimer::droppedDurations(), 0 where not given.
void writeReport(std::ostream& out, const Snapshot& snapshot);
void writeReport(std::ostream& out, const Snapshot& snapshot, uint64_t dropped);
void writeCsv(std::ostream& out, const Snapshot& snapshot);
void writeJson(std::ostream& out, const Snapshot& snapshot);
void writeJson(std::ostream& out, const Snapshot& snapshot, uint64_t dropped);
// The same from figures; those with a count of 0 get no row.
void writeReport(std::ostream& out, const std::vector<Figures>& figures, uint64_t dropped);
void writeCsv(std::ostream& out, const std::vector<Figures>& figures);
void writeJson(std::ostream& out, const std::vector<Figures>& figures, uint64_t dropped);

// The columns a terminal gives `text`, as writeReport counts them to pad.
std::size_t displayColumns(std::string_view text);

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_REPORT_H
