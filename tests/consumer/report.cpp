// SPDX-License-Identifier: MIT
#include "report.h"

#include <gradient/timing_decorator.h>

static_assert(__cplusplus < 202002L, "built as C++17: gradient::timing must not ask for more");

uint64_t recordAndCount(const std::string& name, double seconds) {
  FunctionTimer::recordTiming(name, seconds);
  // at() finds its entry because the line above has just recorded under this name; a first call
  // returns 1.
  return FunctionTimer::getStats(FunctionTimer::Basic).at(name).count;
}
