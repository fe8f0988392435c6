// SPDX-License-Identifier: MIT
// A shared library of the tests' own with a copy of the static timing archive
// inside, as a user's library would have when linked to libgradient_timing.a.
#ifndef GRADIENT_TESTS_TIMING_SECOND_COPY_H
#define GRADIENT_TESTS_TIMING_SECOND_COPY_H

#include <cstdint>
#include <string>

// Record into, and count in, the library's own copy of the registry.
__attribute__((visibility("default"))) void recordInSecondCopy(const std::string& name,
                                                               double seconds);
__attribute__((visibility("default"))) uint64_t countInSecondCopy(const std::string& name);

#endif  // GRADIENT_TESTS_TIMING_SECOND_COPY_H
