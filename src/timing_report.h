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
//   // the others are right-aligned; no line ends in a blank. Each time column
//   // has one unit (s, ms, µs or ns, named in its heading): the one in which
//   // the column's typical value, the upper median of its finite nonzero
//   // magnitudes, shows from 1 to below 1000 (s from 1000 s up, ns below 1 ns,
//   // s when the column has no such value). Every value has three significant
//   // digits at least: fixed point (40.0, 3.50, 0.0147, 2500) while that is no
//   // wider than scientific notation, else d.dde±XX (4.00e-05, 1.00e+300);
//   // zero, -0 included, is 0, and NaN and infinities are nan, inf and -inf.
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
//   // Times are seconds in the shortest form that reads back as the same
//   // double (-0 stays -0); NaN is nan, infinities inf and -inf.
//   static void writeCsv(std::ostream& out);
//
//   // Writes the registry as one JSON text (RFC 8259, always valid UTF-8):
//   // {"timings": [{"name": ..., "calls": ..., "total_s": ..., ...}, ...]}
//   // with the rows, fields and numbers of writeCsv, one row a line. Names
//   // escape ", \ and control characters (\u00XX), C1 controls, line and
//   // paragraph separators and bidirectional controls (\uXXXX), and each byte
//   // that is not valid UTF-8 as \u00XX of that byte. NaN and infinities are
//   // null.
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

#include "timing_decorator.h"

namespace timing_detail {

using Snapshot = std::unordered_map<std::string, FunctionTimer::TimingStats>;

// Each writes `snapshot` as the public member of the same name describes;
// `dropped` stands for FunctionTimer::droppedDurations(), 0 where not given.
void writeReport(std::ostream& out, const Snapshot& snapshot);
void writeReport(std::ostream& out, const Snapshot& snapshot, uint64_t dropped);
void writeCsv(std::ostream& out, const Snapshot& snapshot);
void writeJson(std::ostream& out, const Snapshot& snapshot);
void writeJson(std::ostream& out, const Snapshot& snapshot, uint64_t dropped);

// The columns a terminal gives `text`, as writeReport counts them to pad.
std::size_t displayColumns(std::string_view text);

}  // namespace timing_detail

#endif  // GRADIENT_TIMING_REPORT_H
