// SPDX-License-Identifier: MIT
// timing_grid.h - the histogram grid of the Prometheus export, and exact
// counts of durations on it. Internal: FunctionTimer::writePrometheus
// documents the grid. Every process writes the same bounds, so that a
// metrics system can add the buckets of many; that only adds up if each
// process counts each duration into its bucket exactly, so both storages
// count on the grid itself rather than on anything near it.
#ifndef GRADIENT_TIMING_GRID_H
#define GRADIENT_TIMING_GRID_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace gradient::timing_detail {

// One upper bound of the histogram: its `le` text and its value. The text is
// the shortest that reads back as the value, with ".0" after an integer, as
// OpenMetrics writes its numbers and Prometheus 3 normalises `le`, so that
// either exposition format gives the same series.
struct GridBound {
  std::string_view text;
  double seconds;
};

// Ten bounds a decade, the preferred numbers of ISO 3's R10 series (1, 1.25,
// 1.6, 2, 2.5, 3.15, 4, 5, 6.3, 8), from 1 us to 100 s; then +Inf. Neighbours
// are 25-27 % apart, which keeps histogram_quantile's interpolation within
// a few per cent where durations spread over a bucket.
inline constexpr std::array<GridBound, 81> kGridBounds = {{
    {"1e-06", 1e-06},     {"1.25e-06", 1.25e-06}, {"1.6e-06", 1.6e-06}, {"2e-06", 2e-06},
    {"2.5e-06", 2.5e-06}, {"3.15e-06", 3.15e-06}, {"4e-06", 4e-06},     {"5e-06", 5e-06},
    {"6.3e-06", 6.3e-06}, {"8e-06", 8e-06},       {"1e-05", 1e-05},     {"1.25e-05", 1.25e-05},
    {"1.6e-05", 1.6e-05}, {"2e-05", 2e-05},       {"2.5e-05", 2.5e-05}, {"3.15e-05", 3.15e-05},
    {"4e-05", 4e-05},     {"5e-05", 5e-05},       {"6.3e-05", 6.3e-05}, {"8e-05", 8e-05},
    {"0.0001", 0.0001},   {"0.000125", 0.000125}, {"0.00016", 0.00016}, {"0.0002", 0.0002},
    {"0.00025", 0.00025}, {"0.000315", 0.000315}, {"0.0004", 0.0004},   {"0.0005", 0.0005},
    {"0.00063", 0.00063}, {"0.0008", 0.0008},     {"0.001", 0.001},     {"0.00125", 0.00125},
    {"0.0016", 0.0016},   {"0.002", 0.002},       {"0.0025", 0.0025},   {"0.00315", 0.00315},
    {"0.004", 0.004},     {"0.005", 0.005},       {"0.0063", 0.0063},   {"0.008", 0.008},
    {"0.01", 0.01},       {"0.0125", 0.0125},     {"0.016", 0.016},     {"0.02", 0.02},
    {"0.025", 0.025},     {"0.0315", 0.0315},     {"0.04", 0.04},       {"0.05", 0.05},
    {"0.063", 0.063},     {"0.08", 0.08},         {"0.1", 0.1},         {"0.125", 0.125},
    {"0.16", 0.16},       {"0.2", 0.2},           {"0.25", 0.25},       {"0.315", 0.315},
    {"0.4", 0.4},         {"0.5", 0.5},           {"0.63", 0.63},       {"0.8", 0.8},
    {"1.0", 1.0},         {"1.25", 1.25},         {"1.6", 1.6},         {"2.0", 2.0},
    {"2.5", 2.5},         {"3.15", 3.15},         {"4.0", 4.0},         {"5.0", 5.0},
    {"6.3", 6.3},         {"8.0", 8.0},           {"10.0", 10.0},       {"12.5", 12.5},
    {"16.0", 16.0},       {"20.0", 20.0},         {"25.0", 25.0},       {"31.5", 31.5},
    {"40.0", 40.0},       {"50.0", 50.0},         {"63.0", 63.0},       {"80.0", 80.0},
    {"100.0", 100.0},
}};

// How GridCounts finds a bucket: each octave from 2^-20 s (below the first
// bound) to 2^7 s (above the last) is cut into 16 cells by the top 4 bits of
// the mantissa. A cell is at most 6.25 % wide and the bounds are 25 % apart,
// so a cell holds at most one bound, and one comparison settles where in the
// cell's bucket or the next a duration belongs.
namespace grid_cells {

inline constexpr int kCellBits = 4;
inline constexpr int kFirstExponent = -20;
inline constexpr int kLastExponent = 7;
inline constexpr int kKeyShift = 52 - kCellBits;
inline constexpr uint64_t kFirstKey = static_cast<uint64_t>(1023 + kFirstExponent) << kCellBits;
inline constexpr uint64_t kKeys = static_cast<uint64_t>(kLastExponent - kFirstExponent)
                                  << kCellBits;
inline constexpr std::size_t kBuckets = kGridBounds.size() + 1;

// Each bucket's upper bound; +Inf for the last, which no comparison passes.
constexpr std::array<double, kBuckets> upperBounds() {
  std::array<double, kBuckets> result{};
  for (std::size_t i = 0; i < kGridBounds.size(); ++i) {
    result[i] = kGridBounds[i].seconds;
  }
  result[kGridBounds.size()] = std::numeric_limits<double>::infinity();
  return result;
}
inline constexpr std::array<double, kBuckets> kUpper = upperBounds();

// The smallest and the largest double of a cell.
constexpr double cellStart(uint64_t key) {
  return std::bit_cast<double>((key + kFirstKey) << kKeyShift);
}
constexpr double cellLast(uint64_t key) {
  return std::bit_cast<double>(((key + kFirstKey + 1) << kKeyShift) - 1);
}

// The bucket of each cell's smallest double.
constexpr std::array<uint8_t, kKeys> cellBuckets() {
  std::array<uint8_t, kKeys> result{};
  for (uint64_t key = 0; key < kKeys; ++key) {
    std::size_t bucket = 0;
    while (bucket < kGridBounds.size() && cellStart(key) > kUpper[bucket]) {
      ++bucket;
    }
    result[key] = static_cast<uint8_t>(bucket);
  }
  return result;
}
inline constexpr std::array<uint8_t, kKeys> kCellBucket = cellBuckets();

// Whether every cell's largest double lies at most one bound above its
// bucket's, as the one comparison needs.
constexpr bool oneBoundPerCell() {
  for (uint64_t key = 0; key < kKeys; ++key) {
    const std::size_t bucket = kCellBucket[key];
    if (bucket + 1 < kBuckets && cellLast(key) > kUpper[bucket + 1]) {
      return false;
    }
  }
  return true;
}
static_assert(oneBoundPerCell(), "a cell holds two bounds of the grid");
static_assert(kGridBounds.front().seconds > cellStart(0) &&
                  kGridBounds.back().seconds < cellLast(kKeys - 1),
              "the cells do not span the grid");

}  // namespace grid_cells

// The number of durations in each bucket of the grid: at most the first
// bound, above one bound and at most the next, and above the last (+Inf,
// NaN included). A duration equal to a bound counts in that bound's bucket,
// as `le` means; negative ones, zeros and -Inf count in the first.
class GridCounts {
 public:
  static constexpr std::size_t kBuckets = grid_cells::kBuckets;

  // The bucket `seconds` counts in; it never falls as `seconds` grows, and
  // NaN's is the last.
  static std::size_t bucketOf(double seconds) noexcept {
    namespace cells = grid_cells;
    const uint64_t key = (std::bit_cast<uint64_t>(seconds) >> cells::kKeyShift) - cells::kFirstKey;
    if (key < cells::kKeys) {
      const std::size_t bucket = cells::kCellBucket[key];
      return bucket + (seconds > cells::kUpper[bucket] ? std::size_t{1} : std::size_t{0});
    }
    // Negative, zero, tiny, large or not finite; NaN lies above every bound.
    return seconds <= kGridBounds.front().seconds ? 0 : kGridBounds.size();
  }

  void add(double seconds) noexcept { ++counts_[bucketOf(seconds)]; }

  void merge(const GridCounts& other) noexcept { merge(other, 0, kBuckets); }

  // The same over the buckets [first, end) only, for a caller that knows
  // the other counts nowhere else: a merge then reads a cache line or two,
  // not all of them.
  void merge(const GridCounts& other, std::size_t first, std::size_t end) noexcept {
    for (std::size_t i = first; i < end; ++i) {
      counts_[i] += other.counts_[i];
    }
  }
  // Zeroes the buckets [first, end).
  void clear(std::size_t first, std::size_t end) noexcept {
    std::fill(counts_.begin() + static_cast<std::ptrdiff_t>(first),
              counts_.begin() + static_cast<std::ptrdiff_t>(end), uint64_t{0});
  }

  // How many durations are at most each bound.
  [[nodiscard]] std::array<uint64_t, kGridBounds.size()> atMost() const noexcept {
    std::array<uint64_t, kGridBounds.size()> result{};
    uint64_t below = 0;
    for (std::size_t i = 0; i < result.size(); ++i) {
      below += counts_[i];
      result[i] = below;
    }
    return result;
  }

 private:
  std::array<uint64_t, kBuckets> counts_{};
};

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_GRID_H
