// SPDX-License-Identifier: MIT
// The hand-off between a lock-free owner and a lock holder (timing_handoff.h),
// with membarrier and with the owners' own fences. The data both sides touch
// is plain memory: under ThreadSanitizer (the tsan preset) an access that the
// protocol fails to order is a data race and fails the test, and in every
// build no increment of either side may be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "timing_handoff.h"

namespace timing_detail = gradient::timing_detail;

namespace {

constexpr uint64_t kOwnerAccesses = 200'000;

enum class Fencing { Membarrier, OwnFences };

std::string fencingName(const testing::TestParamInfo<Fencing>& info) {
  return info.param == Fencing::Membarrier ? "Membarrier" : "OwnFences";
}

void PrintTo(Fencing fencing, std::ostream* out) {
  *out << (fencing == Fencing::Membarrier ? "membarrier" : "the owners' own fences");
}

class Handoff : public testing::TestWithParam<Fencing> {
 protected:
  void SetUp() override {
    if (GetParam() == Fencing::OwnFences) {
      fences_.useOwnFences();
    } else if (!fences_.useMembarrier()) {
      GTEST_SKIP() << "the kernel offers no private expedited membarrier";
    }
    ASSERT_EQ(fences_.ownersFence(), GetParam() == Fencing::OwnFences);
  }

  timing_detail::Fences fences_;
};

// The direct writer's way: the owner writes the data whenever the gate is
// open; the holder closes it, writes the same data, opens it again.
TEST_P(Handoff, AGateKeepsTheOwnerOutWhileTheHolderWrites) {
  timing_detail::Presence owner;
  timing_detail::Gate gate;
  std::mutex holderLock;  // what the gate's members need held
  uint64_t data = 0;      // plain: only the protocol orders the two sides
  std::atomic<bool> ownerDone{false};
  uint64_t ownerWrites = 0;
  uint64_t holderWrites = 0;

  std::thread ownerThread([&] {
    for (uint64_t i = 0; i < kOwnerAccesses; ++i) {
      owner.enter(fences_.ownersFence());
      if (!gate.isClosed()) {
        ++data;
        ++ownerWrites;
      }
      owner.leave();
    }
    ownerDone.store(true, std::memory_order_release);
  });
  while (!ownerDone.load(std::memory_order_acquire) || holderWrites == 0) {
    const std::lock_guard lock(holderLock);
    gate.close(fences_, owner);
    gate.close(fences_, owner);  // a second close while held does nothing
    EXPECT_TRUE(gate.closedByHolder());
    ++data;
    ++holderWrites;
    gate.open();
    EXPECT_FALSE(gate.closedByHolder());
  }
  ownerThread.join();

  EXPECT_EQ(data, ownerWrites + holderWrites);
  EXPECT_GT(holderWrites, 0u);
}

// The bounded summaries' way: the owner adds into whatever block the pointer
// shows; the taker exchanges the pointer for a fresh block and reads the old
// one once the owner has left it, then frees it.
TEST_P(Handoff, ATakenBlockIsReadOnlyOnceTheOwnerLeftIt) {
  timing_detail::Presence owner;
  std::atomic<uint64_t*> block{new uint64_t(0)};
  std::atomic<bool> ownerDone{false};
  uint64_t taken = 0;
  uint64_t takes = 0;

  std::thread ownerThread([&] {
    for (uint64_t i = 0; i < kOwnerAccesses; ++i) {
      owner.enter(fences_.ownersFence());
      ++*block.load(std::memory_order_seq_cst);
      owner.leave();
    }
    ownerDone.store(true, std::memory_order_release);
  });
  while (!ownerDone.load(std::memory_order_acquire) || takes == 0) {
    const std::unique_ptr<uint64_t> old(block.exchange(new uint64_t(0), std::memory_order_seq_cst));
    fences_.fenceEveryThread();
    while (owner.inside()) {
      std::this_thread::yield();
    }
    taken += *old;
    ++takes;
  }
  ownerThread.join();
  const std::unique_ptr<uint64_t> last(block.load());

  EXPECT_EQ(taken + *last, kOwnerAccesses);
}

INSTANTIATE_TEST_SUITE_P(Fencing, Handoff, testing::Values(Fencing::Membarrier, Fencing::OwnFences),
                         fencingName);

// A gate closed ahead, for an owner not yet shown the data, is closed at
// once and opened by its holder; opening a gate nobody holds does nothing.
TEST(HandoffGate, ClosedAheadUntilTheHolderOpensIt) {
  timing_detail::Gate gate;
  gate.open();
  EXPECT_FALSE(gate.isClosed());
  gate.closeAhead();
  EXPECT_TRUE(gate.isClosed());
  EXPECT_TRUE(gate.closedByHolder());
  gate.open();
  EXPECT_FALSE(gate.isClosed());
  EXPECT_FALSE(gate.closedByHolder());
}

}  // namespace
