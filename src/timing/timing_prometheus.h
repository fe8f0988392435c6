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

#include <gradient/timing_decorator.h>
#include <gradient/timing_stats.h>
#include "timing_grid.h"
#include "timing_rows.h"
#include "timing_summary.h"

namespace gradient::timing_detail {

// What the exposition shows of one name.
struct Series {
  std::string_view name;
  uint64_t count;
  double total;  // seconds
  PercentileStats quantiles;
  // Durations at most each bound of kGridBounds; the +Inf bucket is count.
  std::array<uint64_t, kGridBounds.size()> atMost;
};

static_assert(kGridBounds.size() == kTimingGridBounds, "a snapshot's buckets are the grid's");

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
Series seriesOf(std::string_view name, const TimingStats& entry);
// The series of a bounded summary.
NamedSeries seriesOf(const std::string& name, const BoundedSummary& summary);

// Writes the series, sorted by name in byte order, as
// FunctionTimer::writePrometheus describes.
void writePrometheus(std::ostream& out, std::vector<Series> series, const Exposition& how);

// The series of every entry of `snapshot` that has counters, written so:
// the counters as _count, _sum and buckets, the window's percentiles as the
// quantiles (NaN for an entry without a window).
void writePrometheus(std::ostream& out, const TimingSnapshot& snapshot, const Exposition& how);

// The same of a copy of the registry (snapshotOf).
void writePrometheus(std::ostream& out, const RegistryCopy& entries, const Exposition& how = {});

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_PROMETHEUS_H
