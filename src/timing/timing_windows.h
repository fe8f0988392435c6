// SPDX-License-Identifier: MIT
// timing_windows.h - reading the registry as a snapshot, for the writers.
// Internal; FunctionTimer::snapshot, takeSnapshot and takeStats are defined
// with it, in timing_windows.cpp.
#ifndef GRADIENT_TIMING_WINDOWS_H
#define GRADIENT_TIMING_WINDOWS_H

#include <gradient/timing_stats.h>

namespace gradient::timing_detail {

// The registry as a snapshot, without changing it: FunctionTimer::snapshot()
// with `withCounters`, and without them (every entry's counters zero, no
// entry for a name that only the counters hold) what the report, CSV and
// JSON writers need, which skips counting the samples on the grid.
TimingSnapshot readRegistry(bool withCounters);

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_WINDOWS_H
