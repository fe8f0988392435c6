// SPDX-License-Identifier: MIT
// POSIX access ACLs in the kernel's format, for the tests that plant them.
#ifndef GRADIENT_TESTS_ACL_H
#define GRADIENT_TESTS_ACL_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// A version, then (tag, permission, id) entries sorted by tag and id.
inline std::string aclBytes(const std::vector<std::array<uint32_t, 3>>& entries) {
  std::string bytes;
  const auto put = [&bytes](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      bytes.push_back(static_cast<char>(value >> (8 * i)));
    }
  };
  put(2, 4);
  for (const auto& [tag, permission, id] : entries) {
    put(tag, 2);
    put(permission, 2);
    put(id, 4);
  }
  return bytes;
}

inline constexpr uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                          kOther = 0x20;
inline constexpr uint32_t kNoId = 0xFFFFFFFF;

#endif  // GRADIENT_TESTS_ACL_H
