// recordTiming under allocation failure. This binary replaces the global
// operator new with a countdown: once armed, the allocation after `allowed`
// successful ones throws std::bad_alloc.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "timing_decorator.h"

namespace {

bool g_armed = false;
int g_allowed = 0;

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
  return p;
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
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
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

// Lets 0, 1, 2, ... allocations succeed until recordTiming completes, so every
// allocation it makes is made to fail once. Returns how many attempts failed.
int recordUnderEveryFailure(const std::string& name, double seconds) {
  for (int allowed = 0;; ++allowed) {
    const Registry before = FunctionTimer::getStats(FunctionTimer::Basic);
    g_allowed = allowed;
    g_armed = true;
    try {
      FunctionTimer::recordTiming(name, seconds);
      g_armed = false;
      return allowed;
    } catch (const std::bad_alloc&) {
      g_armed = false;
    }
    SCOPED_TRACE("allocation " + std::to_string(allowed) + " failed");
    expectSameRegistry(FunctionTimer::stats_, before);
  }
}

class RecordTimingAllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override { FunctionTimer::clearStats(); }
  void TearDown() override {
    g_armed = false;
    FunctionTimer::clearStats();
  }
};

TEST_F(RecordTimingAllocationFailure, ExistingNameKeepsCountTotalAndSamplesTogether) {
  FunctionTimer::recordTiming("f", 0.5);  // capacity 1: the next append must reallocate
  FunctionTimer::recordTiming("other", 1.0);

  EXPECT_GE(recordUnderEveryFailure("f", 1.5), 1);

  const FunctionTimer::TimingStats& entry = FunctionTimer::stats_.at("f");
  EXPECT_EQ(entry.count, 2u);
  EXPECT_EQ(entry.totalTime, 2.0);
  EXPECT_EQ(entry.samples, (std::vector<double>{0.5, 1.5}));
}

TEST_F(RecordTimingAllocationFailure, NewNameLeavesNoEntryBehind) {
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

}  // namespace
