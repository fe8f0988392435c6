// SPDX-License-Identifier: MIT
// Snapshots and windows of the registry: FunctionTimer::snapshot,
// takeSnapshot and takeStats, and the counters that the windows leave to
// writePrometheus (timing_counters.h).
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "timing_counters.h"
#include "timing_decorator.h"
#include "timing_registry.h"
#include "timing_rows.h"

namespace gradient {
namespace timing_detail {
namespace {

// What a take moves out of the registry: its entries and summaries, and
// (for a snapshot) the counters of the windows taken before this one.
struct Window {
  RegistryCopy entries;
  Summaries summaries;
  TakenCounts takenBefore;
};

// Empties the registry as one window, adding it to what the counters keep.
// Everything that can fail comes first, so that running out of memory
// leaves the registry and the counters as they were (at most with a name
// that counts nothing yet).
Window takeWindow(bool withCounters) {
  Window window;
  RegistryLock lock;
  lock.mergeLogs();
  Registry* const stats = lock.registry();
  if (stats == nullptr) {
    return window;
  }
  Summaries& summaries = *lock.summaries();
  TakenCounts& taken = *lock.takenCounts();
  std::vector<std::pair<Counts*, Counts>> additions;
  additions.reserve(stats->size());
  for (const auto& [name, entry] : *stats) {
    if (entry.count == 0) {
      continue;
    }
    const auto summary = summaries.find(name);
    additions.emplace_back(
        &taken[name],
        Counts{entry.count, entry.totalTime,
               summary != summaries.end() ? summary->second.grid() : gridOf(entry.samples)});
  }
  if (withCounters) {
    window.takenBefore = taken;
  }
  for (auto& [counts, addition] : additions) {
    counts->add(addition);
  }
  window.entries = std::move(*stats);
  stats->clear();  // a moved-from map is valid but unspecified
  window.summaries = std::move(summaries);
  summaries.clear();
  lock.forgetNames();
  return window;
}

}  // namespace
}  // namespace timing_detail

FunctionTimer::Snapshot FunctionTimer::snapshot() {
  using namespace timing_detail;  // NOLINT(google-build-using-namespace)
  std::vector<PendingEntry> pending;
  {
    RegistryLock lock;
    lock.mergeLogs();
    const Registry* const stats = lock.registry();
    if (stats == nullptr) {
      return {{}, droppedDurations()};
    }
    const Summaries& summaries = *lock.summaries();
    const TakenCounts& taken = *lock.takenCounts();
    pending.reserve(stats->size());
    for (const auto& [name, entry] : *stats) {
      const auto before = taken.find(name);
      const Counts* const counts = before != taken.end() ? &before->second : nullptr;
      if (entry.count == 0 && (counts == nullptr || counts->count == 0)) {
        continue;
      }
      const auto summary = summaries.find(name);
      if (summary != summaries.end()) {
        pending.push_back(pendingOf(name, entry, {}, &summary->second, counts));
        finish(pending.back());  // the summary stays with the registry
      } else {
        pending.push_back(pendingOf(name, entry, entry.samples, nullptr, counts));
      }
    }
    addTakenOnly(pending, taken, *stats);
  }
  return snapshotFrom(pending, droppedDurations());
}

FunctionTimer::Snapshot FunctionTimer::takeSnapshot() {
  using namespace timing_detail;  // NOLINT(google-build-using-namespace)
  Window window = takeWindow(true);
  std::vector<PendingEntry> pending;
  pending.reserve(window.entries.size());
  for (auto& [name, entry] : window.entries) {
    if (entry.count == 0) {
      continue;
    }
    const auto before = window.takenBefore.find(name);
    const auto summary = window.summaries.find(name);
    pending.push_back(pendingOf(name, entry, std::move(entry.samples),
                                summary != window.summaries.end() ? &summary->second : nullptr,
                                before != window.takenBefore.end() ? &before->second : nullptr));
  }
  addTakenOnly(pending, window.takenBefore, window.entries);
  return snapshotFrom(pending, droppedDurations());
}

std::unordered_map<std::string, FunctionTimer::TimingStats> FunctionTimer::takeStats() {
  return timing_detail::takeWindow(false).entries;
}

}  // namespace gradient
