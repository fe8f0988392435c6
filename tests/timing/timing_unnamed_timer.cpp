// SPDX-License-Identifier: MIT
// Compiled by two CTest cases, not built into any program: a ScopedTimer that
// is never named ends at once and times nothing, so it must not compile
// under -Wall -Werror, while the named one beside it does.
#include <gradient/timing_decorator.h>

void parse() {
#ifdef GRADIENT_NAMED_TIMER
  const gradient::ScopedTimer timer("parse");
#else
  gradient::ScopedTimer("parse");
#endif
}
