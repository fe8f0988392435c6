// SPDX-License-Identifier: MIT
// A library caller as a process of its own: replaces the file named by the
// path argument with the text argument through AtomicFile, so that a test
// can hold the save up at a chosen system call (with strace) and change the
// file system under it, or see which calls it makes. --unsynced saves with
// AtomicFile::Durability::unsynced. Exits 0 once committed; otherwise prints
// the reason and exits 1.
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include <gradient/atomic_file.h>

int main(int argc, char** argv) {
  const bool unsynced = argc == 4 && std::strcmp(argv[1], "--unsynced") == 0;
  if (argc != 3 && !unsynced) {
    std::cerr << "usage: atomic_save [--unsynced] PATH TEXT\n";
    return 2;
  }
  const char* path = argv[argc - 2];
  const char* text = argv[argc - 1];
  std::error_code error;
  gradient::AtomicFile file(path, error, nullptr,
                            unsynced ? gradient::AtomicFile::Durability::unsynced
                                     : gradient::AtomicFile::Durability::synced);
  if (!error) {
    file.write(text, std::strlen(text), error);
  }
  if (!error) {
    file.commit(error);
  }
  if (error) {
    std::cerr << "cannot write '" << path << "': " << error.message() << "\n";
    return 1;
  }
  return 0;
}
