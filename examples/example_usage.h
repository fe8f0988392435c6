// SPDX-License-Identifier: MIT
// example_usage.h - the command-line convention the examples share, so that
// each parses only its own options: `--help` prints the usage on standard
// output and ends the run with status 0; an argument an example refuses
// prints "NAME: WHY" and the usage on standard error and ends the run with
// status 2, before anything is recorded or written.
#ifndef GRADIENT_EXAMPLES_EXAMPLE_USAGE_H
#define GRADIENT_EXAMPLES_EXAMPLE_USAGE_H

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace example {

// The status a refused argument ends the run with, apart from 1, a failure of
// the run itself.
inline constexpr int kUsageError = 2;

// What an example's parse finds besides its own options.
struct Usage {
  bool help = false;
  std::string error;  // why an argument is refused; empty when they are usable
};

// The status to end with, having printed what the convention says, when the
// command line decides the run (--help or a refused argument); nothing when
// the example is to run.
inline std::optional<int> answerUsage(std::string_view program, std::string_view usage,
                                      const Usage& asked) {
  if (asked.help) {
    std::cout << usage;
    return 0;
  }
  if (!asked.error.empty()) {
    std::cerr << program << ": " << asked.error << "\n" << usage;
    return kUsageError;
  }
  return std::nullopt;
}

}  // namespace example

#endif  // GRADIENT_EXAMPLES_EXAMPLE_USAGE_H
