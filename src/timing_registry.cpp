// SPDX-License-Identifier: MIT
#include "timing_registry.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "timing_sample_log.h"
#include "timing_single_registry.h"

namespace gradient {

// The registry is made before, and destroyed after, every static object of
// default priority in the program, so that a program's own static
// constructors and destructors (a ScopedTimer timing a shutdown) find it
// alive; 101 is the first priority not reserved for the implementation.
__attribute__((init_priority(101))) std::unordered_map<std::string, FunctionTimer::TimingStats>
    FunctionTimer::stats_;

namespace timing_detail {
namespace {

// Appends `samples` to an entry: the append first, since it is the only step
// that can throw, so that a failure leaves count, totalTime and samples as
// they were; then the total, one sample at a time in order.
void appendSamples(FunctionTimer::TimingStats& entry, std::span<const double> samples) {
  entry.samples.insert(entry.samples.end(), samples.begin(), samples.end());
  entry.count += samples.size();
  for (const double s : samples) {
    entry.totalTime += s;
  }
}

// The first samples of a name: build the record before inserting it, so that
// an allocation failure for either the samples or the map node leaves no entry
// behind.
void insertEntry(Registry& stats, const std::string& name, std::span<const double> samples) {
  FunctionTimer::TimingStats entry;  // totalTime starts at +0.0: a first -0.0 totals +0.0
  appendSamples(entry, samples);
  stats.try_emplace(name, std::move(entry));
}

void addSamples(Registry& stats, const std::string& name, std::span<const double> samples) {
  const auto it = stats.find(name);
  if (it == stats.end()) {
    insertEntry(stats, name, samples);
  } else {
    appendSamples(it->second, samples);
  }
}

// One name as one thread records it. The name never changes, so the
// thread's index can key on a view of it.
struct Slot {
  explicit Slot(std::string_view n) : name(n) {}
  const std::string name;
  SampleLog log;
};

struct ThreadLog {
  // The owning thread's way to its slots; no other thread touches it.
  std::unordered_map<std::string_view, Slot*> index;
  // Every slot, in the order the thread first recorded each name. The owner
  // takes the mutex to add one, readers to walk them.
  std::mutex slotsMutex;
  std::vector<std::unique_ptr<Slot>> slots;
  bool ended = false;  // the thread is gone; guarded by the registry lock
};

struct State {
  // Guards stats_, logs, every log's `ended` and the reading side of every
  // SampleLog. Taken before a log's slotsMutex when both are held.
  std::mutex mutex;
  std::vector<std::unique_ptr<ThreadLog>> logs;
  bool closed = false;  // stats_ is about to be destroyed; guarded by mutex
  std::atomic<uint64_t> dropped{0};
};

// Made at compile time and never destroyed: threads that still record, or
// end, while the process exits use it after every destructor has run.
template <class T>
union Immortal {
  constexpr Immortal() : value() {}
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  ~Immortal() {}  // NOLINT(modernize-use-equals-default): must not destroy `value`
  T value;
};
constinit Immortal<State> g_immortal;
State& g_state = g_immortal.value;

// Closes stats_ just before it is destroyed: made after it, so destroyed
// before it, and after every static object of default priority.
struct Closer {
  Closer() = default;
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer() {
    const std::lock_guard lock(g_state.mutex);
    g_state.closed = true;
  }
};
__attribute__((init_priority(101))) const Closer g_closer;

// This thread's log, made when it first records. A thread whose log was
// merged at its exit and that records later (from another thread_local's
// destructor) writes into stats_ directly instead of making a log that
// nobody would merge.
// Initial-exec: read at a fixed offset from the thread pointer, without the
// call a shared library's thread_local otherwise costs on every recording.
__attribute__((tls_model("initial-exec"))) thread_local ThreadLog* t_log = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_logClosed = false;

// Moves what one log holds into stats_; the registry lock is held.
void mergeLog(ThreadLog& log) {
  const std::lock_guard lock(log.slotsMutex);
  for (const std::unique_ptr<Slot>& slot : log.slots) {
    slot->log.take([&](std::span<const double> samples) {
      addSamples(FunctionTimer::stats_, slot->name, samples);
    });
  }
}

// Drops what one log holds and returns how many durations that was; the
// registry lock is held.
uint64_t discardLog(ThreadLog& log) {
  uint64_t discarded = 0;
  const std::lock_guard lock(log.slotsMutex);
  for (const std::unique_ptr<Slot>& slot : log.slots) {
    slot->log.take([&](std::span<const double> samples) { discarded += samples.size(); });
  }
  return discarded;
}

void freeEndedLogs() {
  std::erase_if(g_state.logs, [](const std::unique_ptr<ThreadLog>& log) { return log->ended; });
}

// At thread exit: merges the thread's log and frees it. Nothing here can be
// reported to anyone, so a merge that runs out of memory leaves the log, and
// what it still holds, to the next reader, who can report it.
struct LogOwner {
  ThreadLog* log = nullptr;
  LogOwner() = default;
  LogOwner(const LogOwner&) = delete;
  LogOwner& operator=(const LogOwner&) = delete;
  ~LogOwner() {
    t_log = nullptr;
    t_logClosed = true;
    const std::lock_guard lock(g_state.mutex);
    log->ended = true;
    if (g_state.closed) {
      g_state.dropped.fetch_add(discardLog(*log), std::memory_order_relaxed);
    } else {
      try {
        mergeLog(*log);
      } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): merged by the next reader
        return;
      }
    }
    std::erase_if(g_state.logs,
                  [this](const std::unique_ptr<ThreadLog>& entry) { return entry.get() == log; });
  }
};

// After fork() only the thread that forked exists in the child: no lock may
// be left held by another, and the other threads' logs are merged and freed
// by the child's first reader.
void lockForFork() {
  g_state.mutex.lock();
  for (const std::unique_ptr<ThreadLog>& log : g_state.logs) {
    log->slotsMutex.lock();
  }
}
void unlockAfterFork() {
  for (const std::unique_ptr<ThreadLog>& log : g_state.logs) {
    log->slotsMutex.unlock();
  }
  g_state.mutex.unlock();
}
void unlockInChild() {
  for (const std::unique_ptr<ThreadLog>& log : g_state.logs) {
    log->ended = log->ended || log.get() != t_log;
  }
  unlockAfterFork();
}

// Once per process, before the first log exists, and so before any lock of
// the registry can be held while another thread forks.
void registerForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(lockForFork, unlockAfterFork, unlockInChild); });
}

// The first recording of this thread: give it a log.
[[gnu::noinline]] ThreadLog& makeLog() {
  checkSingleRegistry();
  registerForkHandlers();
  auto log = std::make_unique<ThreadLog>();
  {
    const std::lock_guard lock(g_state.mutex);
    g_state.logs.push_back(std::move(log));
    t_log = g_state.logs.back().get();
  }
  static thread_local LogOwner owner;
  owner.log = t_log;
  return *t_log;
}

// The first recording of a name on this thread: a slot for it, in the list
// readers walk and in the thread's index. A failure leaves neither changed.
[[gnu::noinline]] Slot& addSlot(ThreadLog& log, std::string_view name) {
  auto slot = std::make_unique<Slot>(name);
  Slot& added = *slot;
  {
    const std::lock_guard lock(log.slotsMutex);
    log.slots.push_back(std::move(slot));
  }
  try {
    log.index.emplace(added.name, &added);
  } catch (const std::bad_alloc&) {
    const std::lock_guard lock(log.slotsMutex);
    log.slots.pop_back();
    throw;
  }
  return added;
}

// A recording on a thread whose log was already merged at its exit.
[[gnu::noinline]] void recordAfterThreadExit(std::string_view name, double seconds) {
  const std::lock_guard lock(g_state.mutex);
  if (g_state.closed) {
    g_state.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  addSamples(FunctionTimer::stats_, std::string(name), std::span<const double, 1>(&seconds, 1));
}

// Stores one duration from the calling thread. Throws std::bad_alloc and
// stores nothing when memory runs out. Inlined into both public ways in.
inline void record(std::string_view name, double seconds) {
  ThreadLog* log = t_log;
  if (log == nullptr) [[unlikely]] {
    if (t_logClosed) {
      recordAfterThreadExit(name, seconds);
      return;
    }
    log = &makeLog();
  }
  const auto it = log->index.find(name);
  Slot& slot = it != log->index.end() ? *it->second : addSlot(*log, name);
  slot.log.append(seconds);
}

}  // namespace

RegistryLock::RegistryLock() {
  checkSingleRegistry();
  g_state.mutex.lock();
}

RegistryLock::~RegistryLock() {
  g_state.mutex.unlock();
}

// Members, though they use no member: only a holder of the lock may call them.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
void RegistryLock::mergeLogs() {
  if (g_state.closed) {
    return;
  }
  for (const std::unique_ptr<ThreadLog>& log : g_state.logs) {
    mergeLog(*log);
  }
  freeEndedLogs();
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
void RegistryLock::discardLogs() {
  for (const std::unique_ptr<ThreadLog>& log : g_state.logs) {
    discardLog(*log);
  }
  freeEndedLogs();
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
Registry* RegistryLock::registry() {
  return g_state.closed ? nullptr : &FunctionTimer::stats_;
}

}  // namespace timing_detail

void FunctionTimer::recordTiming(const std::string& name, double seconds) {
  timing_detail::record(name, seconds);
}

void FunctionTimer::recordOrDrop(const std::string& name, double seconds) noexcept {
  try {
    timing_detail::record(name, seconds);
  } catch (const std::exception&) {
    timing_detail::g_state.dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

uint64_t FunctionTimer::droppedDurations() noexcept {
  return timing_detail::g_state.dropped.load(std::memory_order_relaxed);
}

}  // namespace gradient
