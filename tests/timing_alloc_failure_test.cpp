// The timing library under allocation failure. This binary replaces the global
// operator new with a countdown: once armed, the allocation after `allowed`
// successful ones throws std::bad_alloc. It also counts the blocks that are
// live, so that a failed call can be checked to have freed all it allocated.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "timing_decorator.h"

namespace {

bool g_armed = false;
int g_allowed = 0;
long g_live = 0;  // blocks from operator new not yet deleted

void* allocate(std::size_t size, std::size_t alignment) {
  if (g_armed) {
    if (g_allowed == 0) {
      g_armed = false;  // so that building the exception and reporting work normally
      throw std::bad_alloc();
    }
    --g_allowed;
  }
  void* p = nullptr;
  if (size == 0) {
    size = 1;
  }
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  ++g_live;
  return p;
}

void release(void* p) noexcept {
  if (p != nullptr) {
    --g_live;
    std::free(p);
  }
}

void* allocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size, 0);
}
void* operator new[](std::size_t size) {
  return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, 0);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}

namespace {

using Registry = std::unordered_map<std::string, FunctionTimer::TimingStats>;

std::vector<uint64_t> bits(const std::vector<double>& values) {
  std::vector<uint64_t> out;
  for (double v : values) {
    out.push_back(std::bit_cast<uint64_t>(v));
  }
  return out;
}

// Same entries, same order, same bucket array: nothing about the registry moved.
void expectSameRegistry(const Registry& actual, const Registry& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_EQ(actual.bucket_count(), expected.bucket_count());
  auto a = actual.begin();
  for (auto e = expected.begin(); e != expected.end(); ++e, ++a) {
    EXPECT_EQ(a->first, e->first);
    EXPECT_EQ(a->second.count, e->second.count);
    EXPECT_EQ(std::bit_cast<uint64_t>(a->second.totalTime),
              std::bit_cast<uint64_t>(e->second.totalTime));
    EXPECT_EQ(bits(a->second.samples), bits(e->second.samples));
  }
}

// Lets 0, 1, 2, ... allocations succeed until `call` completes, so that every
// allocation it makes fails once. Each failure must reach the caller as
// std::bad_alloc with the registry exactly as before and every block the call
// allocated freed again. Returns how many attempts failed.
template <class Call>
int failEachAllocation(Call call) {
  for (int allowed = 0;; ++allowed) {
    const Registry before = FunctionTimer::getStats(FunctionTimer::Basic);
    const long liveBefore = g_live;
    g_allowed = allowed;
    g_armed = true;
    try {
      call();
      g_armed = false;
      return allowed;
    } catch (const std::bad_alloc&) {
      g_armed = false;
    }
    const long liveAfter = g_live;  // before the trace below allocates
    SCOPED_TRACE("allocation " + std::to_string(allowed) + " failed");
    EXPECT_EQ(liveAfter, liveBefore) << "blocks leaked";
    expectSameRegistry(FunctionTimer::stats_, before);
  }
}

int recordUnderEveryFailure(const std::string& name, double seconds) {
  return failEachAllocation([&] { FunctionTimer::recordTiming(name, seconds); });
}

class TimingAllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override { FunctionTimer::clearStats(); }
  void TearDown() override {
    g_armed = false;
    FunctionTimer::clearStats();
  }
};

TEST_F(TimingAllocationFailure, ExistingNameKeepsCountTotalAndSamplesTogether) {
  FunctionTimer::recordTiming("f", 0.5);  // capacity 1: the next append must reallocate
  FunctionTimer::recordTiming("other", 1.0);

  EXPECT_GE(recordUnderEveryFailure("f", 1.5), 1);

  const FunctionTimer::TimingStats& entry = FunctionTimer::stats_.at("f");
  EXPECT_EQ(entry.count, 2u);
  EXPECT_EQ(entry.totalTime, 2.0);
  EXPECT_EQ(entry.samples, (std::vector<double>{0.5, 1.5}));
}

TEST_F(TimingAllocationFailure, NewNameLeavesNoEntryBehind) {
  // Long enough that copying the key allocates too; the first name also makes
  // the map allocate its bucket array.
  const std::string first = "a name longer than the short-string buffer";
  const std::string second = "another name longer than the short-string buffer";

  EXPECT_GE(recordUnderEveryFailure(first, 0.25), 2);  // at least the sample and the node
  EXPECT_GE(recordUnderEveryFailure(second, 0.75), 2);

  ASSERT_EQ(FunctionTimer::stats_.size(), 2u);
  EXPECT_EQ(FunctionTimer::stats_.at(first).count, 1u);
  EXPECT_EQ(FunctionTimer::stats_.at(first).samples, std::vector<double>{0.25});
  EXPECT_EQ(FunctionTimer::stats_.at(second).count, 1u);
  EXPECT_EQ(FunctionTimer::stats_.at(second).totalTime, 0.75);
}

// A scope that ends normally reports the failure; one left by an exception
// cannot throw a second one from the destructor, so there that exception wins
// and the duration is lost. The name fits the short-string buffer, so that
// only the recording allocates.
TEST_F(TimingAllocationFailure, ScopedTimerThrowsOnlyWhenNoExceptionIsInFlight) {
  EXPECT_GE(failEachAllocation([] { const ScopedTimer timer("short"); }), 2);
  EXPECT_EQ(FunctionTimer::stats_.at("short").count, 1u);

  FunctionTimer::clearStats();
  const std::runtime_error leaving("leaving");  // built before the countdown
  try {
    const ScopedTimer timer("short");
    g_allowed = 0;
    g_armed = true;
    throw leaving;
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "leaving");
  }
  EXPECT_FALSE(g_armed) << "the recording did not allocate";
  EXPECT_TRUE(FunctionTimer::stats_.empty());
}

// Names longer than the short-string buffer, so that copies of them allocate.
void recordSeveral() {
  FunctionTimer::recordTiming("a name longer than the short-string buffer", 0.5);
  FunctionTimer::recordTiming("a name longer than the short-string buffer", 1.5);
  FunctionTimer::recordTiming("another name longer than the short-string buffer", 0.25);
  FunctionTimer::recordTiming("third", 2.0);
}

TEST_F(TimingAllocationFailure, GetStatsFreesItsPartialCopy) {
  recordSeveral();
  // The buckets, then per entry the node, the key and the samples.
  EXPECT_GE(failEachAllocation([] { (void)FunctionTimer::getStats(FunctionTimer::Enhanced); }), 7);
}

TEST_F(TimingAllocationFailure, CalculatePercentilesLeavesItsInputAlone) {
  const std::vector<double> samples = {4.0, 3.0, 2.0, 1.0};
  EXPECT_EQ(failEachAllocation([&] { (void)FunctionTimer::calculatePercentiles(samples); }), 1);
  EXPECT_EQ(samples, (std::vector<double>{4.0, 3.0, 2.0, 1.0}));
}

// Collects what std::cout receives in storage reserved up front, so that the
// stream itself allocates nothing while the countdown runs.
class FixedBuffer : public std::streambuf {
 public:
  FixedBuffer() : storage_(1 << 16, '\0') { reset(); }
  void reset() { setp(storage_.data(), storage_.data() + storage_.size()); }
  std::string text() const { return std::string(pbase(), pptr()); }

 private:
  std::string storage_;
};

TEST_F(TimingAllocationFailure, PrintStatsKeepsWhatItWroteAndLeaksNothing) {
  recordSeveral();
  FixedBuffer buffer;
  std::streambuf* const saved = std::cout.rdbuf(&buffer);
  const std::ios_base::fmtflags flags = std::cout.flags();
  const std::streamsize precision = std::cout.precision();
  for (const FunctionTimer::Mode mode : {FunctionTimer::Basic, FunctionTimer::Enhanced}) {
    SCOPED_TRACE(mode == FunctionTimer::Basic ? "Basic" : "Enhanced");
    FunctionTimer::printStats(mode);
    const std::string complete = buffer.text();
    // Basic: the separator. Enhanced: the separator and one copy per row.
    const int failures = failEachAllocation([&] {
      buffer.reset();
      FunctionTimer::printStats(mode);
    });
    EXPECT_EQ(failures, mode == FunctionTimer::Basic ? 1 : 4);
    EXPECT_EQ(buffer.text(), complete);

    // Whatever a failed report wrote is the start of the whole report.
    for (int allowed = 0; allowed < failures; ++allowed) {
      buffer.reset();
      g_allowed = allowed;
      g_armed = true;
      EXPECT_THROW(FunctionTimer::printStats(mode), std::bad_alloc);
      g_armed = false;
      EXPECT_EQ(complete.compare(0, buffer.text().size(), buffer.text()), 0) << allowed;
    }
    buffer.reset();
  }
  std::cout.rdbuf(saved);
  std::cout.flags(flags);
  std::cout.precision(precision);
}

}  // namespace
