// SPDX-License-Identifier: MIT
#include <csignal>
#include <cstdio>
#include <exception>

#include "gradient_command.h"

int main(int argc, char* argv[]) {
  // A reader that went away and the file-size limit then come back as write
  // errors, which the save and the report already handle, instead of killing
  // the program without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return gradientMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gradient: %s\n", e.what());
    return 1;
  }
}
