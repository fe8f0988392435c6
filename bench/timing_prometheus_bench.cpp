// SPDX-License-Identifier: MIT
// The Prometheus export of a registry of 1,000 names, in each storage.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include <gradient/timing_decorator.h>

namespace {

// Drops what it is given, so that only the export is timed.
class Discard : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
  std::streamsize xsputn(const char* /*text*/, std::streamsize count) override { return count; }
};

// 1,000 names with `perName` durations each, from 1 to 40 ms.
void fill(std::size_t perName) {
  FunctionTimer::clearStats();
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> seconds(1e-3, 40e-3);
  for (int n = 0; n < 1000; ++n) {
    const std::string name = "module::function_" + std::to_string(n);
    for (std::size_t i = 0; i < perName; ++i) {
      FunctionTimer::recordTiming(name, seconds(random));
    }
  }
}

void writeAll(benchmark::State& state) {
  Discard discard;
  std::ostream out(&discard);
  for (auto _ : state) {
    FunctionTimer::writePrometheus(out);
  }
  FunctionTimer::clearStats();
}

void BM_WritePrometheus_Bounded_1000Names(benchmark::State& state) {
  FunctionTimer::setStorage(FunctionTimer::Storage::Bounded);
  fill(1000);
  writeAll(state);
  FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
}
BENCHMARK(BM_WritePrometheus_Bounded_1000Names)->Unit(benchmark::kMillisecond);

void BM_WritePrometheus_Exact_1000Names(benchmark::State& state) {
  fill(1000);
  writeAll(state);
}
BENCHMARK(BM_WritePrometheus_Exact_1000Names)->Unit(benchmark::kMillisecond);

}  // namespace
