// SPDX-License-Identifier: MIT
// The consumer's own atomic_file.h, which has nothing to do with gradient's.
#ifndef OWN_ATOMIC_FILE_H
#define OWN_ATOMIC_FILE_H

namespace own {
inline constexpr const char* atomicFile = "the consumer's atomic_file.h";
}

#endif
