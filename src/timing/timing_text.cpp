// SPDX-License-Identifier: MIT
#include "timing_text.h"

#include <array>
#include <charconv>

namespace gradient::timing_detail {

Utf8Char decodeUtf8(std::string_view text, std::size_t pos) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(pos);
  const Utf8Char invalid{lead, 1, false};
  std::size_t length = 0;
  char32_t codePoint = 0;
  char32_t least = 0;  // the smallest code point of that length: below is overlong
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  // C0 and C1 could only begin overlong forms of ASCII, and 80 to BF are continuation bytes, so
  // two-byte leads start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
    least = 0x10000;
  } else {
    return invalid;
  }
  // Subtracting cannot wrap because `pos` is within `text`; this check keeps the reads in the loop
  // below in bounds.
  if (text.size() - pos < length) {
    return invalid;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byteAt(pos + i);
    if ((next & 0xC0u) != 0x80u) {
      return invalid;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    codePoint = (codePoint << 6u) | (next & 0x3Fu);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80
  // to 0x110000.
  if (codePoint < least || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return invalid;
  }
  return {codePoint, length, true};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decodeUtf8(text, pos);
    if (!c.valid) {
      return false;
    }
    // At least 1, so the loop always advances.
    pos += c.length;
  }
  return true;
}

void appendHex(std::string& out, char32_t value, int digits) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  // Highest digit first: 0x1F with 4 digits gives 001f. Bits above `digits` are dropped, and more
  // than 8 digits would shift past 32 bits.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kDigits[(value >> static_cast<unsigned>(shift)) & 0xFu];
  }
}

void appendShortest(std::string& out, double value) {
  std::array<char, 32> buffer{};  // the longest, -2.2250738585072014e-308, has 24
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

void appendIntegerText(std::string& out, uint64_t value) {
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room.
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

void writeText(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace gradient::timing_detail
