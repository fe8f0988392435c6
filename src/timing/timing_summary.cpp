// SPDX-License-Identifier: MIT
#include "timing_summary.h"

#include "timing_percentile_rank.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace gradient::timing_detail {

void BoundedSummary::recordOther(double seconds) noexcept {
  if (std::isnan(seconds)) {
    ++nans_;
  } else if (std::isinf(seconds)) {
    ++(seconds > 0 ? positiveInfinities_ : negativeInfinities_);
  } else if (seconds == 0.0) {
    ++(std::signbit(seconds) ? negativeZeros_ : positiveZeros_);
  } else if (seconds < 0.0) {
    ++negatives_;
    lowestNegative_ = std::min(lowestNegative_, seconds);
    highestNegative_ = std::max(highestNegative_, seconds);
  } else {
    ++(seconds < lowerEdge(0) ? belowRange_ : aboveRange_);
    lowestPositive_ = std::min(lowestPositive_, seconds);
    highestPositive_ = std::max(highestPositive_, seconds);
  }
}

// The buckets that can hold a count: from the bucket of the smallest
// positive duration to that of the largest, as [first, end). The buckets
// count only positive durations, and the extremes are kept of all of them.
BoundedSummary::BucketRange BoundedSummary::touchedBuckets() const noexcept {
  // The bucket of `seconds`, a positive duration, or the first or the end
  // where it lies below or above them all.
  const auto bucketOf = [](double seconds) -> std::size_t {
    if (seconds < lowerEdge(0)) {
      return 0;
    }
    const uint64_t key = (std::bit_cast<uint64_t>(seconds) >> kKeyShift) - kFirstKey;
    return key < kKeys ? bucketOfKey(key) : kBuckets;
  };
  if (!(lowestPositive_ <= highestPositive_)) {
    return {0, 0};  // no positive duration
  }
  return {bucketOf(lowestPositive_), std::min(bucketOf(highestPositive_) + 1, kBuckets)};
}

// The grid's buckets that can hold a count, as [first, end): from that of
// the smallest duration to that of the largest. record() counts on the grid
// after the counters and extremes, so a writer stopped inside it leaves no
// count outside them.
BoundedSummary::BucketRange BoundedSummary::touchedGridBuckets() const noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const bool zeros = negativeZeros_ + positiveZeros_ != 0;
  const bool positives = lowestPositive_ <= highestPositive_;
  // Each kind of duration, in the grid's order (NaN last), with its lowest
  // or highest value.
  const auto kinds = [&](double negative, double positive) {
    return std::array<std::pair<bool, double>, 6>{
        {{negativeInfinities_ != 0, -kInf},
         {negatives_ != 0, negative},
         {zeros, 0.0},
         {positives, positive},
         {positiveInfinities_ != 0, kInf},
         {nans_ != 0, std::numeric_limits<double>::quiet_NaN()}}};
  };
  const auto present = [](const std::pair<bool, double>& kind) { return kind.first; };
  const auto lowest = kinds(lowestNegative_, lowestPositive_);
  const auto* const first = std::find_if(lowest.begin(), lowest.end(), present);
  if (first == lowest.end()) {
    return {0, 0};
  }
  const auto highest = kinds(highestNegative_, highestPositive_);
  const auto last = std::find_if(highest.rbegin(), highest.rend(), present);
  return {GridCounts::bucketOf(first->second), GridCounts::bucketOf(last->second) + 1};
}

void BoundedSummary::merge(const BoundedSummary& other) noexcept {
  count_ += other.count_;
  total_ += other.total_;
  // Only the buckets the other's extremes span: a thread's summary between
  // two reads usually counts in a few of its 2,014, and reading all of them
  // was most of a read's time.
  const BucketRange touched = other.touchedBuckets();
  for (std::size_t i = touched.first; i < touched.end; ++i) {
    buckets_[i] += other.buckets_[i];
  }
  negativeInfinities_ += other.negativeInfinities_;
  negatives_ += other.negatives_;
  negativeZeros_ += other.negativeZeros_;
  positiveZeros_ += other.positiveZeros_;
  belowRange_ += other.belowRange_;
  aboveRange_ += other.aboveRange_;
  positiveInfinities_ += other.positiveInfinities_;
  nans_ += other.nans_;
  lowestNegative_ = std::min(lowestNegative_, other.lowestNegative_);
  highestNegative_ = std::max(highestNegative_, other.highestNegative_);
  lowestPositive_ = std::min(lowestPositive_, other.lowestPositive_);
  highestPositive_ = std::max(highestPositive_, other.highestPositive_);
  other.addGridTo(grid_);
}

void BoundedSummary::addGridTo(GridCounts& grid) const noexcept {
  const BucketRange touched = touchedGridBuckets();
  grid.merge(grid_, touched.first, touched.end);
}

void BoundedSummary::recordBefore(std::span<const double> values, double total) noexcept {
  const double own = total_;
  for (const double seconds : values) {
    record(seconds);
  }
  total_ = total + own;  // merge's order: theirs, then this one's as one sum
}

void BoundedSummary::clear() noexcept {
  const BucketRange touched = touchedBuckets();
  const BucketRange grid = touchedGridBuckets();
  grid_.clear(grid.first, grid.end);
  std::fill(buckets_.begin() + static_cast<std::ptrdiff_t>(touched.first),
            buckets_.begin() + static_cast<std::ptrdiff_t>(touched.end), uint64_t{0});
  count_ = 0;
  total_ = 0.0;
  negativeInfinities_ = 0;
  negatives_ = 0;
  negativeZeros_ = 0;
  positiveZeros_ = 0;
  belowRange_ = 0;
  aboveRange_ = 0;
  positiveInfinities_ = 0;
  nans_ = 0;
  lowestNegative_ = 0.0;
  highestNegative_ = -std::numeric_limits<double>::infinity();
  lowestPositive_ = std::numeric_limits<double>::infinity();
  highestPositive_ = 0.0;
}

void BoundedSummary::recount() noexcept {
  uint64_t n = negativeInfinities_ + negatives_ + negativeZeros_ + positiveZeros_ + belowRange_ +
               aboveRange_ + positiveInfinities_ + nans_;
  for (const uint64_t bucket : buckets_) {
    n += bucket;
  }
  count_ = n;
  // The writer may also have stopped between a bucket and the extremes:
  // they are widened to every bucket that counts, as merge relies on.
  for (std::size_t i = 0; i < kBuckets; ++i) {
    if (buckets_[i] != 0) {
      lowestPositive_ = std::min(lowestPositive_, lowerEdge(i));
      highestPositive_ = std::max(highestPositive_, lowerEdge(i));
    }
  }
}

double BoundedSummary::lowerEdge(std::size_t index) {
  const auto octave = static_cast<int>(index / kBucketsPerOctave);
  const uint16_t cell = kLayout.firstCell[index % kBucketsPerOctave];
  return std::ldexp(1.0 + static_cast<double>(cell) / kCells, kFirstExponent + octave);
}

double BoundedSummary::upperEdge(std::size_t index) {
  const auto octave = static_cast<int>(index / kBucketsPerOctave);
  const uint16_t cell = kLayout.firstCell[index % kBucketsPerOctave + 1];
  return std::ldexp(1.0 + static_cast<double>(cell) / kCells, kFirstExponent + octave);
}

// The durations in sorted order, as runs of equal report: each run ("bin")
// has a count and the value that its ranks report. Ranks are asked for in
// order, so one walk over the bins serves every percentile.
class BoundedSummary::Walk {
 public:
  explicit Walk(const BoundedSummary& s)
      : s_(s),
        firstPositive_(s.negativeInfinities_ + s.negatives_ + s.negativeZeros_ + s.positiveZeros_),
        lastPositive_(s.count_ - s.positiveInfinities_ - s.nans_ - 1) {}

  // The report of the duration at 0-based `rank`; ranks never decrease.
  double at(uint64_t rank) {
    while (before_ + countOf(bin_) <= rank) {
      before_ += countOf(bin_);
      ++bin_;
    }
    return valueOf(bin_, before_, rank);
  }

  // Bins, in order: -inf, negatives, -0, +0, below the range, the buckets,
  // above the range, +inf, NaN.
  static constexpr std::size_t kFirstBucketBin = 5;
  static constexpr std::size_t kBins = kFirstBucketBin + kBuckets + 3;

  [[nodiscard]] uint64_t countOf(std::size_t bin) const {
    if (bin >= kFirstBucketBin && bin < kFirstBucketBin + kBuckets) {
      return s_.buckets_[bin - kFirstBucketBin];
    }
    switch (bin) {
      case 0:
        return s_.negativeInfinities_;
      case 1:
        return s_.negatives_;
      case 2:
        return s_.negativeZeros_;
      case 3:
        return s_.positiveZeros_;
      case 4:
        return s_.belowRange_;
      case kFirstBucketBin + kBuckets:
        return s_.aboveRange_;
      case kFirstBucketBin + kBuckets + 1:
        return s_.positiveInfinities_;
      default:
        return s_.nans_;
    }
  }

  // The report of `rank`, in `bin`, which starts at rank `start`. Within a
  // bin the reports never decrease with the rank.
  [[nodiscard]] double valueOf(std::size_t bin, uint64_t start, uint64_t rank) const {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    switch (bin) {
      case 0:
        return -kInf;
      case 1:
        return rank == start ? s_.lowestNegative_ : s_.highestNegative_;
      case 2:
        return -0.0;
      case 3:
        return 0.0;
      case kFirstBucketBin + kBuckets + 1:
        return kInf;
      case kFirstBucketBin + kBuckets + 2:
        return std::numeric_limits<double>::quiet_NaN();
      default:
        break;
    }
    // A positive duration: the extremes are known exactly, the rest by bucket.
    if (rank == firstPositive_) {
      return s_.lowestPositive_;
    }
    if (rank == lastPositive_) {
      return s_.highestPositive_;  // also when it lies below the buckets
    }
    if (bin == 4) {
      return s_.lowestPositive_;
    }
    if (bin == kFirstBucketBin + kBuckets) {
      return s_.highestPositive_;
    }
    return representative(bin - kFirstBucketBin);
  }

  // The value nearest, in relative terms, to everything in [lower, upper):
  // 2 * lower * upper / (lower + upper), within the durations recorded.
  [[nodiscard]] double representative(std::size_t bucket) const {
    const double lower = lowerEdge(bucket);
    const double upper = upperEdge(bucket);
    const double middle = 2.0 * lower * upper / (lower + upper);
    return std::clamp(middle, s_.lowestPositive_, s_.highestPositive_);
  }

 private:
  const BoundedSummary& s_;
  uint64_t firstPositive_;
  uint64_t lastPositive_;
  std::size_t bin_ = 0;
  uint64_t before_ = 0;  // durations in the bins before bin_
};

PercentileStats BoundedSummary::percentiles() const {
  PercentileStats result{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  if (count_ == 0) {
    return result;
  }
  const auto n = static_cast<std::size_t>(count_);
  Walk walk(*this);
  result.min = walk.at(0);
  for (const ReportedRank& rank : kReportedRanks) {  // rising, as the walk needs
    result.*rank.field = walk.at(rankIndex(n, rank.percent));
  }
  result.max = walk.at(n - 1);
  return result;
}

uint64_t BoundedSummary::countAtMost(double bound) const {
  const Walk walk(*this);
  uint64_t result = 0;
  uint64_t start = 0;
  for (std::size_t bin = 0; bin < Walk::kBins; ++bin) {
    const uint64_t n = walk.countOf(bin);
    if (n == 0) {
      continue;
    }
    const auto atMost = [&](uint64_t rank) { return walk.valueOf(bin, start, rank) <= bound; };
    // Only a bin's first and last rank can report apart from the others
    // (the extremes), and reports grow with the rank.
    const uint64_t last = start + n - 1;
    if (atMost(last)) {
      result += n;
      start += n;
      continue;
    }
    if (n > 1 && atMost(last - 1)) {
      result += n - 1;
    } else if (atMost(start)) {
      result += 1;
    }
    break;
  }
  return result;
}

}  // namespace gradient::timing_detail
