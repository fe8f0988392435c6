// SPDX-License-Identifier: MIT
// temporary_cleanup.h - no named temporary left behind by a signal during the
// command's save.
//
// Where the system offers no unnamed files (no O_TMPFILE, or no /proc) the
// save writes a named temporary beside gradient.bmp. While a TemporaryCleanup
// lives, every signal whose default action ends the process (SIGHUP, SIGINT,
// SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
// SIGPWR, the real-time signals, and the faults SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGTRAP, SIGSYS) first removes the temporary its slot
// names and then ends the program as it would have (so the exit status still
// says which signal it was, and a core is still dumped where it would be). A
// signal that was ignored when the object was made stays ignored (the
// program ignores SIGPIPE and SIGXFSZ). What can still leave a temporary:
// SIGKILL, which no handler sees, while the named temporary exists (from its
// creation to its rename, or in the unnamed case between the link that names
// it and the rename), and a system crash.
#ifndef GRADIENT_TEMPORARY_CLEANUP_H
#define GRADIENT_TEMPORARY_CLEANUP_H

#include <array>
#include <csignal>

#include <gradient/atomic_file.h>

class TemporaryCleanup {
 public:
  TemporaryCleanup();
  TemporaryCleanup(const TemporaryCleanup&) = delete;
  TemporaryCleanup& operator=(const TemporaryCleanup&) = delete;
  // Puts the handlers back as they were.
  ~TemporaryCleanup();

  // For the save to fill (BMPWriter::saveBMPRows, AtomicFile).
  [[nodiscard]] static gradient::AtomicFile::SignalSlot* slot();

 private:
  // Indexed by signal number; `handled` says which this object replaced.
  std::array<struct sigaction, NSIG> before_{};
  std::array<bool, NSIG> handled_{};
};

#endif  // GRADIENT_TEMPORARY_CLEANUP_H
