// SPDX-License-Identifier: MIT
// The consumer's own grid2.h, which has nothing to do with gradient's.
#ifndef OWN_GRID2_H
#define OWN_GRID2_H

namespace own {
inline constexpr const char* grid2 = "the consumer's grid2.h";
}

#endif
