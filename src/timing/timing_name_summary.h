// SPDX-License-Identifier: MIT
// timing_name_summary.h - what the registry keeps of one name in Bounded
// storage. Internal to the timing library.
//
// A name recorded a few times costs a few doubles: its first kFew durations
// are kept as they are (and report exactly, as Exact storage would), and
// only a name with more gets a BoundedSummary, into which they move. So the
// registry of many names that are each recorded now and then stays small,
// and reads that move the threads' durations into it do not grow it by a
// summary per name. count and total are kept as BoundedSummary keeps them.
//
// Adding allocates only when record() makes the summary: expect() makes it
// ahead of what a caller is about to record, where that caller had rather
// fail before it starts.
#ifndef GRADIENT_TIMING_NAME_SUMMARY_H
#define GRADIENT_TIMING_NAME_SUMMARY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <gradient/timing_stats.h>
#include "timing_grid.h"
#include "timing_percentile_rank.h"
#include "timing_summary.h"

namespace gradient::timing_detail {

class NameSummary {
 public:
  static constexpr std::size_t kFew = 16;

  // Adds one duration; throws std::bad_alloc, having added nothing, where the
  // summary has to be made and cannot be.
  void record(double seconds) {
    if (full_ == nullptr && few_ == kFew) {
      makeFull();
    }
    if (full_ != nullptr) {
      full_->record(seconds);
      return;
    }
    values_.at(few_) = seconds;
    ++few_;
    total_ += seconds;
  }

  // Makes the summary now if `n` more durations would need it; throws
  // std::bad_alloc with nothing changed.
  void expect(std::size_t n) {
    if (full_ == nullptr && few_ + n > kFew) {
      makeFull();
    }
  }

  // Adds everything `*other` holds. Where this has no summary yet, `other`
  // becomes it, with this one's few durations counted before its own (as
  // making one and merging would count them), and is left null: a read then
  // moves a thread's summary instead of making and filling another. Never
  // allocates.
  void merge(std::unique_ptr<BoundedSummary>& other) noexcept {
    if (full_ == nullptr) {
      other->recordBefore(std::span(values_).first(few_), total_);
      full_ = std::move(other);
      return;
    }
    full_->merge(*other);
  }

  [[nodiscard]] uint64_t count() const { return full_ != nullptr ? full_->count() : few_; }
  [[nodiscard]] double total() const { return full_ != nullptr ? full_->total() : total_; }

  [[nodiscard]] PercentileStats percentiles() const {
    if (full_ != nullptr) {
      return full_->percentiles();
    }
    std::vector<double> few(values_.begin(), values_.begin() + few_);
    return selectPercentiles(few);
  }

  // The durations counted on the Prometheus export's grid.
  [[nodiscard]] GridCounts grid() const {
    if (full_ != nullptr) {
      return full_->grid();
    }
    GridCounts grid;
    for (std::size_t i = 0; i < few_; ++i) {
      grid.add(values_.at(i));
    }
    return grid;
  }

 private:
  void makeFull() {
    auto full = std::make_unique<BoundedSummary>();
    for (std::size_t i = 0; i < few_; ++i) {
      full->record(values_.at(i));
    }
    full_ = std::move(full);
  }

  std::unique_ptr<BoundedSummary> full_;
  std::size_t few_ = 0;
  double total_ = 0.0;  // of the few, in recording order from 0.0
  std::array<double, kFew> values_{};
};

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_NAME_SUMMARY_H
