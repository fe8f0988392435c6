// timing_decorator.h - a process-wide registry of named durations, a percentile
// summary and a fixed-width text report on std::cout.
//
// Usage:
//   const auto start = std::chrono::steady_clock::now();
//   parseInput();
//   const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
//   FunctionTimer::recordTiming("parse_input", elapsed.count());
//   ...
//   FunctionTimer::printStats(FunctionTimer::Enhanced);
//
// What is recorded: per name (compared byte for byte, case-sensitive, the empty
// name included) the number of durations, their sum taken in recording order
// from 0.0, and every duration, oldest first. Durations are seconds, as the
// caller measured them: the library reads no clock and stores every value
// unchanged (zero, negative, infinite and NaN included). Every sample stays in
// memory until clearStats() or process exit.
//
// Percentiles: each value is one of the samples, picked by rank from a sorted
// copy: 0-based index floor(n * P / 100), at most n - 1, never interpolated.
// The median of an even count is therefore the upper of the two middle values.
// NaN samples sort after +infinity, so `min` is the smallest number and `max`
// is NaN as soon as one sample is NaN. No samples give all fields 0.0.
//
// Errors: nothing is validated and nothing reports an error. Running out of
// memory throws std::bad_alloc; recordTiming then leaves the registry exactly
// as it was (no partial entry, no count without its sample).
//
// Threads: none of this is synchronised. Record, clear and report from one
// thread, and do not record from static initialisers in other source files
// (stats_ may not be constructed yet).
//
// printStats writes to std::cout only and changes its format state on purpose,
// without restoring it: after any non-empty registry the adjustment is left, and
// after a report with at least one row the notation is fixed with precision 6.
// An empty registry prints "No timing statistics available." and changes nothing.
#ifndef GRADIENT_TIMING_DECORATOR_H
#define GRADIENT_TIMING_DECORATOR_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "timing_export.h"

class GRADIENT_TIMING_EXPORT FunctionTimer {
 public:
  // Everything recorded under one name. recordTiming keeps count equal to
  // samples.size() and totalTime equal to ((0.0 + s1) + s2) + ... + sn.
  struct TimingStats {
    uint64_t count = 0;
    double totalTime = 0.0;       // seconds
    std::vector<double> samples;  // seconds, oldest first
  };

  // Selects the report: Basic has four columns, Enhanced adds five percentile
  // columns. printStats treats every value other than Basic as Enhanced.
  enum Mode : int { Basic = 0, Enhanced = 1 };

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

  // The registry, iterated in the hash map's own order (the report's row order).
  static std::unordered_map<std::string, TimingStats> stats_;

  // Appends one duration (seconds) under `name`, creating the entry on first use.
  static void recordTiming(const std::string& name, double seconds);

  // Removes every entry; the bucket array keeps its size.
  static void clearStats();

  // An independent copy of the whole registry, in the same iteration order.
  // The mode is not used.
  static std::unordered_map<std::string, TimingStats> getStats(Mode mode);

  // Sorts a copy of `samples`; the argument is left as it is.
  static PercentileStats calculatePercentiles(const std::vector<double>& samples);

  // Prints the registry as a table on std::cout (see the format notes above).
  static void printStats(Mode mode);
};

#endif  // GRADIENT_TIMING_DECORATOR_H
