// SPDX-License-Identifier: MIT
#include "timing_rows.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "timing_percentile_rank.h"

namespace gradient::timing_detail {

GridCounts gridOf(std::span<const double> samples) {
  GridCounts grid;
  for (const double s : samples) {
    grid.add(s);
  }
  return grid;
}

void setPending(PendingEntry& pending, const std::string& name, const TimingStats& window,
                std::vector<double> samples, const NameSummary* summary, const Counts* taken) {
  pending.entry.name = name;
  pending.entry.count = window.count;
  pending.entry.totalTime = window.totalTime;
  pending.summary = summary;
  if (summary == nullptr) {
    pending.samples = std::move(samples);
  }
  if (taken != nullptr) {
    pending.taken = *taken;
  }
}

// The percentiles of the window and the counters: those of the windows
// taken before plus this one's. Without a window taken before, the counters
// are the window's own figures as they are (the sum not even added to 0.0).
void finish(PendingEntry& pending) {
  if (pending.finished) {
    return;
  }
  TimingSnapshotEntry& entry = pending.entry;
  Counts window{entry.count, entry.totalTime, {}};
  if (pending.summary != nullptr) {
    entry.percentiles = pending.summary->percentiles();
    window.grid = pending.counted ? pending.summary->grid() : GridCounts();
  } else {
    window.grid = pending.counted ? gridOf(pending.samples) : GridCounts();
    entry.percentiles = selectPercentiles(pending.samples);
  }
  if (!pending.counted) {
    pending.summary = nullptr;
    pending.samples = {};
    pending.finished = true;
    return;
  }
  Counts counters = window;
  if (pending.taken.has_value() && pending.taken->count != 0) {
    counters = *pending.taken;
    counters.add(window);
  }
  entry.counters.count = counters.count;
  entry.counters.sum = counters.sum;
  entry.counters.buckets = counters.grid.atMost();
  pending.summary = nullptr;
  pending.samples = {};
  pending.finished = true;
}

// The entries of names that only the windows taken before hold.
void addTakenOnly(std::vector<PendingEntry>& pending, const TakenCounts& taken,
                  const RegistryCopy& windows) {
  for (const auto& [name, counts] : taken) {
    const auto window = windows.find(name);
    if (counts.count != 0 && (window == windows.end() || window->second.count == 0)) {
      setPending(pending.emplace_back(), name, {}, {}, nullptr, &counts);
    }
  }
}

TimingSnapshot snapshotFrom(std::vector<PendingEntry>& pending, uint64_t dropped) {
  // The entries are large (their buckets), so they are moved once, in order.
  std::vector<PendingEntry*> order;
  order.reserve(pending.size());
  for (PendingEntry& p : pending) {
    order.push_back(&p);
  }
  // std::string compares bytes as unsigned char: byte order.
  std::sort(order.begin(), order.end(), [](const PendingEntry* a, const PendingEntry* b) {
    return a->entry.name < b->entry.name;
  });
  TimingSnapshot snapshot;
  snapshot.entries.reserve(pending.size());
  for (PendingEntry* p : order) {
    finish(*p);
    snapshot.entries.push_back(std::move(p->entry));
  }
  snapshot.dropped = dropped;
  return snapshot;
}

TimingSnapshot snapshotOf(const RegistryCopy& entries, uint64_t dropped) {
  std::vector<PendingEntry> pending;
  pending.reserve(entries.size());
  for (const auto& [name, entry] : entries) {
    if (entry.count != 0) {
      setPending(pending.emplace_back(), name, entry, entry.samples, nullptr, nullptr);
    }
  }
  return snapshotFrom(pending, dropped);
}

PercentileStats percentilesOf(const TimingStats& entry, const NameSummary* summary) {
  if (summary != nullptr) {
    return summary->percentiles();
  }
  std::vector<double> samples(entry.samples);
  return selectPercentiles(samples);
}

}  // namespace gradient::timing_detail
