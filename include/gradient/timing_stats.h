// SPDX-License-Identifier: MIT
// timing_stats.h - the plain values the timing library hands out: what the
// registry keeps of a name, a percentile summary, and a snapshot of the
// registry that every writer accepts. Included by timing_decorator.h, whose
// FunctionTimer names them as its own (FunctionTimer::TimingStats,
// FunctionTimer::PercentileStats, FunctionTimer::Snapshot) and states what
// fills them.
// One message for a consumer below the level, instead of the errors of
// everything the header would go on to declare.
#if __cplusplus < 201703L
#error "<gradient/timing_stats.h> needs C++17 or later (compile with -std=c++17 or newer)"
#elif !defined(GRADIENT_TIMING_STATS_H)
#define GRADIENT_TIMING_STATS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gradient {

// Everything recorded under one name. recordTiming keeps count equal to
// samples.size() and totalTime equal to ((0.0 + s1) + s2) + ... + sn.
struct TimingStats {
  uint64_t count = 0;
  double totalTime = 0.0;       // seconds
  std::vector<double> samples;  // seconds, oldest first
};

// Order statistics of one sequence of samples, in the unit of the samples.
struct PercentileStats {
  double p999;
  double p99;
  double p95;
  double p90;
  double max;
  double min;
  double median;
};

// The number of bounds of writePrometheus's grid (ten a decade from 1e-06 to
// 100 seconds), and so of TimingSnapshot::Counters::buckets.
inline constexpr std::size_t kTimingGridBounds = 81;

// One name of a snapshot: its window and its counters.
struct TimingSnapshotEntry {
  std::string name;

  // The window: what the registry held of the name when the snapshot was
  // taken, that is what was recorded since the last takeStats, takeSnapshot,
  // clearStats or setStorage. count 0 for a name that only has counters.
  uint64_t count = 0;
  double totalTime = 0.0;            // seconds, as TimingStats keeps it
  PercentileStats percentiles = {};  // of the window's durations; all 0.0 for count 0

  // What writePrometheus exposes: every duration since the last clearStats
  // or setStorage, windows taken since included (once the counters have
  // been read; see FunctionTimer::takeStats), so that these only grow
  // between two clears.
  struct Counters {
    uint64_t count = 0;
    double sum = 0.0;  // seconds: the windows' totals, each added as one sum
    // How many durations are at most each bound of the grid, in order (the
    // cumulative `le` buckets; +Inf is count).
    std::array<uint64_t, kTimingGridBounds> buckets = {};
  } counters;
};

// The registry at one moment, as FunctionTimer::snapshot and takeSnapshot
// give it: one entry per name whose window or counters are not empty,
// sorted by name in byte order.
struct TimingSnapshot {
  std::vector<TimingSnapshotEntry> entries;
  uint64_t dropped = 0;  // FunctionTimer::droppedDurations() when it was taken
};

}  // namespace gradient

#endif  // GRADIENT_TIMING_STATS_H
