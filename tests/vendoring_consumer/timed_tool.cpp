// SPDX-License-Identifier: MIT
// A program that records one duration and prints the basic report: enough
// to show that the installed program starts and has the timing library.
#include <gradient/timing_decorator.h>

int main() {
  gradient::FunctionTimer::recordTiming("installed", 0.5);
  gradient::FunctionTimer::printStats(gradient::FunctionTimer::Basic);
  return gradient::FunctionTimer::getStats().at("installed").count == 1 ? 0 : 1;
}
