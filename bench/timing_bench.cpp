// SPDX-License-Identifier: MIT
// Benchmarks of the timing library, each beside its floor where one exists.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gradient/timing_decorator.h>

#include "timing_summary.h"

namespace {

// Durations of the kind a caller records: around a millisecond, scattered.
std::vector<double> durations(std::size_t count, uint64_t seed = 42) {
  std::mt19937_64 random(seed);
  std::lognormal_distribution<double> seconds(-7.0, 1.0);
  std::vector<double> samples(count);
  for (double& s : samples) {
    s = seconds(random);
  }
  return samples;
}

// Inputs of `count` durations each, different ones, for a benchmark to cycle
// through: on one input every iteration the branch predictor learns its
// comparisons from the second pass on, and a 1,000-sample summary then reads
// several times too fast, which no caller's fresh samples allow. The time per
// input stops rising at about 64 Ki samples in all on the machine of
// docs/performance.md; 256 Ki samples (2 MiB) leave a margin. Large inputs
// cannot be learnt and get one.
constexpr std::size_t kDistinctSamples = std::size_t{1} << 18;

std::vector<std::vector<double>> distinctDurations(std::size_t count) {
  const std::size_t inputs =
      std::max<std::size_t>(1, kDistinctSamples / std::max<std::size_t>(count, 1));
  std::vector<std::vector<double>> pool;
  pool.reserve(inputs);
  for (std::size_t i = 0; i < inputs; ++i) {
    pool.push_back(durations(count, 42 + i));
  }
  return pool;
}

std::vector<std::string> names(std::size_t count) {
  std::vector<std::string> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    result.push_back("module::function_" + std::to_string(i));
  }
  return result;
}

// The registry filled with `nameCount` names of `sampleCount` samples each.
void fillRegistry(std::size_t nameCount, std::size_t sampleCount) {
  FunctionTimer::clearStats();
  const std::vector<double> samples = durations(sampleCount);
  // Each name gets the samples in an order and at a scale of its own, so that
  // a report does not summarise one input again and again (the predictor
  // would learn it) and costs no second draw of random numbers per name.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> scale(0.5, 2.0);
  std::size_t index = 0;
  for (const std::string& name : names(nameCount)) {
    const std::size_t start = samples.empty() ? 0 : random() % samples.size();
    const double factor = scale(random);
    const bool forwards = index++ % 2 == 0;
    // Through a handle, the quickest way in: the largest registry here takes
    // a billion recordings to fill.
    const FunctionTimer::Handle handle(name);
    for (std::size_t k = 0, at = start; k < samples.size(); ++k) {
      handle.record(samples[at] * factor);
      if (forwards) {
        at = at + 1 == samples.size() ? 0 : at + 1;
      } else {
        at = at == 0 ? samples.size() - 1 : at - 1;
      }
    }
  }
  // A handle's recordings wait in the thread's log: gathered here, before
  // anything is measured (getStats, as a snapshot would start the counters).
  (void)FunctionTimer::getStats();
}

// Every recording goes to one name that is already there. A fresh registry
// every so often keeps the sample vector from growing without bound.
constexpr int64_t kSamplesPerName = int64_t{1} << 20;

// Runs record() once per iteration, and restart() before the first and,
// untimed, after every kSamplesPerName of them. Both are inlined into the
// loop, so each benchmark times only its own record().
template <class Record, class Restart>
void recordBounded(benchmark::State& state, Record record, Restart restart) {
  restart();
  int64_t recorded = 0;
  for (auto _ : state) {
    record();
    if (++recorded == kSamplesPerName) {
      state.PauseTiming();
      restart();
      recorded = 0;
      state.ResumeTiming();
    }
  }
}

// recordTiming under one name that is already there, from a fresh registry.
void recordUnderOneName(benchmark::State& state, const std::string& name) {
  recordBounded(
      state, [&] { FunctionTimer::recordTiming(name, 0.001); },
      [&] {
        FunctionTimer::clearStats();
        FunctionTimer::recordTiming(name, 0.001);
      });
  FunctionTimer::clearStats();
}

// The same append on a bare map of the same key type, without the count and
// the total; `guard` is held around each append (a no-op, or a mutex).
template <class Guard>
void appendUnderOneName(benchmark::State& state, Guard guard) {
  std::unordered_map<std::string, std::vector<double>> map;
  const std::string name = "module::function_0";
  recordBounded(
      state,
      [&] {
        {
          [[maybe_unused]] const auto held = guard();
          map.find(name)->second.push_back(0.001);
        }
        benchmark::ClobberMemory();
      },
      [&] {
        map.clear();
        map[name].push_back(0.001);
      });
}

struct NoLock {};

void BM_RecordTiming_ExistingName(benchmark::State& state) {
  recordUnderOneName(state, "module::function_0");
}
BENCHMARK(BM_RecordTiming_ExistingName);

// The floor: the lookup and the append that recordTiming cannot avoid.
void BM_RecordTiming_ExistingName_Floor(benchmark::State& state) {
  appendUnderOneName(state, [] { return NoLock{}; });
}
BENCHMARK(BM_RecordTiming_ExistingName_Floor);

// The simplest way to make recording safe from threads, for comparison: the
// floor under one std::mutex.
void BM_RecordTiming_ExistingName_OneMutexFloor(benchmark::State& state) {
  std::mutex mutex;
  appendUnderOneName(state, [&] { return std::unique_lock(mutex); });
}
BENCHMARK(BM_RecordTiming_ExistingName_OneMutexFloor);

// Threads recording at once, each into a name of its own or all into one
// name. items_per_second is the throughput of all threads together; compare
// it with the one-thread run (the first repetition of a process also pays for
// its fresh memory). A fixed number of recordings per thread bounds the
// registry's memory.
constexpr int64_t kThreadedRecords = int64_t{1} << 20;

void recordFromThreads(benchmark::State& state, bool sharedName) {
  const std::string name =
      sharedName ? "module::shared" : "module::thread_" + std::to_string(state.thread_index());
  if (state.thread_index() == 0) {
    FunctionTimer::clearStats();
  }
  for (auto _ : state) {
    FunctionTimer::recordTiming(name, 0.001);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    FunctionTimer::clearStats();
  }
}

void BM_RecordTiming_Threads_OwnName(benchmark::State& state) {
  recordFromThreads(state, false);
}
BENCHMARK(BM_RecordTiming_Threads_OwnName)
    ->Threads(1)
    ->Threads(8)
    ->Iterations(kThreadedRecords)
    ->UseRealTime();

void BM_RecordTiming_Threads_SharedName(benchmark::State& state) {
  recordFromThreads(state, true);
}
BENCHMARK(BM_RecordTiming_Threads_SharedName)
    ->Threads(1)
    ->Threads(8)
    ->Iterations(kThreadedRecords)
    ->UseRealTime();

// The one-mutex floor from many threads: what a single lock costs once it is
// contended.
void BM_RecordTiming_Threads_OneMutexFloor(benchmark::State& state) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::vector<double>> map;
  const std::string name = "module::thread_" + std::to_string(state.thread_index());
  for (auto _ : state) {
    const std::lock_guard lock(mutex);
    map[name].push_back(0.001);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const std::lock_guard lock(mutex);
    map.clear();
  }
}
BENCHMARK(BM_RecordTiming_Threads_OneMutexFloor)
    ->Threads(1)
    ->Threads(8)
    ->Iterations(kThreadedRecords)
    ->UseRealTime();

// A scope timed by ScopedTimer, beside its floor: two bare clock readings and
// a recording of their difference.
void BM_ScopedTimer(benchmark::State& state) {
  recordBounded(
      state, [] { const gradient::ScopedTimer timer("parse_input"); },
      [] { FunctionTimer::clearStats(); });
  FunctionTimer::clearStats();
}
BENCHMARK(BM_ScopedTimer);

void BM_ScopedTimer_Floor(benchmark::State& state) {
  const std::string name = "parse_input";
  recordBounded(
      state,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        FunctionTimer::recordTiming(name, elapsed.count());
      },
      [] { FunctionTimer::clearStats(); });
  FunctionTimer::clearStats();
}
BENCHMARK(BM_ScopedTimer_Floor);

// Every recording brings a name the registry has not seen: a copy of the
// name, a new node, a first sample. The registry is emptied, untimed, when
// the names run out.
constexpr std::size_t kNewNames = std::size_t{1} << 16;

void BM_RecordTiming_NewName(benchmark::State& state) {
  const std::vector<std::string> pool = names(kNewNames);
  FunctionTimer::clearStats();
  std::size_t next = 0;
  for (auto _ : state) {
    FunctionTimer::recordTiming(pool[next], 0.001);
    if (++next == pool.size()) {
      state.PauseTiming();
      FunctionTimer::clearStats();
      next = 0;
      state.ResumeTiming();
    }
  }
  FunctionTimer::clearStats();
}
BENCHMARK(BM_RecordTiming_NewName);

void BM_RecordTiming_NewName_Floor(benchmark::State& state) {
  const std::vector<std::string> pool = names(kNewNames);
  std::unordered_map<std::string, std::vector<double>> map;
  std::size_t next = 0;
  for (auto _ : state) {
    map.try_emplace(pool[next]).first->second.push_back(0.001);
    benchmark::ClobberMemory();
    if (++next == pool.size()) {
      state.PauseTiming();
      map.clear();
      next = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_RecordTiming_NewName_Floor);

void BM_GetStats_100Names1000Samples(benchmark::State& state) {
  fillRegistry(100, 1000);
  for (auto _ : state) {
    auto copy = FunctionTimer::getStats(FunctionTimer::Enhanced);
    benchmark::DoNotOptimize(copy);
  }
  FunctionTimer::clearStats();
}
BENCHMARK(BM_GetStats_100Names1000Samples)->Unit(benchmark::kMicrosecond);

void BM_CalculatePercentiles(benchmark::State& state) {
  const auto pool = distinctDurations(static_cast<std::size_t>(state.range(0)));
  std::size_t next = 0;
  for (auto _ : state) {
    FunctionTimer::PercentileStats summary = FunctionTimer::calculatePercentiles(pool[next]);
    benchmark::DoNotOptimize(summary);
    next = next + 1 == pool.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CalculatePercentiles)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The floor: the copy and the sort that the summary is specified to make, over
// the same inputs.
void BM_CalculatePercentiles_Floor(benchmark::State& state) {
  const auto pool = distinctDurations(static_cast<std::size_t>(state.range(0)));
  std::size_t next = 0;
  for (auto _ : state) {
    std::vector<double> sorted(pool[next]);
    std::sort(sorted.begin(), sorted.end());
    benchmark::DoNotOptimize(sorted.data());
    next = next + 1 == pool.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CalculatePercentiles_Floor)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// A stream buffer that accepts and drops everything.
class Discard : public std::streambuf {
 protected:
  std::streamsize xsputn(const char* /*s*/, std::streamsize n) override { return n; }
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
};

void BM_PrintStatsEnhanced_100Names1000Samples(benchmark::State& state) {
  fillRegistry(100, 1000);
  Discard discard;
  std::streambuf* const saved = std::cout.rdbuf(&discard);
  const std::ios_base::fmtflags flags = std::cout.flags();
  const std::streamsize precision = std::cout.precision();
  for (auto _ : state) {
    FunctionTimer::printStats(FunctionTimer::Enhanced);
  }
  // The report leaves its format settings behind on purpose; the benchmark
  // library's own output must not inherit them.
  std::cout.rdbuf(saved);
  std::cout.flags(flags);
  std::cout.precision(precision);
  FunctionTimer::clearStats();
}
BENCHMARK(BM_PrintStatsEnhanced_100Names1000Samples)->Unit(benchmark::kMicrosecond);

// A name given as a literal, beside the same name as a prebuilt std::string:
// neither builds a std::string for a name the thread's log holds.
void BM_RecordTiming_Literal(benchmark::State& state) {
  recordBounded(
      state, [] { FunctionTimer::recordTiming("module::function_0", 0.001); },
      [] {
        FunctionTimer::clearStats();
        FunctionTimer::recordTiming("module::function_0", 0.001);
      });
  FunctionTimer::clearStats();
}
BENCHMARK(BM_RecordTiming_Literal);

void BM_RecordTiming_Literal_StringFloor(benchmark::State& state) {
  recordUnderOneName(state, "module::function_0");
}
BENCHMARK(BM_RecordTiming_Literal_StringFloor);

// Bounded storage for as long as the object lives.
class BoundedStorage {
 public:
  BoundedStorage() { FunctionTimer::setStorage(FunctionTimer::Storage::Bounded); }
  BoundedStorage(const BoundedStorage&) = delete;
  BoundedStorage& operator=(const BoundedStorage&) = delete;
  ~BoundedStorage() { FunctionTimer::setStorage(FunctionTimer::Storage::Exact); }
};

// recordTiming under a known name in Bounded storage, beside the same in
// Exact storage.
void BM_RecordTiming_Bounded(benchmark::State& state) {
  const BoundedStorage bounded;
  recordUnderOneName(state, "module::function_0");
}
BENCHMARK(BM_RecordTiming_Bounded);

void BM_RecordTiming_Bounded_ExactFloor(benchmark::State& state) {
  recordUnderOneName(state, "module::function_0");
}
BENCHMARK(BM_RecordTiming_Bounded_ExactFloor);

// The floor of the one-thread path, whose recording must be in stats_ when
// it returns: a look-up of the name in a map of stats_' type and an add into
// the name's summary, the count and total copied into the entry.
void BM_RecordTiming_Bounded_FindFloor(benchmark::State& state) {
  std::unordered_map<std::string, FunctionTimer::TimingStats> map;
  const std::string name = "module::function_0";
  auto summary = std::make_unique<gradient::timing_detail::BoundedSummary>();
  recordBounded(
      state,
      [&] {
        FunctionTimer::TimingStats& entry = map.find(name)->second;
        summary->record(0.001);
        entry.count = summary->count();
        entry.totalTime = summary->total();
        benchmark::ClobberMemory();
      },
      [&] {
        map.clear();
        map[name];
        summary = std::make_unique<gradient::timing_detail::BoundedSummary>();
      });
}
BENCHMARK(BM_RecordTiming_Bounded_FindFloor);

// Recording one name in a loop through a handle, beside the bare work the
// recording cannot avoid, on the same scattered durations: in Bounded
// storage an increment of a per-thread summary's log bucket (what the
// handle's recording adds into), in Exact storage an append to a vector.
// The registry restarts, untimed, every kSamplesPerName recordings.
constexpr std::size_t kScattered = 4096;  // a power of two: the index wraps with a mask

void recordThroughHandle(benchmark::State& state) {
  const std::vector<double> samples = durations(kScattered);
  const FunctionTimer::Handle handle = FunctionTimer::handle("module::function_0");
  std::size_t next = 0;
  recordBounded(
      state,
      [&] {
        handle.record(samples[next]);
        next = (next + 1) & (kScattered - 1);
      },
      [] { FunctionTimer::clearStats(); });
  FunctionTimer::clearStats();
}

void BM_RecordHandle_Bounded(benchmark::State& state) {
  const BoundedStorage bounded;
  recordThroughHandle(state);
}
BENCHMARK(BM_RecordHandle_Bounded);

void BM_RecordHandle_Bounded_IncrementFloor(benchmark::State& state) {
  const std::vector<double> samples = durations(kScattered);
  const auto summary = std::make_unique<gradient::timing_detail::BoundedSummary>();
  std::size_t next = 0;
  for (auto _ : state) {
    summary->record(samples[next]);
    next = (next + 1) & (kScattered - 1);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(summary->count());
}
BENCHMARK(BM_RecordHandle_Bounded_IncrementFloor);

void BM_RecordHandle_Exact(benchmark::State& state) {
  recordThroughHandle(state);
}
BENCHMARK(BM_RecordHandle_Exact);

void BM_RecordHandle_Exact_AppendFloor(benchmark::State& state) {
  const std::vector<double> samples = durations(kScattered);
  std::vector<double> stored;
  std::size_t next = 0;
  recordBounded(
      state,
      [&] {
        stored.push_back(samples[next]);
        next = (next + 1) & (kScattered - 1);
        benchmark::ClobberMemory();
      },
      [&] { stored = {}; });
}
BENCHMARK(BM_RecordHandle_Exact_AppendFloor);

// Threads recording into names of their own in Bounded storage; compare
// items_per_second of 8 threads with that of one.
void BM_RecordTiming_Bounded_Threads(benchmark::State& state) {
  recordFromThreads(state, false);
}
BENCHMARK(BM_RecordTiming_Bounded_Threads)
    ->Setup([](const benchmark::State&) {
      FunctionTimer::setStorage(FunctionTimer::Storage::Bounded);
    })
    ->Teardown([](const benchmark::State&) {
      FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
    })
    ->Threads(1)
    ->Threads(8)
    ->Iterations(kThreadedRecords * 8)
    ->UseRealTime();

// What 10 million durations of one name cost in memory in Bounded storage:
// the heap in use after them, less before (mallinfo2), as a counter.
void BM_RecordTiming_Bounded_Memory10M(benchmark::State& state) {
  const BoundedStorage bounded;
  for (auto _ : state) {
    FunctionTimer::clearStats();
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 10'000'000; ++i) {
      FunctionTimer::recordTiming("module::function_0", 1e-6 * (i % 1000 + 1));
    }
    (void)FunctionTimer::getStats();
    const std::size_t after = mallinfo2().uordblks;
    state.counters["heap_growth_bytes"] = static_cast<double>(after) - static_cast<double>(before);
  }
  FunctionTimer::clearStats();
}
BENCHMARK(BM_RecordTiming_Bounded_Memory10M)->Iterations(1)->Unit(benchmark::kMillisecond);

// The report over a large registry: 1,000 names of 1 million durations each
// in Bounded storage.
void BM_WriteReport_Bounded_1000Names1MSamples(benchmark::State& state) {
  const BoundedStorage bounded;
  fillRegistry(1000, 1'000'000);
  Discard discard;
  std::ostream out(&discard);
  for (auto _ : state) {
    FunctionTimer::writeReport(out);
  }
  FunctionTimer::clearStats();
}
BENCHMARK(BM_WriteReport_Bounded_1000Names1MSamples)->Unit(benchmark::kMillisecond);

// A pool of threads that stay alive for the object's life, each having
// recorded every one of `names` once: the registry a service's periodic
// reader meets.
class LivePool {
 public:
  explicit LivePool(const std::vector<std::string>& names, int threads = 8) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, &names] {
        for (const std::string& name : names) {
          FunctionTimer::recordTiming(name, 0.001);
        }
        recorded_.fetch_add(1);
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return release_; });
      });
    }
    while (recorded_.load() < threads) {
      std::this_thread::yield();
    }
  }
  LivePool(const LivePool&) = delete;
  LivePool& operator=(const LivePool&) = delete;
  ~LivePool() {
    {
      const std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    for (std::thread& t : threads_) {
      t.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> recorded_{0};
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

// A read of that registry once it is idle (the first read, untimed, gathered
// what the threads recorded): writeReport, and takeStats, in Bounded storage
// beside the same in Exact.
template <class Read>
void readIdlePool(benchmark::State& state, bool bounded, Read read) {
  if (bounded) {
    FunctionTimer::setStorage(FunctionTimer::Storage::Bounded);
  }
  {
    const LivePool pool(names(1000));
    Discard discard;
    std::ostream out(&discard);
    FunctionTimer::writeReport(out);
    for (auto _ : state) {
      read(out);
    }
  }
  FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
  FunctionTimer::clearStats();
}

void BM_IdleRead_WriteReport_1000Names8Threads_Bounded(benchmark::State& state) {
  readIdlePool(state, true, [](std::ostream& out) { FunctionTimer::writeReport(out); });
}
BENCHMARK(BM_IdleRead_WriteReport_1000Names8Threads_Bounded)->Unit(benchmark::kMillisecond);

void BM_IdleRead_WriteReport_1000Names8Threads_Bounded_ExactFloor(benchmark::State& state) {
  readIdlePool(state, false, [](std::ostream& out) { FunctionTimer::writeReport(out); });
}
BENCHMARK(BM_IdleRead_WriteReport_1000Names8Threads_Bounded_ExactFloor)
    ->Unit(benchmark::kMillisecond);

void BM_IdleRead_TakeStats_1000Names8Threads_Bounded(benchmark::State& state) {
  readIdlePool(state, true,
               [](std::ostream& /*out*/) { benchmark::DoNotOptimize(FunctionTimer::takeStats()); });
}
BENCHMARK(BM_IdleRead_TakeStats_1000Names8Threads_Bounded)->Unit(benchmark::kMillisecond);

void BM_IdleRead_TakeStats_1000Names8Threads_Bounded_ExactFloor(benchmark::State& state) {
  readIdlePool(state, false,
               [](std::ostream& /*out*/) { benchmark::DoNotOptimize(FunctionTimer::takeStats()); });
}
BENCHMARK(BM_IdleRead_TakeStats_1000Names8Threads_Bounded_ExactFloor)
    ->Unit(benchmark::kMillisecond);

// Threads that record every one of `names` in turn and pause, again and
// again, until the object ends: the registry a periodic reader meets on a
// busy service. The pause leaves the machine's other cores to others.
class BusyPool {
 public:
  explicit BusyPool(std::vector<std::string> names, int threads = 8) : names_(std::move(names)) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
          for (const std::string& name : names_) {
            FunctionTimer::recordTiming(name, 0.001);
          }
          rounds_.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
    }
    while (rounds_.load() < threads) {
      std::this_thread::yield();
    }
  }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;
  ~BusyPool() {
    stop_.store(true);
    for (std::thread& t : threads_) {
      t.join();
    }
  }

 private:
  const std::vector<std::string> names_;  // the threads' own, for as long as they run
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
};

// A window taken from that registry while its threads record (takeStats, so
// that Exact storage does not grow without end), in Bounded storage beside
// the same names in Exact; back to back, or after an untimed `pause`, as a
// periodic exporter takes it (the threads then record and drop the names the
// take dropped in between).
void readBusyPool(benchmark::State& state, bool bounded,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  if (bounded) {
    FunctionTimer::setStorage(FunctionTimer::Storage::Bounded);
  }
  {
    const BusyPool pool(names(1000));
    uint64_t taken = 0;
    for (auto _ : state) {
      if (pause.count() > 0) {
        state.PauseTiming();
        std::this_thread::sleep_for(pause);
        state.ResumeTiming();
      }
      const auto window = FunctionTimer::takeStats();
      for (const auto& [name, entry] : window) {
        taken += entry.count;
      }
    }
    // How many durations a take gathered: back to back, the threads record
    // less, as each needs the readers' lock once after a take (to free the
    // names it dropped) and the reader takes it again first.
    state.counters["durations"] =
        benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kAvgIterations);
  }
  FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
  FunctionTimer::clearStats();
}

void BM_PeriodicRead_TakeStats_1000Names8Threads_Bounded(benchmark::State& state) {
  readBusyPool(state, true, std::chrono::milliseconds(10));
}
BENCHMARK(BM_PeriodicRead_TakeStats_1000Names8Threads_Bounded)->Unit(benchmark::kMillisecond);

void BM_PeriodicRead_TakeStats_1000Names8Threads_Bounded_ExactFloor(benchmark::State& state) {
  readBusyPool(state, false, std::chrono::milliseconds(10));
}
BENCHMARK(BM_PeriodicRead_TakeStats_1000Names8Threads_Bounded_ExactFloor)
    ->Unit(benchmark::kMillisecond);

void BM_BusyRead_TakeStats_1000Names8Threads_Bounded(benchmark::State& state) {
  readBusyPool(state, true);
}
BENCHMARK(BM_BusyRead_TakeStats_1000Names8Threads_Bounded)->Unit(benchmark::kMillisecond);

void BM_BusyRead_TakeStats_1000Names8Threads_Bounded_ExactFloor(benchmark::State& state) {
  readBusyPool(state, false);
}
BENCHMARK(BM_BusyRead_TakeStats_1000Names8Threads_Bounded_ExactFloor)
    ->Unit(benchmark::kMillisecond);

// The same takes once the counters have been read, as in a service that is
// scraped too: each take then keeps its window's counts on the grid. Last
// among the takes: the counters stay read for the rest of the process.
void BM_PeriodicRead_TakeStats_1000Names8Threads_Bounded_Counted(benchmark::State& state) {
  (void)FunctionTimer::snapshot();
  readBusyPool(state, true, std::chrono::milliseconds(10));
}
BENCHMARK(BM_PeriodicRead_TakeStats_1000Names8Threads_Bounded_Counted)
    ->Unit(benchmark::kMillisecond);

void BM_PeriodicRead_TakeStats_1000Names8Threads_Bounded_Counted_ExactFloor(
    benchmark::State& state) {
  (void)FunctionTimer::snapshot();
  readBusyPool(state, false, std::chrono::milliseconds(10));
}
BENCHMARK(BM_PeriodicRead_TakeStats_1000Names8Threads_Bounded_Counted_ExactFloor)
    ->Unit(benchmark::kMillisecond);

void BM_BusyRead_TakeStats_1000Names8Threads_Bounded_Counted(benchmark::State& state) {
  (void)FunctionTimer::snapshot();
  readBusyPool(state, true);
}
BENCHMARK(BM_BusyRead_TakeStats_1000Names8Threads_Bounded_Counted)->Unit(benchmark::kMillisecond);

void BM_BusyRead_TakeStats_1000Names8Threads_Bounded_Counted_ExactFloor(benchmark::State& state) {
  (void)FunctionTimer::snapshot();
  readBusyPool(state, false);
}
BENCHMARK(BM_BusyRead_TakeStats_1000Names8Threads_Bounded_Counted_ExactFloor)
    ->Unit(benchmark::kMillisecond);

// The CSV export of 10 names of 1 million samples each in Exact storage.
void BM_WriteCsv_10Names1MSamples(benchmark::State& state) {
  fillRegistry(10, 1'000'000);
  Discard discard;
  std::ostream out(&discard);
  for (auto _ : state) {
    FunctionTimer::writeCsv(out);
  }
  FunctionTimer::clearStats();
}
BENCHMARK(BM_WriteCsv_10Names1MSamples)->Unit(benchmark::kMillisecond);

}  // namespace
