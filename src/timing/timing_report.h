// SPDX-License-Identifier: MIT
// timing_report.h - the readable report and the CSV and JSON exports of the
// timing registry, written from a snapshot (a copy of the registry) that the
// caller took. Internal: FunctionTimer's public writers take a thread-safe copy
// and hand it here, so that formatting never holds the registry's lock.
//
// What each writer writes (columns, units, quoting, escapes, number forms) is
// the contract of the public member of the same name, stated once in
// include/gradient/timing_decorator.h.
#ifndef GRADIENT_TIMING_REPORT_H
#define GRADIENT_TIMING_REPORT_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gradient/timing_decorator.h>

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
// The columns of `name` as writeReport shows it (escaped), and whether it
// is too wide for the name column and so stands on a line of its own.
std::size_t reportedNameColumns(std::string_view name);
bool standsAlone(std::string_view name);

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_REPORT_H
