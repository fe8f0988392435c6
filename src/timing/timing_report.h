// SPDX-License-Identifier: MIT
// timing_report.h - the readable report and the CSV and JSON exports of the
// timing registry, each a function of a snapshot (timing_rows.h) that the
// caller took, so that formatting never holds the registry's lock.
// Internal: FunctionTimer's public writers hand their snapshot here.
//
// What each writer writes (columns, units, quoting, escapes, number forms) is
// the contract of the public member of the same name, stated once in
// include/gradient/timing_decorator.h.
#ifndef GRADIENT_TIMING_REPORT_H
#define GRADIENT_TIMING_REPORT_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

#include <gradient/timing_stats.h>
#include "timing_rows.h"

namespace gradient::timing_detail {

// Each writes the entries of `snapshot` that have a window, as the public
// member of the same name describes; `dropped` comes from the snapshot.
void writeReport(std::ostream& out, const TimingSnapshot& snapshot);
void writeCsv(std::ostream& out, const TimingSnapshot& snapshot);
void writeJson(std::ostream& out, const TimingSnapshot& snapshot);

// The same of a copy of the registry (snapshotOf); `dropped` stands for
// FunctionTimer::droppedDurations(), 0 where not given.
void writeReport(std::ostream& out, const RegistryCopy& entries);
void writeReport(std::ostream& out, const RegistryCopy& entries, uint64_t dropped);
void writeCsv(std::ostream& out, const RegistryCopy& entries);
void writeJson(std::ostream& out, const RegistryCopy& entries);
void writeJson(std::ostream& out, const RegistryCopy& entries, uint64_t dropped);

// The columns a terminal gives `text`, as writeReport counts them to pad.
std::size_t displayColumns(std::string_view text);
// The columns of `name` as writeReport shows it (escaped), and whether it
// is too wide for the name column and so stands on a line of its own.
std::size_t reportedNameColumns(std::string_view name);
bool standsAlone(std::string_view name);

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_REPORT_H
