// SPDX-License-Identifier: MIT
// A plugin that records through the shared library, for a program that has
// the static archive linked in and loads the plugin with dlopen.
#include <gradient/timing_decorator.h>

extern "C" __attribute__((visibility("default"))) void recordInPlugin(const char* name,
                                                                      double seconds) {
  FunctionTimer::recordTiming(name, seconds);
}
