// SPDX-License-Identifier: MIT
// The consumer's shared library, which records through gradient's timing registry.
#ifndef GRADIENT_CONSUMER_REPORT_H
#define GRADIENT_CONSUMER_REPORT_H

#include <cstdint>
#include <string>

// Records `seconds` under `name` and returns how many durations that name now has.
uint64_t recordAndCount(const std::string& name, double seconds);

#endif  // GRADIENT_CONSUMER_REPORT_H
