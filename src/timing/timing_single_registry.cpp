// SPDX-License-Identifier: MIT
#include "timing_single_registry.h"

#include <atomic>
#include <cstdio>

namespace gradient {

namespace gradient_timing_v1 {

// The one claim per process. Default visibility, also in the static archive:
// every copy of the library refers to this name, and the dynamic linker binds
// them all to the first definition it finds (g++ makes it a unique symbol,
// which holds even across libraries loaded with RTLD_LOCAL). The v1 is the
// claim's own layout, not the library's version: copies of different major
// versions in one process keep separate registries too, and find each other
// through the same name.
struct Claim {
  std::atomic<const void*> owner{nullptr};
  std::atomic<bool> reported{false};
};
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): shared on purpose
inline __attribute__((visibility("default"))) Claim registryClaim;

}  // namespace gradient_timing_v1

namespace timing_detail {
namespace {

// What identifies this copy: an object of its own, whose address differs
// from that of every other copy's.
const char kThisCopy = 0;
std::atomic<bool> g_checked{false};

}  // namespace

void checkSingleRegistry() noexcept {
  if (g_checked.load(std::memory_order_acquire)) {
    return;
  }
  gradient_timing_v1::Claim& claim = gradient_timing_v1::registryClaim;
  const void* owner = nullptr;
  if (!claim.owner.compare_exchange_strong(owner, &kThisCopy) && owner != &kThisCopy &&
      !claim.reported.exchange(true)) {
    // The one message the library prints itself: nothing else would tell the
    // program that its reports miss what another module recorded.
    std::fputs(
        "gradient_timing: a second timing registry in this process (the static "
        "libgradient_timing.a is linked into more than one module, and each records apart); "
        "link every module to the shared libgradient_timing.so." GRADIENT_TIMING_SOVERSION
        " instead (gradient::timing "
        "built without -DGRADIENT_SHARED=OFF)\n",
        stderr);
  }
  g_checked.store(true, std::memory_order_release);
}

}  // namespace timing_detail

}  // namespace gradient
