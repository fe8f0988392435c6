// SPDX-License-Identifier: MIT
// timing_summary.h - a bounded summary of one name's durations: the count,
// the total, the extremes and the percentiles of the reports, in a fixed
// size whatever the number of durations. Internal: the registry's bounded
// storage keeps one per name (per recording thread) instead of the samples.
//
// What it keeps, and how close it comes to the exact summary of the same
// durations (calculatePercentiles, the rank rule of timing_percentile_rank.h):
// - count, and the total summed in recording order from 0.0, exactly as
//   TimingStats keeps them; merge adds the other summary's total to this one.
// - min and max exactly, in the order the exact summary uses (-0.0 before
//   +0.0, NaN after +infinity, so max is NaN once a NaN was recorded).
// - positive durations from 2^-31 s (0.47 ns) to below 2^22 s (48 days) in
//   logarithmic buckets, none wider than 2 % of its lower edge; a percentile
//   in a bucket reports the value that is at most 1 % (2 / 202) from every
//   value the bucket can hold, kept within min and max. So every percentile
//   is within 1 % of the exact one from 1 ns to 10^6 s; the first and last
//   positive duration (and so every percentile of a single or constant
//   duration) are exact. Positive durations outside that range are counted,
//   and report the smallest or the largest positive duration.
// - zero (-0.0 and +0.0 apart), infinite and NaN durations counted apart
//   and reported as themselves, so they fall where the exact summary puts
//   them. Negative durations (a clock that went back) are counted with
//   their extremes: the first of them reports the smallest, every later one
//   the largest negative duration.
// The summary owns no memory outside itself and never allocates.
#ifndef GRADIENT_TIMING_SUMMARY_H
#define GRADIENT_TIMING_SUMMARY_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include <gradient/timing_stats.h>
#include "timing_grid.h"

namespace gradient::timing_detail {

// Aligned to a cache line, so that the summaries of two threads never share one.
class alignas(64) BoundedSummary {
 public:
  // Buckets: each octave [2^e, 2^(e+1)) is cut into kCells cells by the top
  // mantissa bits, and runs of neighbouring cells form one bucket. The bucket
  // index is then a shift, a subtraction and a table look-up.
  static constexpr int kCellBits = 8;
  static constexpr int kFirstExponent = -31;
  static constexpr int kOctaves = 53;
  static constexpr int kBucketsPerOctave = 38;
  static constexpr std::size_t kBuckets = static_cast<std::size_t>(kOctaves) * kBucketsPerOctave;
  static constexpr uint64_t kCells = uint64_t{1} << kCellBits;

  // Per octave: the bucket of each cell, and each bucket's first cell.
  struct Layout {
    std::array<uint8_t, kCells> bucketOfCell{};
    std::array<uint16_t, kBucketsPerOctave + 1> firstCell{};
  };
  static constexpr Layout layout();
  static const Layout kLayout;

  // Adds one duration, in seconds.
  void record(double seconds) noexcept {
    ++count_;
    total_ += seconds;
    // Positive, normal and in range exactly when this lands below kKeys: a
    // sign bit, a zero or subnormal, an infinity or a NaN falls outside.
    const uint64_t key = (std::bit_cast<uint64_t>(seconds) >> kKeyShift) - kFirstKey;
    if (key < kKeys) {
      ++buckets_[bucketOfKey(key)];
      // Branches, not selects: a new extreme is rare, and a store on every
      // call would chain each call to the last through memory.
      if (seconds < lowestPositive_) [[unlikely]] {
        lowestPositive_ = seconds;
      }
      if (seconds > highestPositive_) [[unlikely]] {
        highestPositive_ = seconds;
      }
    } else {
      recordOther(seconds);
    }
    grid_.add(seconds);
  }

  // Adds everything `other` holds, as if its durations were recorded after
  // this one's (but its total is added as one sum).
  void merge(const BoundedSummary& other) noexcept;

  // Adds `values` as durations recorded before every one this summary holds,
  // `total` being their sum in order from 0.0: the summary then holds what
  // one made of them and merged with this one would.
  void recordBefore(std::span<const double> values, double total) noexcept;

  // Empties the summary, as a new one is: the buckets it counted in are
  // zeroed, not all of them.
  void clear() noexcept;

  // Sets the count to what the buckets and the other counters hold, and
  // widens the extremes to the buckets that count: for a summary whose
  // writer stopped inside record() (a thread that a fork left behind), so
  // that count, ranks and merge agree again.
  void recount() noexcept;

  [[nodiscard]] uint64_t count() const { return count_; }
  // The durations counted exactly on the Prometheus export's grid.
  [[nodiscard]] const GridCounts& grid() const { return grid_; }
  [[nodiscard]] double total() const { return total_; }
  // Adds grid() into `grid`, reading only the buckets that can count.
  void addGridTo(GridCounts& grid) const noexcept;

  // min, max and the percentiles by the rank rule of calculatePercentiles,
  // as described above; all 0.0 without durations.
  [[nodiscard]] PercentileStats percentiles() const;

  // How many durations are at most `bound` (a positive number of seconds),
  // each taken as the value a percentile at its rank would report: exact
  // for bounds that no bucket straddles, and otherwise off by no more than
  // the durations within 2 % of the bound.
  [[nodiscard]] uint64_t countAtMost(double bound) const;

  // The edges of bucket `index`: it holds the durations from lower to below upper.
  static double lowerEdge(std::size_t index);
  static double upperEdge(std::size_t index);

 private:
  static constexpr int kKeyShift = 52 - kCellBits;
  static constexpr uint64_t kFirstKey = static_cast<uint64_t>(1023 + kFirstExponent) << kCellBits;
  static constexpr uint64_t kKeys = static_cast<uint64_t>(kOctaves) << kCellBits;

  static std::size_t bucketOfKey(uint64_t key) noexcept {
    return static_cast<std::size_t>(key >> kCellBits) * kBucketsPerOctave +
           kLayout.bucketOfCell[key & (kCells - 1)];
  }
  void recordOther(double seconds) noexcept;
  struct BucketRange {
    std::size_t first;
    std::size_t end;
  };
  [[nodiscard]] BucketRange touchedBuckets() const noexcept;
  [[nodiscard]] BucketRange touchedGridBuckets() const noexcept;

  class Walk;

  uint64_t count_ = 0;
  double total_ = 0.0;
  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t negativeInfinities_ = 0;
  uint64_t negatives_ = 0;
  uint64_t negativeZeros_ = 0;
  uint64_t positiveZeros_ = 0;
  uint64_t belowRange_ = 0;  // positive, below 2^kFirstExponent
  uint64_t aboveRange_ = 0;  // finite, from 2^(kFirstExponent + kOctaves)
  uint64_t positiveInfinities_ = 0;
  uint64_t nans_ = 0;
  // The extremes of the finite nonzero durations of each sign; meaningful
  // only while that sign has durations.
  double lowestNegative_ = 0.0;
  double highestNegative_ = -std::numeric_limits<double>::infinity();
  double lowestPositive_ = std::numeric_limits<double>::infinity();
  double highestPositive_ = 0.0;
  GridCounts grid_;
};

// Greedy, from the bottom of the octave: each bucket takes as many cells as
// keep its upper edge within 2 % of its lower one, (C + last + 1) / (C + first)
// <= 51 / 50 in cell units. 38 buckets is what that gives for 256 cells.
constexpr BoundedSummary::Layout BoundedSummary::layout() {
  Layout result;
  uint64_t bucket = 0;
  uint64_t first = 0;
  while (first < kCells) {
    uint64_t end = first + 1;
    while (end < kCells && (kCells + end + 1) * 50 <= (kCells + first) * 51) {
      ++end;
    }
    result.firstCell.at(bucket) = static_cast<uint16_t>(first);
    for (uint64_t cell = first; cell < end; ++cell) {
      result.bucketOfCell.at(cell) = static_cast<uint8_t>(bucket);
    }
    ++bucket;
    first = end;
  }
  result.firstCell.at(bucket) = static_cast<uint16_t>(kCells);  // more buckets: no constant
  return result;
}
inline constexpr BoundedSummary::Layout BoundedSummary::kLayout = BoundedSummary::layout();
static_assert(BoundedSummary::kLayout.firstCell.back() == BoundedSummary::kCells,
              "fewer buckets than declared");

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_SUMMARY_H
