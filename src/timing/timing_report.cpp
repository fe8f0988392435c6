// SPDX-License-Identifier: MIT
#include "timing_report.h"

#include "timing_escape.h"
#include "timing_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gradient::timing_detail {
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
// The widest name that the name column widens for, in displayed columns.
constexpr std::size_t kMaxNameColumns = 60;

// One name with a window and its figures, in seconds.
struct Row {
  const std::string* name;
  uint64_t calls;
  std::array<double, kFieldCount> seconds;
};

// Names without a window (count 0: taken by a window, or written so into
// stats_ directly) have no mean or percentiles to show, so they get no row.
std::vector<Row> rowsOf(const TimingSnapshot& snapshot) {
  std::vector<Row> rows;
  rows.reserve(snapshot.entries.size());
  for (const TimingSnapshotEntry& e : snapshot.entries) {
    if (!hasWindow(e)) {
      continue;
    }
    const PercentileStats& p = e.percentiles;
    const double mean = e.totalTime / static_cast<double>(e.count);
    rows.push_back({&e.name,
                    e.count,
                    {e.totalTime, mean, p.min, p.median, p.p90, p.p95, p.p99, p.p999, p.max}});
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

// ---- Names -----------------------------------------------------------------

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

struct Unit {
  std::string_view name;
  double perSecond;  // exact powers of ten, so that scaling rounds once
};
constexpr Unit kSeconds = {"s", 1.0};
constexpr std::array<Unit, 3> kSubunits = {{{"ms", 1e3}, {"\xC2\xB5s", 1e6}, {"ns", 1e9}}};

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

// One time value of the report: its number and its unit (none for zero, NaN
// and the infinities, which read the same in every unit).
struct TimeText {
  std::string number;
  std::string_view unit;
};

// The first unit, from s down, in which the value rounded to three
// significant digits is at least 1; below 1 ns it stays in ns, and from
// 1000 s up every integer digit shows. Each unit scales and rounds on its
// own, so a value at a boundary can round to below 1 in one unit and to 1000
// in the next: that is 1.00 of the larger unit (999.5 us is 1.00 ms).
TimeText formatTime(double seconds) {
  if (std::isnan(seconds)) {
    return {"nan", {}};
  }
  if (std::isinf(seconds)) {
    return {seconds > 0 ? "inf" : "-inf", {}};
  }
  if (seconds == 0.0) {
    return {"0", {}};  // -0 too: the sign of a zero duration means nothing to a reader
  }
  std::array<char, 32> text{};
  char* textEnd = nullptr;
  if (roundedExponent(seconds, text, textEnd) >= 0) {
    return {formatInUnit(seconds, kSeconds), kSeconds.name};
  }
  const Unit* larger = &kSeconds;
  for (const Unit& unit : kSubunits) {
    const int exponent = roundedExponent(seconds * unit.perSecond, text, textEnd);
    const std::string_view sign = text[0] == '-' ? "-" : "";
    if (exponent >= 3) {
      return {std::string(sign) + "1.00", larger->name};
    }
    if (exponent < 0) {
      larger = &unit;
      continue;
    }
    // text is [-]d.dde+0X: the point moves right by the exponent.
    const std::array<char, 3> digits = {text[sign.size()], text[sign.size() + 2],
                                        text[sign.size() + 3]};
    const std::size_t whole = 1 + static_cast<std::size_t>(exponent);
    std::string number(sign);
    number.append(digits.data(), whole);
    if (whole < digits.size()) {
      number += '.';
      number.append(digits.data() + whole, digits.size() - whole);
    }
    return {number, unit.name};
  }
  return {formatInUnit(seconds, kSubunits.back()), kSubunits.back().name};
}

// ---- Report table --------------------------------------------------------------

struct Column {
  std::string heading;
  std::vector<std::string> cells;  // one per row
  bool leftAligned = false;
};

// Each value in its own unit: the numbers right-aligned, then a blank and
// the unit, left-aligned, so that numbers and units each line up.
Column timeColumn(const std::vector<Row>& rows, std::size_t field) {
  std::vector<TimeText> texts;
  std::size_t numberWidth = 0;
  std::size_t unitWidth = 0;
  for (const Row& row : rows) {
    texts.push_back(formatTime(row.seconds[field]));
    numberWidth = std::max(numberWidth, texts.back().number.size());
    unitWidth = std::max(unitWidth, displayWidth(texts.back().unit));
  }
  Column column;
  column.heading = std::string(kReportHeadings[field]);
  for (const TimeText& text : texts) {
    std::string cell(numberWidth - text.number.size(), ' ');
    cell += text.number;
    if (unitWidth > 0) {
      cell += ' ';
      cell += text.unit;
      cell.append(unitWidth - displayWidth(text.unit), ' ');
    }
    column.cells.push_back(std::move(cell));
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

void writeReport(std::ostream& out, const TimingSnapshot& snapshot) {
  std::vector<Row> rows = rowsOf(snapshot);
  if (rows.empty()) {
    writeText(out, kEmptyReport);
    writeDroppedLine(out, snapshot.dropped);
    return;
  }
  sortByTotal(rows);

  std::vector<Column> columns;
  Column names{"name", {}, true};
  Column calls{"calls", {}, false};
  for (const Row& row : rows) {
    names.cells.emplace_back();
    appendReportName(names.cells.back(), *row.name);
    calls.cells.emplace_back();
    appendIntegerText(calls.cells.back(), row.calls);
  }
  columns.push_back(std::move(names));
  columns.push_back(std::move(calls));
  for (std::size_t field = 0; field < kFieldCount; ++field) {
    columns.push_back(timeColumn(rows, field));
  }

  // Names wider than the limit do not widen their column: each is written
  // whole on a line of its own, above its row, so that one long name costs
  // its own length and not every row's padding.
  std::vector<std::size_t> widths;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const Column& column = columns[c];
    std::size_t width = displayWidth(column.heading);
    for (const std::string& cell : column.cells) {
      const std::size_t cellWidth = displayWidth(cell);
      if (c > 0 || cellWidth <= kMaxNameColumns) {
        width = std::max(width, cellWidth);
      }
    }
    widths.push_back(width);
  }

  // The heading row, then the rows.
  std::string line;
  for (std::size_t r = 0; r <= rows.size(); ++r) {
    line.clear();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) {
        line += kColumnGap;
      }
      const Column& column = columns[c];
      const std::string& cell = r == 0 ? column.heading : column.cells[r - 1];
      if (c == 0 && displayWidth(cell) > widths[c]) {
        line += cell;
        // No line ends in a blank, this one included: the name's last blank,
        // if it ends in one, is escaped (a backslash of the name's own is \\).
        if (line.back() == ' ') {
          line.pop_back();
          line += "\\x20";
        }
        line += '\n';
        writeText(out, line);
        line.clear();
        appendPadded(line, std::string(), widths[c], column.leftAligned);
        continue;
      }
      appendPadded(line, cell, widths[c], column.leftAligned);
    }
    // A row whose last value has a short unit or none is padded for the others.
    line.erase(line.find_last_not_of(' ') + 1);
    line += '\n';
    writeText(out, line);
  }
  writeDroppedLine(out, snapshot.dropped);
}

void writeCsv(std::ostream& out, const TimingSnapshot& snapshot) {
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
    appendCsvName(line, *row.name);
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

void writeJson(std::ostream& out, const TimingSnapshot& snapshot) {
  std::vector<Row> rows = rowsOf(snapshot);
  sortByName(rows);
  std::string end = "]}\n";
  if (snapshot.dropped != 0) {
    end = "], \"dropped\": ";
    appendIntegerText(end, snapshot.dropped);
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
    appendJsonName(line, *row.name);
    if (!isValidUtf8(*row.name)) {
      // Its invalid bytes read back as code points, which a valid name may
      // hold too: the bytes themselves tell the two apart.
      line += R"(", "name_hex": ")";
      appendHexBytes(line, *row.name);
    }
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

void writeReport(std::ostream& out, const RegistryCopy& entries) {
  writeReport(out, snapshotOf(entries));
}

void writeReport(std::ostream& out, const RegistryCopy& entries, uint64_t dropped) {
  writeReport(out, snapshotOf(entries, dropped));
}

void writeCsv(std::ostream& out, const RegistryCopy& entries) {
  writeCsv(out, snapshotOf(entries));
}

void writeJson(std::ostream& out, const RegistryCopy& entries) {
  writeJson(out, snapshotOf(entries));
}

void writeJson(std::ostream& out, const RegistryCopy& entries, uint64_t dropped) {
  writeJson(out, snapshotOf(entries, dropped));
}

std::size_t displayColumns(std::string_view text) {
  return displayWidth(text);
}

std::size_t reportedNameColumns(std::string_view name) {
  std::string escaped;
  appendReportName(escaped, name);
  return displayWidth(escaped);
}

bool standsAlone(std::string_view name) {
  return reportedNameColumns(name) > kMaxNameColumns;
}

}  // namespace gradient::timing_detail
