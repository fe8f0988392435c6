// SPDX-License-Identifier: MIT
// percentile_rank.h - which sample a reported percentile is, shared by the
// exact summary (calculatePercentiles) and the bounded one, so that both
// report the same rank of the same samples.
#ifndef GRADIENT_PERCENTILE_RANK_H
#define GRADIENT_PERCENTILE_RANK_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace gradient::timing_detail {

// floor(n * percent / 100) for n > 0: the product first, then the quotient,
// each rounded to double as written; clamped to the last sample.
inline std::size_t rankIndex(std::size_t n, double percent) {
  const double position = static_cast<double>(n) * percent / 100.0;
  const auto index = static_cast<uint64_t>(position);
  return static_cast<std::size_t>(std::min<uint64_t>(index, n - 1));
}

}  // namespace gradient::timing_detail

#endif  // GRADIENT_PERCENTILE_RANK_H
