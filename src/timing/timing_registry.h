// SPDX-License-Identifier: MIT
// timing_registry.h - where recordings go and how readers gather them.
// Internal to the timing library; FunctionTimer's members are built on it.
//
// While at most one thread has a live log, that thread records straight into
// FunctionTimer::stats_ (and, in Bounded storage, the registry's summaries),
// without a lock: every holder of the readers' lock first keeps it out (see
// timing_handoff.h). Once a second thread makes its log, each thread records
// into a log of its own, one SampleLog per name, without a lock
// (FunctionTimer::recordTiming and the timers' recordings are defined with
// it, in timing_registry.cpp, so that the path stays one function).
// Two locks: readers hold the readers' lock, move what the threads' logs
// hold into stats_ (each thread's samples of a name in the order it
// recorded them; in Bounded storage, each thread's summary of a name into
// the registry's) and read or clear stats_; the registry lock, which a
// thread's first recording and its exit take, guards the list of logs and
// the route, and a reader holds it only to list the logs. A thread's log is
// merged and freed when the thread exits, by the thread or, while a reader
// holds the readers' lock, by that reader before it lets the lock go; the
// last but one to exit merges every log and sends recordings straight to
// stats_ again. The locks and the logs are never destroyed, so that threads
// still recording while the process exits find them; stats_ is closed just
// before it is destroyed, and what reaches it later is dropped. After fork()
// the child's registry holds what the parent's held, every thread's log
// included, and the logs of the threads that the child does not have are
// merged by its first reader.
#ifndef GRADIENT_TIMING_REGISTRY_H
#define GRADIENT_TIMING_REGISTRY_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include <gradient/timing_decorator.h>
#include "timing_counters.h"
#include "timing_name_summary.h"

namespace gradient::timing_detail {

using Registry = std::unordered_map<std::string, FunctionTimer::TimingStats>;
// Bounded storage: the summary of each name of stats_, whose entries then
// hold the summary's count and total.
using Summaries = std::unordered_map<std::string, NameSummary>;
// What RegistryLock::mergeCounts counted on the export's grid of each name,
// by its entry of stats_ (a node, which stays where it is when the map
// moves).
using TakenGrids = std::unordered_map<const Registry::value_type*, GridCounts>;

// The readers' lock, held for the object's life by a reader.
class RegistryLock {
 public:
  RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  ~RegistryLock();

  // Moves every duration the threads' logs hold into stats_ (and, in
  // Bounded storage, into the summaries). On an allocation failure what was
  // not moved stays in the logs.
  void mergeLogs();
  // The same for a caller that takes stats_ away and drops the summaries
  // (takeStats, for which nobody reads them): in Bounded storage the
  // threads' durations reach only the counts and totals of stats_, as
  // mergeLogs would leave them, and not the summaries, which then lack
  // them. Costs a read no merge of summaries, and the registry no summary
  // per name. With `grids`, it also counts those durations there on the
  // export's grid, for a take whose counters keep them. `prepare` runs once
  // stats_ (and `grids`) hold an entry for every name that the merge adds
  // to, before it adds anything, so that the caller can make what it needs
  // for them (in Exact storage, after the merge). On an allocation failure,
  // in `prepare` too, it moved nothing of Bounded storage.
  void mergeCounts(TakenGrids* grids, const std::function<void()>& prepare);
  // Drops every duration the threads' logs hold, and forgets the names and
  // what the counters keep of the windows taken.
  void discardLogs();
  // The registry dropped what it held: each thread frees what it keeps per
  // name (its slots) at its next recording.
  void forgetNames();
  // stats_, or nullptr once it has been closed at process exit.
  Registry* registry();
  // The summaries of stats_' names in Bounded storage (empty in Exact), or
  // nullptr once stats_ has been closed.
  Summaries* summaries();
  // What the exposed counters keep of the windows taken, emptied with the
  // registry by discardLogs; nullptr once stats_ has been closed.
  TakenCounts* takenCounts();
  FunctionTimer::Storage storage();
  // Empties the registry and the logs, then records in `storage`.
  void setStorage(FunctionTimer::Storage storage);
};

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_REGISTRY_H
