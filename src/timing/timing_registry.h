// SPDX-License-Identifier: MIT
// timing_registry.h - where recordings go and how readers gather them.
// Internal to the timing library; FunctionTimer's members are built on it.
//
// While at most one thread has a live log, that thread records straight into
// FunctionTimer::stats_ (and, in Bounded storage, the registry's summaries),
// without taking the registry lock: every other holder of the lock first
// keeps it out (see closeGate). Once a second thread makes its log, each
// thread records into a log of its own, one SampleLog per name, without a
// lock (FunctionTimer::recordTiming and the timers' recordings are defined
// with it, in timing_registry.cpp, so that the path stays one function).
// Readers hold the registry lock, move what the threads' logs hold into
// stats_ (each thread's samples of a name in the order it recorded them; in
// Bounded storage, each thread's summary of a name into the registry's) and
// read or clear stats_. A thread's log is merged and freed when the thread
// exits; the last but one to exit merges every log and sends recordings
// straight to stats_ again. The lock and the logs are never destroyed, so that
// threads still recording while the process exits find them; stats_ is closed
// just before it is destroyed, and what reaches it later is dropped. After
// fork() the child's registry holds what the parent's held, every thread's
// log included, and the logs of the threads that the child does not have are
// merged by its first reader.
#ifndef GRADIENT_TIMING_REGISTRY_H
#define GRADIENT_TIMING_REGISTRY_H

#include <cstdint>
#include <string>
#include <unordered_map>

#include "timing_counters.h"
#include "timing_decorator.h"
#include "timing_name_summary.h"

namespace gradient::timing_detail {

using Registry = std::unordered_map<std::string, FunctionTimer::TimingStats>;
// Bounded storage: the summary of each name of stats_, whose entries then
// hold the summary's count and total.
using Summaries = std::unordered_map<std::string, NameSummary>;

// The registry lock, held for the object's life by a reader.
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
