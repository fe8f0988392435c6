// SPDX-License-Identifier: MIT
// timing_single_registry.h - notices a second copy of the timing library in
// the process. Internal to the timing library.
//
// A static libgradient_timing.a linked into two modules (an executable and a
// shared library, or two shared libraries) gives each its own registry, with
// hidden symbols, so neither sees what the other records. Every copy claims
// one process-wide slot (a symbol of default visibility that the dynamic
// linker binds to one definition); a copy that finds another's claim says so
// once per process, on standard error, in one line that names the fix.
#ifndef GRADIENT_TIMING_SINGLE_REGISTRY_H
#define GRADIENT_TIMING_SINGLE_REGISTRY_H

namespace gradient::timing_detail {

// Cheap after the first call of this copy of the library.
void checkSingleRegistry() noexcept;

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_SINGLE_REGISTRY_H
