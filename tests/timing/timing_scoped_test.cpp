// SPDX-License-Identifier: MIT
// The ways to time code without writing the clock calls: ScopedTimer,
// FunctionTimer::timeCall and FunctionTimer::decorate, and recordTiming for a
// std::chrono duration.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gradient/timing_decorator.h>

namespace {

using std::chrono::steady_clock;

class TimedCode : public ::testing::Test {
 protected:
  void SetUp() override { FunctionTimer::clearStats(); }
  void TearDown() override { FunctionTimer::clearStats(); }

  static FunctionTimer::TimingStats entry(const std::string& name) {
    return FunctionTimer::getStats().at(name);
  }
};

// Busy for a moment and reports how long, by the same clock: the recorded
// duration of code that calls it can be no shorter.
steady_clock::duration busyFor(std::chrono::microseconds atLeast) {
  const auto start = steady_clock::now();
  auto now = start;
  while (now - start < atLeast) {
    now = steady_clock::now();
  }
  return now - start;
}

double seconds(steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST_F(TimedCode, ChronoDurationsAreRecordedInSeconds) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    double seconds;
  };
  FunctionTimer::recordTiming("ms", 250ms);
  FunctionTimer::recordTiming("us", 1500us);
  FunctionTimer::recordTiming("ns", 40ns);  // the case that a six-decimal report hides
  FunctionTimer::recordTiming("min", std::chrono::minutes(2));
  FunctionTimer::recordTiming("float", std::chrono::duration<float, std::milli>(0.5f));
  FunctionTimer::recordTiming("negative", -3s);
  static const Case kCases[] = {{"ms", 0.25},   {"us", 0.0015},    {"ns", 40e-9},
                                {"min", 120.0}, {"float", 0.0005}, {"negative", -3.0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry(c.name).samples, std::vector<double>{c.seconds});
    EXPECT_EQ(entry(c.name).count, 1u);
  }
}

TEST_F(TimedCode, ScopedTimerRecordsItsScopeOnce) {
  steady_clock::duration inside{};
  {
    const gradient::ScopedTimer timer("scope");
    EXPECT_TRUE(FunctionTimer::getStats().empty());  // nothing until the scope ends
    inside = busyFor(std::chrono::microseconds(200));
  }
  ASSERT_EQ(entry("scope").count, 1u);
  EXPECT_GE(entry("scope").samples[0], seconds(inside));
  EXPECT_EQ(entry("scope").totalTime, entry("scope").samples[0]);
}

TEST_F(TimedCode, ScopedTimerRecordsAScopeLeftByAnException) {
  EXPECT_THROW(
      {
        const gradient::ScopedTimer timer("throws");
        throw std::runtime_error("leaving");
      },
      std::runtime_error);
  EXPECT_EQ(entry("throws").count, 1u);
}

TEST_F(TimedCode, ScopedTimerOwnsItsName) {
  {
    std::string name = "built at run time";
    const gradient::ScopedTimer timer(name);
    name = "changed before the scope ends";
  }
  EXPECT_EQ(entry("built at run time").count, 1u);
  EXPECT_EQ(FunctionTimer::getStats().size(), 1u);
}

// Every kind of name is the timer's own from the constructor on: the
// caller's characters may change or be freed while the timer runs (under
// AddressSanitizer a kept pointer would be a use after free).
TEST_F(TimedCode, ScopedTimerCopiesEveryKindOfName) {
  const std::string shortName = "short";
  const std::string longName(200, 'n');  // past the timer's inline buffer
  struct Case {
    const char* what;
    std::function<std::unique_ptr<gradient::ScopedTimer>(std::string& name)> start;
  };
  const Case kCases[] = {
      {"C string of a temporary",
       [](std::string& name) {
         return std::make_unique<gradient::ScopedTimer>((name + "").c_str());
       }},
      {"string_view",
       [](std::string& name) {
         return std::make_unique<gradient::ScopedTimer>(std::string_view(name));
       }},
      {"C string",
       [](std::string& name) { return std::make_unique<gradient::ScopedTimer>(name.c_str()); }},
      {"const std::string&",
       [](std::string& name) {
         return std::make_unique<gradient::ScopedTimer>(std::as_const(name));
       }},
  };
  for (const Case& c : kCases) {
    for (const std::string& original : {shortName, longName}) {
      SCOPED_TRACE(std::string(c.what) + (original.size() > 100 ? ", long" : ", short"));
      FunctionTimer::clearStats();
      auto name = std::make_unique<std::string>(original);
      std::unique_ptr<gradient::ScopedTimer> timer = c.start(*name);
      name->assign(original.size(), 'x');  // overwritten, then freed
      name.reset();
      timer.reset();
      ASSERT_EQ(FunctionTimer::getStats().size(), 1u);
      EXPECT_EQ(entry(original).count, 1u);
    }
  }
}

static_assert(!std::is_copy_constructible_v<gradient::ScopedTimer>);
static_assert(!std::is_copy_assignable_v<gradient::ScopedTimer>);
static_assert(!std::is_move_constructible_v<gradient::ScopedTimer>);
static_assert(!std::is_move_assignable_v<gradient::ScopedTimer>);
static_assert(!std::is_convertible_v<std::string, gradient::ScopedTimer>,
              "the constructor is explicit");

int g_value = 7;
int& valueRef() {
  return g_value;
}

TEST_F(TimedCode, TimeCallReturnsWhatTheFunctionReturns) {
  EXPECT_EQ(FunctionTimer::timeCall(
                "add", [](int a, int b) { return a + b; }, 2, 3),
            5);

  // A reference comes back as the same reference, not a copy.
  int& ref = FunctionTimer::timeCall("ref", valueRef);
  EXPECT_EQ(&ref, &g_value);
  static_assert(std::is_same_v<decltype(FunctionTimer::timeCall("ref", valueRef)), int&>);

  // Move-only arguments and results are forwarded, not copied.
  auto owned = FunctionTimer::timeCall(
      "move", [](std::unique_ptr<int> p) { return p; }, std::make_unique<int>(42));
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 42);

  bool called = false;
  FunctionTimer::timeCall("void", [&] { called = true; });
  static_assert(std::is_void_v<decltype(FunctionTimer::timeCall("void", [] {}))>);
  EXPECT_TRUE(called);

  for (const char* name : {"add", "ref", "move", "void"}) {
    EXPECT_EQ(entry(name).count, 1u) << name;
  }
}

// The name is read when the call starts: a function that changes or frees
// the string it was named with neither renames nor breaks the recording.
TEST_F(TimedCode, TimeCallKeepsTheNameItWasCalledWith) {
  std::string phase = "load";
  FunctionTimer::timeCall("load", [] {});
  FunctionTimer::timeCall(phase, [&] { phase = "parse"; });
  std::vector<std::string> stages{"a stage name too long for the small-string buffer"};
  FunctionTimer::timeCall(stages.back(), [&] {
    for (int i = 0; i < 8; ++i) {
      stages.emplace_back("another stage name too long for the small-string buffer");
    }
  });
  EXPECT_EQ(entry("load").count, 2u);
  EXPECT_EQ(entry("a stage name too long for the small-string buffer").count, 1u);
  EXPECT_EQ(FunctionTimer::getStats().size(), 2u);
}

TEST_F(TimedCode, TimeCallRecordsTheCallsDuration) {
  steady_clock::duration inside{};
  FunctionTimer::timeCall("busy", [&] { inside = busyFor(std::chrono::microseconds(200)); });
  EXPECT_GE(entry("busy").samples.at(0), seconds(inside));
}

TEST_F(TimedCode, TimeCallRecordsAndRethrowsWhenTheFunctionThrows) {
  try {
    FunctionTimer::timeCall("fails", [] { throw std::invalid_argument("bad input"); });
    FAIL() << "the exception was swallowed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad input");
  }
  EXPECT_EQ(entry("fails").count, 1u);
}

int square(int x) {
  return x * x;
}

TEST_F(TimedCode, DecorateRecordsEveryCallUnderItsName) {
  auto timedSquare = FunctionTimer::decorate("square", square);
  EXPECT_EQ(timedSquare(3), 9);
  EXPECT_EQ(timedSquare(4), 16);
  EXPECT_EQ(entry("square").count, 2u);

  // A callable with state of its own keeps it across calls.
  auto counter = FunctionTimer::decorate("count", [n = 0]() mutable { return ++n; });
  counter();
  EXPECT_EQ(counter(), 2);
  EXPECT_EQ(entry("count").count, 2u);

  // A const decorator calls a const callable, and references pass through.
  const auto first =
      FunctionTimer::decorate("first", [](std::vector<int>& v) -> int& { return v.front(); });
  std::vector<int> values{1, 2};
  first(values) = 10;
  EXPECT_EQ(values.front(), 10);
  EXPECT_EQ(entry("first").count, 1u);
}

// The decorator can be called with exactly the arguments the function takes,
// so traits and constrained callers see it as they see the function.
using TimedSquare = decltype(FunctionTimer::decorate("square", square));
static_assert(std::is_invocable_r_v<int, TimedSquare&, int>);
static_assert(std::is_invocable_r_v<int, const TimedSquare&, int>);
static_assert(!std::is_invocable_v<TimedSquare&, const char*>);
static_assert(!std::is_invocable_v<TimedSquare&>);
using TimedCounter = decltype(FunctionTimer::decorate("count", [n = 0]() mutable { return ++n; }));
static_assert(std::is_invocable_v<TimedCounter&>);
static_assert(!std::is_invocable_v<const TimedCounter&>, "a mutable lambda is not const-callable");

TEST_F(TimedCode, DecorateRecordsCallsThatThrow) {
  auto failing = FunctionTimer::decorate(std::string("failing"), [](int code) -> int {
    throw std::runtime_error(std::to_string(code));
  });
  EXPECT_THROW(failing(1), std::runtime_error);
  EXPECT_THROW(failing(2), std::runtime_error);
  EXPECT_EQ(entry("failing").count, 2u);
}

// Records while the program's statics are made and times its own destruction,
// which runs after main returns: the registry must be alive at both ends (the
// sanitizer build sees a recording into a registry not yet made or already
// destroyed).
bool g_recordedAtStartUp = false;
struct TimedStatic {
  TimedStatic() {
    FunctionTimer::recordTiming("static start-up", 0.0);
    g_recordedAtStartUp =
        FunctionTimer::getStats(FunctionTimer::Basic).count("static start-up") == 1;
  }
  TimedStatic(const TimedStatic&) = delete;
  TimedStatic& operator=(const TimedStatic&) = delete;
  ~TimedStatic() { const gradient::ScopedTimer timer("static shutdown"); }
};
const TimedStatic g_timedStatic;

TEST(TimedStatics, StaticConstructorsAndDestructorsMayRecord) {
  EXPECT_TRUE(g_recordedAtStartUp);
}

}  // namespace
