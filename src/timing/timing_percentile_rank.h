// SPDX-License-Identifier: MIT
// timing_percentile_rank.h - which percentiles are reported and which sample
// each one is, shared by the exact summary (calculatePercentiles), the
// bounded one and the Prometheus quantiles, so that all report the same rank
// of the same samples; and the exact selection itself, for callers that own
// a copy of the samples and need not make another.
#ifndef GRADIENT_TIMING_PERCENTILE_RANK_H
#define GRADIENT_TIMING_PERCENTILE_RANK_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include <gradient/timing_stats.h>

namespace gradient::timing_detail {

// The percentiles every report shows between min and max, in rising order:
// the field, the percentage and the quantile label of the Prometheus summary.
struct ReportedRank {
  double PercentileStats::*field;
  double percent;
  std::string_view quantile;
};
inline constexpr ReportedRank kReportedRanks[] = {
    {&PercentileStats::median, 50.0, "0.5"}, {&PercentileStats::p90, 90.0, "0.9"},
    {&PercentileStats::p95, 95.0, "0.95"},   {&PercentileStats::p99, 99.0, "0.99"},
    {&PercentileStats::p999, 99.9, "0.999"},
};

// floor(n * percent / 100) for n > 0: the product first, then the quotient,
// each rounded to double as written; clamped to the last sample.
inline std::size_t rankIndex(std::size_t n, double percent) {
  const double position = static_cast<double>(n) * percent / 100.0;
  const auto index = static_cast<uint64_t>(position);
  return static_cast<std::size_t>(std::min<uint64_t>(index, n - 1));
}

// Which zero a pick holds. `<` cannot tell -0.0 from +0.0, so a selection by
// it may leave either at a zero's rank; the order the summary promises puts
// every -0.0 before every +0.0. In that order the zeros start after the
// negative numbers and the -0.0s come first, so a zero's rank alone says which
// one it is. Counted only when a pick is a zero, which durations rarely are.
template <class Iterator, class Ranks>
inline void fixZeroSigns(Iterator numbersBegin, Iterator numbersEnd, const Ranks& ranks) {
  bool anyZero = false;
  for (const auto& rank : ranks) {
    anyZero = anyZero || *rank.field == 0.0;
  }
  if (!anyZero) {
    return;
  }
  std::size_t negatives = 0;
  std::size_t negativeZeros = 0;
  for (Iterator it = numbersBegin; it != numbersEnd; ++it) {
    negatives += *it < 0.0 ? 1u : 0u;
    negativeZeros += *it == 0.0 && std::signbit(*it) ? 1u : 0u;
  }
  for (const auto& rank : ranks) {
    if (*rank.field == 0.0) {
      *rank.field = rank.index < negatives + negativeZeros ? -0.0 : 0.0;
    }
  }
}

// calculatePercentiles of `values`, which it reorders.
inline PercentileStats selectPercentiles(std::vector<double>& values) {
  PercentileStats result{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  if (values.empty()) {
    return result;
  }
  // NaNs go to the end, in no particular order; every pick at or past the
  // first of them is the NaN found at that position, as in a sorted copy.
  const auto numbersEnd =
      std::partition(values.begin(), values.end(), [](double x) { return !std::isnan(x); });
  const std::size_t n = values.size();
  const auto numbers = static_cast<std::size_t>(numbersEnd - values.begin());

  // Each rank is selected, not sorted for: nth_element within the part above
  // the previous rank, which holds nothing smaller. Ranks never decrease, so
  // one pass over the five leaves the rest of the copy unsorted.
  std::size_t from = 0;
  const auto pick = [&](std::size_t index) {
    if (index < numbers && index >= from) {
      std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(from),
                       values.begin() + static_cast<std::ptrdiff_t>(index), numbersEnd);
      from = index + 1;
    }
    return values[index];
  };
  struct Rank {
    double* field;
    std::size_t index;
  };
  std::array<Rank, std::size(kReportedRanks) + 2> ranks{};
  ranks.front() = {&result.min, 0};
  for (std::size_t r = 0; r < std::size(kReportedRanks); ++r) {
    ranks.at(r + 1) = {&(result.*kReportedRanks[r].field), rankIndex(n, kReportedRanks[r].percent)};
  }
  ranks.back() = {&result.max, n - 1};
  for (std::size_t r = 1; r + 1 < std::size(ranks); ++r) {
    *ranks[r].field = pick(ranks[r].index);
  }
  // The smallest number lies at or below the median's rank, the largest in
  // the part above the last rank selected; a NaN, if any, is last.
  if (numbers == 0) {
    result.min = values.front();
  } else {
    const std::size_t below = std::min(ranks[1].index + 1, numbers);
    result.min =
        *std::min_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(below));
  }
  if (numbers < n) {
    result.max = values.back();
  } else {
    result.max =
        *std::max_element(values.begin() + static_cast<std::ptrdiff_t>(from - 1), values.end());
  }
  fixZeroSigns(values.begin(), numbersEnd, ranks);
  return result;
}

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_PERCENTILE_RANK_H
