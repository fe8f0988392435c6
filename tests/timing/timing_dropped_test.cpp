// SPDX-License-Identifier: MIT
// What the readable report and the JSON say about durations the timers had to
// drop: nothing while there are none, one line after the table (or after the
// empty report) and one field beside "timings" when there are. The rest of
// each output is what it would be without drops, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "support/case_name.h"
#include "support/recorded_entry.h"
#include "timing_report.h"

// The timing library's internal names, which this file uses.
namespace timing_detail = gradient::timing_detail;

namespace {

using Snapshot = timing_detail::RegistryCopy;

struct DroppedCase {
  const char* name;
  Snapshot snapshot;
  uint64_t dropped;
  const char* reportEnd;  // what follows the report without drops
  const char* jsonEnd;    // what replaces the JSON's closing "]}\n"
  // The case's name in test listings, where gtest would print the bytes of the
  // snapshot's pointers, which change from one build to the next.
  friend void PrintTo(const DroppedCase& c, std::ostream* os) { *os << c.name; }
};

const DroppedCase kCases[] = {
    {"none", {{"parse", recorded({0.5})}}, 0, "", "]}\n"},
    {"one",
     {{"parse", recorded({0.5})}},
     1,
     "dropped: 1 duration could not be stored (out of memory) and is in no row\n",
     "], \"dropped\": 1}\n"},
    {"several",
     {{"parse", recorded({0.5})}, {"load", recorded({0.25, 0.75})}},
     3,
     "dropped: 3 durations could not be stored (out of memory) and are in no row\n",
     "], \"dropped\": 3}\n"},
    {"empty_registry",
     {},
     18446744073709551615u,
     "dropped: 18446744073709551615 durations could not be stored (out of memory) and are in no "
     "row\n",
     "], \"dropped\": 18446744073709551615}\n"},
};

class TimingDropped : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(TimingDropped, ReportEndsWithOneLineAboutThem) {
  const DroppedCase& c = GetParam();
  std::ostringstream without;
  std::ostringstream with;
  timing_detail::writeReport(without, c.snapshot);
  timing_detail::writeReport(with, c.snapshot, c.dropped);
  EXPECT_EQ(with.str(), without.str() + c.reportEnd);
}

TEST_P(TimingDropped, JsonCarriesThemBesideTheTimings) {
  const DroppedCase& c = GetParam();
  std::ostringstream without;
  std::ostringstream with;
  timing_detail::writeJson(without, c.snapshot);
  timing_detail::writeJson(with, c.snapshot, c.dropped);
  const std::string plain = without.str();
  ASSERT_EQ(plain.substr(plain.size() - 3), "]}\n");
  EXPECT_EQ(with.str(), plain.substr(0, plain.size() - 3) + c.jsonEnd);
}

INSTANTIATE_TEST_SUITE_P(Counts, TimingDropped, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
