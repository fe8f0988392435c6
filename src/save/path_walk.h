// SPDX-License-Identifier: MIT
// path_walk.h - finding the target: the path looked up one component at a
// time, each relative to the directory before, with every link followed
// under the protected-symlinks rule (see atomic_file.h).
#ifndef GRADIENT_SAVE_PATH_WALK_H
#define GRADIENT_SAVE_PATH_WALK_H

#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>

#include "descriptors.h"

namespace gradient::save_detail {

struct Target {
  Fd directory;                        // where `name` is, O_PATH
  std::string name;                    // the last component, links followed
  Fd file;                             // O_PATH of what is there now, if anything
  std::optional<struct statx> status;  // its status
};

// Where a path leads.
struct Walked {
  std::error_code error;  // why the walk stopped, if it did
  Target target;          // its directory and name, when it did not
  // What the system itself reaches through the name's first final link, when
  // there was one: for a /proc link to a pipe or a deleted file the text of
  // the link does not lead there.
  Fd reached;
  // Whether a final link was a /proc one (/dev/stdout leads to one): what it
  // reaches is another descriptor's file, written in place.
  bool throughProc = false;
};

// Looks the path up one component at a time, as the system would.
Walked walkPath(const std::string& path);

}  // namespace gradient::save_detail

#endif  // GRADIENT_SAVE_PATH_WALK_H
