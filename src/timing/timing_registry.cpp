// SPDX-License-Identifier: MIT
#include "timing_registry.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "timing_direct_cache.h"
#include "timing_handoff.h"
#include "timing_sample_log.h"
#include "timing_signal_buffer.h"
#include "timing_single_registry.h"
#include "timing_summary.h"

namespace gradient {

// The registry is made before, and destroyed after, every static object of
// default priority in the program, so that a program's own static
// constructors and destructors (a ScopedTimer timing a shutdown) find it
// alive; 101 is the first priority not reserved for the implementation.
__attribute__((init_priority(101))) std::unordered_map<std::string, FunctionTimer::TimingStats>
    FunctionTimer::stats_;

namespace timing_detail {
namespace {

// Bounded storage's part of stats_, made and destroyed with it.
__attribute__((init_priority(101))) Summaries g_summaries;
// The counters' part of the windows taken, made and destroyed with stats_.
__attribute__((init_priority(101))) TakenCounts g_takenCounts;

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
Registry::value_type& insertEntry(Registry& stats, const std::string& name,
                                  std::span<const double> samples) {
  FunctionTimer::TimingStats entry;  // totalTime starts at +0.0: a first -0.0 totals +0.0
  appendSamples(entry, samples);
  return *stats.try_emplace(name, std::move(entry)).first;
}

// One more sample of an entry, with appendSamples' order: the append first.
inline void appendSample(FunctionTimer::TimingStats& entry, double seconds) {
  entry.samples.push_back(seconds);
  ++entry.count;
  entry.totalTime += seconds;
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
// Bounded storage: a name's first durations on a thread since the last
// read, so that a name recorded a few times between reads costs a few
// doubles, not a summary.
struct FewDurations {
  static constexpr std::size_t kCapacity = 8;
  std::size_t count = 0;
  std::array<double, kCapacity> values{};
};

struct Slot {
  explicit Slot(std::string_view n) : name(n) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    const std::unique_ptr<FewDurations> ownedFew(few.load(std::memory_order_relaxed));
    const std::unique_ptr<BoundedSummary> owned(summary.load(std::memory_order_relaxed));
    dropSpares();
  }
  // Frees the spares; whoever calls it, reader or slot, owns them then, as
  // the owner only ever takes one with an exchange. A look first: an idle
  // registry's read passes every slot, and an exchange costs a locked
  // instruction.
  void dropSpares() noexcept {
    if (spareFew.load(std::memory_order_relaxed) != nullptr) {
      const std::unique_ptr<FewDurations> owned(
          spareFew.exchange(nullptr, std::memory_order_acquire));
    }
    if (spareSummary.load(std::memory_order_relaxed) != nullptr) {
      const std::unique_ptr<BoundedSummary> owned(
          spareSummary.exchange(nullptr, std::memory_order_acquire));
    }
  }
  SampleLog log;  // Exact storage
  // Bounded storage: what the owner adds into, made as it needs them: the
  // first durations, then a summary. A reader takes both (leaving none) and
  // reads them once the owner is not inside a recording (see
  // TakenSummaries); owned by the slot until then.
  std::atomic<FewDurations*> few{nullptr};
  std::atomic<BoundedSummary*> summary{nullptr};
  // What a reader gave back, emptied, once it had read them: the owner
  // takes them instead of making new ones, so that a busy slot costs no
  // allocation per read (nor the reader a free of what another thread
  // allocated, which waits for that thread's arena). A read frees the
  // spares that the owner did not take since the last one: an idle slot's
  // as it looks, a busy one's as it gives that slot new ones.
  std::atomic<FewDurations*> spareFew{nullptr};
  std::atomic<BoundedSummary*> spareSummary{nullptr};
  const std::string name;  // last: the log's alignment would pad around it
};

// What a thread's recording through a FunctionTimer::Handle found: the slot
// of the handle's name, while the slots of `generation` last.
struct HandleEntry {
  uint64_t handle = 0;  // the handle's id; 0, which no handle has, for none
  uint64_t generation = 0;
  Slot* slot = nullptr;
};

// Aligned, so that no other thread's data shares a cache line with what the
// owner writes on every recording.
struct alignas(64) ThreadLog {
  // The owning thread's way to its slots; no other thread touches it.
  std::unordered_map<std::string_view, Slot*> index;
  // Every slot, in the order the thread first recorded each name. The owner
  // takes the mutex to add one, readers to walk them.
  std::mutex slotsMutex;
  std::vector<std::unique_ptr<Slot>> slots;
  // The owner recorded into its slots since it last merged them itself; only
  // the owner reads or writes it.
  bool pending = false;
  // A read gave spares to some slot since the last read looked; guarded by
  // the readers' lock, which every reader holds.
  bool spares = false;
  uint64_t forgotten = 0;  // g_state.forgotten as of the owner's last purge; the owner's
  // The thread is gone: set under the registry lock, read under either lock.
  std::atomic<bool> ended{false};
  // The owner while it adds into a slot's summary.
  Presence recording;
  // The owner while it writes into stats_ without the lock (see
  // DirectWrite).
  Presence writing;
  // Counts the times the owner freed its slots; only the owner reads or
  // writes it, and the handles' table below.
  uint64_t generation = 1;
  // What the thread's last handles found, by handle id modulo the size: a
  // table of fixed size, however many handles a program makes.
  static constexpr std::size_t kHandles = 64;
  std::array<HandleEntry, kHandles> handles{};
};

// How recordings are stored. BoundedFenced is Bounded where the kernel
// lacks membarrier: the owner then pays for a full fence on each recording.
enum class Mode : uint8_t { Exact, Bounded, BoundedFenced };

// Where recordings go. Direct: into stats_ under the registry lock, while at
// most one thread has a live log. Logs: into the threads' logs, once a second
// one has recorded. Settle: logs, until the next recording or reader merges
// every log and goes back to Direct (the extra threads are gone, but their
// logs could not be merged yet: after fork(), or when memory ran out).
enum class Route : uint8_t { Direct, Logs, Settle };

struct State {
  // The readers' lock: guards stats_, g_summaries, the reading side of every
  // SampleLog and of the signal buffer, the freeing of logs and of a live
  // thread's slots, and readersGate. Readers hold it while they merge and
  // read (see StatsLock). Taken before mutex when both are held.
  std::mutex readers;
  // The registry lock: guards logs, liveLogs, every change of route, fences
  // and registryGate. What a thread's first recording and its exit take; a
  // reader holds it only to list the logs and, as it lets the readers' lock
  // go, to finish the logs of threads that ended meanwhile. Taken before a
  // log's slotsMutex when both are held.
  std::mutex mutex;
  std::vector<std::unique_ptr<ThreadLog>> logs;
  // stats_ is about to be destroyed; written under both locks, read also by
  // the direct writer.
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> dropped{0};
  // What signal handlers recorded and no reader has taken yet.
  SignalBuffer signals;
  // Written under mutex, read by every recording.
  std::atomic<Mode> mode{Mode::Exact};
  std::atomic<Route> route{Route::Direct};
  std::size_t liveLogs = 0;  // logs whose thread has not ended; guarded by mutex
  // Counts the reads that dropped what the registry held (clearStats,
  // takeStats, setStorage): each thread then frees its slots, which hold
  // names the registry no longer has, at its next recording.
  std::atomic<uint64_t> forgotten{0};
  // How the owners of the logs and the readers order their accesses;
  // guarded by mutex.
  Fences fences;
  // The holder of readers keeps the direct writer out of stats_ with one
  // (see StatsLock), a holder of mutex that changes the route with the other.
  Gate readersGate;
  Gate registryGate;
  // Where the last names recorded straight into stats_ were; guarded as
  // stats_ is.
  DirectCache direct;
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

// The next handle's id, from 1: 0 is no handle's.
constinit std::atomic<uint64_t> g_handles{1};

// A direct recording's key, for names that do not come as a std::string, so
// that its capacity serves every such recording; guarded as stats_ is. Never
// destroyed either, and made with stats_.
__attribute__((init_priority(101))) Immortal<std::string> g_key;

// This thread's log, made when it first records. A thread whose log was
// merged at its exit and that records later (from another thread_local's
// destructor) writes into stats_ directly instead of making a log that
// nobody would merge.
// Initial-exec: read at a fixed offset from the thread pointer, without the
// call a shared library's thread_local otherwise costs on every recording.
__attribute__((tls_model("initial-exec"))) thread_local ThreadLog* t_log = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_logClosed = false;

bool bounded(Mode mode) {
  return mode != Mode::Exact;
}

// The registry's summary of `name` and its stats_ entry, made if need be; a
// failure leaves neither made.
struct Target {
  NameSummary* summary;
  Registry::value_type* element;  // of stats_
  bool made;                      // neither was there before
};
// Erases the registry's summary of a name; the direct cache then looks its
// summaries up again.
void eraseSummary(const std::string& name) {
  g_summaries.erase(name);
  g_state.direct.forgetSummaries();
}

Target targetOf(const std::string& name) {
  const auto [summary, madeSummary] = g_summaries.try_emplace(name);
  try {
    return {&summary->second, &*FunctionTimer::stats_.try_emplace(name).first, madeSummary};
  } catch (...) {
    if (madeSummary) {
      eraseSummary(name);
    }
    throw;
  }
}

// While recordings go direct, their one thread writes into stats_ without
// a lock, announced by its log's `writing` (DirectWrite). The holder of the
// readers' lock, and a holder of the registry lock that changes the route,
// first closes its gate and waits until that thread is out
// (timing_handoff.h), so that either the writer sees a gate closed and
// takes the locks instead, or the holder sees it writing and waits. The
// holder's own thread needs no gate: it is not writing.

// The thread that may be writing into stats_ without a lock, or nullptr.
// The registry lock is held.
ThreadLog* directWriter() {
  if (g_state.route.load(std::memory_order_relaxed) != Route::Direct) {
    return nullptr;  // a writer left the direct path under a gate, when the route changed
  }
  for (const std::unique_ptr<ThreadLog>& log : g_state.logs) {
    if (!log->ended.load(std::memory_order_relaxed)) {
      return log.get() == t_log ? nullptr : log.get();
    }
  }
  return nullptr;
}

// Keeps the direct writer out of stats_ until the gate opens, and a thread
// that becomes it meanwhile too. The registry lock is held, and the lock
// that guards `gate`.
void closeGate(Gate& gate) {
  if (ThreadLog* const writer = directWriter()) {
    gate.close(g_state.fences, writer->writing);
  } else {
    gate.closeAhead();
  }
}

void finishEndedLogs() noexcept;

// The readers' lock with the direct writer kept out of stats_. The registry
// lock is held only to find the writer: the writer's log cannot be freed
// meanwhile, since only a holder of the readers' lock frees logs.
void lockStats() {
  g_state.readers.lock();
  ThreadLog* writer = nullptr;
  {
    const std::lock_guard registry(g_state.mutex);
    writer = directWriter();
    // Closed under the registry lock, so that a thread that becomes the
    // writer later, by its first recording or after the writer's exit,
    // finds it closed.
    g_state.readersGate.closeAhead();
  }
  if (writer != nullptr) {
    Gate::waitFor(g_state.fences, writer->writing);
  }
}
// Threads that ended while the readers' lock was held left their logs to
// its holder (see LogOwner): it finishes them, under the registry lock, and
// lets the readers' lock go under it too, so that no log is left behind.
void unlockStats() {
  const std::lock_guard registry(g_state.mutex);
  finishEndedLogs();
  g_state.readersGate.open();
  g_state.readers.unlock();
}

// The readers' lock, for the object's life: what every user of stats_ takes.
class StatsLock {
 public:
  StatsLock() { lockStats(); }
  StatsLock(const StatsLock&) = delete;
  StatsLock& operator=(const StatsLock&) = delete;
  ~StatsLock() { unlockStats(); }
};

// Closes stats_ just before it is destroyed: made after it, so destroyed
// before it, and after every static object of default priority.
struct Closer {
  Closer() = default;
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer() {
    const StatsLock stats;
    const std::lock_guard registry(g_state.mutex);
    g_state.closed.store(true, std::memory_order_relaxed);
  }
};
__attribute__((init_priority(101))) const Closer g_closer;

// Where a read puts the durations it takes from the threads in Bounded
// storage.
enum class Into : uint8_t {
  Summaries,  // the registry's summaries, and so the counts and totals of stats_
  Counts,     // the counts and totals of stats_ only (RegistryLock::mergeCounts)
  Nowhere,    // dropped
};

// Whether a read that takes from its log passes `slot` by: it holds
// nothing of Bounded storage. Its spares, not needed since the last read,
// go then if that read gave its log any (`spares`).
bool passesIdle(Slot& slot, bool spares) {
  if (slot.summary.load(std::memory_order_acquire) != nullptr ||
      slot.few.load(std::memory_order_acquire) != nullptr) {
    return false;
  }
  if (spares) {
    slot.dropSpares();
  }
  return true;
}

// The thread summaries of some logs, taken from their owners: each slot's
// owner goes on in a spare or a new one, and the old one is read once its
// owner has left the recording it may have been in. Where the owner is gone (a
// child after fork), a recording it left half done is counted as the buckets
// show it. The registry lock is held throughout.
class TakenSummaries {
 public:
  TakenSummaries() = default;
  TakenSummaries(const TakenSummaries&) = delete;
  TakenSummaries& operator=(const TakenSummaries&) = delete;
  // Whatever happens, nothing taken is left unread, and nothing is freed that
  // an owner may still write.
  ~TakenSummaries() { finish(); }

  // Before takeFrom(log, Into::Counts) of each of `logs`, in order: makes
  // the stats_ entry of every name that a slot of theirs holds durations of
  // (and its grid in `grids`, if any), and room to take every such slot, so
  // that taking them cannot fail; and drops the idle slots' spares, as
  // takeFrom does. A slot that gets durations after this waits for the next
  // read. Throws std::bad_alloc; finish() then erases what it made in
  // stats_.
  void prepareCounts(std::span<ThreadLog* const> logs, TakenGrids* grids) {
    grids_ = grids;
    for (ThreadLog* const log : logs) {
      const std::lock_guard lock(log->slotsMutex);
      const bool spares = std::exchange(log->spares, false);
      for (const std::unique_ptr<Slot>& slot : log->slots) {
        if (passesIdle(*slot, spares)) {
          continue;
        }
        // Room first, so that nothing is made that these cannot hold.
        prepared_.push_back({log, slot.get(), nullptr, nullptr});
        made_.push_back(nullptr);
        const auto [element, made] = FunctionTimer::stats_.try_emplace(slot->name);
        if (made) {
          made_.back() = &element->first;
        } else {
          made_.pop_back();
        }
        prepared_.back().element = &*element;
        if (grids != nullptr) {
          prepared_.back().grid = &grids->try_emplace(&*element).first->second;
        }
      }
    }
    taken_.reserve(prepared_.size());
  }

  // Takes what every slot of `log` holds in Bounded storage, to put `into`.
  // Idle slots cost a look and nothing else (into counts, not even that: the
  // slots prepareCounts found are taken). Throws std::bad_alloc with the
  // slots taken so far taken (never into counts).
  void takeFrom(ThreadLog& log, Into into) {
    const std::lock_guard lock(log.slotsMutex);
    if (into == Into::Counts) {
      for (; next_ < prepared_.size() && prepared_[next_].log == &log; ++next_) {
        const Prepared& p = prepared_[next_];
        take(log, *p.slot, {nullptr, p.element, false}, p.grid);
      }
      return;
    }
    const bool spares = std::exchange(log.spares, false);
    for (const std::unique_ptr<Slot>& slot : log.slots) {
      if (passesIdle(*slot, spares)) {
        continue;
      }
      if (into == Into::Nowhere) {
        take(log, *slot, {nullptr, nullptr, false}, nullptr);
        continue;
      }
      const Target target = targetOf(slot->name);
      try {
        // Room for the few durations now, so that taking them cannot fail.
        target.summary->expect(FewDurations::kCapacity);
        take(log, *slot, target, nullptr);
      } catch (const std::bad_alloc&) {
        if (target.made) {
          FunctionTimer::stats_.erase(slot->name);
          eraseSummary(slot->name);
        }
        throw;
      }
    }
  }

  // Reads what was taken, and frees it; the registry lock is still held.
  void finish() noexcept {
    if (taken_.empty()) {
      eraseUnused();
      return;
    }
    g_state.fences.fenceEveryThread();
    for (Taken& t : taken_) {
      while (t.log->recording.inside()) {
        if (t.log->ended.load(std::memory_order_relaxed)) {
          if (t.summary != nullptr) {
            t.summary->recount();
          }
          break;
        }
        std::this_thread::yield();  // the owner is inside one recording
      }
      if (t.target.element == nullptr) {
        continue;  // dropped
      }
      if (t.target.summary != nullptr) {
        addToSummary(t);
      } else {
        addCounts(t);
      }
      if (!t.log->ended.load(std::memory_order_relaxed)) {
        giveBack(t);
        t.log->spares = true;
      }
    }
    // Entries made for slots that recorded nothing since the last read.
    for (const Taken& t : taken_) {
      if (t.target.made && t.target.summary->count() == 0) {
        FunctionTimer::stats_.erase(*t.name);
        eraseSummary(*t.name);  // last: t.name may be its key
      }
    }
    taken_.clear();
    eraseUnused();
  }

 private:
  struct Taken {
    ThreadLog* log = nullptr;
    Slot* slot = nullptr;
    const std::string* name = nullptr;
    std::unique_ptr<BoundedSummary> summary;
    std::unique_ptr<FewDurations> few;
    Target target{nullptr, nullptr, false};
    GridCounts* grid = nullptr;  // into counts: the name's, if the caller counts them
  };

  // Takes what `slot` holds, into `target` (nowhere without an element).
  // Throws std::bad_alloc with nothing taken where taken_ has no room.
  void take(ThreadLog& log, Slot& slot, Target target, GridCounts* grid) {
    // A busy slot keeps its spares through this read: its owner goes on in
    // them once this read has taken what it adds into, and what it did not
    // take gives way to what this read gives back.
    Taken& taken = taken_.emplace_back();
    taken.log = &log;
    taken.slot = &slot;
    taken.name = &slot.name;
    taken.target = target;
    taken.grid = grid;
    taken.summary.reset(slot.summary.exchange(nullptr, std::memory_order_seq_cst));
    taken.few.reset(slot.few.exchange(nullptr, std::memory_order_seq_cst));
  }

  // Into the registry's summary of the name, and its count and total into
  // stats_. Adding the few durations allocates only where that summary has
  // to be made (its few durations full): out of memory, what cannot be
  // added is dropped and counted. The merge never allocates: a name without
  // a summary takes the thread's.
  static void addToSummary(Taken& t) noexcept {
    if (t.few != nullptr) {
      for (std::size_t i = 0; i < t.few->count; ++i) {
        try {
          t.target.summary->record(t.few->values.at(i));
        } catch (const std::bad_alloc&) {
          g_state.dropped.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    if (t.summary != nullptr) {
      t.target.summary->merge(t.summary);
    }
    t.target.element->second.count = t.target.summary->count();
    t.target.element->second.totalTime = t.target.summary->total();
  }

  // Into counts: what the registry's summary would count and total, in the
  // order its merge adds them (the few durations one at a time, then the
  // thread summary's total as one sum), without the summary; and into the
  // name's grid, if it has one.
  static void addCounts(const Taken& t) noexcept {
    FunctionTimer::TimingStats& entry = t.target.element->second;
    if (t.few != nullptr) {
      entry.count += t.few->count;
      for (std::size_t i = 0; i < t.few->count; ++i) {
        entry.totalTime += t.few->values.at(i);
        if (t.grid != nullptr) {
          t.grid->add(t.few->values.at(i));
        }
      }
    }
    if (t.summary != nullptr) {
      entry.count += t.summary->count();
      entry.totalTime += t.summary->total();
      if (t.grid != nullptr) {
        t.summary->addGridTo(*t.grid);
      }
    }
  }

  // The entries prepareCounts made that no taken duration reached.
  void eraseUnused() noexcept {
    for (const std::string* const name : made_) {
      if (name == nullptr) {
        continue;  // its entry could not be made
      }
      const auto element = FunctionTimer::stats_.find(*name);
      if (element->second.count == 0) {
        if (grids_ != nullptr) {
          grids_->erase(&*element);
        }
        FunctionTimer::stats_.erase(element);
      }
    }
    made_.clear();
  }

  // Hands what was read to its slot as spares. Its owner empties them as it
  // takes them: this read only read their lines, and emptying them here
  // would take those lines from the owner's cache only for it to take them
  // back at its next recording.
  static void giveBack(Taken& t) noexcept {
    if (t.few != nullptr) {
      const std::unique_ptr<FewDurations> old(
          t.slot->spareFew.exchange(t.few.release(), std::memory_order_acq_rel));
    }
    if (t.summary != nullptr) {
      const std::unique_ptr<BoundedSummary> old(
          t.slot->spareSummary.exchange(t.summary.release(), std::memory_order_acq_rel));
    }
  }
  std::vector<Taken> taken_;
  // What prepareCounts found of each slot with durations, log by log.
  struct Prepared {
    const ThreadLog* log;
    Slot* slot;
    Registry::value_type* element;
    GridCounts* grid;
  };
  std::vector<Prepared> prepared_;
  std::size_t next_ = 0;                  // the first of prepared_ not taken
  std::vector<const std::string*> made_;  // stats_' keys, by prepareCounts
  TakenGrids* grids_ = nullptr;           // prepareCounts' grids
};

// Moves what one log holds into stats_ and, in Bounded storage, into the
// registry's summaries; what the other storage holds (recorded while the
// storage changed) is dropped with it. The registry lock is held.
void mergeLog(ThreadLog& log, TakenSummaries& summaries, Into into = Into::Summaries) {
  const bool inSummaries = bounded(g_state.mode.load(std::memory_order_relaxed));
  summaries.takeFrom(log, inSummaries ? into : Into::Nowhere);
  const std::lock_guard lock(log.slotsMutex);
  for (const std::unique_ptr<Slot>& slot : log.slots) {
    slot->log.take([&](std::span<const double> samples) {
      if (!inSummaries) {
        addSamples(FunctionTimer::stats_, slot->name, samples);
      }
    });
  }
}

void mergeLog(ThreadLog& log) {
  TakenSummaries summaries;
  mergeLog(log, summaries);
}

// Drops what one log holds and returns how many durations that was; the
// registry lock is held.
uint64_t discardLog(ThreadLog& log, TakenSummaries& summaries) {
  summaries.takeFrom(log, Into::Nowhere);
  uint64_t discarded = 0;
  const std::lock_guard lock(log.slotsMutex);
  for (const std::unique_ptr<Slot>& slot : log.slots) {
    slot->log.take([&](std::span<const double> samples) { discarded += samples.size(); });
  }
  return discarded;
}

// Whether a slot holds durations that no reader has taken. Its owner may
// ask while it holds the readers' lock.
bool holdsDurations(const Slot& slot) {
  return slot.summary.load(std::memory_order_relaxed) != nullptr ||
         slot.few.load(std::memory_order_relaxed) != nullptr || slot.log.holdsUntaken();
}

// Takes the calling thread's slots of names that the registry dropped out
// of its log and index: names it records again get new ones. A slot that
// holds durations is of a name recorded since (the read that dropped the
// names took every duration before), so it stays, for the next reader.
// Returns the slots taken, for the caller to free once it has let the
// readers' lock go (no reader can reach them any more): a busy thread frees
// a summary per name, and readers need not wait for that. Throws
// std::bad_alloc with nothing taken. The readers' lock is held.
std::vector<std::unique_ptr<Slot>> purgeOwnLog(ThreadLog& log) {
  log.forgotten = g_state.forgotten.load(std::memory_order_relaxed);
  if (g_state.closed.load(std::memory_order_relaxed)) {
    return {};  // stats_ is gone: the log keeps what it holds until the thread exits
  }
  std::vector<std::unique_ptr<Slot>> dropped;
  dropped.reserve(log.slots.size());
  ++log.generation;  // what the handles found may be gone
  const std::lock_guard lock(log.slotsMutex);
  auto kept = log.slots.begin();
  for (std::unique_ptr<Slot>& slot : log.slots) {
    if (holdsDurations(*slot)) {
      std::swap(*kept, slot);
      ++kept;
    } else {
      log.index.erase(slot->name);
      dropped.push_back(std::move(slot));
    }
  }
  log.slots.erase(kept, log.slots.end());
  return dropped;
}

void freeEndedLogs() {
  std::erase_if(g_state.logs, [](const std::unique_ptr<ThreadLog>& log) {
    return log->ended.load(std::memory_order_relaxed);
  });
}

// Every log is merged and at most one thread has a live log: recordings go
// to stats_ again. Both locks are held.
void resumeDirect() {
  if (g_state.liveLogs > 1 || g_state.route.load(std::memory_order_relaxed) == Route::Direct) {
    return;
  }
  // The readers' lock's holder goes on using stats_: its gate is closed
  // before the writer can see the route, and opens with that lock.
  for (const std::unique_ptr<ThreadLog>& log : g_state.logs) {
    if (!log->ended.load(std::memory_order_relaxed) && log.get() != t_log) {
      g_state.readersGate.closeAhead();
    }
  }
  g_state.route.store(Route::Direct, std::memory_order_release);
}

// Merges every log, so that recordings can go to stats_ again; a merge that
// runs out of memory leaves that to the next recording or reader. Both
// locks are held.
void settle() {
  try {
    {
      TakenSummaries summaries;
      for (const std::unique_ptr<ThreadLog>& log : g_state.logs) {
        mergeLog(*log, summaries);
      }
    }
    freeEndedLogs();
    resumeDirect();
  } catch (const std::bad_alloc&) {
    g_state.route.store(Route::Settle, std::memory_order_relaxed);
  }
}

// Merges (or, once stats_ is closed, drops and counts) the logs of threads
// that ended and frees them; then, if at most one thread is left, sends
// recordings straight to stats_ again, after what its log still holds.
// Nothing here can be reported to anyone, so a merge that runs out of
// memory leaves that log, and what it still holds, to the next reader, who
// can report it. Both locks are held.
void finishEndedLogs() noexcept {
  const bool closed = g_state.closed.load(std::memory_order_relaxed);
  bool leftBehind = false;
  for (std::size_t i = 0; i < g_state.logs.size();) {
    ThreadLog& log = *g_state.logs[i];
    if (!log.ended.load(std::memory_order_relaxed)) {
      ++i;
      continue;
    }
    try {
      TakenSummaries summaries;
      if (closed) {
        g_state.dropped.fetch_add(discardLog(log, summaries), std::memory_order_relaxed);
      } else {
        mergeLog(log, summaries);
      }
    } catch (const std::bad_alloc&) {
      leftBehind = true;
      ++i;
      continue;
    }
    g_state.logs.erase(g_state.logs.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (closed || g_state.liveLogs > 1 ||
      g_state.route.load(std::memory_order_relaxed) == Route::Direct) {
    return;
  }
  if (leftBehind) {
    // Merged by the next reader, or by the next recording once the
    // remaining thread records alone.
    g_state.route.store(Route::Settle, std::memory_order_relaxed);
    return;
  }
  settle();
}

// At thread exit: the thread's log is merged and freed, by this thread when
// no reader is at work, or else by that reader before it lets its lock go,
// so that an exit never waits for a reader.
struct LogOwner {
  ThreadLog* log = nullptr;
  LogOwner() = default;
  LogOwner(const LogOwner&) = delete;
  LogOwner& operator=(const LogOwner&) = delete;
  ~LogOwner() {
    t_log = nullptr;
    t_logClosed = true;
    const std::lock_guard registry(g_state.mutex);
    log->ended.store(true, std::memory_order_relaxed);
    --g_state.liveLogs;
    std::unique_lock stats(g_state.readers, std::try_to_lock);
    if (!stats.owns_lock()) {
      return;  // the reader finishes this log (unlockStats)
    }
    closeGate(g_state.readersGate);
    finishEndedLogs();
    g_state.readersGate.open();
  }
};

// After fork() only the thread that forked exists in the child: no lock may
// be left held by another, and the other threads' logs are merged and freed
// by the child's first reader.
void lockForFork() {
  windowMutex().lock();  // first, as every holder of it and the others takes them
  lockStats();
  g_state.mutex.lock();
  for (const std::unique_ptr<ThreadLog>& log : g_state.logs) {
    log->slotsMutex.lock();
  }
}
void unlockAfterFork() {
  for (const std::unique_ptr<ThreadLog>& log : g_state.logs) {
    log->slotsMutex.unlock();
  }
  // The readers' lock first: a thread that waits to exit then finds it free.
  g_state.readersGate.open();
  g_state.readers.unlock();
  g_state.mutex.unlock();
  windowMutex().unlock();
}
void unlockInChild() {
  g_state.liveLogs = 0;
  bool othersLogs = false;
  for (const std::unique_ptr<ThreadLog>& log : g_state.logs) {
    const bool ended = log->ended.load(std::memory_order_relaxed) || log.get() != t_log;
    log->ended.store(ended, std::memory_order_relaxed);
    othersLogs = othersLogs || ended;
    if (!ended) {
      ++g_state.liveLogs;
    }
  }
  // The child's one thread records into stats_ again once the logs of the
  // threads it does not have are merged, by its first recording or reader.
  if (othersLogs) {
    g_state.route.store(Route::Settle, std::memory_order_relaxed);
  }
  // The child is a new address space, whose membarrier is registered anew;
  // where that fails, its threads fence as they record.
  if (!g_state.fences.renewAfterFork() &&
      g_state.mode.load(std::memory_order_relaxed) == Mode::Bounded) {
    g_state.mode.store(Mode::BoundedFenced, std::memory_order_relaxed);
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
  // A new log holds no name the registry dropped before.
  log->forgotten = g_state.forgotten.load(std::memory_order_relaxed);
  {
    const std::lock_guard registry(g_state.mutex);
    g_state.fences.useMembarrier();
    // The route may change: the direct writer is kept out meanwhile.
    closeGate(g_state.registryGate);
    g_state.logs.push_back(std::move(log));
    t_log = g_state.logs.back().get();
    // A second thread records: from now on each thread records into its log.
    if (++g_state.liveLogs > 1) {
      g_state.route.store(Route::Logs, std::memory_order_relaxed);
    }
    g_state.registryGate.open();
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

// The key of a direct recording: the caller's std::string, or a copy of
// other names in the registry's own buffer. The registry lock is held.
const std::string& keyOf(const std::string& name) {
  return name;
}
const std::string& keyOf(std::string_view name) {
  g_key.value.assign(name);
  return g_key.value;
}

// Exact storage's direct recording by the map's own look-up; returns the
// name's element.
[[gnu::always_inline]] inline Registry::value_type& appendDirect(const std::string& key,
                                                                 double seconds) {
  const auto it = FunctionTimer::stats_.find(key);
  if (it == FunctionTimer::stats_.end()) [[unlikely]] {
    return insertEntry(FunctionTimer::stats_, key, std::span<const double, 1>(&seconds, 1));
  }
  appendSample(it->second, seconds);
  return *it;
}

// What storeDirect does for a name the direct cache does not hold: the
// look-ups in full, then the name remembered. Same guarantees and lock.
[[gnu::noinline]] void storeDirectSlowly(const std::string& key, double seconds, bool inSummaries) {
  if (inSummaries) {
    const Target target = targetOf(key);
    try {
      target.summary->record(seconds);
    } catch (const std::bad_alloc&) {
      if (target.made) {
        FunctionTimer::stats_.erase(key);
        eraseSummary(key);
      }
      throw;
    }
    target.element->second.count = target.summary->count();
    target.element->second.totalTime = target.summary->total();
    g_state.direct.remember(*target.element, target.summary);
    return;
  }
  g_state.direct.remember(appendDirect(key, seconds), nullptr);
}

// Stores one duration into stats_ (and, in Bounded storage, the registry's
// summary of the name): the strong guarantee, as for the logs. The caller
// holds the registry lock or is the direct writer inside a DirectWrite, and
// stats_ is not closed. A name recorded again goes through the direct cache,
// without a hash of it.
template <class Name>
void storeDirect(const Name& name, double seconds) {
  const bool inSummaries = bounded(g_state.mode.load(std::memory_order_relaxed));
  if constexpr (std::is_same_v<Name, std::string>) {
    // Exact storage needs one look-up, and the map's own costs no more than
    // the cache's check for the few names of a program that records alone
    // (it compares them without a hash); other names save their key's copy.
    if (!inSummaries) {
      appendDirect(name, seconds);
      return;
    }
  }
  DirectCache& cache = g_state.direct;
  DirectCache::Entry* const cached =
      cache.find(FunctionTimer::stats_, std::string_view(name),
                 [&name]() -> const std::string& { return keyOf(name); });
  if (cached == nullptr) [[unlikely]] {
    storeDirectSlowly(keyOf(name), seconds, inSummaries);
    return;
  }
  FunctionTimer::TimingStats& entry = cached->element->second;
  if (inSummaries) {
    NameSummary* summary = cache.summaryOf(*cached);
    if (summary == nullptr) [[unlikely]] {
      // Made here, a summary is empty and takes this duration without
      // allocating, so a failure below leaves nothing made.
      summary = &g_summaries.try_emplace(cached->element->first).first->second;
      cache.setSummary(*cached, summary);
    }
    summary->record(seconds);
    entry.count = summary->count();
    entry.totalTime = summary->total();
    return;
  }
  appendSample(entry, seconds);
}

// Moves what signal handlers recorded into stats_; on an allocation failure
// what was not moved stays for the next reader. The registry lock is held
// and stats_ is not closed.
void takeSignalRecords() {
  g_state.signals.take([](std::string_view name, double seconds) { storeDirect(name, seconds); });
}

// Stores one duration straight into stats_ under both locks. `log` is
// the calling thread's, or nullptr for a thread whose log was merged at its
// exit, which always records this way. Returns false, having stored nothing,
// when the recordings of this thread go through its log after all.
template <class Name>
[[gnu::noinline]] bool recordDirect(ThreadLog* log, const Name& name, double seconds) {
  const StatsLock stats;
  const std::lock_guard registry(g_state.mutex);
  if (log != nullptr) {
    if (g_state.route.load(std::memory_order_relaxed) == Route::Settle &&
        !g_state.closed.load(std::memory_order_relaxed)) {
      settle();
    }
    if (g_state.route.load(std::memory_order_relaxed) != Route::Direct) {
      return false;  // a second thread made its log since the caller looked
    }
    if (log->pending && !g_state.closed.load(std::memory_order_relaxed)) {
      // What this thread recorded through its log comes first. Its slots
      // stay for the handles that found them (and go, as every thread's,
      // once the registry drops its names).
      mergeLog(*log);
      log->pending = false;
    }
  }
  if (g_state.closed.load(std::memory_order_relaxed)) {
    g_state.dropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  takeSignalRecords();
  storeDirect(name, seconds);
  return true;
}

// The direct writer's announcement, for the life of the object (see
// closeGate).
class DirectWrite {
 public:
  explicit DirectWrite(ThreadLog& log) : log_(log) {
    log.writing.enter(g_state.fences.ownersFence());
  }
  DirectWrite(const DirectWrite&) = delete;
  DirectWrite& operator=(const DirectWrite&) = delete;
  ~DirectWrite() { log_.writing.leave(); }

 private:
  ThreadLog& log_;
};

// The direct writer's way without the lock: returns false, having stored
// nothing, where only the lock's way (recordDirect) may store.
template <class Name>
inline bool recordDirectUnlocked(ThreadLog& log, const Name& name, double seconds) {
  const DirectWrite announced(log);
  // The route first: once it shows Direct, the gate shows whether a holder
  // of the lock that switched to it still uses stats_. The route again after
  // the gate: a holder that left Direct (a second thread's first recording)
  // stores the route before it opens the gate, so a gate seen open by that
  // store comes with the route it left behind, while a gate seen open before
  // that holder closed it means the holder saw this thread writing and waits.
  if (g_state.route.load(std::memory_order_acquire) != Route::Direct ||
      g_state.readersGate.isClosed() || g_state.registryGate.isClosed() || log.pending ||
      g_state.signals.pending() || g_state.closed.load(std::memory_order_relaxed) ||
      g_state.route.load(std::memory_order_relaxed) != Route::Direct) [[unlikely]] {
    return false;
  }
  storeDirect(name, seconds);
  return true;
}

// What a bounded recording needs and the slot lacks: room for its first
// durations, or once they are full a summary. Only the owner installs them;
// readers only take them.
[[gnu::noinline]] void growSlot(Slot& slot, bool few) {
  if (few) {
    FewDurations* spare = slot.spareFew.exchange(nullptr, std::memory_order_acquire);
    if (spare == nullptr) {
      spare = std::make_unique<FewDurations>().release();
    } else {
      spare->count = 0;
    }
    slot.few.store(spare, std::memory_order_release);
  } else {
    BoundedSummary* spare = slot.spareSummary.exchange(nullptr, std::memory_order_acquire);
    if (spare == nullptr) {
      spare = std::make_unique<BoundedSummary>().release();
    } else {
      spare->clear();
    }
    slot.summary.store(spare, std::memory_order_release);
  }
}

// Adds one duration into the slot's durations or summary. The store of
// `recording` announces the owner to a reader that takes them: that
// reader's membarrier (or, without one, this exchange) makes sure that it
// sees the store, or that this thread sees them gone.
inline void recordInSummary(ThreadLog& log, Slot& slot, double seconds, Mode mode) {
  log.recording.enter(mode == Mode::BoundedFenced);
  BoundedSummary* const summary = slot.summary.load(std::memory_order_seq_cst);
  if (summary != nullptr) [[likely]] {
    summary->record(seconds);
    log.recording.leave();
    return;
  }
  FewDurations* const few = slot.few.load(std::memory_order_seq_cst);
  if (few != nullptr && few->count < FewDurations::kCapacity) {
    few->values.at(few->count) = seconds;
    ++few->count;
    log.recording.leave();
    return;
  }
  log.recording.leave();
  growSlot(slot, few == nullptr);
  recordInSummary(log, slot, seconds, mode);
}

// The slot of `name` in the calling thread's log, made if need be.
inline Slot& slotOf(ThreadLog& log, std::string_view name) {
  const auto it = log.index.find(name);
  return it != log.index.end() ? *it->second : addSlot(log, name);
}

// Out of line: the recording path only tests for it.
[[gnu::noinline]] void purgeForgotten(ThreadLog& log) {
  std::vector<std::unique_ptr<Slot>> purged;  // freed after the lock
  const StatsLock stats;
  purged = purgeOwnLog(log);
}

// The registry dropped what it held since this thread last looked: the
// slots of names it did not record since go.
inline void purgeIfForgotten(ThreadLog& log) {
  if (log.forgotten != g_state.forgotten.load(std::memory_order_relaxed)) [[unlikely]] {
    purgeForgotten(log);
  }
}

// Adds one duration into one of the calling thread's slots.
inline void recordInSlot(ThreadLog& log, Slot& slot, double seconds) {
  const Mode mode = g_state.mode.load(std::memory_order_relaxed);
  if (mode == Mode::Exact) {
    slot.log.append(seconds);
  } else {
    recordInSummary(log, slot, seconds, mode);
  }
  log.pending = true;
}

// Stores one duration from the calling thread. Throws std::bad_alloc and
// stores nothing when memory runs out. Inlined into every public way in.
template <class Name>
inline void record(const Name& name, double seconds) {
  ThreadLog* log = t_log;
  if (log == nullptr) [[unlikely]] {
    if (t_logClosed) {
      recordDirect(nullptr, name, seconds);
      return;
    }
    log = &makeLog();
  }
  if (g_state.route.load(std::memory_order_relaxed) != Route::Logs &&
      (recordDirectUnlocked(*log, name, seconds) || recordDirect(log, name, seconds))) {
    return;
  }
  purgeIfForgotten(*log);
  recordInSlot(*log, slotOf(*log, std::string_view(name)), seconds);
}

// A handle's recording where the thread's table does not hold what the
// handle found: the thread's first recording, a name it finds again after
// its slots went, or a moved-from handle (0), which records as recordTiming
// does.
[[gnu::noinline]] void recordThroughHandleSlowly(const std::string& name, uint64_t handle,
                                                 double seconds) {
  ThreadLog* const log = t_log;
  if (log == nullptr || handle == 0) {
    record(name, seconds);
    return;
  }
  purgeIfForgotten(*log);
  HandleEntry& entry = log->handles.at(handle % ThreadLog::kHandles);
  entry = {handle, log->generation, &slotOf(*log, name)};
  recordInSlot(*log, *entry.slot, seconds);
}

// Stores one duration through a handle (see FunctionTimer::Handle): into the
// slot the thread found for it before, while the thread's slots last, and
// so through its log in either route.
inline void recordThroughHandle(const std::string& name, uint64_t handle, double seconds) {
  ThreadLog* const log = t_log;
  if (log != nullptr) [[likely]] {
    const HandleEntry& entry = log->handles.at(handle % ThreadLog::kHandles);
    // An empty entry's generation, 0, is no thread's.
    if (entry.handle == handle && entry.generation == log->generation &&
        log->forgotten == g_state.forgotten.load(std::memory_order_relaxed)) [[likely]] {
      recordInSlot(*log, *entry.slot, seconds);
      return;
    }
  }
  recordThroughHandleSlowly(name, handle, seconds);
}

}  // namespace

RegistryLock::RegistryLock() {
  checkSingleRegistry();
  lockStats();
}

RegistryLock::~RegistryLock() {
  unlockStats();
}

namespace {

// The logs to read: a list taken under the registry lock, which is then
// free for exits and first recordings. Each stays alive while the readers'
// lock is held, since only its holder frees logs.
std::vector<ThreadLog*> listLogs() {
  const std::lock_guard registry(g_state.mutex);
  std::vector<ThreadLog*> logs;
  logs.reserve(g_state.logs.size());
  for (const std::unique_ptr<ThreadLog>& log : g_state.logs) {
    logs.push_back(log.get());
  }
  return logs;
}

}  // namespace

// Members, though they use no member: only a holder of the lock may call them.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
void RegistryLock::mergeLogs() {
  if (g_state.closed.load(std::memory_order_relaxed)) {
    return;
  }
  const std::vector<ThreadLog*> logs = listLogs();
  {
    TakenSummaries summaries;
    for (ThreadLog* const log : logs) {
      mergeLog(*log, summaries);
    }
  }
  takeSignalRecords();
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
void RegistryLock::mergeCounts(TakenGrids* grids, const std::function<void()>& prepare) {
  if (g_state.closed.load(std::memory_order_relaxed)) {
    return;
  }
  if (!bounded(g_state.mode.load(std::memory_order_relaxed))) {
    mergeLogs();
    prepare();
    return;
  }
  const std::vector<ThreadLog*> logs = listLogs();
  {
    TakenSummaries summaries;
    summaries.prepareCounts(logs, grids);
    prepare();
    for (ThreadLog* const log : logs) {
      mergeLog(*log, summaries, Into::Counts);
    }
  }
  takeSignalRecords();
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
void RegistryLock::discardLogs() {
  const std::vector<ThreadLog*> logs = listLogs();
  {
    TakenSummaries summaries;
    for (ThreadLog* const log : logs) {
      discardLog(*log, summaries);
    }
  }
  g_state.signals.take([](std::string_view /*name*/, double /*seconds*/) {});
  forgetNames();
  if (!g_state.closed.load(std::memory_order_relaxed)) {
    g_summaries.clear();  // destroyed with stats_ once closed
    g_state.direct.forgetSummaries();
    g_takenCounts.clear();
  }
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
void RegistryLock::forgetNames() {
  g_state.forgotten.fetch_add(1, std::memory_order_relaxed);
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
Registry* RegistryLock::registry() {
  return g_state.closed.load(std::memory_order_relaxed) ? nullptr : &FunctionTimer::stats_;
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
Summaries* RegistryLock::summaries() {
  g_state.direct.forgetSummaries();  // the caller may erase or move them
  return g_state.closed.load(std::memory_order_relaxed) ? nullptr : &g_summaries;
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
TakenCounts* RegistryLock::takenCounts() {
  return g_state.closed.load(std::memory_order_relaxed) ? nullptr : &g_takenCounts;
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
FunctionTimer::Storage RegistryLock::storage() {
  return bounded(g_state.mode.load(std::memory_order_relaxed)) ? FunctionTimer::Storage::Bounded
                                                               : FunctionTimer::Storage::Exact;
}

void RegistryLock::setStorage(FunctionTimer::Storage storage) {
  if (storage == this->storage()) {
    return;
  }
  discardLogs();
  if (Registry* const stats = registry()) {
    stats->clear();
  }
  const std::lock_guard registry(g_state.mutex);
  Mode mode = Mode::Exact;
  if (storage == FunctionTimer::Storage::Bounded) {
    mode = g_state.fences.useMembarrier() ? Mode::Bounded : Mode::BoundedFenced;
  }
  g_state.mode.store(mode, std::memory_order_relaxed);
}

}  // namespace timing_detail

void FunctionTimer::recordTiming(const std::string& name, double seconds) {
  timing_detail::record(name, seconds);
}

void FunctionTimer::recordTiming(std::string_view name, double seconds) {
  timing_detail::record(name, seconds);
}

FunctionTimer::Handle::Handle(std::string name)
    : name_(std::move(name)),
      id_(timing_detail::g_handles.fetch_add(1, std::memory_order_relaxed)) {}

void FunctionTimer::Handle::record(double seconds) const {
  timing_detail::recordThroughHandle(name_, id_, seconds);
}

void FunctionTimer::setStorage(Storage storage) {
  const std::lock_guard windows(timing_detail::windowMutex());  // it resets the counters
  timing_detail::RegistryLock lock;
  lock.setStorage(storage);
}

void FunctionTimer::recordOrDrop(std::string_view name, double seconds) noexcept {
  if (name.data() == nullptr) [[unlikely]] {
    timing_detail::g_state.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  try {
    timing_detail::record(name, seconds);
  } catch (const std::exception&) {
    timing_detail::g_state.dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void FunctionTimer::recordFromSignalHandler(std::string_view name, double seconds) noexcept {
  if (!timing_detail::g_state.signals.write(name, seconds)) {
    timing_detail::g_state.dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

uint64_t FunctionTimer::droppedDurations() noexcept {
  return timing_detail::g_state.dropped.load(std::memory_order_relaxed);
}

}  // namespace gradient
