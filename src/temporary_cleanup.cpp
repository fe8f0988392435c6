// SPDX-License-Identifier: MIT
#include "temporary_cleanup.h"

#include <csignal>
#include <cstddef>

namespace {

// A signal handler can reach nothing but static storage.
gradient::AtomicFile::SignalSlot temporary;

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
  sigemptyset(&handler.sa_mask);
  for (const int signal : kSignals) {
    sigaddset(&handler.sa_mask, signal);  // one handler at a time
  }
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], nullptr, &before_[i]);
    if (before_[i].sa_handler != SIG_IGN) {
      ::sigaction(kSignals[i], &handler, nullptr);
    }
  }
}

TemporaryCleanup::~TemporaryCleanup() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &before_[i], nullptr);
  }
}

gradient::AtomicFile::SignalSlot* TemporaryCleanup::slot() {
  return &temporary;
}
