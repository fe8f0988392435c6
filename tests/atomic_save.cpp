// SPDX-License-Identifier: MIT
// A library caller as a process of its own: replaces the file named by the
// first argument with the text of the second through AtomicFile, so that a
// test can hold the save up at a chosen system call (with strace) and change
// the file system under it. Exits 0 once committed; otherwise prints the
// reason and exits 1.
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include "atomic_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: atomic_save PATH TEXT\n";
    return 2;
  }
  std::error_code error;
  gradient::AtomicFile file(argv[1], error);
  if (!error) {
    file.write(argv[2], std::strlen(argv[2]), error);
  }
  if (!error) {
    file.commit(error);
  }
  if (error) {
    std::cerr << "cannot write '" << argv[1] << "': " << error.message() << "\n";
    return 1;
  }
  return 0;
}
