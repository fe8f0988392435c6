// SPDX-License-Identifier: MIT
// A reader in the middle of its work holds up neither a thread's first
// recording nor its exit. This binary replaces the global operator new so
// that one allocation of a chosen size, the reader's copy of a name of that
// length, waits until the test lets it go: the reader is then paused inside
// getStats, holding the readers' lock and not the registry lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>

#include <gradient/timing_decorator.h>

#include "support/fresh_registry.h"

namespace {

// Of this many bytes the next allocation pauses (0: none does), until released.
std::atomic<std::size_t> g_pauseSize{0};
std::atomic<bool> g_paused{false};
std::atomic<bool> g_released{false};

void pauseIfChosen(std::size_t size) {
  std::size_t chosen = size;
  if (size != 0 && g_pauseSize.load() == size && g_pauseSize.compare_exchange_strong(chosen, 0)) {
    g_paused.store(true);
    while (!g_released.load()) {
      std::this_thread::yield();
    }
  }
}

// Through functions of their own, as the compiler expects of a replacement.
void* allocate(std::size_t size) {
  pauseIfChosen(size);
  if (void* const p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void release(void* p) noexcept {
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t /*size*/) noexcept {
  release(p);
}

namespace {

using Storage = FunctionTimer::Storage;
using Registry = std::unordered_map<std::string, FunctionTimer::TimingStats>;

// Long enough to hang: only a reader that waits for the paused one would.
constexpr std::chrono::seconds kHang{30};

bool waitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

class TimingBusyReader : public FreshRegistryInStorageTest {};

TEST_P(TimingBusyReader, AThreadsFirstRecordingAndExitDoNotWaitForAReader) {
  // Odd, so that no block of the library's own (all of even size) pauses.
  const std::string marked(1234, 'm');
  FunctionTimer::recordTiming(marked, 1.0);
  g_paused.store(false);
  g_released.store(false);
  g_pauseSize.store(marked.size() + 1);  // its copy in the reader's snapshot
  std::thread reader([] { (void)FunctionTimer::getStats(); });
  ASSERT_TRUE(waitFor(g_paused)) << "the reader never copied the marked name";

  std::atomic<bool> ended{false};
  std::thread newcomer([&] {
    FunctionTimer::recordTiming("newcomer", 2.0);
    const FunctionTimer::Handle handle("newcomer");
    handle.record(3.0);
  });
  std::thread([&] {
    newcomer.join();
    ended.store(true);
  }).detach();
  const bool exitedBesideTheReader = waitFor(ended);
  g_released.store(true);
  reader.join();
  if (!exitedBesideTheReader) {
    waitFor(ended);  // so that the detached joiner is done with `newcomer`
  }
  EXPECT_TRUE(exitedBesideTheReader) << "the new thread waited for the reader";

  const Registry stats = FunctionTimer::getStats();
  EXPECT_EQ(stats.at("newcomer").count, 2u);
  EXPECT_EQ(stats.at("newcomer").totalTime, 5.0);
  EXPECT_EQ(stats.at(marked).count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Storages, TimingBusyReader,
                         testing::Values(Storage::Exact, Storage::Bounded), storageName);

}  // namespace
