// SPDX-License-Identifier: MIT
// The timing library in a few lines. The README shows this program and what
// it prints, and CI checks both against it: the durations are fixed, so the
// output is the same on every run.
#include <gradient/timing_decorator.h>

#include <chrono>
#include <iostream>

int main() {
  using namespace std::chrono_literals;
  for (auto duration : {1200us, 950us, 1100us, 4300us}) {
    FunctionTimer::recordTiming("parse", duration);
  }
  FunctionTimer::recordTiming("render", 2.5);  // in seconds
  FunctionTimer::recordTiming("checksum", 40ns);
  FunctionTimer::writeReport(std::cout);
}
