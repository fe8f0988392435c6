// SPDX-License-Identifier: MIT
// timing_prometheus.h - the registry in the Prometheus text exposition format
// (version 0.0.4), for a metrics system that scrapes the process. Internal:
// FunctionTimer::writePrometheus documents the output and hands a snapshot
// here. The formatter takes one Series per name, which either storage can
// fill: from the samples (seriesOf below) or from a bounded summary (its
// percentiles and its countAtMost on the grid).
#ifndef GRADIENT_TIMING_PROMETHEUS_H
#define GRADIENT_TIMING_PROMETHEUS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "timing_report.h"
#include "timing_summary.h"

namespace gradient::timing_detail {

// One bucket bound of the histogram: its label text, as Prometheus' own
// clients write it, and its value.
struct Bound {
  std::string_view text;
  double seconds;
};

// The grid every process shares, so that a metrics system can add the
// buckets of many: 4 bounds a decade (1, 1.8, 3.2, 5.6) from 1 us to 100 s,
// then +Inf.
inline constexpr std::array<Bound, 33> kHistogramBounds = {{
    {"1e-06", 1e-06},   {"1.8e-06", 1.8e-06}, {"3.2e-06", 3.2e-06}, {"5.6e-06", 5.6e-06},
    {"1e-05", 1e-05},   {"1.8e-05", 1.8e-05}, {"3.2e-05", 3.2e-05}, {"5.6e-05", 5.6e-05},
    {"0.0001", 0.0001}, {"0.00018", 0.00018}, {"0.00032", 0.00032}, {"0.00056", 0.00056},
    {"0.001", 0.001},   {"0.0018", 0.0018},   {"0.0032", 0.0032},   {"0.0056", 0.0056},
    {"0.01", 0.01},     {"0.018", 0.018},     {"0.032", 0.032},     {"0.056", 0.056},
    {"0.1", 0.1},       {"0.18", 0.18},       {"0.32", 0.32},       {"0.56", 0.56},
    {"1", 1.0},         {"1.8", 1.8},         {"3.2", 3.2},         {"5.6", 5.6},
    {"10", 10.0},       {"18", 18.0},         {"32", 32.0},         {"56", 56.0},
    {"100", 100.0},
}};

// What the exposition shows of one name.
struct Series {
  std::string_view name;
  uint64_t count;
  double total;  // seconds
  FunctionTimer::PercentileStats quantiles;
  // Durations at most each bound of kHistogramBounds (NaN at most none);
  // the +Inf bucket is count.
  std::array<uint64_t, kHistogramBounds.size()> atMost;
};

// A series and the name it shows, which it owns.
struct NamedSeries {
  std::string name;
  Series series;  // its name is set when it is written
};

// The series of one entry with samples; `name` must outlive it.
Series seriesOf(std::string_view name, const FunctionTimer::TimingStats& entry);
// The same from samples the caller owns, which it reorders.
NamedSeries seriesOf(std::string name, std::vector<double> samples, uint64_t count, double total);
// The series of a bounded summary.
NamedSeries seriesOf(const std::string& name, const BoundedSummary& summary);

// Writes the series, sorted by name in byte order, as
// FunctionTimer::writePrometheus describes.
void writePrometheus(std::ostream& out, std::vector<Series> series);
void writePrometheus(std::ostream& out, const std::vector<NamedSeries>& series);

// The series of every entry of `snapshot` that has samples, written so.
void writePrometheus(std::ostream& out, const Snapshot& snapshot);

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_PROMETHEUS_H
