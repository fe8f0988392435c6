// SPDX-License-Identifier: MIT
// A program with the static archive linked in (without -rdynamic) that loads
// a plugin linked to the shared library: two registries, which the second to
// be used must report on standard error. Prints "apart" when each copy kept
// its own recordings, as without the warning.
#include <dlfcn.h>

#include <cstdio>

#include <gradient/timing_decorator.h>

int main() {
  FunctionTimer::recordTiming("executable", 1.0);
  void* const plugin = dlopen(TIMING_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  using Record = void (*)(const char*, double);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's result
  const auto record = reinterpret_cast<Record>(dlsym(plugin, "recordInPlugin"));
  if (record == nullptr) {
    std::fprintf(stderr, "dlsym: %s\n", dlerror());
    return 2;
  }
  record("plugin", 1.0);
  const auto stats = FunctionTimer::getStats();
  const bool apart = stats.count("plugin") == 0 && stats.at("executable").count == 1;
  std::printf(apart ? "apart\n" : "not apart\n");
  return apart ? 0 : 1;
}
