// SPDX-License-Identifier: MIT
// hexToVec4 on arbitrary strings: exactly six hex digits give each digit pair
// divided by 255, anything else gives opaque black; alpha is always 1.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "gradient_command.h"

namespace {

bool sameBits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

void checkColor(const std::string& text) {
  const Vec4 colour = hexToVec4(text);
  // The expected colour from the C library's own reading of hex digits (the
  // C locale's isxdigit, strtol in base 16), not from a second copy of the
  // parser's rule.
  float want[3] = {0.0f, 0.0f, 0.0f};
  const bool sixDigits = text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
                           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                         });
  for (std::size_t i = 0; sixDigits && i < 3; ++i) {
    const std::string pair = text.substr(2 * i, 2);
    want[i] = static_cast<float>(std::strtol(pair.c_str(), nullptr, 16)) / 255.0f;
  }
  // Bit for bit: a NaN or a -0 would otherwise slip through ==.
  FUZZ_CHECK(sameBits(colour.x, want[0]));
  FUZZ_CHECK(sameBits(colour.y, want[1]));
  FUZZ_CHECK(sameBits(colour.z, want[2]));
  FUZZ_CHECK(sameBits(colour.w, 1.0f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkColor(text);
  // Most inputs are not six bytes long; their first six bytes reach the parser too.
  if (size > 6) {
    checkColor(text.substr(0, 6));
  }
  return 0;
}
