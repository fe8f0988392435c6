// SPDX-License-Identifier: MIT
#include "timing_report.h"
#include "support/recorded_entry.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ios>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

// The timing library's internal names, which this file uses.
namespace timing_detail = gradient::timing_detail;

namespace {

using Snapshot = timing_detail::RegistryCopy;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string report(const Snapshot& snapshot) {
  std::ostringstream out;
  timing_detail::writeReport(out, snapshot);
  return out.str();
}

std::string csv(const Snapshot& snapshot) {
  std::ostringstream out;
  timing_detail::writeCsv(out, snapshot);
  return out.str();
}

std::string json(const Snapshot& snapshot) {
  std::ostringstream out;
  timing_detail::writeJson(out, snapshot);
  return out.str();
}

// ---- Report layout -----------------------------------------------------------

// Sorted by total, ties by name; the name column as wide as the longest name
// with a row, numbers right-aligned, two blanks between columns, none at the
// end. The unused entry (count 0) gets no row and does not widen the column.
TEST(TimingReport, LinesUpColumnsAndSortsByTotalThenName) {
  const Snapshot snapshot{{"z", recorded({0.0005})},
                          {"load", recorded({0.012, 0.013, 0.014})},
                          {"parse_input", recorded({0.020, 0.022, 0.030, 0.024})},
                          {"decode", recorded({0.012, 0.013, 0.014})},
                          {"a_very_long_unused_name", {}}};

  EXPECT_EQ(
      report(snapshot),
      R"(name         calls    total     mean      min   median      p90      p95      p99    p99.9      max
parse_input      4  96.0 ms  24.0 ms  20.0 ms  24.0 ms  30.0 ms  30.0 ms  30.0 ms  30.0 ms  30.0 ms
decode           3  39.0 ms  13.0 ms  12.0 ms  13.0 ms  14.0 ms  14.0 ms  14.0 ms  14.0 ms  14.0 ms
load             3  39.0 ms  13.0 ms  12.0 ms  13.0 ms  14.0 ms  14.0 ms  14.0 ms  14.0 ms  14.0 ms
z                1   500 µs   500 µs   500 µs   500 µs   500 µs   500 µs   500 µs   500 µs   500 µs
)");
}

// Units of different widths, and values without one, beside each other:
// numbers end in one column and units start two further on; a line whose
// last value has a shorter unit, or none, still ends without a blank.
TEST(TimingReport, LinesUpNumbersAndUnitsOfEveryWidth) {
  const Snapshot snapshot{{"slow", recorded({2.5, 0.5})},
                          {"fast", recorded({40e-9, 2e-6})},
                          {"mid", recorded({0.0135})},
                          {"broken", recorded({0.0, -0.0})},
                          {"odd", recorded({0.001, kInf})}};
  EXPECT_EQ(
      report(snapshot),
      R"(name    calls    total     mean      min   median      p90      p95      p99    p99.9      max
odd         2   inf      inf     1.00 ms   inf      inf      inf      inf      inf      inf
slow        2  3.00 s   1.50 s    500 ms  2.50 s   2.50 s   2.50 s   2.50 s   2.50 s   2.50 s
mid         1  13.5 ms  13.5 ms  13.5 ms  13.5 ms  13.5 ms  13.5 ms  13.5 ms  13.5 ms  13.5 ms
fast        2  2.04 µs  1.02 µs  40.0 ns  2.00 µs  2.00 µs  2.00 µs  2.00 µs  2.00 µs  2.00 µs
broken      2     0        0        0        0        0        0        0        0        0
)");
}

// A name wider than 60 columns does not widen the column for every row: it
// stands whole on a line of its own, above its row with a blank name cell.
// Up to 60 it widens the column as any name does.
TEST(TimingReport, NamesWiderThanSixtyColumnsStandOnALineOfTheirOwn) {
  const std::string sixty(60, 's');
  const std::string wide(61, 'w');
  const std::string huge(1'000'000, 'h');
  EXPECT_EQ(
      report({{"f", recorded({0.002})}, {wide, recorded({0.001})}}),
      "name  calls    total     mean      min   median      p90      p95      p99    p99.9"
      "      max\n"
      "f         1  2.00 ms  2.00 ms  2.00 ms  2.00 ms  2.00 ms  2.00 ms  2.00 ms  2.00 ms"
      "  2.00 ms\n" +
          wide +
          "\n"
          "          1  1.00 ms  1.00 ms  1.00 ms  1.00 ms  1.00 ms  1.00 ms  1.00 ms  1.00 ms"
          "  1.00 ms\n");
  const std::string widened = report({{sixty, recorded({0.001})}});
  EXPECT_EQ(widened.substr(0, widened.find('\n')).find("  calls"), 60u);

  // A thousand rows beside one name of a million bytes: the report holds the
  // name once, not a million blanks in every row.
  Snapshot many{{huge, recorded({0.5})}};
  for (int i = 0; i < 1000; ++i) {
    many.emplace("name_" + std::to_string(i), recorded({0.001}));
  }
  const std::string text = report(many);
  EXPECT_LT(text.size(), huge.size() + 200'000);
  EXPECT_NE(text.find("\n" + huge + "\n"), std::string::npos);

  // Its own line ends without a blank too: a name that ends in blanks has
  // the last one escaped (found by the writers' fuzzer).
  const std::string spaced = wide + "  ";
  const std::string alone = report({{spaced, recorded({0.001})}});
  EXPECT_NE(alone.find("\n" + wide + " \\x20\n"), std::string::npos) << alone;
}

TEST(TimingReport, WithoutRowsSaysSoOnOneLine) {
  const std::string kLine = "No timing statistics available.\n";
  EXPECT_EQ(report({}), kLine);
  EXPECT_EQ(report({{"never_recorded", {}}}), kLine);
}

// ---- Units and numbers ---------------------------------------------------------

struct ValueCase {
  double seconds;
  const char* shown;
};

// Each value in the unit in which it shows from 1 to below 1000, to three
// significant digits, rounded once: never 1000 of a unit.
TEST(TimingReport, GivesEveryValueItsOwnUnitAndThreeSignificantDigits) {
  const ValueCase kCases[] = {
      {40e-9, "40.0 ns"},
      {1.5e-6, "1.50 µs"},
      {0.147e-3, "147 µs"},
      {13.6e-3, "13.6 ms"},
      {0.5, "500 ms"},
      {2.0, "2.00 s"},
      {999.4e-6, "999 µs"},
      {999.5e-6, "1.00 ms"},  // not 1000 µs
      {999.5e-3, "1.00 s"},
      {-999.5e-6, "-1.00 ms"},
      {999.96e-9, "1.00 µs"},
      {0.99951, "1.00 s"},
      {1e-9, "1.00 ns"},
      {0.5e-9, "0.500 ns"},    // below 1 ns stays in ns
      {1e-15, "1.00e-06 ns"},  // where fixed point would be wider
      {999.5, "1000 s"},       // seconds are the largest unit
      {12345.678, "12346 s"},  // every integer digit
      {1e300, "1.00e+300 s"},
      {-0.002, "-2.00 ms"},
      {-7e-9, "-7.00 ns"},
      {0.0, "0"},
      {-0.0, "0"},  // the sign of a zero duration means nothing to a reader
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "nan"},
  };
  for (const ValueCase& c : kCases) {
    SCOPED_TRACE(c.shown);
    const std::string text = report({{"f", recorded({c.seconds})}});
    const std::string row = text.substr(text.find('\n') + 1);
    // One sample, so every time column shows the same; the last is max.
    EXPECT_EQ(row.substr(row.rfind("  ") + 2), std::string(c.shown) + "\n");
  }
}

// ---- Names ---------------------------------------------------------------------

// The row of a name with one sample of one second, after the name column.
constexpr const char* kRowOfOneSecond =
    "      1  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s";

struct NameCase {
  const char* what;
  std::string name;
  std::string shown;  // at least four columns wide, so that it sets the column's width
};

TEST(TimingReport, EscapesWhatCouldForgeARowOrDriveTheTerminal) {
  const NameCase kCases[] = {
      {"newline", "two\nlines", R"(two\nlines)"},
      {"carriage return and tab", "cr\rtab\t", R"(cr\rtab\t)"},
      {"ESC, as in a colour or clear-screen sequence", "esc\x1b[2J", R"(esc\x1b[2J)"},
      {"DEL", "del\x7f", R"(del\x7f)"},
      {"NUL", std::string("nul\0x", 5), R"(nul\x00x)"},
      {"backslash, so that no name poses as an escape", R"(back\x41)", R"(back\\x41)"},
      {"C1 control (CSI) encoded in UTF-8", "csi\xC2\x9B", R"(csi\u009b)"},
      {"right-to-left override", "bidi\xE2\x80\xAE", R"(bidi\u202e)"},
      {"line separator", "line\xE2\x80\xA8", R"(line\u2028)"},
      {"printable UTF-8 stays as it is", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"bytes that are never UTF-8", "bad\xFF\xFE", R"(bad\xff\xfe)"},
      {"a sequence cut short", "cut\xE2\x82", R"(cut\xe2\x82)"},
      {"an overlong form", "long\xC0\xAF", R"(long\xc0\xaf)"},
      {"an encoded surrogate", "sur\xED\xA0\x80", R"(sur\xed\xa0\x80)"},
  };
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string text = report({{c.name, recorded({1.0})}});
    const std::size_t firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_EQ(text.substr(firstEnd + 1), c.shown + kRowOfOneSecond + "\n");  // one row, no more
  }
}

TEST(TimingReport, MeasuresNamesInDisplayedColumns) {
  // 表計算 takes six columns, "cafe" with a combining acute accent five.
  const Snapshot snapshot{{"\xE8\xA1\xA8\xE8\xA8\x88\xE7\xAE\x97", recorded({1.0})},
                          {"cafe\xCC\x81s", recorded({1.0})},
                          {"abcdefg", recorded({1.0})}};
  EXPECT_EQ(
      report(snapshot),
      R"(name     calls   total    mean     min  median     p90     p95     p99   p99.9     max
abcdefg      1  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s
)"
      "cafe\xCC\x81s"
      R"(        1  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s
表計算       1  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s  1.00 s
)");
}

// ---- CSV and JSON ----------------------------------------------------------------

// Byte order puts "A" before "a" before "b,c" and the empty name first;
// numbers are the shortest text that reads back as the same double.
const Snapshot& exportFixture() {
  static const Snapshot kSnapshot{
      {"b,c", recorded({0.1, 0.2})},
      {"a", recorded({kNaN, 1e-9})},
      {"A \"quoted\" one", recorded({-0.0})},
      {"", recorded({kInf, -kInf})},
      {"never_recorded", {}},
  };
  return kSnapshot;
}

TEST(TimingCsv, QuotesOnlyWhatMustBeQuotedAndSortsByName) {
  EXPECT_EQ(csv(exportFixture()),
            "name,calls,total_s,mean_s,min_s,median_s,p90_s,p95_s,p99_s,p999_s,max_s\r\n"
            ",2,nan,nan,-inf,inf,inf,inf,inf,inf,inf\r\n"
            "\"A \"\"quoted\"\" one\",1,0,0,-0,-0,-0,-0,-0,-0,-0\r\n"
            "a,2,nan,nan,1e-09,nan,nan,nan,nan,nan,nan\r\n"
            "\"b,c\",2,0.30000000000000004,0.15000000000000002,0.1,0.2,0.2,0.2,0.2,0.2,0.2\r\n");
}

TEST(TimingCsv, WithoutRowsIsTheHeaderAlone) {
  EXPECT_EQ(csv({}), "name,calls,total_s,mean_s,min_s,median_s,p90_s,p95_s,p99_s,p999_s,max_s\r\n");
}

TEST(TimingJson, WritesOneObjectWithARowALine) {
  EXPECT_EQ(
      json(exportFixture()),
      "{\"timings\": [\n"
      R"(  {"name": "", "calls": 2, "total_s": null, "mean_s": null, "min_s": null, "median_s": null, "p90_s": null, "p95_s": null, "p99_s": null, "p999_s": null, "max_s": null},)"
      "\n"
      R"(  {"name": "A \"quoted\" one", "calls": 1, "total_s": 0, "mean_s": 0, "min_s": -0.0, "median_s": -0.0, "p90_s": -0.0, "p95_s": -0.0, "p99_s": -0.0, "p999_s": -0.0, "max_s": -0.0},)"
      "\n"
      R"(  {"name": "a", "calls": 2, "total_s": null, "mean_s": null, "min_s": 1e-09, "median_s": null, "p90_s": null, "p95_s": null, "p99_s": null, "p999_s": null, "max_s": null},)"
      "\n"
      R"(  {"name": "b,c", "calls": 2, "total_s": 0.30000000000000004, "mean_s": 0.15000000000000002, "min_s": 0.1, "median_s": 0.2, "p90_s": 0.2, "p95_s": 0.2, "p99_s": 0.2, "p999_s": 0.2, "max_s": 0.2})"
      "\n]}\n");
}

TEST(TimingJson, EscapesControlsAndInvalidBytesAsCodePoints) {
  static const char kName[] = "q\"b\\n\nnul\0esc\x1b\x7f\xC2\x85\xE2\x80\xAE\xFF\xC3\xA9";
  const std::string name(kName, sizeof kName - 1);  // the NUL inside included
  const std::string text = json({{name, recorded({1.0})}});
  EXPECT_NE(text.find(R"("name": "q\"b\\n\u000anul\u0000esc\u001b\u007f\u0085\u202e\u00ffé")"),
            std::string::npos)
      << text;
}

// "\xff" and "ÿ" have the same name field; only the first, which is not
// UTF-8, carries its bytes, so that the two never read back as one.
TEST(TimingJson, GivesNamesThatAreNotUtf8TheirBytesInHex) {
  const std::string text = json({{"\xFF", recorded({1.0})},
                                 {"\xC3\xBF", recorded({1.0})},
                                 {std::string("nul\0", 4), recorded({1.0})}});
  EXPECT_NE(text.find(R"({"name": "nul\u0000", "calls": 1,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"name": "\u00ff", "name_hex": "ff", "calls": 1,)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"name\": \"\xC3\xBF\", \"calls\": 1,"), std::string::npos) << text;
}

TEST(TimingJson, WithoutRowsIsAnEmptyList) {
  EXPECT_EQ(json({}), "{\"timings\": []}\n");
}

// ---- The caller's stream -------------------------------------------------------------

// Digits grouped in threes with '.', and ',' as the decimal point.
struct GroupingPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(TimingWriters, IgnoreAndKeepTheStreamsFormatState) {
  using Writer = void (*)(std::ostream&, const Snapshot&);
  const struct {
    const char* what;
    Writer write;
  } kWriters[] = {{"report", timing_detail::writeReport},
                  {"csv", timing_detail::writeCsv},
                  {"json", timing_detail::writeJson}};
  const Snapshot snapshot{{"sort", recorded({1234.5, 0.25})}, {"hash", recorded({40e-9})}};
  // The locale owns its facet and deletes it with the last copy.
  const std::locale grouping(std::locale::classic(), new GroupingPunct);

  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.what);
    std::ostringstream plain;
    w.write(plain, snapshot);

    std::ostringstream odd;
    odd.imbue(grouping);
    odd.flags(std::ios::hex | std::ios::showpos | std::ios::scientific | std::ios::uppercase |
              std::ios::right | std::ios::showbase);
    odd.fill('*');
    odd.precision(2);
    odd.width(40);
    w.write(odd, snapshot);

    EXPECT_EQ(odd.str(), plain.str());
    EXPECT_EQ(odd.flags(), std::ios::hex | std::ios::showpos | std::ios::scientific |
                               std::ios::uppercase | std::ios::right | std::ios::showbase);
    EXPECT_EQ(odd.fill(), '*');
    EXPECT_EQ(odd.precision(), 2);
    EXPECT_EQ(odd.width(), 40);
    EXPECT_TRUE(odd.getloc() == grouping);
    EXPECT_TRUE(odd.good());
  }
}

}  // namespace
