// SPDX-License-Identifier: MIT
// Snapshots and windows of the registry: FunctionTimer::snapshot,
// takeSnapshot and takeStats, and the counters that the windows leave to
// writePrometheus (timing_counters.h).
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gradient/timing_decorator.h>
#include "timing_counters.h"
#include "timing_registry.h"
#include "timing_rows.h"
#include "timing_windows.h"

namespace gradient {
namespace timing_detail {
namespace {

struct WindowState {
  std::mutex mutex;  // windowMutex()
  // Someone read the counters (snapshot, takeSnapshot, writePrometheus):
  // from then on takes keep what they take for them. Before, no scraper has
  // seen them, so a take need not count its samples on the grid, and a
  // program that is never scraped pays nothing. Guarded by `mutex`; never
  // reset, so that a clear does not lose the windows before the next scrape.
  bool countersRead = false;
};

// Never destroyed: threads may read or take while the process exits.
union ImmortalWindowState {
  constexpr ImmortalWindowState() : state() {}
  ImmortalWindowState(const ImmortalWindowState&) = delete;
  ImmortalWindowState& operator=(const ImmortalWindowState&) = delete;
  ~ImmortalWindowState() {}  // NOLINT(modernize-use-equals-default): must not destroy `state`
  WindowState state;
};
constinit ImmortalWindowState g_windows;

// What a take moves out of the registry: its entries and summaries, and
// (for a snapshot) the counters of the windows taken before this one.
// The entries are stats_' own nodes, moved, so that a TakenGrids still
// finds them.
static_assert(std::is_same_v<RegistryCopy, Registry>);
struct Window {
  RegistryCopy entries;
  Summaries summaries;
  TakenCounts takenBefore;
};

// Empties the registry as one window and adds it to what the counters keep.
// The registry lock is held to move the window out and, later, to add its
// counts, but not while its samples are counted on the grid, so that
// recording threads never wait for that; the window lock keeps every reader
// of the counters out in between. Everything that can fail comes first, so
// that running out of memory leaves the registry and the counters as they
// were (at most with a name that counts nothing yet).
Window takeWindow(bool withCounters) {
  const std::lock_guard windows(windowMutex());
  g_windows.state.countersRead = g_windows.state.countersRead || withCounters;
  const bool counted = g_windows.state.countersRead;
  Window window;
  std::vector<std::pair<const std::string*, Counts>> additions;
  TakenGrids threadGrids;  // what the threads recorded of each name, on the grid
  {
    RegistryLock lock;
    Registry* const stats = lock.registry();
    if (stats == nullptr) {
      return window;
    }
    TakenCounts& taken = *lock.takenCounts();
    // Room for the window's counts, and their names in the counters, for
    // every name with durations.
    const auto makeCounters = [&] {
      if (counted) {
        additions.reserve(stats->size());
        for (const Registry::value_type& element : *stats) {
          if (element.second.count != 0 || threadGrids.contains(&element)) {
            taken.try_emplace(element.first);
          }
        }
      }
    };
    // The window's percentiles are read by takeSnapshot only: takeStats
    // keeps each name's count and total, and the counters its grid, so
    // its take need not merge the threads' summaries.
    if (withCounters) {
      lock.mergeLogs();
      makeCounters();
    } else {
      lock.mergeCounts(counted ? &threadGrids : nullptr, makeCounters);
    }
    if (withCounters) {
      window.takenBefore = taken;
    }
    window.entries = std::move(*stats);
    stats->clear();  // a moved-from map is valid but unspecified
    Summaries& summaries = *lock.summaries();
    window.summaries = std::move(summaries);
    summaries.clear();
    lock.forgetNames();
  }
  if (!counted) {
    return window;
  }
  for (const Registry::value_type& element : window.entries) {
    const auto& [name, entry] = element;
    if (entry.count == 0) {
      continue;
    }
    const auto summary = window.summaries.find(name);
    GridCounts grid =
        summary != window.summaries.end() ? summary->second.grid() : gridOf(entry.samples);
    if (const auto threads = threadGrids.find(&element); threads != threadGrids.end()) {
      grid.merge(threads->second);
    }
    additions.emplace_back(&name, Counts{entry.count, entry.totalTime, grid});
  }
  RegistryLock lock;
  if (TakenCounts* const taken = lock.takenCounts()) {
    for (const auto& [name, addition] : additions) {
      taken->find(*name)->second.add(addition);  // made above; no clear since
    }
  }
  return window;
}

}  // namespace

std::mutex& windowMutex() {
  return g_windows.state.mutex;
}

TimingSnapshot readRegistry(bool withCounters) {
  std::vector<PendingEntry> pending;
  {
    std::unique_lock<std::mutex> windows;
    if (withCounters) {
      windows = std::unique_lock(windowMutex());
      g_windows.state.countersRead = true;
    }
    RegistryLock lock;
    lock.mergeLogs();
    const Registry* const stats = lock.registry();
    if (stats == nullptr) {
      return {{}, FunctionTimer::droppedDurations()};
    }
    const Summaries& summaries = *lock.summaries();
    const TakenCounts noCounts;
    const TakenCounts& taken = withCounters ? *lock.takenCounts() : noCounts;
    pending.reserve(stats->size());
    for (const auto& [name, entry] : *stats) {
      const auto before = taken.find(name);
      const Counts* const counts = before != taken.end() ? &before->second : nullptr;
      if (entry.count == 0 && (counts == nullptr || counts->count == 0)) {
        continue;
      }
      const auto summary = summaries.find(name);
      if (summary != summaries.end()) {
        setPending(pending.emplace_back(), name, entry, {}, &summary->second, counts);
        pending.back().counted = withCounters;
        finish(pending.back());  // the summary stays with the registry
      } else {
        setPending(pending.emplace_back(), name, entry, entry.samples, nullptr, counts);
        pending.back().counted = withCounters;
      }
    }
    addTakenOnly(pending, taken, *stats);
  }
  return snapshotFrom(pending, FunctionTimer::droppedDurations());
}

}  // namespace timing_detail

FunctionTimer::Snapshot FunctionTimer::snapshot() {
  return timing_detail::readRegistry(true);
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
    setPending(pending.emplace_back(), name, entry, std::move(entry.samples),
               summary != window.summaries.end() ? &summary->second : nullptr,
               before != window.takenBefore.end() ? &before->second : nullptr);
  }
  addTakenOnly(pending, window.takenBefore, window.entries);
  return snapshotFrom(pending, droppedDurations());
}

std::unordered_map<std::string, FunctionTimer::TimingStats> FunctionTimer::takeStats() {
  return timing_detail::takeWindow(false).entries;
}

}  // namespace gradient
