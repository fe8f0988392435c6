#include "timing_decorator.h"

#include "percentile_rank.h"
#include "timing_prometheus.h"
#include "timing_report.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <ios>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// The registry and its lock are made before, and destroyed after, every
// static object of default priority in the program, so that a program's own
// static constructors and destructors (a ScopedTimer timing a shutdown) find
// them alive; 101 is the first priority not reserved for the implementation.
__attribute__((init_priority(101))) std::unordered_map<std::string, FunctionTimer::TimingStats>
    FunctionTimer::stats_;

namespace {

constexpr std::size_t kMinNameWidth = 8;  // the length of the "Function" heading
constexpr std::size_t kColumnWidth = 12;  // every column after the name
// The separators run 8 characters past the columns (name + 3 x 12 + 8 and
// name + 8 x 12 + 8); readers of the report expect that length.
constexpr std::size_t kBasicSeparatorExtra = 44;
constexpr std::size_t kEnhancedSeparatorExtra = 104;
constexpr int kDecimals = 6;

using timing_detail::rankIndex;

// Which zero a pick holds. `<` cannot tell -0.0 from +0.0, so a selection by
// it may leave either at a zero's rank; the order the summary promises puts
// every -0.0 before every +0.0. In that order the zeros start after the
// negative numbers and the -0.0s come first, so a zero's rank alone says which
// one it is. Counted only when a pick is a zero, which durations rarely are.
template <class Iterator, class Ranks>
void fixZeroSigns(Iterator numbersBegin, Iterator numbersEnd, const Ranks& ranks) {
  bool anyZero = false;
  for (const auto& rank : ranks) {
    anyZero = anyZero || *rank.field == 0.0;
  }
  if (!anyZero) {
    return;
  }
  std::size_t negatives = 0;
  std::size_t negativeZeros = 0;
  for (Iterator it = numbersBegin; it != numbersEnd; ++it) {
    negatives += *it < 0.0 ? 1u : 0u;
    negativeZeros += *it == 0.0 && std::signbit(*it) ? 1u : 0u;
  }
  for (const auto& rank : ranks) {
    if (*rank.field == 0.0) {
      *rank.field = rank.index < negatives + negativeZeros ? -0.0 : 0.0;
    }
  }
}

// The report formats every field itself and writes it unformatted, so that
// nothing the caller left on the stream (fill, width, base, sign, locale,
// notation, precision, case) reaches the bytes.

// To end a line is to write a newline and flush, so that a report interleaves
// correctly with the caller's own output, whatever buffering it chose.
void endLine(std::ostream& out) {
  out.put('\n');
  out.flush();
}

// Blanks up to `width` after a text of `length` bytes; none when the text
// already fills the field.
void writeBlanks(std::ostream& out, std::size_t length, std::size_t width) {
  static constexpr char kBlanks[] = "                ";
  constexpr std::size_t kChunk = sizeof kBlanks - 1;
  for (std::size_t missing = width > length ? width - length : 0; missing > 0;) {
    const std::size_t n = std::min(missing, kChunk);
    out.write(kBlanks, static_cast<std::streamsize>(n));
    missing -= n;
  }
}

// One left-adjusted field: the text, then blanks up to `width`. Text at least
// as wide as the field is written whole with no blank.
void writeCell(std::ostream& out, std::string_view text, std::size_t width) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  writeBlanks(out, text.size(), width);
}

// Digits only: no sign, base prefix or grouping.
void writeCountCell(std::ostream& out, uint64_t value) {
  std::array<char, std::numeric_limits<uint64_t>::digits10 + 2> text{};
  char* const end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
  writeCell(out, {text.data(), static_cast<std::size_t>(end - text.data())}, kColumnWidth);
}

// Fixed notation, six decimals, correctly rounded, '.' as the point, '-' for a
// negative value and nothing for a positive one; nan and inf in lower case.
void writeNumberCell(std::ostream& out, double value) {
  // DBL_MAX has 309 digits before the point; then the sign, the point and six decimals.
  std::array<char, std::numeric_limits<double>::max_exponent10 + 1 + 2 + kDecimals> text{};
  char* const end = std::to_chars(text.data(), text.data() + text.size(), value,
                                  std::chars_format::fixed, kDecimals)
                        .ptr;
  writeCell(out, {text.data(), static_cast<std::size_t>(end - text.data())}, kColumnWidth);
}

// Writes `text` and ends the line: a newline, then a flush.
void writeLine(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  endLine(out);
}

using Registry = std::unordered_map<std::string, FunctionTimer::TimingStats>;

// Appends `samples` to an entry: the append first, since it is the only step
// that can throw, so that a failure leaves count, totalTime and samples as
// they were; then the total, one sample at a time in order.
void appendSamples(FunctionTimer::TimingStats& entry, std::span<const double> samples) {
  if (samples.size() == 1) {
    entry.samples.push_back(samples.front());  // a recording's own sample: the common case
  } else {
    entry.samples.insert(entry.samples.end(), samples.begin(), samples.end());
  }
  entry.count += samples.size();
  for (const double s : samples) {
    entry.totalTime += s;
  }
}

// The first samples of a name: build the record before inserting it, so that
// an allocation failure for either the samples or the map node leaves no entry
// behind. Kept out of line so that recording under a known name, the common
// case, stays a short function without this path's stack frame.
[[gnu::noinline]] void insertEntry(Registry& stats, const std::string& name,
                                   std::span<const double> samples) {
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

// Threads. The registry has one lock. A recording that finds it free takes it
// and updates stats_ at once; one that finds it busy does not wait but adds
// the duration to its own thread's log, and the thread keeps recording there
// from then on. The log has a lock of its own that only readers of the log
// ever contend for. Logs are merged into stats_, each name's samples in the
// order the thread recorded them, by the thread itself once kMergeAt durations
// are waiting and the registry is free, by every getStats and printStats
// (which so see every recording that finished before they started), and when
// the thread exits; clearStats empties them. Recording therefore never waits
// for a report, however slow its stream, and threads that record at once do
// not queue on one lock.
struct ThreadLog {
  std::mutex mutex;
  // Per name, the durations not yet merged, oldest first.
  std::unordered_map<std::string, std::vector<double>> pending;  // guarded by mutex
  std::size_t count = 0;     // durations in pending; guarded by mutex
  bool threadEnded = false;  // guarded by the registry lock
};

// The registry lock. Recordings only try it, and hold it for one lookup and
// one append, so it is a bare flag: an exchange to take it and a plain store
// to give it back, cheaper than a mutex on the path every recording takes.
// Everything else (reports, copies, clearing, a thread's exit) may wait: such
// callers queue on an ordinary mutex, so that only one at a time waits for
// the flag, and then only for a recording to finish.
class RegistryLock {
 public:
  bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

  // Held for as long as the object lives, by a caller that may wait.
  class Waiting {
   public:
    explicit Waiting(RegistryLock& lock) : lock_(lock), turn_(lock.waiters_) {
      while (lock_.held_.load(std::memory_order_relaxed) || !lock_.try_lock()) {
        std::this_thread::yield();
      }
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { lock_.unlock(); }

   private:
    RegistryLock& lock_;
    std::lock_guard<std::mutex> turn_;
  };

 private:
  std::atomic<bool> held_{false};
  std::mutex waiters_;
};

struct Threads {
  RegistryLock registry;  // guards stats_ and the logs' threadEnded
  std::mutex logsMutex;   // guards logs; taken after registry when both are held
  std::vector<std::unique_ptr<ThreadLog>> logs;
};
__attribute__((init_priority(101))) constinit Threads g_threads;

// This thread's log, made the first time it finds the registry busy; from
// then on the thread records into its log, which it merges itself once it
// holds kMergeAt durations and the registry is free. A thread that never
// meets contention has no log and records straight into stats_.
thread_local ThreadLog* t_log = nullptr;
constexpr std::size_t kMergeAt = 4096;
// Set once the thread's log has been merged at thread exit: a recording made
// later on that thread (from another thread_local's destructor) waits for the
// registry instead of making a log that nobody would merge.
thread_local bool t_logClosed = false;

// Merges one log into the registry; the registry lock is held. On an
// allocation failure the durations not yet merged stay in the log.
void mergeLog(Registry& stats, ThreadLog& log) {
  const std::lock_guard lock(log.mutex);
  for (auto& [name, samples] : log.pending) {
    if (!samples.empty()) {
      addSamples(stats, name, samples);
      log.count -= samples.size();
      samples.clear();
    }
  }
}

// Merges every log and frees those of ended threads; the registry lock is held.
void mergeAll(Registry& stats) {
  const std::lock_guard lock(g_threads.logsMutex);
  for (const std::unique_ptr<ThreadLog>& log : g_threads.logs) {
    mergeLog(stats, *log);
  }
  std::erase_if(g_threads.logs,
                [](const std::unique_ptr<ThreadLog>& log) { return log->threadEnded; });
}

// At thread exit: merges what the thread left in its log and frees the log.
// Nothing here can be reported to anyone, so a merge that runs out of memory
// leaves the log, and the rest of its durations, to the next reader, who can.
struct LogOwner {
  ThreadLog* log = nullptr;
  LogOwner() = default;
  LogOwner(const LogOwner&) = delete;
  LogOwner& operator=(const LogOwner&) = delete;
  LogOwner(LogOwner&&) = delete;
  LogOwner& operator=(LogOwner&&) = delete;
  ~LogOwner() {
    t_log = nullptr;
    t_logClosed = true;
    const RegistryLock::Waiting lock(g_threads.registry);
    try {
      mergeLog(FunctionTimer::stats_, *log);
    } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): merged by the next reader
      log->threadEnded = true;
      return;
    }
    const std::lock_guard logsLock(g_threads.logsMutex);
    std::erase_if(g_threads.logs,
                  [this](const std::unique_ptr<ThreadLog>& entry) { return entry.get() == log; });
  }
};

// Appends to this thread's log, then merges the log if it is full and the
// registry free. The duration is recorded once it is in the log, so a merge
// that runs out of memory is not this call's failure: what it could not move
// stays in the log for the next merge, which may report it.
void recordLogged(const std::string& name, double seconds) {
  ThreadLog& log = *t_log;
  bool full = false;
  {
    const std::lock_guard lock(log.mutex);
    log.pending.try_emplace(name).first->second.push_back(seconds);
    full = ++log.count >= kMergeAt;
  }
  if (full) {
    const std::unique_lock lock(g_threads.registry, std::try_to_lock);
    if (lock.owns_lock()) {
      try {
        mergeLog(FunctionTimer::stats_, log);
      } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): kept in the log
      }
    }
  }
}

// The registry was busy for the first time on this thread: give the thread a
// log and record into it.
[[gnu::noinline]] void recordContended(const std::string& name, double seconds) {
  if (t_logClosed) {
    const RegistryLock::Waiting lock(g_threads.registry);
    addSamples(FunctionTimer::stats_, name, std::span<const double, 1>(&seconds, 1));
    return;
  }
  auto log = std::make_unique<ThreadLog>();
  {
    const std::lock_guard lock(g_threads.logsMutex);
    g_threads.logs.push_back(std::move(log));
    t_log = g_threads.logs.back().get();
  }
  static thread_local LogOwner owner;
  owner.log = t_log;
  recordLogged(name, seconds);
}

}  // namespace

void FunctionTimer::recordTiming(const std::string& name, double seconds) {
  if (t_log != nullptr) {
    recordLogged(name, seconds);
    return;
  }
  const std::unique_lock lock(g_threads.registry, std::try_to_lock);
  if (!lock.owns_lock()) {
    recordContended(name, seconds);
    return;
  }
  addSamples(stats_, name, std::span<const double, 1>(&seconds, 1));
}

void FunctionTimer::clearStats() {
  const RegistryLock::Waiting lock(g_threads.registry);
  {
    const std::lock_guard logsLock(g_threads.logsMutex);
    for (const std::unique_ptr<ThreadLog>& log : g_threads.logs) {
      const std::lock_guard logLock(log->mutex);
      log->pending.clear();
      log->count = 0;
    }
    std::erase_if(g_threads.logs,
                  [](const std::unique_ptr<ThreadLog>& log) { return log->threadEnded; });
  }
  stats_.clear();
}

std::unordered_map<std::string, FunctionTimer::TimingStats> FunctionTimer::getStats(Mode /*mode*/) {
  const RegistryLock::Waiting lock(g_threads.registry);
  mergeAll(stats_);
  return stats_;
}

FunctionTimer::PercentileStats FunctionTimer::calculatePercentiles(
    const std::vector<double>& samples) {
  PercentileStats result{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  if (samples.empty()) {
    return result;
  }
  std::vector<double> values(samples);
  // NaNs go to the end, in no particular order; every pick at or past the
  // first of them is the NaN found at that position, as in a sorted copy.
  const auto numbersEnd =
      std::partition(values.begin(), values.end(), [](double x) { return !std::isnan(x); });
  const std::size_t n = values.size();
  const auto numbers = static_cast<std::size_t>(numbersEnd - values.begin());

  // Each rank is selected, not sorted for: nth_element within the part above
  // the previous rank, which holds nothing smaller. Ranks never decrease, so
  // one pass over the five leaves the rest of the copy unsorted.
  std::size_t from = 0;
  const auto pick = [&](std::size_t index) {
    if (index < numbers && index >= from) {
      std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(from),
                       values.begin() + static_cast<std::ptrdiff_t>(index), numbersEnd);
      from = index + 1;
    }
    return values[index];
  };
  struct Rank {
    double* field;
    std::size_t index;
  };
  const Rank ranks[] = {
      {&result.min, 0},
      {&result.median, rankIndex(n, 50.0)},
      {&result.p90, rankIndex(n, 90.0)},
      {&result.p95, rankIndex(n, 95.0)},
      {&result.p99, rankIndex(n, 99.0)},
      {&result.p999, rankIndex(n, 99.9)},
      {&result.max, n - 1},
  };
  for (std::size_t r = 1; r + 1 < std::size(ranks); ++r) {
    *ranks[r].field = pick(ranks[r].index);
  }
  // The smallest number lies at or below the median's rank, the largest in
  // the part above the last rank selected; a NaN, if any, is last.
  if (numbers == 0) {
    result.min = values.front();
  } else {
    const std::size_t below = std::min(ranks[1].index + 1, numbers);
    result.min =
        *std::min_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(below));
  }
  if (numbers < n) {
    result.max = values.back();
  } else {
    result.max =
        *std::max_element(values.begin() + static_cast<std::ptrdiff_t>(from - 1), values.end());
  }
  fixZeroSigns(values.begin(), numbersEnd, ranks);
  return result;
}

void FunctionTimer::printStats(Mode mode) {
  const RegistryLock::Waiting lock(g_threads.registry);
  mergeAll(stats_);
  std::ostream& out = std::cout;
  // A width the caller left pending would otherwise apply to the caller's
  // next output; every write clears it, and so does the report.
  out.width(0);
  if (stats_.empty()) {
    writeLine(out, "No timing statistics available.");
    return;
  }
  const bool enhanced = mode != Basic;

  // Entries without samples get no row but still widen the name column.
  std::size_t nameWidth = kMinNameWidth;
  for (const auto& [name, entry] : stats_) {
    nameWidth = std::max(nameWidth, name.size());
  }

  writeLine(out, enhanced ? "\nEnhanced Function Timing Statistics:"
                          : "\nBasic Function Timing Statistics:");
  const std::string separator(
      nameWidth + (enhanced ? kEnhancedSeparatorExtra : kBasicSeparatorExtra), '-');
  writeLine(out, separator);

  // The report is left-adjusted, and says so on the stream: callers rely on
  // finding it set afterwards, as on fixed notation with six decimals below.
  out.setf(std::ios_base::left, std::ios_base::adjustfield);
  writeCell(out, "Function", nameWidth);
  writeCell(out, "Calls", kColumnWidth);
  writeCell(out, "Total (s)", kColumnWidth);
  writeCell(out, "Avg (s)", kColumnWidth);
  if (enhanced) {
    writeCell(out, "Min (s)", kColumnWidth);
    writeCell(out, "Median (s)", kColumnWidth);
    writeCell(out, "P99 (s)", kColumnWidth);
    writeCell(out, "P99.9 (s)", kColumnWidth);
    writeCell(out, "Max (s)", kColumnWidth);
  }
  endLine(out);
  writeLine(out, separator);

  for (const auto& [name, entry] : stats_) {
    if (entry.count == 0) {
      continue;
    }
    PercentileStats summary{};
    if (enhanced) {
      summary = calculatePercentiles(entry.samples);
    }
    out.setf(std::ios_base::fixed, std::ios_base::floatfield);
    out.precision(kDecimals);
    const double average = entry.totalTime / static_cast<double>(entry.count);
    writeCell(out, name, nameWidth);
    writeCountCell(out, entry.count);
    writeNumberCell(out, entry.totalTime);
    writeNumberCell(out, average);
    if (enhanced) {
      writeNumberCell(out, summary.min);
      writeNumberCell(out, summary.median);
      writeNumberCell(out, summary.p99);
      writeNumberCell(out, summary.p999);
      writeNumberCell(out, summary.max);
    }
    endLine(out);
  }
  writeLine(out, separator);
}

// The writers format a copy taken through getStats, so that the registry is
// locked only while it is copied, never while `out` is written.
void FunctionTimer::writeReport(std::ostream& out) {
  timing_detail::writeReport(out, getStats(Basic));
}

void FunctionTimer::writeCsv(std::ostream& out) {
  timing_detail::writeCsv(out, getStats(Basic));
}

void FunctionTimer::writeJson(std::ostream& out) {
  timing_detail::writeJson(out, getStats(Basic));
}

void FunctionTimer::writePrometheus(std::ostream& out) {
  timing_detail::writePrometheus(out, getStats(Basic));
}
