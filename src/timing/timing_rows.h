// SPDX-License-Identifier: MIT
// timing_rows.h - the one gathering of what the writers show: which names
// get an entry, and whether an entry's figures come from the samples or
// from a bounded summary. Every writer is a function of the TimingSnapshot
// made here (from the registry by FunctionTimer::snapshot and takeSnapshot,
// timing_windows.cpp), and printStats takes its percentiles from the same
// rule.
//
// An entry exists for each name whose window (what the registry holds) or
// counters (that plus what the windows took, timing_counters.h) are not
// empty. The report, CSV and JSON show the entries with a window; the
// Prometheus export shows those with counters.
#ifndef GRADIENT_TIMING_ROWS_H
#define GRADIENT_TIMING_ROWS_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <gradient/timing_stats.h>
#include "timing_counters.h"
#include "timing_grid.h"
#include "timing_name_summary.h"

namespace gradient::timing_detail {

// A copy of the registry's entries, as getStats returns them.
using RegistryCopy = std::unordered_map<std::string, TimingStats>;

// The snapshot of entries that no window was taken from (a copy that a test
// or a fuzzer built): each name's counters are its window.
TimingSnapshot snapshotOf(const RegistryCopy& entries, uint64_t dropped = 0);

// The percentiles of one entry of the registry: its summary's, in Bounded
// storage (`summary` not null), or else those of its samples.
PercentileStats percentilesOf(const TimingStats& entry, const NameSummary* summary);

// One entry on its way into a snapshot. Its figures are made by finish():
// under the registry lock where they come from a summary the registry keeps
// (timing_windows.cpp), and after it from the samples, so that the lock is
// held only to copy them.
struct PendingEntry {
  TimingSnapshotEntry entry;
  const NameSummary* summary = nullptr;  // the window's, in Bounded storage
  std::vector<double> samples;           // the window's, in Exact storage
  std::optional<Counts> taken;           // what the windows taken before hold
  bool counted = true;                   // false: the counters stay zero
  bool finished = false;
};

// Sets `pending` to the entry of a name: its window (count, total and either
// the summary, which must outlive finish(), or the samples) and what the
// windows taken before it hold, if any.
void setPending(PendingEntry& pending, const std::string& name, const TimingStats& window,
                std::vector<double> samples, const NameSummary* summary, const Counts* taken);

// Makes the entry's percentiles and counters; the second call does nothing.
void finish(PendingEntry& pending);

// Adds an entry for each name that only `taken` holds, with nothing in `windows`.
void addTakenOnly(std::vector<PendingEntry>& pending, const TakenCounts& taken,
                  const RegistryCopy& windows);

// The snapshot of the entries, finished, sorted by name in byte order.
TimingSnapshot snapshotFrom(std::vector<PendingEntry>& pending, uint64_t dropped);

// The samples counted on the grid.
GridCounts gridOf(std::span<const double> samples);

inline bool hasWindow(const TimingSnapshotEntry& entry) {
  return entry.count != 0;
}
inline bool hasCounters(const TimingSnapshotEntry& entry) {
  return entry.counters.count != 0;
}

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_ROWS_H
