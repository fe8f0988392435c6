// SPDX-License-Identifier: MIT
// timing_decorator.h - a process-wide registry of named durations, safe from
// any thread; timers for a scope, a call and every call of a function; a
// percentile summary; the fixed-width text report on std::cout, a readable
// report and CSV and JSON exports.
//
// Usage:
//   {
//     ScopedTimer timer("parse_input");  // records the scope's duration on exit
//     parseInput();
//   }
//   auto checksum = FunctionTimer::timeCall("checksum", computeChecksum, data);
//   auto timedSort = FunctionTimer::decorate("sort", sortRecords);  // times every call
//   timedSort(records);
//   FunctionTimer::recordTiming("load", 0.25);  // or hand over a duration you measured
//   ...
//   FunctionTimer::printStats(FunctionTimer::Enhanced);
//   FunctionTimer::writeReport(std::cout);  // sorted, in readable units
//
// What is recorded: per name (compared byte for byte, case-sensitive, the empty
// name included) the number of durations, their sum taken in recording order
// from 0.0, and every duration, oldest first. Durations are seconds, as the
// caller measured them: recordTiming stores every value unchanged (zero,
// negative, infinite and NaN included); only ScopedTimer, timeCall and
// decorate read a clock, std::chrono::steady_clock. Every sample stays in
// memory until clearStats() or process exit, unless the storage is Bounded
// (see setStorage).
//
// Percentiles: each value is one of the samples, the one a sorted copy holds
// at the 0-based index floor(n * P / 100), at most n - 1, never interpolated.
// The median of an even count is therefore the upper of the two middle values.
// NaN samples sort after +infinity, so `min` is the smallest number and `max`
// is NaN as soon as one sample is NaN; -0.0 sorts before +0.0. No samples give
// all fields 0.0.
//
// Errors: nothing recorded is validated. Running out of memory makes recordTiming
// throw std::bad_alloc, leaving the registry exactly as it was (no partial
// entry, no count without its sample). The timers never throw: a duration
// they cannot store is dropped and counted (droppedDurations()), and the
// readable report says so.
//
// Signals: only recordFromSignalHandler and droppedDurations may be called
// from a signal handler. Every other function here may take the registry's
// lock or allocate, so a handler that calls one can deadlock or corrupt the
// heap when the signal lands inside the library or inside malloc.
//
// Threads: every function here may be called from any thread at any time,
// concurrently with any other (threads recording, one printing, another
// taking or clearing). While several threads record, each records into a log
// of its own, without a lock; getStats, takeStats, printStats and the writers
// gather every log under a lock of the readers', and a thread's log is merged
// and freed when the thread exits (or, while a reader is at work, by that
// reader before it returns: neither a thread's exit nor its first recording
// waits for a reader). So readers see every recording that
// returned before they were called; each thread's samples of a name keep the
// order it recorded them in, while those of other threads may come before,
// after or between them; every count and total is exact, and with takeStats
// every recording lands in exactly one snapshot. No reader holds the lock
// while it writes to a stream.
//
// stats_ is the registry while at most one thread records: as long as no
// second thread has recorded, or every other thread that recorded has ended,
// each recording (recordTiming, or a timer's end) is in stats_ when it
// returns, and stats_ may be read and changed directly between calls, as the
// registry itself. Once a second thread records, recordings wait in the
// threads' logs until a getStats, takeStats, printStats, clearStats or writer
// call gathers them into stats_; when the other threads have ended, their
// logs are merged at their exit and the remaining thread's recordings go
// straight into stats_ again, after its earlier ones. Read or change stats_
// directly only while no other thread uses the timer.
//
// Process life. The registry is made before, and destroyed after, every
// ordinary static object of the program, so static constructors and
// destructors may record. Threads may go on recording, with recordTiming or
// any timer, while main returns or exit() runs: the locks and the threads'
// logs are never destroyed, and durations that reach the registry once it has
// been torn down (just before stats_ is destroyed) are dropped; readers then
// see an empty registry. After fork() the child may call anything at once:
// no lock is left held by a thread the child does not have, and the child's
// registry holds the parent's as of the fork, the durations still in the
// parent threads' logs included.
//
// One registry per process: link every module (the executable and each
// shared library that records) to the shared library libgradient_timing.so,
// the default. The static archive (-DGRADIENT_SHARED=OFF) suits a program of
// one module only: linked into two modules it gives each a registry of its
// own, and the first use of the second one prints one line on std::cerr
// naming the fix; nothing else changes. Detected: the archive in two shared
// libraries, in an executable and a shared library it links, and in an
// executable that dlopens a module linked to the shared library (the
// archive's CMake target and gradient.pc export the one symbol that copies
// find each other by; an executable linked by hand without
// -Wl,--export-dynamic-symbol for it, or without -rdynamic, is not).
// printStats writes to std::cout only. It formats every field itself (digits
// without sign, base or grouping, '.' as the point, blanks as padding), so the
// bytes do not depend on the fill, width, base, sign, case, notation,
// precision or locale the caller left on the stream. It changes the format
// state on purpose, without restoring it: after any non-empty registry the
// adjustment is left, and after a report with at least one row the notation is
// fixed with precision 6. Every other setting stays as it was found, except
// that a pending field width is cleared, as any output clears it. An empty
// registry prints "No timing statistics available." and changes nothing else.
// One message for a consumer below the level, instead of the errors of
// everything the header would go on to declare.
#if __cplusplus < 201703L
#error "<gradient/timing_decorator.h> needs C++17 or later (compile with -std=c++17 or newer)"
#elif !defined(GRADIENT_TIMING_DECORATOR_H)
#define GRADIENT_TIMING_DECORATOR_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "timing_export.h"
#include "timing_stats.h"

namespace gradient {

namespace timing_detail {

class CallTimer;

template <class F>
class Decorated;

}  // namespace timing_detail

class GRADIENT_TIMING_EXPORT FunctionTimer {
  friend class timing_detail::CallTimer;

 public:
  // Everything recorded under one name (timing_stats.h).
  using TimingStats = gradient::TimingStats;

  // Selects the report: Basic has four columns, Enhanced adds five percentile
  // columns. printStats treats every value other than Basic as Enhanced.
  enum Mode : int { Basic = 0, Enhanced = 1 };

  // Order statistics of one sequence of samples, in the unit of the samples
  // (timing_stats.h).
  using PercentileStats = gradient::PercentileStats;

  // The registry at one moment, for the writers (timing_stats.h; see snapshot).
  using Snapshot = TimingSnapshot;

  // What the registry keeps of each name.
  //
  // Exact (the default) keeps every duration, as described above.
  //
  // Bounded keeps, per name, a summary of at most 17 KiB however many
  // durations arrive (a name's first 16 durations are kept as they are, and
  // report as Exact does, until a 17th makes the summary; and, in each
  // thread that records the name more than 8 times between two reads, one
  // more of the same size, which a read leaves to the thread for its next
  // durations, and the read after frees if the thread did not need it
  // again; fewer durations wait in 80 bytes): count, minimum and
  // maximum exactly, and the durations in logarithmic buckets, so that every
  // percentile the reports show (median, p90, p95, p99, p99.9) is within 1 %
  // of the one Exact gives for the same durations, for every positive
  // duration from 1 ns to 1e6 s; zero, negative, infinite and NaN durations
  // are counted apart and fall where Exact puts them. Each thread adds into
  // a summary of its own, and readers add the threads' summaries into the
  // registry's as whole sums, so the total can differ from Exact's by the
  // rounding of that order. stats_, getStats and takeStats then hold count
  // and totalTime and no samples; printStats, writeReport, writeCsv,
  // writeJson and writePrometheus take the percentiles from the summaries.
  // Choose it for a long-running process, whose memory must not grow with
  // what it times.
  enum class Storage { Exact, Bounded };

  // Selects the storage for everything recorded from now on. Changing it
  // discards what the registry holds, as clearStats() does, so that no entry
  // mixes the two (set it at start-up, before recording); selecting the
  // storage in use changes nothing. A duration recorded while another thread
  // changes the storage is kept in the new storage or discarded with the old.
  static void setStorage(Storage storage);

  // The registry, iterated in the hash map's own order (the report's row order).
  static std::unordered_map<std::string, TimingStats> stats_;

  // Appends one duration (seconds) under `name`, creating the entry on first
  // use. The name may be a std::string, a std::string_view or a C string (a
  // literal); none of them is copied unless the calling thread records the
  // name for the first time.
  static void recordTiming(const std::string& name, double seconds);
  static void recordTiming(std::string_view name, double seconds);
  static void recordTiming(const char* name, double seconds) {
    recordTiming(std::string_view(name), seconds);  // inline, so a literal's length is known here
  }

  // The same for a std::chrono duration, converted to seconds as a double.
  template <class Rep, class Period>
  static void recordTiming(std::string_view name, std::chrono::duration<Rep, Period> elapsed) {
    recordTiming(name, std::chrono::duration<double>(elapsed).count());
  }

  // A name made ready once, for a caller that records it again and again (a
  // hot loop, a request handler): record(seconds) stores what
  // recordTiming(name(), seconds) would, without looking the name up each
  // time. The handle keeps a copy of the name and no pointer into the
  // registry or a thread, so it never dangles: it may be copied, kept for
  // the program's life and used from any thread at any time, also across
  // clearStats, takeStats, setStorage and the exit of threads that used it
  // (each thread finds the name again where what it had found was dropped).
  // Each thread remembers what the last handles it used found, in a fixed
  // table of a few words per handle. Unlike recordTiming, a handle's
  // recording waits in the calling thread's log even while that thread
  // records alone: stats_ holds it once a getStats, takeStats, printStats,
  // clearStats or writer call has gathered it (or, on a thread that records
  // alone, its next recordTiming or timer). Everything else said here of
  // recordings holds for it too: the counts, the totals, each thread's
  // order, the snapshots, the exit and fork guarantees.
  class GRADIENT_TIMING_EXPORT Handle {
   public:
    explicit Handle(std::string name);
    Handle(const Handle&) = default;
    Handle& operator=(const Handle&) = default;
    // A moved-from handle records as recordTiming does, under what its name
    // then holds.
    Handle(Handle&& other) noexcept
        : name_(std::move(other.name_)), id_(std::exchange(other.id_, 0)) {}
    Handle& operator=(Handle&& other) noexcept {
      name_ = std::move(other.name_);
      id_ = std::exchange(other.id_, 0);
      return *this;
    }
    ~Handle() = default;
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    // Throws std::bad_alloc and stores nothing when memory runs out, as
    // recordTiming does. Not for a signal handler.
    void record(double seconds) const;
    template <class Rep, class Period>
    void record(std::chrono::duration<Rep, Period> elapsed) const {
      record(std::chrono::duration<double>(elapsed).count());
    }

   private:
    std::string name_;
    uint64_t id_;  // the same in every copy, 0 once moved from: the key of a thread's table
  };
  static Handle handle(std::string name) { return Handle(std::move(name)); }

  // Calls f(args...) and records its duration under `name`, also when it
  // throws (the exception then propagates). Returns what f returns, references
  // and void included. A std::string name is copied first, since f may change
  // or free it; a std::string_view or C string is used as it is, so its
  // characters must stay as they are until the call returns.
  template <class F, class... Args>
  static decltype(auto) timeCall(const std::string& name, F&& f, Args&&... args);
  template <class F, class... Args>
  static decltype(auto) timeCall(std::string_view name, F&& f, Args&&... args);
  template <class F, class... Args>
  static decltype(auto) timeCall(const char* name, F&& f, Args&&... args) {
    return timeCall(std::string_view(name), std::forward<F>(f), std::forward<Args>(args)...);
  }

  // The decorator: a callable that keeps `f` and a copy of the name, and
  // forwards any arguments to f, recording each call as timeCall does.
  template <class F>
  static auto decorate(std::string name, F f);
  template <class F>
  static auto decorate(std::string_view name, F f) {
    return decorate(std::string(name), std::move(f));
  }
  template <class F>
  static auto decorate(const char* name, F f) {
    return decorate(std::string(name), std::move(f));
  }

  // Removes every entry; the bucket array keeps its size. What each thread
  // keeps for the names it recorded is freed too: at once for what waits in
  // its log, and the rest (its index of names) at the thread's next
  // recording, so that a pool thread that records fresh names round after
  // round does not keep the old ones. It also resets the counters that
  // writePrometheus exposes (see takeStats) and frees them: an explicit
  // reset, which a metrics system takes as a restart of the counters (as
  // Prometheus's rate() and increase() do when a counter falls).
  static void clearStats();

  // An independent copy of the whole registry, in the same iteration order.
  // The mode is not used: getStats() is the same.
  static std::unordered_map<std::string, TimingStats> getStats(Mode mode = Basic);

  // What getStats would return, with the registry emptied in the same step:
  // each recording is in exactly one snapshot, or stays for the next. For
  // exporters that report what happened since they last looked. Frees what
  // the threads keep per name as clearStats does. Once the counters that
  // writePrometheus exposes (_count, _sum and the grid's buckets) have been
  // read (by writePrometheus, snapshot or takeSnapshot, once in the
  // process), they keep what it takes, so that they only grow whatever
  // windows a program takes while it is scraped; they cost each name that
  // was ever taken its count, sum and 82 bucket counts (about 700 bytes)
  // until clearStats or setStorage, and each take a count of its samples on
  // the grid (in Exact storage). Before that first read no scraper has seen
  // them, and a take leaves them nothing, so that a program that is never
  // scraped pays nothing for them.
  static std::unordered_map<std::string, TimingStats> takeStats();

  // The registry as one value that every writer accepts, without changing
  // it: each name's window (what getStats holds of it: count, total and
  // percentiles, from the samples or, in Bounded storage, from the summary)
  // and its counters (what writePrometheus exposes). Writing it gives the
  // bytes the registry's own writer gives at that moment: writeReport(out)
  // is writeReport(out, snapshot()), and so on.
  static Snapshot snapshot();

  // The same as a window: what takeStats takes, each name's counters
  // included, in one step with emptying the registry as takeStats does. Its
  // percentiles are those of the window in both storages; written with
  // writePrometheus, its counters go on from the last snapshot's.
  static Snapshot takeSnapshot();

  // Records one duration from a signal handler (a sampling profiler's
  // SIGPROF, say): async-signal-safe, as the other recording functions are
  // not. It takes no lock, allocates nothing and never waits: the duration
  // goes into a fixed buffer of 1,024 records that readers (and, while one
  // thread records, that thread's next recording) move into the registry.
  // A duration that finds the buffer full, or whose name is longer than 62
  // bytes, is dropped and counted in droppedDurations(). Readers treat the
  // buffer as one more recording thread.
  static void recordFromSignalHandler(std::string_view name, double seconds) noexcept;

  // How many durations could not be stored since the process started (out
  // of memory, for the timers; a full buffer or a long name, for
  // recordFromSignalHandler); never reset. Async-signal-safe.
  static uint64_t droppedDurations() noexcept;

  // Selects the ranks in a copy of `samples` (linear time on average, no full
  // sort); the argument is left as it is.
  static PercentileStats calculatePercentiles(const std::vector<double>& samples);

  // Prints the registry as a table on std::cout (see the format notes above).
  static void printStats(Mode mode);

  // Writes the registry as a table for people: one row per name that has
  // samples, sorted by total time (largest first; NaN totals last), ties by
  // name in byte order, with the columns name, calls, total, mean, min,
  // median, p90, p95, p99, p99.9 and max. Columns are separated by two
  // blanks; the name column is left-aligned and as wide as the widest name
  // of at most 60 columns, the others are right-aligned; no line ends in a
  // blank. A wider name is written whole on a line of its own just above
  // its row, whose name cell is then blank, so that no name pads every row
  // (a blank that ends such a name is written \x20). Every time value
  // has its own unit (40.0 ns, 3.50 ms, 2.00 s): the first of s, ms, µs and
  // ns in which it shows from 1 to below 1000 at three significant digits,
  // so the rounding never shows 1000 of a unit (999.5 µs is 1.00 ms); ns
  // below 1 ns, and s from 1000 s up, with every integer digit (12346 s),
  // in fixed point while that is no wider than d.dde±XX (0.500 ns,
  // 1.00e-06 ns, 1.00e+300 s). Within a time column the numbers are
  // right-aligned and each unit follows one blank after them, so numbers and
  // units line up; zero, -0 included, is 0, and NaN and infinities are nan,
  // inf and -inf, all without a unit.
  // Names are written as UTF-8 with escapes for what could forge a row or
  // drive a terminal: \n, \r, \t, \\, \xHH for other control characters and
  // for every byte that is not valid UTF-8, \uHHHH for C1 controls, line and
  // paragraph separators and bidirectional controls. Widths count displayed
  // columns (wide East Asian characters 2, combining marks 0). A registry
  // without a name that has samples gives the single line
  // "No timing statistics available.".
  static void writeReport(std::ostream& out);
  static void writeReport(std::ostream& out, const Snapshot& snapshot);

  // Writes the registry as CSV (RFC 4180, CRLF line ends): the header
  // name,calls,total_s,mean_s,min_s,median_s,p90_s,p95_s,p99_s,p999_s,max_s
  // then one row per name that has samples, sorted by name in byte order.
  // A name is written byte for byte (invalid UTF-8 included), in double
  // quotes with inner quotes doubled when it holds a comma, quote, CR or LF.
  // A NUL byte is written as it is too: readers that stop at it (pandas'
  // C parser, sqlite3's .import) cut the name there; the JSON keeps it.
  // Times are seconds in the shortest form that reads back as the same
  // double (-0 stays -0); NaN is nan, infinities inf and -inf.
  static void writeCsv(std::ostream& out);
  static void writeCsv(std::ostream& out, const Snapshot& snapshot);

  // Writes the registry as one JSON text (RFC 8259, always valid UTF-8):
  // {"timings": [{"name": ..., "calls": ..., "total_s": ..., ...}, ...]}
  // with the rows and fields of writeCsv, one row a line, and the same
  // doubles, each in the shortest text that reads back as it, except that
  // -0 is written -0.0 (JSON readers take -0 for the integer 0) and NaN and
  // infinities are null. Names escape ", \ and control characters (\u00XX),
  // C1 controls, line and paragraph separators and bidirectional controls
  // (\uXXXX), and each byte that is not valid UTF-8 as \u00XX of that byte.
  // So that such a name never reads back as another one ("\xff" and "ÿ"),
  // its row has "name_hex" right after "name": the name's bytes as pairs of
  // lower-case hex digits. A row without "name_hex" holds its name's UTF-8.
  // When droppedDurations() is not zero, "dropped": N follows the rows,
  // beside "timings".
  static void writeJson(std::ostream& out);
  static void writeJson(std::ostream& out, const Snapshot& snapshot);

  // How writePrometheus names its series: a prefix before every metric
  // name and constant labels on every series (a service's name, say), chosen
  // once by the program and passed to each export. The prefix is written as
  // it is given ("checkout_" gives checkout_function_duration_seconds) and
  // may be empty; it must match [a-zA-Z_][a-zA-Z0-9_]* (Prometheus's metric
  // names without the colon, which is kept for recording rules). A label
  // name must match [a-zA-Z_][a-zA-Z0-9_]*, must not start with "__"
  // (Prometheus's own), must not be one the export writes (name, name_hex,
  // le, quantile) and must not repeat; its value is any valid UTF-8, escaped
  // as the export escapes names. The constructor throws
  // std::invalid_argument saying which part is wrong and why, so that a bad
  // choice shows at start-up rather than at a scrape. Prometheus's
  // conventions beyond these rules (snake_case, base units, which `promtool
  // check metrics` reports) are the caller's to follow; the names the export
  // adds follow them.
  class PrometheusOptions {
   public:
    PrometheusOptions() = default;  // no prefix, no constant label
    explicit PrometheusOptions(
        std::string prefix, std::vector<std::pair<std::string, std::string> > constantLabels = {});
    [[nodiscard]] const std::string& prefix() const { return prefix_; }
    [[nodiscard]] const std::vector<std::pair<std::string, std::string> >& constantLabels() const {
      return constantLabels_;
    }

   private:
    std::string prefix_;
    std::vector<std::pair<std::string, std::string> > constantLabels_;
  };

  // The two exposition formats: Prometheus's text format 0.0.4, and
  // OpenMetrics 1.0.0 text, which Prometheus asks for first.
  enum class PrometheusFormat { Text, OpenMetrics };

  // The Content-Type to serve a format with: "text/plain; version=0.0.4;
  // charset=utf-8" and "application/openmetrics-text; version=1.0.0;
  // charset=utf-8". Serve OpenMetrics to a scraper whose Accept header names
  // application/openmetrics-text, and Text otherwise.
  static std::string_view prometheusContentType(PrometheusFormat format) noexcept;

  // Writes the registry for a metrics system to scrape, in `format` (Text
  // unless given), named as `options` says (no prefix, no constant label
  // unless given). Two families, each with one series per name that has
  // counts (see takeStats: a name taken by a window keeps its series), the
  // name as the label `name`:
  // - a summary, function_duration_seconds, with the quantiles 0.5, 0.9,
  //   0.95, 0.99 and 0.999 (the median, p90, p95, p99 and p99.9 of
  //   writeCsv, so of what the registry holds; NaN once a window took
  //   everything, as a summary writes an empty window), _sum and _count;
  // - a histogram, function_duration_grid_seconds (earlier releases named
  //   it function_duration_histogram_seconds, on another grid), with
  //   cumulative _bucket{le=...} counts on one fixed grid, _sum and _count.
  //   The grid has ten bounds a decade, ISO 3's R10 series (1, 1.25, 1.6,
  //   2, 2.5, 3.15, 4, 5, 6.3, 8), from 1e-06 to 100 seconds, then +Inf;
  //   each `le` is written as the shortest text that reads back as the
  //   bound, with ".0" after an integer ("1e-06", "0.00315", "1.0",
  //   "100.0"), in both formats. Each duration counts in every bucket whose
  //   bound it is at most, exactly, in both storages (NaN only in +Inf).
  //   Every process writes the same grid, so a metrics system can add the
  //   buckets of many and estimate the percentiles of all of them together,
  //   which the quantiles of a summary cannot give.
  // _count, _sum and the buckets are counters: every duration since the
  // last clearStats or setStorage, those that takeStats and takeSnapshot
  // took since the counters were first read included (see takeStats), so
  // that they only grow between two clears.
  // A name costs 91 series: 7 of the summary and 84 of the histogram (81
  // bounds, +Inf, _sum and _count).
  // Series are sorted by name in byte order; each family has its # HELP and
  // # TYPE lines (OpenMetrics adds # UNIT seconds), also without series.
  // Values are the shortest text that reads back as the same double, NaN,
  // +Inf and -Inf; counts are integers. The label value escapes backslash,
  // double quote and newline as \\, \" and \n, and is always UTF-8: each
  // byte that is not valid UTF-8 is written as the character of the same
  // number (U+0080 to U+00FF), and such a name gets a second label,
  // name_hex, with its bytes as lower-case hex, so that two names never
  // share a series. Other bytes, controls included, are written as they are.
  // Constant labels come first in each series, then name (and name_hex).
  // OpenMetrics ends with "# EOF\n" and, since it allows a counter no NaN or
  // negative value and a quantile no negative one, leaves out a total that
  // is NaN or negative (the summary's _sum, the histogram's _sum and
  // _count) and a negative quantile, which only durations recorded by hand
  // or a clock that went back give; the +Inf bucket still holds the count.
  static void writePrometheus(std::ostream& out);
  static void writePrometheus(std::ostream& out, const PrometheusOptions& options,
                              PrometheusFormat format = PrometheusFormat::Text);
  static void writePrometheus(std::ostream& out, const Snapshot& snapshot,
                              const PrometheusOptions& options = PrometheusOptions(),
                              PrometheusFormat format = PrometheusFormat::Text);

  // All four: a name counts as having samples when its count is not zero;
  // others get no row. Each also writes a Snapshot (snapshot() or
  // takeSnapshot()) as it writes the registry, whose own writer writes
  // snapshot(); the snapshot's `dropped` stands for droppedDurations(), and
  // writePrometheus writes its entries' counters. They write to `out` only, with unformatted
  // writes, so its flags, fill, precision, width and locale neither change the output nor are
  // changed; a failed write shows in out's state (or throws, if out has exceptions enabled), as for
  // any output.

 private:
  // What the timers record with: a duration that cannot be stored is counted
  // in droppedDurations() instead of thrown from a destructor.
  static void recordOrDrop(std::string_view name, double seconds) noexcept;
};

namespace timing_detail {

// Times the life of one object under a name that outlives it. Recording when
// the clock is read keeps the path short.
// A view without characters (a null data pointer) stands for a name that
// could not be stored: the duration is then counted as dropped.
class CallTimer {
 public:
  explicit CallTimer(std::string_view name) : name_(name) {}
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;
  CallTimer(CallTimer&&) = delete;
  CallTimer& operator=(CallTimer&&) = delete;
  ~CallTimer() {
    const std::chrono::steady_clock::duration elapsed = std::chrono::steady_clock::now() - start_;
    FunctionTimer::recordOrDrop(name_, std::chrono::duration<double>(elapsed).count());
  }

 private:
  std::string_view name_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace timing_detail

template <class F, class... Args>
decltype(auto) FunctionTimer::timeCall(const std::string& name, F&& f, Args&&... args) {
  // A copy taken before the clock starts: f may change or free the string the
  // caller named it with.
  const std::string ownName(name);  // NOLINT(performance-unnecessary-copy-initialization)
  const timing_detail::CallTimer timer(ownName);
  return std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
}

template <class F, class... Args>
decltype(auto) FunctionTimer::timeCall(std::string_view name, F&& f, Args&&... args) {
  const timing_detail::CallTimer timer(name);
  return std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
}

// Records the duration of its own life, measured with std::chrono::steady_clock,
// under the name: from construction to the end of the scope, also when the
// scope is left by an exception. The destructor never throws: a duration it
// cannot store (out of memory) is counted in droppedDurations(). An unnamed
// ScopedTimer("x"); would end at once and time nothing, so compilers warn
// about it. Every name is copied into the timer before the clock starts (a
// std::string may be moved in), so the caller's characters may change or go
// as soon as the constructor returns: ScopedTimer t((prefix + id).c_str());
// is safe. Names of up to kInlineName bytes are copied into the timer itself;
// a longer one is copied to the heap, and when that fails the timer records
// nothing and counts its duration as dropped.
class ScopedTimer {
 public:
  static constexpr std::size_t kInlineName = 48;

  [[nodiscard]] explicit ScopedTimer(std::string&& name) : owned_(std::move(name)), name_(owned_) {}
  [[nodiscard]] explicit ScopedTimer(const std::string& name) : name_(copy(name)) {}
  [[nodiscard]] explicit ScopedTimer(std::string_view name) : name_(copy(name)) {}
  [[nodiscard]] explicit ScopedTimer(const char* name) : name_(copy(name)) {}
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  ScopedTimer(ScopedTimer&&) = delete;
  ScopedTimer& operator=(ScopedTimer&&) = delete;
  ~ScopedTimer() = default;

 private:
  // The timer's own copy of `name`; no name (nullptr) when the heap has no
  // room for it.
  std::string_view copy(std::string_view name) noexcept {
    if (name.size() <= kInlineName) {
      std::char_traits<char>::copy(inline_, name.data(), name.size());
      return {inline_, name.size()};
    }
    try {
      owned_.assign(name);
    } catch (...) {  // only std::bad_alloc or std::length_error: counted as dropped
      return {};
    }
    return owned_;
  }

  char inline_[kInlineName];  // NOLINT(cppcoreguidelines-avoid-c-arrays): no size field needed
  std::string owned_;         // the name, when it does not fit in inline_
  std::string_view name_;
  timing_detail::CallTimer timer_{name_};  // last: starts once the name is in place
};

namespace timing_detail {

template <class F>
class Decorated {
 public:
  Decorated(std::string name, F f) : name_(std::move(name)), f_(std::move(f)) {}

  // Each overload exists only for the arguments f takes, so that traits such
  // as std::is_invocable and constrained callers (ranges views, overloads on
  // std::function) see the decorator as they see f. The name is the
  // decorator's own, so it needs no copy.
  template <class... Args, class = std::enable_if_t<std::is_invocable_v<F&, Args...> > >
  decltype(auto) operator()(Args&&... args) {
    const CallTimer timer(name_);
    return std::invoke(f_, std::forward<Args>(args)...);
  }
  template <class... Args, class = std::enable_if_t<std::is_invocable_v<const F&, Args...> > >
  decltype(auto) operator()(Args&&... args) const {
    const CallTimer timer(name_);
    return std::invoke(f_, std::forward<Args>(args)...);
  }

 private:
  std::string name_;
  F f_;
};

}  // namespace timing_detail

template <class F>
auto FunctionTimer::decorate(std::string name, F f) {
  return timing_detail::Decorated<F>(std::move(name), std::move(f));
}

}  // namespace gradient

// The names of the 1.0 interface also at global scope, for code written before
// the namespace; a consumer that defines GRADIENT_NO_GLOBAL_NAMES before its
// first include of a gradient header gets only the gradient:: names. What came
// later is in gradient:: only, so that it cannot clash with a consumer's own.
#ifndef GRADIENT_NO_GLOBAL_NAMES
using gradient::FunctionTimer;
#endif

#endif  // GRADIENT_TIMING_DECORATOR_H
