// SPDX-License-Identifier: MIT
// metadata_carry_over.h - what the replaced file passes on to the new one:
// its permission bits, access ACL and extended attributes, never widened, and
// its owner (see atomic_file.h for which and why).
#ifndef GRADIENT_SAVE_METADATA_CARRY_OVER_H
#define GRADIENT_SAVE_METADATA_CARRY_OVER_H

#include <sys/stat.h>

#include <string>
#include <system_error>

namespace gradient::save_detail {

// The file being replaced: its O_PATH descriptor, where it is and its status.
struct OldFile {
  int file;
  int directory;
  const std::string& name;
  const struct statx& status;
};

// The old file's extended attributes (those the caller may read and set),
// its permission bits and its access ACL, onto the new file.
std::error_code carryOver(const OldFile& old, int file);

// The old owner and group onto the file, as far as the caller may give them.
// True when it tried to give any: the file may not be the caller's now.
bool giveOwner(int fd, const char* path, int flags, const struct statx& old);

}  // namespace gradient::save_detail

#endif  // GRADIENT_SAVE_METADATA_CARRY_OVER_H
