// SPDX-License-Identifier: MIT
// The Prometheus export on arbitrary names and raw durations, recorded
// through FunctionTimer as a program would, in either storage and either
// format, with or without a prefix and constant labels.
//
// Input: a mode byte (bit 0: Bounded storage; bit 1: OpenMetrics; bit 2: a
// prefix and constant labels), then records until the input ends. A record
// is a length byte (the low six bits: the name's length), the name, a count
// byte (the low two bits plus one: how many durations) and that many
// durations of 8 raw bytes each.
//
// Properties:
// - the exposition is valid UTF-8, every line a # HELP, # TYPE or # UNIT
//   line of one of the two families, a sample, or (OpenMetrics, last) # EOF;
// - each name recorded has one series per family, in byte order, read back
//   to its bytes from the name label or name_hex, with the constant labels;
// - the histogram has every bound of the grid, in order, each counting
//   exactly the durations at most it, and +Inf the count, in both storages;
// - the summary's _count is the count; OpenMetrics holds no negative
//   quantile and no NaN or negative _sum, and a histogram's _count only
//   beside its _sum.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gradient/timing_decorator.h>

#include "fuzz_support.h"
#include "timing_grid.h"

namespace {

using gradient::timing_detail::kGridBounds;

bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    uint32_t code = lead;
    if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else if (lead >= 0xE0) {
      length = lead <= 0xEF ? 3 : 0;
      code = lead & 0x0Fu;
    } else if (lead >= 0xC2) {
      length = lead <= 0xDF ? 2 : 0;
      code = lead & 0x1Fu;
    } else if (lead >= 0x80) {
      length = 0;
    }
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) {
        return false;
      }
      code = (code << 6u) | (next & 0x3Fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The bytes a name_hex label holds.
std::string fromHex(std::string_view hex) {
  std::string bytes;
  FUZZ_CHECK(hex.size() % 2 == 0);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

struct Sample {
  std::string metric;
  std::map<std::string, std::string> labels;  // values unescaped
  double value;
};

// metric{name="value",...} number
bool parseSample(std::string_view line, Sample& sample) {
  const std::size_t brace = line.find('{');
  if (brace == std::string_view::npos) {
    return false;
  }
  sample.metric = std::string(line.substr(0, brace));
  std::size_t pos = brace + 1;
  while (pos < line.size() && line[pos] != '}') {
    const std::size_t equals = line.find('=', pos);
    if (equals == std::string_view::npos || equals + 1 >= line.size() || line[equals + 1] != '"') {
      return false;
    }
    const std::string name(line.substr(pos, equals - pos));
    std::string value;
    pos = equals + 2;
    while (pos < line.size() && line[pos] != '"') {
      if (line[pos] == '\n') {
        return false;
      }
      if (line[pos] == '\\') {
        if (pos + 1 >= line.size()) {
          return false;
        }
        const char escaped = line[pos + 1];
        if (escaped == 'n') {
          value += '\n';
        } else if (escaped == '\\' || escaped == '"') {
          value += escaped;
        } else {
          return false;  // the formats have no other escape
        }
        pos += 2;
      } else {
        value += line[pos++];
      }
    }
    if (pos >= line.size() || !sample.labels.emplace(name, value).second) {
      return false;
    }
    ++pos;  // the closing quote
    if (pos < line.size() && line[pos] == ',') {
      ++pos;
    }
  }
  if (pos + 1 >= line.size() || line[pos + 1] != ' ') {
    return false;
  }
  const std::string number(line.substr(pos + 2));
  if (number == "NaN") {
    sample.value = std::nan("");
  } else if (number == "+Inf" || number == "-Inf") {
    sample.value = number[0] == '+' ? HUGE_VAL : -HUGE_VAL;
  } else {
    char* end = nullptr;
    sample.value = std::strtod(number.c_str(), &end);
    if (number.empty() || *end != '\0') {
      return false;
    }
  }
  return true;
}

// What the export shows of one name.
struct Seen {
  std::vector<std::pair<std::string, double>> buckets;  // le, count
  int quantiles = 0;
  bool summaryCount = false;
  bool summarySum = false;
  bool histogramSum = false;
  bool histogramCount = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const auto mode = input.take<uint8_t>();
  const bool bounded = (mode & 1u) != 0;
  const bool openMetrics = (mode & 2u) != 0;
  const bool labelled = (mode & 4u) != 0;
  FunctionTimer::setStorage(bounded ? FunctionTimer::Storage::Bounded
                                    : FunctionTimer::Storage::Exact);
  FunctionTimer::clearStats();
  std::map<std::string, std::vector<double>> recorded;  // byte order, as the export sorts
  while (!input.empty()) {
    const std::size_t length = input.take<uint8_t>() & 0x3Fu;
    std::string name;
    for (std::size_t i = 0; i < length; ++i) {
      name += static_cast<char>(input.take<uint8_t>());
    }
    const int durations = (input.take<uint8_t>() & 0x3) + 1;
    for (int i = 0; i < durations; ++i) {
      const auto seconds = input.take<double>();
      FunctionTimer::recordTiming(name, seconds);
      recorded[name].push_back(seconds);
    }
  }

  const std::string prefix = labelled ? "p_" : "";
  const std::map<std::string, std::string> constant =
      labelled ? std::map<std::string, std::string>{{"service", "s\"\\\n\xC3\xA9"}}
               : std::map<std::string, std::string>{};
  const FunctionTimer::PrometheusOptions options(
      prefix, std::vector<std::pair<std::string, std::string>>(constant.begin(), constant.end()));
  std::ostringstream out;
  FunctionTimer::writePrometheus(out, options,
                                 openMetrics ? FunctionTimer::PrometheusFormat::OpenMetrics
                                             : FunctionTimer::PrometheusFormat::Text);
  const std::string text = out.str();
  FUZZ_CHECK(validUtf8(text));
  FUZZ_CHECK(!text.empty() && text.back() == '\n');

  const std::string summary = prefix + "function_duration_seconds";
  const std::string histogram = prefix + "function_duration_grid_seconds";
  std::map<std::string, Seen> seen;
  std::vector<std::string> order[2];  // each family's names, as written
  std::string_view rest = text;
  bool ended = false;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size() + 1);
    FUZZ_CHECK(!ended);  // nothing after # EOF
    if (line.starts_with("#")) {
      if (line == "# EOF") {
        FUZZ_CHECK(openMetrics);
        ended = true;
        continue;
      }
      const bool known = line.starts_with("# HELP " + summary + " ") ||
                         line.starts_with("# HELP " + histogram + " ") ||
                         line == "# TYPE " + summary + " summary" ||
                         line == "# TYPE " + histogram + " histogram" ||
                         (openMetrics && (line == "# UNIT " + summary + " seconds" ||
                                          line == "# UNIT " + histogram + " seconds"));
      FUZZ_CHECK(known);
      continue;
    }
    Sample sample;
    FUZZ_CHECK(parseSample(line, sample));
    for (const auto& [label, value] : constant) {
      FUZZ_CHECK(sample.labels[label] == value);
      sample.labels.erase(label);
    }
    FUZZ_CHECK(sample.labels.count("name") == 1);
    FUZZ_CHECK(validUtf8(sample.labels["name"]));
    const auto hex = sample.labels.find("name_hex");
    const std::string name =
        hex != sample.labels.end() ? fromHex(hex->second) : sample.labels["name"];
    FUZZ_CHECK(recorded.count(name) == 1);
    Seen& s = seen[name];
    const bool ofSummary = sample.metric.starts_with(summary);
    std::vector<std::string>& names = order[ofSummary ? 0 : 1];
    if (names.empty() || names.back() != name) {
      names.push_back(name);
    }
    const std::size_t extra = 1 + (hex != sample.labels.end() ? 1 : 0);
    if (sample.metric == summary) {
      FUZZ_CHECK(sample.labels.count("quantile") == 1 && sample.labels.size() == extra + 1);
      FUZZ_CHECK(!openMetrics || !(sample.value < 0));
      ++s.quantiles;
    } else if (sample.metric == summary + "_count") {
      FUZZ_CHECK(sample.value == static_cast<double>(recorded[name].size()));
      s.summaryCount = true;
    } else if (sample.metric == summary + "_sum") {
      FUZZ_CHECK(!openMetrics || (!std::isnan(sample.value) && !(sample.value < 0)));
      s.summarySum = true;
    } else if (sample.metric == histogram + "_bucket") {
      FUZZ_CHECK(sample.labels.count("le") == 1 && sample.labels.size() == extra + 1);
      s.buckets.emplace_back(sample.labels["le"], sample.value);
    } else if (sample.metric == histogram + "_sum") {
      FUZZ_CHECK(!openMetrics || (!std::isnan(sample.value) && !(sample.value < 0)));
      s.histogramSum = true;
    } else if (sample.metric == histogram + "_count") {
      FUZZ_CHECK(sample.value == static_cast<double>(recorded[name].size()));
      s.histogramCount = true;
    } else {
      FUZZ_CHECK(false);  // a metric of neither family
    }
  }
  FUZZ_CHECK(ended == openMetrics);

  // Every name once per family, in byte order, and its buckets exact.
  std::vector<std::string> names;
  names.reserve(recorded.size());
  for (const auto& [name, durations] : recorded) {
    names.push_back(name);
  }
  FUZZ_CHECK(order[0] == names && order[1] == names);
  for (const auto& [name, durations] : recorded) {
    const Seen& s = seen[name];
    FUZZ_CHECK(s.summaryCount);
    FUZZ_CHECK(s.quantiles == 5 || (openMetrics && s.quantiles < 5));
    FUZZ_CHECK(s.histogramSum == s.histogramCount);
    FUZZ_CHECK(openMetrics ? s.summarySum == s.histogramSum : s.summarySum && s.histogramSum);
    FUZZ_CHECK(s.buckets.size() == kGridBounds.size() + 1);
    for (std::size_t b = 0; b < kGridBounds.size(); ++b) {
      FUZZ_CHECK(s.buckets[b].first == kGridBounds[b].text);
      double atMost = 0;
      for (const double d : durations) {
        atMost += d <= kGridBounds[b].seconds ? 1 : 0;
      }
      FUZZ_CHECK(s.buckets[b].second == atMost);
    }
    FUZZ_CHECK(s.buckets.back().first == "+Inf");
    FUZZ_CHECK(s.buckets.back().second == static_cast<double>(durations.size()));
  }
  return 0;
}
