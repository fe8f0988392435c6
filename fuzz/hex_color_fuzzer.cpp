// SPDX-License-Identifier: MIT
// hexToVec4 on arbitrary strings: exactly six hex digits give each digit pair
// divided by 255, anything else gives opaque black; alpha is always 1.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "gradient_command.h"

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool sameBits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

void checkColor(const std::string& text) {
  const Vec4 colour = hexToVec4(text);
  float want[3] = {0.0f, 0.0f, 0.0f};
  bool sixDigits = text.size() == 6;
  for (std::size_t i = 0; sixDigits && i < 3; ++i) {
    const int high = digitValue(text[2 * i]);
    const int low = digitValue(text[2 * i + 1]);
    sixDigits = high >= 0 && low >= 0;
    if (sixDigits) {
      want[i] = static_cast<float>(high * 16 + low) / 255.0f;
    }
  }
  if (!sixDigits) {
    want[0] = want[1] = want[2] = 0.0f;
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
