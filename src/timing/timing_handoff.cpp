// SPDX-License-Identifier: MIT
#include "timing_handoff.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace gradient::timing_detail {

namespace {

bool registerMembarrier() noexcept {
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

}  // namespace

bool Fences::useMembarrier() noexcept {
  if (!tried_) {
    tried_ = true;
    membarrier_ = registerMembarrier();
    ownersFence_.store(!membarrier_, std::memory_order_relaxed);
  }
  return membarrier_;
}

void Fences::useOwnFences() noexcept {
  tried_ = true;
  membarrier_ = false;
  ownersFence_.store(true, std::memory_order_relaxed);
}

bool Fences::renewAfterFork() noexcept {
  if (membarrier_ && !registerMembarrier()) {
    useOwnFences();
  }
  return membarrier_;
}

void Fences::fenceEveryThread() const noexcept {
  if (membarrier_) {
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  }
}

void Gate::close(const Fences& fences, const Presence& owner) noexcept {
  if (held_) {
    return;
  }
  closed_.store(true, std::memory_order_seq_cst);
  fences.fenceEveryThread();
  while (owner.inside()) {
    std::this_thread::yield();  // inside one access, which is short
  }
  held_ = true;
}

void Gate::closeAhead() noexcept {
  closed_.store(true, std::memory_order_seq_cst);
  held_ = true;
}

void Gate::open() noexcept {
  if (held_) {
    held_ = false;
    closed_.store(false, std::memory_order_release);
  }
}

}  // namespace gradient::timing_detail
