// SPDX-License-Identifier: MIT
// held_signals.h - signals held back in the calling thread while the save
// does what a signal must not interrupt halfway.
#ifndef GRADIENT_SAVE_HELD_SIGNALS_H
#define GRADIENT_SAVE_HELD_SIGNALS_H

#include <pthread.h>

#include <array>
#include <csignal>

namespace gradient::save_detail {

// Every signal, or only those a failed write raises, held back in the calling
// thread for the object's lifetime.
class HeldSignals {
 public:
  explicit HeldSignals(const sigset_t& signals) {
    ::pthread_sigmask(SIG_BLOCK, &signals, &before_);
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

  static sigset_t all() {
    sigset_t set;
    sigfillset(&set);
    return set;
  }
  [[nodiscard]] const sigset_t& before() const { return before_; }

 private:
  sigset_t before_{};
};

// SIGPIPE and SIGXFSZ held back around writes. takeBack() removes those the
// writes raised before they are let through; one the caller already held
// back and had pending stays pending, as it was not ours.
class QuietWrites {
 public:
  QuietWrites() : held_(quiet()) {
    sigemptyset(&pendingBefore_);
    for (const int signal : kSignals) {
      if (sigismember(&held_.before(), signal) == 1) {
        ::sigpending(&pendingBefore_);
        break;
      }
    }
  }

  void takeBack() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    for (const int signal : kSignals) {
      if (sigismember(&pending, signal) == 1 && sigismember(&pendingBefore_, signal) != 1) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        const timespec now{};
        ::sigtimedwait(&one, nullptr, &now);
      }
    }
  }

 private:
  static constexpr std::array<int, 2> kSignals = {SIGPIPE, SIGXFSZ};
  static sigset_t quiet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kSignals) {
      sigaddset(&set, signal);
    }
    return set;
  }

  HeldSignals held_;
  sigset_t pendingBefore_{};
};

}  // namespace gradient::save_detail

#endif  // GRADIENT_SAVE_HELD_SIGNALS_H
