// SPDX-License-Identifier: MIT
// timing_text.h - the pieces of text every timing export is made of: UTF-8
// decoding that says which bytes are not UTF-8, hex digits, numbers that read
// back as the same value, and unformatted writes. Internal to the writers.
#ifndef GRADIENT_TIMING_TEXT_H
#define GRADIENT_TIMING_TEXT_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace gradient::timing_detail {

// One decoded character. A byte that does not start a valid UTF-8 sequence
// (stray continuation, overlong form, surrogate, above U+10FFFF, cut short)
// comes back alone, with `valid` false and the byte as `codePoint`.
struct Utf8Char {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

// The character that starts at `pos`, which must be within `text`.
Utf8Char decodeUtf8(std::string_view text, std::size_t pos);

bool isValidUtf8(std::string_view text);

// `value` as `digits` lower-case hex digits.
void appendHex(std::string& out, char32_t value, int digits);

// Appends `text`, letting `escape` write each character it wants written
// differently (it returns false for those to copy as they are).
template <class Escape>
void appendEscaped(std::string& out, std::string_view text, const Escape& escape) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = decodeUtf8(text, pos);
    if (!escape(out, c)) {
      out.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
}

// Shortest text that reads back as the same double (std::to_chars' promise):
// inf, -inf and nan (or -nan) for the others.
void appendShortest(std::string& out, double value);

void appendIntegerText(std::string& out, uint64_t value);

// Unformatted, so the stream's flags, fill, width and locale play no part.
void writeText(std::ostream& out, std::string_view text);

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_TEXT_H
