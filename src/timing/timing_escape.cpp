// SPDX-License-Identifier: MIT
#include "timing_escape.h"

#include "timing_text.h"

namespace gradient::timing_detail {
namespace {

// Characters that move the cursor, drive a terminal or reorder the text around
// them: C0 and C1 controls, DEL, the line and paragraph separators, and the
// bidirectional marks, embeddings, overrides and isolates.
bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// For the report: C-style escapes, so that what is shown can be typed back.
// The backslash itself is escaped, so that no name can pose as an escape.
bool escapeForTerminal(std::string& out, const Utf8Char& c) {
  if (!c.valid) {
    out += "\\x";
    appendHex(out, c.codePoint, 2);
    return true;
  }
  switch (c.codePoint) {
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      break;
  }
  if (!isControl(c.codePoint)) {
    return false;
  }
  out += c.codePoint < 0x80 ? "\\x" : "\\u";
  appendHex(out, c.codePoint, c.codePoint < 0x80 ? 2 : 4);
  return true;
}

// For JSON: what RFC 8259 requires (quote, backslash, C0 controls), the other
// controls so that printing the file is as safe as printing the report, and
// each invalid byte as the code point of the same number, so that the text is
// always valid UTF-8.
bool escapeForJson(std::string& out, const Utf8Char& c) {
  if (c.valid && (c.codePoint == '"' || c.codePoint == '\\')) {
    out += '\\';
    out += static_cast<char>(c.codePoint);
    return true;
  }
  if (c.valid && !isControl(c.codePoint)) {
    return false;
  }
  out += "\\u";
  appendHex(out, c.codePoint, 4);
  return true;
}

// For a Prometheus label value: the formats escape backslash, double quote
// and newline, and must be UTF-8, so each byte that is not becomes the code
// point of the same number (as in the JSON export).
bool escapeForLabel(std::string& out, const Utf8Char& c) {
  if (!c.valid) {
    out += static_cast<char>(0xC0 | (c.codePoint >> 6u));
    out += static_cast<char>(0x80 | (c.codePoint & 0x3Fu));
    return true;
  }
  switch (c.codePoint) {
    case '\\':
      out += "\\\\";
      return true;
    case '"':
      out += "\\\"";
      return true;
    case '\n':
      out += "\\n";
      return true;
    default:
      return false;
  }
}

}  // namespace

void appendReportName(std::string& out, std::string_view name) {
  appendEscaped(out, name, escapeForTerminal);
}

void appendCsvName(std::string& out, std::string_view name) {
  if (name.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += name;
    return;
  }
  out += '"';
  for (const char ch : name) {
    out += ch;
    if (ch == '"') {
      out += '"';
    }
  }
  out += '"';
}

void appendJsonName(std::string& out, std::string_view name) {
  appendEscaped(out, name, escapeForJson);
}

void appendLabelValue(std::string& out, std::string_view value) {
  out += '"';
  appendEscaped(out, value, escapeForLabel);
  out += '"';
}

void appendHexBytes(std::string& out, std::string_view name) {
  for (const char ch : name) {
    appendHex(out, static_cast<unsigned char>(ch), 2);
  }
}

}  // namespace gradient::timing_detail
