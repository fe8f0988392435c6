// SPDX-License-Identifier: MIT
// What the tests of saving check: the picture's fingerprint and the names
// left in a directory.
#ifndef GRADIENT_TESTS_SAVE_CHECKS_H
#define GRADIENT_TESTS_SAVE_CHECKS_H

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/md5.h"

// The md5 of the 786,486 bytes of gradient.bmp, from tests/gradient.bmp.md5
// (tests/CMakeLists.txt passes it in): it pins every byte of the picture
// against regressions, since nothing else says what each pixel must be. A
// change of the picture on purpose writes the file anew: build, then
// `cd tests && ../build/gradient -g && md5sum gradient.bmp > gradient.bmp.md5 && rm gradient.bmp`;
// a failing test's message (pinnedPictureMismatch in picture_diff.h) names
// the first differing pixel.
inline constexpr const char* kPictureMd5 = GRADIENT_PICTURE_MD5;

// Whether `bytes` are the pinned picture.
inline bool isPinnedPicture(const std::vector<uint8_t>& bytes) {
  return md5Hex(bytes) == kPictureMd5;
}

// The names in a directory, to show that no temporary file was left behind.
inline std::set<std::string> namesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

#endif  // GRADIENT_TESTS_SAVE_CHECKS_H
