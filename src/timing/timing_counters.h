// SPDX-License-Identifier: MIT
// timing_counters.h - what the counters that writePrometheus exposes keep of
// the windows taken (takeStats, takeSnapshot): per name, the count, the sum
// and the grid's bucket counts of every duration taken since the registry
// was last cleared. The exposed counters are these plus what the registry
// holds now, so that taking a window never makes them fall, and only a
// program that takes windows and reads the counters pays for them (they
// keep the windows taken once the counters were first read). Internal; kept by the registry
// (timing_registry.h) under its lock.
#ifndef GRADIENT_TIMING_COUNTERS_H
#define GRADIENT_TIMING_COUNTERS_H

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "timing_grid.h"

namespace gradient::timing_detail {

struct Counts {
  uint64_t count = 0;
  double sum = 0.0;  // seconds: each window's total added as one sum
  GridCounts grid;

  void add(const Counts& other) noexcept {
    count += other.count;
    sum += other.sum;
    grid.merge(other.grid);
  }
};

using TakenCounts = std::unordered_map<std::string, Counts>;

// Held by a take for the whole of it, and by whatever reads or clears the
// counters, each time before the registry lock: a take moves its window out
// of the registry and adds its counts later, and nobody may see the counters
// in between. Never destroyed; the registry's fork handlers hold it too.
std::mutex& windowMutex();

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_COUNTERS_H
