// SPDX-License-Identifier: MIT
// The consumer's own timing helper, in a target named `timing` like the one
// gradient used to have.
#ifndef GRADIENT_CONSUMER_STOPWATCH_H
#define GRADIENT_CONSUMER_STOPWATCH_H

#include <chrono>

// Seconds since `start` on the steady clock.
double secondsSince(std::chrono::steady_clock::time_point start);

#endif  // GRADIENT_CONSUMER_STOPWATCH_H
