// SPDX-License-Identifier: MIT
// timing_handoff.h - lets one thread (the owner) touch data without a lock
// while another (the taker, which holds a lock of its own) keeps it out of
// that data or takes the data away. Internal to the timing library.
//
// The owner announces each access (Presence::enter, then leave), and only
// then looks whether the data is still its own: a Gate left open, or a
// pointer the taker has not exchanged. The taker first makes the data not
// the owner's (closes the gate, or exchanges the pointer), then fences every
// thread and waits while the owner is present. Each side stores, then loads
// what the other stored, so that either the owner sees the data gone and
// stays out, or the taker sees the owner inside and waits until it leaves.
// That needs a full fence between each side's store and its load: the taker
// pays for both with Linux's membarrier, where the kernel has it, so that
// the owner's announcement is a plain store; without it (Fences says which)
// the owner announces with a sequentially consistent exchange, and the
// taker's own sequentially consistent operations are fence enough.
#ifndef GRADIENT_TIMING_HANDOFF_H
#define GRADIENT_TIMING_HANDOFF_H

#include <atomic>

namespace gradient::timing_detail {

// Whether owners announce with a fence of their own or takers fence every
// thread for them. A process's choice, made once its first owner exists;
// the caller serialises the members that make it, and orders them before
// the takers that fence (as a lock that both take does).
class Fences {
 public:
  constexpr Fences() = default;

  // Registers the process for membarrier the first time it is called, and
  // returns whether takers fence with it (false: owners fence themselves).
  bool useMembarrier() noexcept;
  // Owners fence themselves from now on, whatever the kernel offers.
  void useOwnFences() noexcept;
  // A forked child is a new address space, registered anew; where that
  // fails, its owners fence themselves. Returns whether membarrier is used.
  bool renewAfterFork() noexcept;

  // Whether an owner must announce itself with a fence of its own; any thread.
  [[nodiscard]] bool ownersFence() const noexcept {
    return ownersFence_.load(std::memory_order_relaxed);
  }
  // The taker's fence, after its store and before its load: a full fence on
  // every thread of the process, or nothing where owners fence themselves.
  void fenceEveryThread() const noexcept;

 private:
  std::atomic<bool> membarrier_{false};
  bool tried_ = false;
  std::atomic<bool> ownersFence_{true};
};

// One owner's announcement that it is inside an access.
class Presence {
 public:
  // `fence`: the owner's own full fence (Fences::ownersFence()).
  void enter(bool fence) noexcept {
    if (fence) [[unlikely]] {
      inside_.exchange(true, std::memory_order_seq_cst);
    } else {
      inside_.store(true, std::memory_order_relaxed);
      // Keeps the compiler from moving the owner's next load above the
      // store; the taker's membarrier orders them on the processor.
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
  }
  void leave() noexcept { inside_.store(false, std::memory_order_release); }

  // The taker's look, after its fence; true while the owner is inside.
  [[nodiscard]] bool inside() const noexcept { return inside_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<bool> inside_{false};
};

// Keeps one owner out of data that the holder of a lock uses. Every member
// but isClosed is the lock holder's, and the lock guards them.
class Gate {
 public:
  // Closes the gate and waits until `owner` has left the access it may be
  // inside; closing a gate already closed does nothing.
  void close(const Fences& fences, const Presence& owner) noexcept;
  // Closes the gate for an owner that cannot be inside yet (it has not been
  // shown the data), so with no fence and no wait; or, followed by waitFor,
  // for one that may be.
  void closeAhead() noexcept;
  // After closeAhead: fences and waits until `owner` has left the access it
  // may be inside. Any thread; the gate's lock need not be held.
  static void waitFor(const Fences& fences, const Presence& owner) noexcept;
  // Opens the gate, if the holder closed it.
  void open() noexcept;
  [[nodiscard]] bool closedByHolder() const noexcept { return held_; }

  // The owner's look, after its Presence::enter.
  [[nodiscard]] bool isClosed() const noexcept { return closed_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<bool> closed_{false};
  bool held_ = false;
};

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_HANDOFF_H
