// SPDX-License-Identifier: MIT
// Writes the CSV, JSON and Prometheus exports of a snapshot full of hostile
// names and values into the directory given as the only argument, as
// timings.csv, timings.json, timings.prom (and timings.openmetrics and
// timings-labelled.prom, with a prefix and constant labels), beside expected.txt: one line
// per row, in no particular order, with the name's bytes in hex, the call
// count, and the bits of each figure in hex, in the exports' field order. check_timing_exports.py
// reads the exports with Python's own csv and json modules and holds every field to those lines;
// check_prometheus_export.py parses the exposition with the Prometheus client's own parser and
// holds it to the CSV.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "support/recorded_entry.h"
#include "timing_prometheus.h"
#include "timing_report.h"

// The timing library's internal names, which this file uses.
namespace timing_detail = gradient::timing_detail;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSmallestDenormal = std::numeric_limits<double>::denorm_min();
constexpr double kLargestDenormal = 2.2250738585072009e-308;

template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return {literal, N - 1};  // keeps a NUL inside
}

timing_detail::RegistryCopy hostileSnapshot() {
  const std::vector<std::string> names = {
      "plain",
      "comma,inside",
      "quote\"inside",
      "\"",
      "\"\"",
      "line\nbreak",
      "crlf\r\nend",
      "cr\r",
      bytes("nul\0inside"),
      bytes("\0"),
      "",
      " blanks around ",
      "tab\there",
      "esc\x1b[31mred",
      "del\x7f",
      "back\\slash\\",
      "caf\xC3\xA9",
      "\xE8\xA1\xA8\xE8\xA8\x88\xE7\xAE\x97",
      "emoji\xF0\x9F\x98\x80",
      "c1\xC2\x85next",
      "bidi\xE2\x80\xAE",
      "bytes\x80\xFF",
      "\xFF",      // reads as U+00FF in the name field, as does the next one
      "\xC3\xBF",  // U+00FF itself
      "cut\xE2\x82",
      "overlong\xC0\xAF",
      "surrogate\xED\xA0\x80",
      "beyond\xF4\x90\x80\x80",
      "cut at the end\xF0\x9F\x98",
  };
  const std::vector<std::vector<double>> values = {
      {0.25},
      {kNaN},
      {kInf},
      {-kInf},
      {-0.0},
      {kSmallestDenormal},
      {kLargestDenormal, kSmallestDenormal},
      {1e300, 1e300},
      {1e308, 1e308},  // the total overflows to inf
      {0.1, 0.2, 0.3},
      {-1.5},
      {kNaN, 1.0, -kInf, kSmallestDenormal},
      {kInf, -kInf},
      {1e-9, 3.0000000000000004e-9, 1.7976931348623157e308},
  };
  timing_detail::RegistryCopy snapshot;
  for (std::size_t i = 0; i < names.size(); ++i) {
    snapshot.emplace(names[i], recorded(values[i % values.size()]));
  }
  // Enough samples that every percentile is a different one.
  std::vector<double> many;
  for (int i = 1; i <= 2000; ++i) {
    many.push_back(static_cast<double>(i) * 1e-7);
  }
  snapshot.emplace("many samples", recorded(many));
  return snapshot;
}

void writeExpected(std::ostream& out, const timing_detail::RegistryCopy& snapshot) {
  const auto hexBits = [&out](double value) {
    out << ' ' << std::hex << std::setw(16) << std::setfill('0') << std::bit_cast<uint64_t>(value);
  };
  for (const auto& [name, entry] : snapshot) {
    for (const char ch : name) {
      out << std::hex << std::setw(2) << std::setfill('0')
          << static_cast<unsigned>(static_cast<unsigned char>(ch));
    }
    if (name.empty()) {
      out << '-';  // so that the line still has a first field
    }
    out << ' ' << std::dec << entry.count;
    const FunctionTimer::PercentileStats p = FunctionTimer::calculatePercentiles(entry.samples);
    const std::array<double, 9> figures = {entry.totalTime,
                                           entry.totalTime / static_cast<double>(entry.count),
                                           p.min,
                                           p.median,
                                           p.p90,
                                           p.p95,
                                           p.p99,
                                           p.p999,
                                           p.max};
    for (const double f : figures) {
      hexBits(f);
    }
    out << '\n';
  }
}

// The Prometheus exposition in each format, and with a prefix and constant
// labels whose values are as hostile as the names.
void writeText(std::ostream& out, const timing_detail::RegistryCopy& snapshot) {
  timing_detail::writePrometheus(out, snapshot);
}

void writeOpenMetrics(std::ostream& out, const timing_detail::RegistryCopy& snapshot) {
  timing_detail::writePrometheus(out, snapshot, {{}, FunctionTimer::PrometheusFormat::OpenMetrics});
}

void writeLabelled(std::ostream& out, const timing_detail::RegistryCopy& snapshot) {
  const FunctionTimer::PrometheusOptions options(
      "checkout_", {{"service", "check\\out \"eu\"\nwest"}, {"zone", "caf\xC3\xA9"}});
  timing_detail::writePrometheus(out, snapshot, {options});
}

bool writeFile(const std::filesystem::path& path,
               void (*write)(std::ostream&, const timing_detail::RegistryCopy&),
               const timing_detail::RegistryCopy& snapshot) {
  std::ofstream out(path, std::ios::binary);
  write(out, snapshot);
  out.close();
  if (!out) {
    std::cerr << "cannot write " << path << '\n';
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: timing_export_writer DIRECTORY\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const timing_detail::RegistryCopy snapshot = hostileSnapshot();
  const bool written = writeFile(dir / "timings.csv", timing_detail::writeCsv, snapshot) &&
                       writeFile(dir / "timings.json", timing_detail::writeJson, snapshot) &&
                       writeFile(dir / "timings.prom", writeText, snapshot) &&
                       writeFile(dir / "timings.openmetrics", writeOpenMetrics, snapshot) &&
                       writeFile(dir / "timings-labelled.prom", writeLabelled, snapshot) &&
                       writeFile(dir / "expected.txt", writeExpected, snapshot);
  return written ? 0 : 1;
}
