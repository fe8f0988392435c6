#include "timing_report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace timing_detail {
namespace {

// The time fields, in the column order every writer uses.
constexpr std::size_t kFieldCount = 9;
constexpr std::array<std::string_view, kFieldCount> kReportHeadings = {
    "total", "mean", "min", "median", "p90", "p95", "p99", "p99.9", "max"};
constexpr std::array<std::string_view, kFieldCount> kExportKeys = {
    "total_s", "mean_s", "min_s", "median_s", "p90_s", "p95_s", "p99_s", "p999_s", "max_s"};

constexpr std::string_view kEmptyReport = "No timing statistics available.\n";
constexpr std::string_view kCsvLineEnd = "\r\n";  // RFC 4180 ends records with CRLF
constexpr std::string_view kColumnGap = "  ";

// One name with samples and its figures, in seconds.
struct Row {
  const std::string* name;
  uint64_t calls;
  std::array<double, kFieldCount> seconds;
};

// Names without samples (count 0, only possible by writing stats_ directly)
// have no mean or percentiles to show, so they get no row.
std::vector<Row> rowsOf(const Snapshot& snapshot) {
  std::vector<Row> rows;
  rows.reserve(snapshot.size());
  for (const auto& [name, entry] : snapshot) {
    if (entry.count == 0) {
      continue;
    }
    const FunctionTimer::PercentileStats p = FunctionTimer::calculatePercentiles(entry.samples);
    const double mean = entry.totalTime / static_cast<double>(entry.count);
    rows.push_back({&name,
                    entry.count,
                    {entry.totalTime, mean, p.min, p.median, p.p90, p.p95, p.p99, p.p999, p.max}});
  }
  return rows;
}

// std::string compares through char_traits<char>, which orders bytes as
// unsigned char: byte order, whatever the signedness of char.
void sortByName(std::vector<Row>& rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return *a.name < *b.name; });
}

// Largest total first; a NaN total says nothing about size, so those go last.
void sortByTotal(std::vector<Row>& rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    const double x = a.seconds[0];
    const double y = b.seconds[0];
    if (std::isnan(x) != std::isnan(y)) {
      return std::isnan(y);
    }
    if (!std::isnan(x) && x != y) {
      return x > y;
    }
    return *a.name < *b.name;
  });
}

// Unformatted, so the stream's flags, fill, width and locale play no part.
void writeText(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// ---- Names -----------------------------------------------------------------

// One decoded character. A byte that does not start a valid UTF-8 sequence
// (stray continuation, overlong form, surrogate, above U+10FFFF, cut short)
// comes back alone, with `valid` false and the byte as `codePoint`.
struct Utf8Char {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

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
  if (text.size() - pos < length) {
    return invalid;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byteAt(pos + i);
    if ((next & 0xC0u) != 0x80u) {
      return invalid;
    }
    codePoint = (codePoint << 6u) | (next & 0x3Fu);
  }
  if (codePoint < least || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return invalid;
  }
  return {codePoint, length, true};
}

// Characters that move the cursor, drive a terminal or reorder the text around
// them: C0 and C1 controls, DEL, the line and paragraph separators, and the
// bidirectional marks, embeddings, overrides and isolates.
bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendHex(std::string& out, char32_t value, int digits) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kDigits[(value >> static_cast<unsigned>(shift)) & 0xFu];
  }
}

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

// Columns a terminal gives a character: 0 for combining marks and zero-width
// characters, 2 for wide East Asian characters and emoji, 1 otherwise. The
// main blocks only, not the whole Unicode width tables: enough that names in
// common scripts line up.
std::size_t columnsOf(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kZeroWidth[] = {{0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
                                         {0x200B, 0x200D}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
                                         {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}};
  static constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
                                    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
                                    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
                                    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
                                    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  const auto within = [c](const Range& r) { return c >= r.first && c <= r.last; };
  if (std::any_of(std::begin(kZeroWidth), std::end(kZeroWidth), within)) {
    return 0;
  }
  return std::any_of(std::begin(kWide), std::end(kWide), within) ? 2 : 1;
}

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = decodeUtf8(text, pos);
    width += c.valid ? columnsOf(c.codePoint) : 1;
    pos += c.length;
  }
  return width;
}

// ---- Numbers -----------------------------------------------------------------

// Shortest text that reads back as the same double (std::to_chars' promise).
void appendShortest(std::string& out, double value) {
  std::array<char, 32> buffer{};  // the longest, -2.2250738585072014e-308, has 24
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

void appendIntegerText(std::string& out, uint64_t value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

struct Unit {
  std::string_view name;
  double perSecond;  // exact powers of ten, so that scaling rounds once
};
constexpr std::array<Unit, 4> kUnits = {{{"s", 1.0}, {"ms", 1e3}, {"\xC2\xB5s", 1e6}, {"ns", 1e9}}};

// The decimal exponent of `value` once rounded to three significant digits,
// so that 999.7 counts as 1.00e+03. `text` receives that scientific form.
int roundedExponent(double value, std::array<char, 32>& text, char*& textEnd) {
  textEnd =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::scientific, 2)
          .ptr;
  const char* const sign = std::find(text.data(), textEnd, 'e') + 1;
  int exponent = 0;
  std::from_chars(sign + 1, textEnd, exponent);
  return *sign == '-' ? -exponent : exponent;
}

// `seconds` in a unit, to three significant digits at least. Fixed point while
// it is no wider than d.dde±XX: a rounded decimal exponent from -4 to 7 (the
// fixed forms of 1.23e-05 and of 1.23e+08 would take nine characters).
std::string formatInUnit(double seconds, const Unit& unit) {
  if (std::isnan(seconds)) {
    return "nan";
  }
  if (std::isinf(seconds)) {
    return seconds > 0 ? "inf" : "-inf";
  }
  if (seconds == 0.0) {
    return "0";  // -0 too: the sign of a zero duration means nothing to a reader
  }
  const double value = seconds * unit.perSecond;
  std::array<char, 32> buffer{};
  char* scientificEnd = nullptr;
  const int exponent = roundedExponent(value, buffer, scientificEnd);
  if (exponent < -4 || exponent > 7) {
    return {buffer.data(), scientificEnd};
  }
  const int decimals = std::max(0, 2 - exponent);
  char* const fixedEnd = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::fixed, decimals)
                             .ptr;
  return {buffer.data(), fixedEnd};
}

// ---- Report table --------------------------------------------------------------

struct Column {
  std::string heading;
  std::vector<std::string> cells;  // one per row
  bool leftAligned = false;
};

// The unit in which the column's typical value (the upper median of its
// finite nonzero magnitudes) shows between 1 and 1000, so that columns of
// similar figures share a unit and the values far from the typical one still
// keep three significant digits; s from 1000 s up, ns below 1 ns, and s for a
// column of zeros, NaNs and infinities. A unit in which some finite value
// would overflow to infinity is never taken.
const Unit& unitFor(const std::vector<Row>& rows, std::size_t field) {
  std::vector<double> magnitudes;
  for (const Row& row : rows) {
    const double seconds = row.seconds[field];
    if (std::isfinite(seconds) && seconds != 0.0) {
      magnitudes.push_back(std::fabs(seconds));
    }
  }
  if (magnitudes.empty()) {
    return kUnits.front();
  }
  const auto middle = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() / 2);
  std::nth_element(magnitudes.begin(), middle, magnitudes.end());
  const double typical = *middle;
  const double largest = *std::max_element(magnitudes.begin(), magnitudes.end());

  const Unit* chosen = &kUnits.front();
  std::array<char, 32> scratch{};
  char* scratchEnd = nullptr;
  for (const Unit& unit : kUnits) {
    if (std::isinf(largest * unit.perSecond)) {
      break;
    }
    chosen = &unit;
    if (roundedExponent(typical * unit.perSecond, scratch, scratchEnd) >= 0) {
      break;
    }
  }
  return *chosen;
}

Column timeColumn(const std::vector<Row>& rows, std::size_t field) {
  const Unit& unit = unitFor(rows, field);
  Column column;
  column.heading = std::string(kReportHeadings[field]) + " (" + std::string(unit.name) + ")";
  for (const Row& row : rows) {
    column.cells.push_back(formatInUnit(row.seconds[field], unit));
  }
  return column;
}

void appendPadded(std::string& line, const std::string& cell, std::size_t width, bool left) {
  const std::string padding(width - displayWidth(cell), ' ');
  line += left ? cell + padding : padding + cell;
}

}  // namespace

// After the table, so that a reader of it knows that it is short.
void writeDroppedLine(std::ostream& out, uint64_t dropped) {
  if (dropped == 0) {
    return;
  }
  std::string line = "dropped: ";
  appendIntegerText(line, dropped);
  line += dropped == 1 ? " duration could not be stored (out of memory) and is in no row\n"
                       : " durations could not be stored (out of memory) and are in no row\n";
  writeText(out, line);
}

void writeReport(std::ostream& out, const Snapshot& snapshot, uint64_t dropped) {
  std::vector<Row> rows = rowsOf(snapshot);
  if (rows.empty()) {
    writeText(out, kEmptyReport);
    writeDroppedLine(out, dropped);
    return;
  }
  sortByTotal(rows);

  std::vector<Column> columns;
  Column names{"name", {}, true};
  Column calls{"calls", {}, false};
  for (const Row& row : rows) {
    names.cells.emplace_back();
    appendEscaped(names.cells.back(), *row.name, escapeForTerminal);
    calls.cells.emplace_back();
    appendIntegerText(calls.cells.back(), row.calls);
  }
  columns.push_back(std::move(names));
  columns.push_back(std::move(calls));
  for (std::size_t field = 0; field < kFieldCount; ++field) {
    columns.push_back(timeColumn(rows, field));
  }

  std::vector<std::size_t> widths;
  for (const Column& column : columns) {
    std::size_t width = displayWidth(column.heading);
    for (const std::string& cell : column.cells) {
      width = std::max(width, displayWidth(cell));
    }
    widths.push_back(width);
  }

  // The heading row, then the rows; the name column is the only one padded
  // on the right, and it is never the last, so no line ends in a blank.
  std::string line;
  for (std::size_t r = 0; r <= rows.size(); ++r) {
    line.clear();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) {
        line += kColumnGap;
      }
      const Column& column = columns[c];
      appendPadded(line, r == 0 ? column.heading : column.cells[r - 1], widths[c],
                   column.leftAligned);
    }
    line += '\n';
    writeText(out, line);
  }
  writeDroppedLine(out, dropped);
}

void writeReport(std::ostream& out, const Snapshot& snapshot) {
  writeReport(out, snapshot, 0);
}

void writeCsv(std::ostream& out, const Snapshot& snapshot) {
  std::vector<Row> rows = rowsOf(snapshot);
  sortByName(rows);

  std::string line = "name,calls";
  for (const std::string_view key : kExportKeys) {
    line += ',';
    line += key;
  }
  line += kCsvLineEnd;
  writeText(out, line);

  for (const Row& row : rows) {
    line.clear();
    const std::string& name = *row.name;
    if (name.find_first_of(",\"\r\n") == std::string::npos) {
      line += name;
    } else {
      line += '"';
      for (const char ch : name) {
        line += ch;
        if (ch == '"') {
          line += '"';
        }
      }
      line += '"';
    }
    line += ',';
    appendIntegerText(line, row.calls);
    for (const double seconds : row.seconds) {
      line += ',';
      if (std::isnan(seconds)) {
        line += "nan";  // to_chars may write -nan; readers expect one spelling
      } else {
        appendShortest(line, seconds);  // inf and -inf as they are
      }
    }
    line += kCsvLineEnd;
    writeText(out, line);
  }
}

void writeJson(std::ostream& out, const Snapshot& snapshot, uint64_t dropped) {
  std::vector<Row> rows = rowsOf(snapshot);
  sortByName(rows);
  std::string end = "]}\n";
  if (dropped != 0) {
    end = "], \"dropped\": ";
    appendIntegerText(end, dropped);
    end += "}\n";
  }

  if (rows.empty()) {
    writeText(out, "{\"timings\": [");
    writeText(out, end);
    return;
  }
  writeText(out, "{\"timings\": [\n");
  std::string line;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    line = R"(  {"name": ")";
    appendEscaped(line, *row.name, escapeForJson);
    line += R"(", "calls": )";
    appendIntegerText(line, row.calls);
    for (std::size_t field = 0; field < kFieldCount; ++field) {
      line += ", \"";
      line += kExportKeys[field];
      line += "\": ";
      const double seconds = row.seconds[field];
      if (!std::isfinite(seconds)) {
        line += "null";  // JSON has no NaN or infinity
      } else if (seconds == 0.0 && std::signbit(seconds)) {
        // Parsers read "-0" as the integer 0 and lose the sign; "-0.0" is a double.
        line += "-0.0";
      } else {
        appendShortest(line, seconds);
      }
    }
    line += r + 1 < rows.size() ? "},\n" : "}\n";
    writeText(out, line);
  }
  writeText(out, end);
}

void writeJson(std::ostream& out, const Snapshot& snapshot) {
  writeJson(out, snapshot, 0);
}

std::size_t displayColumns(std::string_view text) {
  return displayWidth(text);
}

}  // namespace timing_detail
