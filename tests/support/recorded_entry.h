// SPDX-License-Identifier: MIT
// A registry entry built by hand as recordTiming builds it, for tests of the
// report writers that format a snapshot without going through the registry.
#ifndef GRADIENT_TESTS_RECORDED_ENTRY_H
#define GRADIENT_TESTS_RECORDED_ENTRY_H

#include <vector>

#include <gradient/timing_decorator.h>

// The entry of these durations, recorded in this order.
inline FunctionTimer::TimingStats recorded(const std::vector<double>& samples) {
  FunctionTimer::TimingStats entry;
  for (const double s : samples) {
    entry.samples.push_back(s);
    ++entry.count;
    entry.totalTime += s;
  }
  return entry;
}

#endif  // GRADIENT_TESTS_RECORDED_ENTRY_H
