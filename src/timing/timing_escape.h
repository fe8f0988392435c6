// SPDX-License-Identifier: MIT
// timing_escape.h - how each writer writes a name: one rule per format, so
// that no name can forge a row, a field or a series, or drive a terminal.
// Internal to the writers; what each rule writes is the contract of the
// public writer of the same format (include/gradient/timing_decorator.h).
// printStats has no rule here: its described layout writes names raw.
#ifndef GRADIENT_TIMING_ESCAPE_H
#define GRADIENT_TIMING_ESCAPE_H

#include <string>
#include <string_view>

namespace gradient::timing_detail {

// writeReport: C-style escapes (\n, \r, \t, \\, \xHH, \uHHHH) for controls,
// invalid bytes and the characters that reorder or separate lines.
void appendReportName(std::string& out, std::string_view name);

// writeCsv: byte for byte, in double quotes with inner quotes doubled when
// the name holds a comma, quote, CR or LF.
void appendCsvName(std::string& out, std::string_view name);

// writeJson: the characters of a JSON string without its quotes, always
// valid UTF-8 (an invalid byte as \u00XX of its value).
void appendJsonName(std::string& out, std::string_view name);

// writePrometheus: a label value in double quotes (\\, \", \n), always
// valid UTF-8 (an invalid byte as the character of its value).
void appendLabelValue(std::string& out, std::string_view value);

// The name's bytes as pairs of lower-case hex digits: the name_hex that the
// JSON and Prometheus writers add where a name is not valid UTF-8.
void appendHexBytes(std::string& out, std::string_view name);

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_ESCAPE_H
