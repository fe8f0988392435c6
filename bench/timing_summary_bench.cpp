// SPDX-License-Identifier: MIT
// Recording into the bounded summary, beside appending to a sample vector
// (what the exact storage does per duration, lookup aside).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gradient/timing_stats.h>
#include "timing_summary.h"

// The timing library's internal names, which this file uses.
namespace timing_detail = gradient::timing_detail;

namespace {

// Scattered durations, so that the buckets touched vary as in real use: from
// about 10 us to 10 ms. A power of two, so the index wraps with a mask.
std::vector<double> scattered() {
  std::mt19937_64 random(7);
  std::lognormal_distribution<double> seconds(-7.0, 1.5);
  std::vector<double> samples(4096);
  for (double& s : samples) {
    s = seconds(random);
  }
  return samples;
}

void BM_BoundedSummary_Record(benchmark::State& state) {
  const std::vector<double> samples = scattered();
  const auto summary = std::make_unique<timing_detail::BoundedSummary>();
  std::size_t next = 0;
  for (auto _ : state) {
    summary->record(samples[next]);
    next = (next + 1) & (samples.size() - 1);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(summary->count());
}
BENCHMARK(BM_BoundedSummary_Record);

// The exact storage's own work per duration: a count, a total and an append;
// the vector restarts, untimed, every 2^20 samples so memory stays bounded.
void BM_BoundedSummary_Record_VectorAppend(benchmark::State& state) {
  const std::vector<double> samples = scattered();
  std::vector<double> stored;
  uint64_t count = 0;
  double total = 0.0;
  std::size_t next = 0;
  for (auto _ : state) {
    stored.push_back(samples[next]);
    ++count;
    total += samples[next];
    next = (next + 1) & (samples.size() - 1);
    benchmark::ClobberMemory();
    if (stored.size() == (std::size_t{1} << 20)) {
      state.PauseTiming();
      stored = {};
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(count);
  benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_BoundedSummary_Record_VectorAppend);

// Percentiles of a full summary: one walk over the buckets. The walk's
// branches follow the bucket counts, so it cycles through summaries of
// durations at different scales (each about 16 KiB), which the predictor
// cannot all learn, as it learns one summary walked again and again.
constexpr std::size_t kSummaries = 64;

void BM_BoundedSummary_Percentiles(benchmark::State& state) {
  const std::vector<double> samples = scattered();
  std::vector<std::unique_ptr<timing_detail::BoundedSummary>> summaries;
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> scale(0.25, 4.0);
  for (std::size_t i = 0; i < kSummaries; ++i) {
    summaries.push_back(std::make_unique<timing_detail::BoundedSummary>());
    const double factor = scale(random);
    for (int round = 0; round < 256; ++round) {
      for (const double s : samples) {
        summaries.back()->record(s * factor * (1.0 + 1e-3 * round));
      }
    }
  }
  std::size_t next = 0;
  for (auto _ : state) {
    gradient::PercentileStats p = summaries[next]->percentiles();
    benchmark::DoNotOptimize(p);
    next = next + 1 == summaries.size() ? 0 : next + 1;
  }
}
BENCHMARK(BM_BoundedSummary_Percentiles);

// What a read does per busy thread slot: merge a thread's summary, which
// counted a few durations since the last read, into the name's, and empty
// it. 4,096 slots' summaries (64 MiB) into 512 names': cold in the cache, as
// a read finds them.
void BM_BoundedSummary_MergeAndClear(benchmark::State& state) {
  constexpr std::size_t kSlots = 4096;
  constexpr std::size_t kNames = 512;
  const std::vector<double> samples = scattered();
  std::vector<std::unique_ptr<timing_detail::BoundedSummary>> slots(kSlots);
  std::vector<std::unique_ptr<timing_detail::BoundedSummary>> names(kNames);
  for (auto& name : names) {
    name = std::make_unique<timing_detail::BoundedSummary>();
  }
  for (auto& slot : slots) {
    slot = std::make_unique<timing_detail::BoundedSummary>();
  }
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& slot : slots) {
      for (int i = 0; i < 4; ++i) {
        slot->record(samples[next]);
        next = (next + 1) & (samples.size() - 1);
      }
    }
    state.ResumeTiming();
    for (std::size_t i = 0; i < kSlots; ++i) {
      names[i % kNames]->merge(*slots[i]);
      slots[i]->clear();
    }
  }
  benchmark::DoNotOptimize(names.front()->count());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSlots));
}
BENCHMARK(BM_BoundedSummary_MergeAndClear)->Unit(benchmark::kMicrosecond);

}  // namespace
