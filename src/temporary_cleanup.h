// SPDX-License-Identifier: MIT
// temporary_cleanup.h - no named temporary left behind by SIGINT, SIGTERM or
// SIGHUP during the command's save.
//
// Where the system offers no unnamed files (no O_TMPFILE, or no /proc) the
// save writes a named temporary beside gradient.bmp. While a TemporaryCleanup
// lives, those three signals first remove the temporary its slot names and
// then end the program as they would have (so the exit status still says
// which signal it was); only SIGKILL can leave the file. A signal that was
// ignored when the object was made stays ignored.
#ifndef GRADIENT_TEMPORARY_CLEANUP_H
#define GRADIENT_TEMPORARY_CLEANUP_H

#include <array>
#include <csignal>

#include "atomic_file.h"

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
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, kSignals.size()> before_{};
};

#endif  // GRADIENT_TEMPORARY_CLEANUP_H
