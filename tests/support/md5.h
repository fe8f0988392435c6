// SPDX-License-Identifier: MIT
// The MD5 of a byte string as 32 lower-case hex digits, as md5sum prints it:
// the picture's fingerprint (tests/gradient.bmp.md5) is an md5, so that the
// tests, the shell checks and a reader with md5sum all compare one value.
#ifndef GRADIENT_TESTS_MD5_H
#define GRADIENT_TESTS_MD5_H

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::string md5Hex(const std::vector<uint8_t>& bytes) {
  static constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9,  14, 20,
                                                 4, 11, 16, 23, 6, 10, 15, 21};
  // K[i] is the integer part of |sin(i + 1)| * 2^32; double precision gets every one right.
  std::array<uint32_t, 64> k{};
  for (std::size_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<uint32_t>(
        std::floor(std::fabs(std::sin(static_cast<double>(i + 1))) * 4294967296.0));
  }
  std::vector<uint8_t> message = bytes;
  const uint64_t bits = uint64_t{bytes.size()} * 8;
  message.push_back(0x80);
  while (message.size() % 64 != 56) {
    message.push_back(0);
  }
  for (int i = 0; i < 8; ++i) {
    message.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  std::array<uint32_t, 4> state = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  const auto rotate = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::array<uint32_t, 16> m{};
    for (std::size_t w = 0; w < 16; ++w) {
      for (std::size_t b = 0; b < 4; ++b) {
        m[w] |= uint32_t{message[block + w * 4 + b]} << (8 * b);
      }
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (std::size_t i = 0; i < 64; ++i) {
      uint32_t f = 0;
      std::size_t g = 0;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      const uint32_t next = b + rotate(a + f + k[i] + m[g], kShift[(i / 16) * 4 + i % 4]);
      a = d;
      d = c;
      c = b;
      b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const uint32_t word : state) {
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<uint8_t>(word >> (8 * i));
      hex += kHex[byte >> 4];
      hex += kHex[byte & 15];
    }
  }
  return hex;
}

#endif  // GRADIENT_TESTS_MD5_H
