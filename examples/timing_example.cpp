// Times a few pieces of real work with std::chrono::steady_clock, hands the
// durations to FunctionTimer and prints both reports.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "timing_decorator.h"

namespace {

// Runs `work` once and records its wall-clock duration in seconds under `name`.
template <typename Work>
auto timed(const std::string& name, Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  auto result = work();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  FunctionTimer::recordTiming(name, elapsed.count());
  return result;
}

std::vector<uint32_t> randomValues(std::size_t count, uint32_t seed) {
  std::mt19937 engine(seed);
  std::vector<uint32_t> values(count);
  for (uint32_t& v : values) {
    v = static_cast<uint32_t>(engine());
  }
  return values;
}

std::size_t countPrimesBelow(std::size_t limit) {
  std::vector<bool> composite(limit, false);
  std::size_t primes = 0;
  for (std::size_t i = 2; i < limit; ++i) {
    if (composite[i]) {
      continue;
    }
    ++primes;
    for (std::size_t j = i * i; j < limit; j += i) {
      composite[j] = true;
    }
  }
  return primes;
}

}  // namespace

int main() {
  constexpr int kRounds = 20;
  uint64_t checksum = 0;  // keeps the work observable, so it is not optimised away
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uint32_t> values = randomValues(200000, static_cast<uint32_t>(round));
    checksum += timed("sort_200k", [&] {
      std::sort(values.begin(), values.end());
      return values[values.size() / 2];
    });
    checksum += timed("sieve_1M", [] { return countPrimesBelow(1000000); });
    checksum += timed("join_strings", [] {
      std::string text;
      for (int i = 0; i < 10000; ++i) {
        text += std::to_string(i);
        text += ',';
      }
      return text.size();
    });
    checksum += timed("sum_200k",
                      [&] { return std::accumulate(values.begin(), values.end(), uint64_t{0}); });
  }
  std::cout << "checksum " << checksum << std::endl;

  FunctionTimer::printStats(FunctionTimer::Basic);
  FunctionTimer::printStats(FunctionTimer::Enhanced);
  return 0;
}
