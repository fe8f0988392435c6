// SPDX-License-Identifier: MIT
// The readable report and the CSV and JSON exports on arbitrary names (any
// bytes: controls, bytes from 0x80 up, broken and valid UTF-8, NUL, empty)
// and hostile durations (raw doubles: NaN, infinities, negatives, -0.0,
// subnormals, huge), recorded through FunctionTimer as a program would.
//
// Input: records until the input ends. A record is a length byte (the low six
// bits: the name's length), the name, a count byte (the low two bits plus
// one: how many durations) and that many durations of 8 raw bytes each.
//
// Properties:
// - JSON: the text is valid UTF-8 and valid JSON (RFC 8259), one row per name
//   with samples, sorted by name bytes; each row's name reads back as the
//   name's characters, each byte that is not valid UTF-8 as the code point of
//   that byte; its calls are the name's count.
// - CSV: the header and one row per name, every record 11 fields (RFC 4180
//   quoting), each name read back byte for byte, in byte order.
// - Report: the heading and one line per name, or the one empty-report line;
//   every line ends at the heading's display width, or short of it by no more
//   than its last value's unit slot; none ends in a blank. A name too wide
//   for the name column adds a line of its own, above a row with a blank
//   name cell.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gradient/timing_decorator.h>

#include "fuzz_support.h"
#include "timing_report.h"

// The timing library's internal names, which this file uses.
namespace timing_detail = gradient::timing_detail;

namespace {

// ---- UTF-8 -------------------------------------------------------------------

// The code point at `pos` and its length, or nothing valid: {byte, 1, false}.
struct Decoded {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

Decoded decode(std::string_view s, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = at(pos);
  if (b < 0x80)
    return {b, 1, true};
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1Fu, least = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0Fu, least = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07u, least = 0x10000;
  } else {
    return {b, 1, false};
  }
  if (s.size() - pos < n)
    return {b, 1, false};
  for (std::size_t i = 1; i < n; ++i) {
    if ((at(pos + i) & 0xC0u) != 0x80u)
      return {b, 1, false};
    cp = (cp << 6u) | (at(pos + i) & 0x3Fu);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return {b, 1, false};
  return {cp, n, true};
}

bool validUtf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode(s, pos);
    if (!d.valid)
      return false;
    pos += d.length;
  }
  return true;
}

// What JSON must read back for a name.
std::u32string expectedJsonName(std::string_view name) {
  std::u32string out;
  for (std::size_t pos = 0; pos < name.size();) {
    const Decoded d = decode(name, pos);
    out += d.codePoint;
    pos += d.length;
  }
  return out;
}

// ---- JSON ----------------------------------------------------------------------

// A strict RFC 8259 reader that keeps what the checks need: every string
// decoded, every "name" and "calls" of the rows.
class Json {
 public:
  explicit Json(std::string_view text) : text_(text) {}

  std::vector<std::u32string> names;
  std::vector<std::string> calls;  // the number's text

  bool parse() {
    skipBlanks();
    if (!value())
      return false;
    skipBlanks();
    return pos_ == text_.size();
  }

 private:
  bool value() {
    if (pos_ >= text_.size())
      return false;
    switch (text_[pos_]) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        std::u32string ignored;
        return string(ignored);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number(nullptr);
    }
  }

  bool object() {
    ++pos_;
    skipBlanks();
    if (peek('}'))
      return ++pos_, true;
    for (;;) {
      skipBlanks();
      std::u32string key;
      if (!string(key))
        return false;
      skipBlanks();
      if (!peek(':'))
        return false;
      ++pos_;
      skipBlanks();
      if (key == U"name" && peek('"')) {
        names.emplace_back();
        if (!string(names.back()))
          return false;
      } else if (key == U"calls") {
        calls.emplace_back();
        if (!number(&calls.back()))
          return false;
      } else if (!value()) {
        return false;
      }
      skipBlanks();
      if (peek('}'))
        return ++pos_, true;
      if (!peek(','))
        return false;
      ++pos_;
    }
  }

  bool array() {
    ++pos_;
    skipBlanks();
    if (peek(']'))
      return ++pos_, true;
    for (;;) {
      skipBlanks();
      if (!value())
        return false;
      skipBlanks();
      if (peek(']'))
        return ++pos_, true;
      if (!peek(','))
        return false;
      ++pos_;
    }
  }

  bool hex4(char32_t& out) {
    if (text_.size() - pos_ < 4)
      return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0)
        return false;
      out = out * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }

  bool string(std::u32string& out) {
    if (!peek('"'))
      return false;
    ++pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"')
        return ++pos_, true;
      if (c < 0x20)
        return false;  // raw control characters are not allowed
      if (c != '\\') {
        const Decoded d = decode(text_, pos_);
        if (!d.valid)
          return false;
        out += d.codePoint;
        pos_ += d.length;
        continue;
      }
      if (++pos_ >= text_.size())
        return false;
      const char e = text_[pos_++];
      static constexpr std::string_view kSimple = "\"\\/bfnrt";
      static constexpr std::u32string_view kMeant = U"\"\\/\b\f\n\r\t";
      if (const std::size_t k = kSimple.find(e); k != std::string_view::npos) {
        out += kMeant[k];
      } else if (e == 'u') {
        char32_t unit = 0;
        if (!hex4(unit))
          return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {  // a surrogate pair
          char32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u")
            return false;
          pos_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
            return false;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return false;
        }
        out += unit;
      } else {
        return false;
      }
    }
    return false;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool number(std::string* text) {
    const std::size_t start = pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
        ++pos_;
      return pos_ > from;
    };
    if (peek('-'))
      ++pos_;
    if (peek('0')) {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (peek('.')) {
      ++pos_;
      if (!digits())
        return false;
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      if (peek('+') || peek('-'))
        ++pos_;
      if (!digits())
        return false;
    }
    if (text != nullptr)
      *text = std::string(text_.substr(start, pos_ - start));
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word)
      return false;
    pos_ += word.size();
    return true;
  }

  [[nodiscard]] bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- CSV -----------------------------------------------------------------------

// RFC 4180 records with CRLF line ends; nothing when the text is malformed.
bool parseCsv(std::string_view text, std::vector<std::vector<std::string>>& records) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::vector<std::string> fields(1);
    for (;;) {
      std::string& field = fields.back();
      if (pos < text.size() && text[pos] == '"') {
        ++pos;
        for (;;) {
          if (pos >= text.size())
            return false;
          if (text[pos] == '"') {
            if (pos + 1 < text.size() && text[pos + 1] == '"') {
              field += '"';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          field += text[pos++];
        }
      } else {
        while (pos < text.size() && text[pos] != ',' && text[pos] != '\r' && text[pos] != '\n' &&
               text[pos] != '"')
          field += text[pos++];
      }
      if (text.substr(pos, 2) == "\r\n") {
        pos += 2;
        break;
      }
      if (pos >= text.size() || text[pos] != ',')
        return false;
      ++pos;
      fields.emplace_back();
    }
    records.push_back(std::move(fields));
  }
  return true;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    FUZZ_CHECK(end != std::string_view::npos);  // every line ends
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  FunctionTimer::clearStats();
  std::map<std::string, uint64_t> counts;  // byte order, as the exports sort
  while (!input.empty()) {
    const std::size_t length = input.take<uint8_t>() & 0x3Fu;
    std::string name;
    for (std::size_t i = 0; i < length; ++i)
      name += static_cast<char>(input.take<uint8_t>());
    const int durations = (input.take<uint8_t>() & 0x3) + 1;
    for (int i = 0; i < durations; ++i)
      FunctionTimer::recordTiming(name, input.take<double>());
    counts[name] += static_cast<uint64_t>(durations);
  }

  std::ostringstream jsonOut;
  FunctionTimer::writeJson(jsonOut);
  const std::string jsonText = jsonOut.str();
  FUZZ_CHECK(validUtf8(jsonText));
  Json json(jsonText);
  FUZZ_CHECK(json.parse());
  FUZZ_CHECK(json.names.size() == counts.size());
  FUZZ_CHECK(json.calls.size() == counts.size());
  std::size_t row = 0;
  for (const auto& [name, count] : counts) {
    FUZZ_CHECK(json.names[row] == expectedJsonName(name));
    FUZZ_CHECK(json.calls[row] == std::to_string(count));
    ++row;
  }

  std::ostringstream csvOut;
  FunctionTimer::writeCsv(csvOut);
  std::vector<std::vector<std::string>> records;
  FUZZ_CHECK(parseCsv(csvOut.str(), records));
  FUZZ_CHECK(records.size() == counts.size() + 1);
  for (const std::vector<std::string>& record : records)
    FUZZ_CHECK(record.size() == 11);
  FUZZ_CHECK(records[0][0] == "name" && records[0][10] == "max_s");
  row = 1;
  for (const auto& [name, count] : counts) {
    FUZZ_CHECK(records[row][0] == name);
    FUZZ_CHECK(records[row][1] == std::to_string(count));
    ++row;
  }

  std::ostringstream reportOut;
  FunctionTimer::writeReport(reportOut);
  const std::string reportText = reportOut.str();
  const std::vector<std::string_view> lines = linesOf(reportText);
  if (counts.empty()) {
    FUZZ_CHECK(lines.size() == 1 && lines[0] == "No timing statistics available.");
  } else {
    const auto alone =
        static_cast<std::size_t>(std::count_if(counts.begin(), counts.end(), [](const auto& entry) {
          return timing_detail::standsAlone(entry.first);
        }));
    FUZZ_CHECK(lines.size() == counts.size() + 1 + alone);
    // The heading ends at the table's full width. A row ends there too, or
    // short of it by the unit slot of its last value: a blank and at most two
    // columns of unit ("ms"), which a shorter unit or none leaves unwritten,
    // as no line ends in a blank. A line that does not is a name standing
    // alone, above a row whose name cell is blank.
    const std::size_t width = timing_detail::displayColumns(lines[0]);
    const auto isRow = [width](std::string_view line) {
      const std::size_t lineWidth = timing_detail::displayColumns(line);
      return lineWidth <= width && lineWidth + 3 >= width;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
      FUZZ_CHECK(!lines[i].empty() && lines[i].back() != ' ');
      if (!isRow(lines[i])) {
        FUZZ_CHECK(i > 0 && timing_detail::displayColumns(lines[i]) > 60);
        FUZZ_CHECK(i + 1 < lines.size() && lines[i + 1].front() == ' ' && isRow(lines[i + 1]));
      }
    }
  }
  return 0;
}
