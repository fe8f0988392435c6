// SPDX-License-Identifier: MIT
// timing_prometheus.h - the registry in Prometheus's text exposition format
// 0.0.4 or in OpenMetrics text, for a metrics system that scrapes the
// process. Internal: FunctionTimer::writePrometheus documents the output and
// hands a snapshot here. The formatter takes one Series per name, which
// either storage can fill: from the samples (seriesOf below) or from a
// bounded summary (its percentiles and its counts on the grid).
#ifndef GRADIENT_TIMING_PROMETHEUS_H
#define GRADIENT_TIMING_PROMETHEUS_H

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "timing_grid.h"
#include "timing_report.h"
#include "timing_summary.h"

namespace gradient::timing_detail {

// What the exposition shows of one name.
struct Series {
  std::string_view name;
  uint64_t count;
  double total;  // seconds
  FunctionTimer::PercentileStats quantiles;
  // Durations at most each bound of kGridBounds; the +Inf bucket is count.
  std::array<uint64_t, kGridBounds.size()> atMost;
};

// A series and the name it shows, which it owns.
struct NamedSeries {
  std::string name;
  Series series;  // its name is set when it is written
};

// How the series are written.
struct Exposition {
  FunctionTimer::PrometheusOptions options;
  FunctionTimer::PrometheusFormat format = FunctionTimer::PrometheusFormat::Text;
};

// The series of one entry with samples; `name` must outlive it.
Series seriesOf(std::string_view name, const FunctionTimer::TimingStats& entry);
// The same from samples the caller owns, which it reorders.
NamedSeries seriesOf(std::string name, std::vector<double> samples, uint64_t count, double total);
// The series of a bounded summary.
NamedSeries seriesOf(const std::string& name, const BoundedSummary& summary);

// Writes the series, sorted by name in byte order, as
// FunctionTimer::writePrometheus describes.
void writePrometheus(std::ostream& out, std::vector<Series> series, const Exposition& how);
void writePrometheus(std::ostream& out, const std::vector<NamedSeries>& series,
                     const Exposition& how);

// The series of every entry of `snapshot` that has samples, written so.
void writePrometheus(std::ostream& out, const Snapshot& snapshot, const Exposition& how = {});

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_PROMETHEUS_H
