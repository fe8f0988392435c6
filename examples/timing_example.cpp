// SPDX-License-Identifier: MIT
// Times a few pieces of real work, some of them on several threads at once,
// with ScopedTimer, FunctionTimer::decorate and FunctionTimer::timeCall, and
// prints the readable report and the two fixed-width ones. Given file names,
// it also writes the CSV export to the first and the JSON export to the second
// (tools/plot_timings.py draws either). `--help` prints the usage and does
// nothing else; any other argument that starts with '-' is refused with the
// usage on stderr and status 2, so that a mistyped option never becomes the
// name of a file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gradient/timing_decorator.h>

#include "example_usage.h"

namespace {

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

std::size_t joinNumbers(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += std::to_string(i);
    text += ',';
  }
  return text.size();
}

constexpr std::string_view kUsage =
    "Usage: timing_example [CSV_FILE [JSON_FILE]]\n"
    "Times some work on four threads and prints the reports; with file names, also writes\n"
    "the CSV export to CSV_FILE and the JSON export to JSON_FILE.\n";

// What the command line asks for: the usage, a usage error, or a run with up
// to two export files (null when not given).
struct Arguments : example::Usage {
  const char* csvPath = nullptr;
  const char* jsonPath = nullptr;
};

Arguments parseArguments(int argc, char* argv[]) {
  Arguments parsed;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help") {
      parsed.help = true;
    } else if (argument.starts_with('-')) {
      if (parsed.error.empty()) {
        parsed.error = "unknown option '" + std::string(argument) + "'";
      }
    } else {
      files.push_back(argv[i]);
    }
  }
  if (parsed.error.empty() && files.size() > 2) {
    parsed.error = "too many arguments: at most a CSV file and a JSON file";
  }
  if (!files.empty()) {
    parsed.csvPath = files[0];
  }
  if (files.size() > 1) {
    parsed.jsonPath = files[1];
  }
  return parsed;
}

}  // namespace

// Writes one export to `path`; false, with a message, when that fails.
bool writeExport(const char* path, void (*write)(std::ostream&)) {
  // Binary mode: the CSV ends its lines with CRLF itself.
  std::ofstream out(path, std::ios::binary);
  write(out);
  out.close();
  if (!out) {
    std::cerr << "timing_example: cannot write " << path << "\n";
    return false;
  }
  return true;
}

int main(int argc, char* argv[]) {
  const Arguments arguments = parseArguments(argc, argv);
  if (const std::optional<int> status = example::answerUsage("timing_example", kUsage, arguments)) {
    return *status;
  }
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  // Every call of the decorated function is timed under "sieve_1M".
  const auto sieve = FunctionTimer::decorate("sieve_1M", countPrimesBelow);

  std::vector<uint64_t> checksums(kThreads, 0);  // keeps the work from being optimised away
  std::vector<std::thread> workers;
  workers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<uint32_t> values =
            randomValues(200000, static_cast<uint32_t>(t * kRounds + round));
        {
          const gradient::ScopedTimer timer("sort_200k");  // the scope's duration, recorded on exit
          std::sort(values.begin(), values.end());
        }
        uint64_t& sum = checksums[static_cast<std::size_t>(t)];
        sum += values[values.size() / 2];
        sum += sieve(1000000);
        sum += FunctionTimer::timeCall("join_strings", joinNumbers, 10000);
        sum += FunctionTimer::timeCall(
            "sum_200k", [&] { return std::accumulate(values.begin(), values.end(), uint64_t{0}); });
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  std::cout << "checksum " << std::accumulate(checksums.begin(), checksums.end(), uint64_t{0})
            << "\n\n";

  FunctionTimer::writeReport(std::cout);
  FunctionTimer::printStats(FunctionTimer::Basic);
  FunctionTimer::printStats(FunctionTimer::Enhanced);
  if (arguments.csvPath != nullptr && !writeExport(arguments.csvPath, FunctionTimer::writeCsv)) {
    return 1;
  }
  if (arguments.jsonPath != nullptr && !writeExport(arguments.jsonPath, FunctionTimer::writeJson)) {
    return 1;
  }
  return 0;
}
