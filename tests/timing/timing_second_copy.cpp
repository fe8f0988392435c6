// SPDX-License-Identifier: MIT
#include "timing_second_copy.h"

#include <gradient/timing_decorator.h>

// Both functions forward to FunctionTimer from inside this library, so the registry reached is the
// one it links.
void recordInSecondCopy(const std::string& name, double seconds) {
  FunctionTimer::recordTiming(name, seconds);
}

uint64_t countInSecondCopy(const std::string& name) {
  const auto stats = FunctionTimer::getStats();
  const auto it = stats.find(name);
  // An unrecorded name counts as 0, where at() would throw.
  return it == stats.end() ? 0 : it->second.count;
}
