// SPDX-License-Identifier: MIT
#include "stopwatch.h"

double secondsSince(std::chrono::steady_clock::time_point start) {
  // A duration<double> keeps fractions of a second, so 250 ms becomes 0.25.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}
