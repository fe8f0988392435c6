// SPDX-License-Identifier: MIT
#include "timing_handoff.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace gradient::timing_detail {

namespace {

// Puts the handshake in timing_handoff.h to work. Fences settles on one of two modes, with
// membarrier_ and ownersFence_ set opposite to each other. Gate::close stores closed_, fences by
// that mode, then yields until the owner's Presence reads as outside. held_ is the lock holder's
// own plain copy of closed_, so a repeated close or open touches no atomic.
bool registerMembarrier() noexcept {
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

}  // namespace

bool Fences::useMembarrier() noexcept {
  if (!tried_) {
    tried_ = true;
    const bool registered = registerMembarrier();
    membarrier_.store(registered, std::memory_order_relaxed);
    ownersFence_.store(!registered, std::memory_order_relaxed);
  }
  return membarrier_.load(std::memory_order_relaxed);
}

void Fences::useOwnFences() noexcept {
  tried_ = true;
  membarrier_.store(false, std::memory_order_relaxed);
  ownersFence_.store(true, std::memory_order_relaxed);
}

bool Fences::renewAfterFork() noexcept {
  // A process that does not use membarrier skips the registration, and a successful one changes no
  // flag.
  if (membarrier_.load(std::memory_order_relaxed) && !registerMembarrier()) {
    useOwnFences();
  }
  return membarrier_.load(std::memory_order_relaxed);
}

void Fences::fenceEveryThread() const noexcept {
  if (membarrier_.load(std::memory_order_relaxed)) {
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  }
}

void Gate::close(const Fences& fences, const Presence& owner) noexcept {
  if (held_) {
    return;
  }
  closeAhead();
  waitFor(fences, owner);
}

void Gate::waitFor(const Fences& fences, const Presence& owner) noexcept {
  fences.fenceEveryThread();
  while (owner.inside()) {
    std::this_thread::yield();  // inside one access, which is short
  }
}

void Gate::closeAhead() noexcept {
  closed_.store(true, std::memory_order_seq_cst);
  held_ = true;
}

void Gate::open() noexcept {
  if (held_) {
    held_ = false;
    // Release order: an owner that reads false here also sees what the holder wrote to the data
    // before opening.
    closed_.store(false, std::memory_order_release);
  }
}

}  // namespace gradient::timing_detail
