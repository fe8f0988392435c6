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

// FNV-1a over the whole file: pins every pixel of the picture against regressions.
inline uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const uint8_t b : bytes) {
    hash = (hash ^ b) * 0x100000001b3u;
  }
  return hash;
}

// The fingerprint of the 786,486 bytes of gradient.bmp as the program wrote
// them when this was set: it pins every byte of the picture against
// regressions, since nothing else says what each pixel must be. A change of the
// picture on purpose sets it anew: build, run `build/gradient -g`, and take the
// new FNV-1a from the failing test's message (pinnedPictureMismatch in
// picture_diff.h prints it, with the first differing pixel); .ci/run pins the
// same file's md5.
inline constexpr uint64_t kImageHash = 10626859167904818332u;

// The names in a directory, to show that no temporary file was left behind.
inline std::set<std::string> namesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

#endif  // GRADIENT_TESTS_SAVE_CHECKS_H
