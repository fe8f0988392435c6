// SPDX-License-Identifier: MIT
#include "temporary_cleanup.h"

#include <csignal>
#include <cstddef>

namespace {

// A signal handler can reach nothing but static storage.
gradient::AtomicFile::SignalSlot temporary;

// The signals whose default action ends the process, besides the real-time
// ones (whose numbers are known only at run time). SIGKILL and SIGSTOP cannot
// be handled; the rest (SIGCHLD, SIGCONT, SIGWINCH, SIGURG, SIGTSTP, ...)
// leave the process running.
constexpr std::array kEndingSignals = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

extern "C" void removeTemporaryAndEnd(int signal) {
  gradient::AtomicFile::removeTemporary(temporary);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal, &standard, nullptr);
  // Held back until the handler returns, then delivered with its default
  // action: the program ends as the signal would have ended it.
  ::raise(signal);
}

}  // namespace

TemporaryCleanup::TemporaryCleanup() {
  struct sigaction handler {};
  handler.sa_handler = removeTemporaryAndEnd;
  sigfillset(&handler.sa_mask);  // one handler at a time
  const auto take = [&](int signal) {
    const auto at = static_cast<std::size_t>(signal);
    ::sigaction(signal, nullptr, &before_.at(at));
    if (before_.at(at).sa_handler != SIG_IGN) {
      handled_.at(at) = ::sigaction(signal, &handler, nullptr) == 0;
    }
  };
  for (const int signal : kEndingSignals) {
    take(signal);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    take(signal);
  }
}

TemporaryCleanup::~TemporaryCleanup() {
  for (std::size_t signal = 1; signal < handled_.size(); ++signal) {
    if (handled_.at(signal)) {
      ::sigaction(static_cast<int>(signal), &before_.at(signal), nullptr);
    }
  }
}

gradient::AtomicFile::SignalSlot* TemporaryCleanup::slot() {
  return &temporary;
}
