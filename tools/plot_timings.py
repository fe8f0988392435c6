#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Draws a timing export as a PNG bar chart: one bar per name for a metric of
its time per call (the median unless told otherwise), with a whisker up to the
99th percentile where that lies beyond the bar.

Usage: tools/plot_timings.py [--metric METRIC] [--log | --linear] TIMINGS OUTPUT.png

TIMINGS is what FunctionTimer::writeCsv or FunctionTimer::writeJson wrote; a
file whose first non-blank character is '{' is read as JSON, any other as CSV.
METRIC is one of min, mean, median, p90, p95, p99, p999 and max. The axis is
logarithmic when everything drawn (bars and whiskers) is positive and spans
more than a factor of 100, so that short bars stay visible, and linear
otherwise; --log and --linear choose it instead. Each bar is labelled with its
value at its end, above the whisker, and each whisker with its p99 at its tip,
below it. Needs matplotlib; on Debian, apt-get install python3-matplotlib, which
installs it for /usr/bin/python3 (the interpreter named above, so running the
script directly uses it). Reading the exports needs only the standard library.

Rows whose metric or p99 is not a finite number (nan, inf, or null in JSON),
and on a logarithmic axis rows with a value that is not positive, cannot be
drawn; they are left out with a note on standard error. A file that is not
such an export, one with nothing to draw, bad options, or a missing matplotlib
fail with a one-line message and status 1. The picture is written beside its
target and renamed over it once complete, so a failure leaves no half-written
file and an existing target as it was.
"""
import contextlib
import csv
import io
import json
import math
import os
import re
import sys
import tempfile
import unicodedata
import warnings

HEADER = ["name", "calls", "total_s", "mean_s", "min_s", "median_s", "p90_s", "p95_s",
          "p99_s", "p999_s", "max_s"]
UNITS = [("s", 1.0), ("ms", 1e3), ("\u00b5s", 1e6), ("ns", 1e9)]
PROGRAM = "plot_timings.py"
TIMES = HEADER[2:]
METRICS = [field[:-2] for field in TIMES]  # total, mean, min, median, ..., max
METRICS.remove("total")
USAGE = (f"usage: {PROGRAM} [--metric {'|'.join(METRICS)}] [--log|--linear] "
         "TIMINGS.csv|TIMINGS.json OUTPUT.png")


class BadInput(Exception):
    pass


def read_rows(path):
    """(name, {time field: seconds}) for each row of the CSV or JSON export."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise BadInput(f"cannot read {path}: {error.strerror}") from None
    if data.lstrip()[:1] == b"{":
        return read_json(path, data)
    return read_csv(path, data)


def read_csv(path, data):
    """Names as str, with bytes that are not UTF-8 kept as surrogates: the
    CSV export writes names byte for byte."""
    text = data.decode("utf-8", errors="surrogateescape")
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    rows = []
    try:
        header = next(reader, None)
        if header != HEADER:
            raise BadInput(f"{path}: not a timing export (a CSV must start with the line "
                           f"{','.join(HEADER)})")
        for record in reader:
            where = f"{path} line {reader.line_num}"
            if len(record) != len(HEADER):
                raise BadInput(f"{where}: {len(record)} fields, expected {len(HEADER)}")
            if not re.fullmatch(r"[0-9]+", record[1]):
                raise BadInput(f"{where}: calls {record[1]!r} is not a count")
            try:
                times = {field: float(text) for field, text in zip(TIMES, record[2:])}
            except ValueError:
                raise BadInput(f"{where}: a time is not a number") from None
            rows.append((record[0], times))
    except csv.Error as error:
        raise BadInput(f"{path} line {reader.line_num}: {error}") from None
    return rows


def read_json(path, data):
    """Times of null (how the JSON export writes NaN and infinities) read as
    NaN. Python's own NaN and Infinity tokens are not JSON, so they are refused."""
    def not_json(token):
        raise ValueError(f"{token} is not a JSON value")

    try:
        document = json.loads(data.decode("utf-8"), parse_constant=not_json)
    except UnicodeDecodeError:
        raise BadInput(f"{path}: not UTF-8, so not JSON") from None
    except ValueError as error:
        raise BadInput(f"{path}: not valid JSON: {error}") from None
    if not isinstance(document, dict) or not isinstance(document.get("timings"), list):
        raise BadInput(f'{path}: not a timing export (a JSON export is an object with a '
                       f'"timings" array)')
    rows = []
    for index, entry in enumerate(document["timings"]):
        where = f"{path} timings[{index}]"
        if not isinstance(entry, dict) or [key for key in entry if key != "name_hex"] != HEADER:
            raise BadInput(f"{where}: not an object with the fields {', '.join(HEADER)}")
        calls = entry["calls"]
        if not isinstance(entry["name"], str):
            raise BadInput(f"{where}: the name is not a string")
        name = entry["name"]
        if "name_hex" in entry:
            # A name that is not UTF-8: its bytes, kept as the CSV reader keeps them.
            try:
                name = bytes.fromhex(entry["name_hex"]).decode("utf-8", errors="surrogateescape")
            except (TypeError, ValueError):
                raise BadInput(f"{where}: name_hex is not a string of hex digits") from None
        if isinstance(calls, bool) or not isinstance(calls, int) or calls < 0:
            raise BadInput(f"{where}: calls {calls!r} is not a count")
        times = {}
        for key in TIMES:
            value = entry[key]
            if value is None:
                value = math.nan
            elif isinstance(value, bool) or not isinstance(value, (int, float)):
                raise BadInput(f"{where}: {key} is not a number or null")
            times[key] = float(value)
        rows.append((name, times))
    return rows


def label(name):
    """The name as the report shows it: controls and undecodable bytes escaped,
    and '$' escaped so that matplotlib does not read it as mathematics."""
    shown = []
    for ch in name:
        code = ord(ch)
        if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8
            shown.append(f"\\x{code - 0xDC00:02x}")
        elif ch == "\\":
            shown.append("\\\\")
        elif ch in "\n\r\t":
            shown.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp"):
            shown.append(f"\\x{code:02x}" if code < 0x80 else f"\\u{code:04x}")
        elif ch == "$":
            shown.append("\\$")
        else:
            shown.append(ch)
    return "".join(shown)


def choose_unit(largest):
    """The largest unit in which the largest value is at least 1."""
    for name, per_second in UNITS:
        if largest * per_second >= 1.0:
            return name, per_second
    return UNITS[-1]


def format_seconds(seconds):
    """A time in the unit that suits it alone, three significant digits:
    60 ns, 32.2 \u00b5s, 7.13 ms."""
    if seconds == 0:
        return "0 s"
    unit, per_second = choose_unit(abs(seconds))
    return f"{seconds * per_second:.3g} {unit}"


def layout(rows, metric="median", scale=None):
    """What is drawn: [(name, value, p99 or None)] largest value first, and
    whether the axis is logarithmic. scale is "log", "linear" or None (chosen
    from everything drawn). Notes of rows left out go to standard error."""
    field = metric + "_s"
    drawn = []
    for name, times in rows:
        value, p99 = times[field], times["p99_s"]
        if not (math.isfinite(value) and math.isfinite(p99)):
            why = f"its {metric} or p99 is not a finite number"
        elif scale == "log" and value <= 0:
            why = f"its {metric} is not positive, which a logarithmic axis cannot show"
        else:
            drawn.append((name, value, p99 if p99 > value else None))
            continue
        print(f'{PROGRAM}: left out "{label(name)}": {why}', file=sys.stderr)
    if not drawn:
        raise BadInput("no row with figures to draw")
    drawn.sort(key=lambda row: (-row[1], row[0]))
    if scale is None:
        marks = [value for _, value, _ in drawn] + [p99 for _, _, p99 in drawn if p99 is not None]
        scale = "log" if min(marks) > 0 and max(marks) / min(marks) > 100 else "linear"
    return drawn, scale == "log"


def labels(drawn, metric="median"):
    """(text, x, y, vertical alignment) of each label, in data units, bar i
    at y = i: the value at the bar's end, just above the whisker's line, and
    the p99 at the whisker's tip, just below it."""
    result = []
    for position, (_, value, p99) in enumerate(drawn):
        result.append((format_seconds(value), value, position + 0.06, "bottom"))
        if p99 is not None:
            result.append((f"p99 {format_seconds(p99)}", p99, position - 0.06, "top"))
    return result


def plot(rows, output, metric="median", scale=None):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise BadInput("matplotlib is missing (Debian: apt-get install python3-matplotlib, "
                       "then run the script with /usr/bin/python3)") from None

    drawn, logarithmic = layout(rows, metric, scale)
    drawn.reverse()  # largest at the top: barh draws the first bar at the bottom
    if logarithmic:
        # Decades from nanoseconds to seconds read best with a unit each.
        unit, per_second = "", 1.0
    else:
        unit, per_second = choose_unit(max(abs(p99 if p99 is not None else value)
                                           for _, value, p99 in drawn))
    values = [value * per_second for _, value, _ in drawn]
    whiskers = [(p99 - value) * per_second if p99 is not None else 0.0
                for _, value, p99 in drawn]

    figure, axes = plt.subplots(figsize=(8, 1.2 + 0.45 * len(drawn)), dpi=100)
    positions = range(len(drawn))
    axes.barh(positions, values, xerr=[[0] * len(drawn), whiskers], color="#4c72b0",
              ecolor="#222222", capsize=4, height=0.6)
    axes.set_yticks(list(positions), [label(name) or '""' for name, _, _ in drawn])
    if logarithmic:
        axes.set_xscale("log")
        axes.xaxis.set_major_formatter(lambda value, _: format_seconds(value))
        axes.set_xlabel(f"time per call, logarithmic; bar: {metric}, whisker: p99")
    else:
        axes.set_xlabel(f"time per call ({unit}); bar: {metric}, whisker: p99")
    axes.set_title(f"{metric.capitalize()} time per call")
    for text, x, y, va in labels(drawn, metric):
        axes.annotate(text, (x * per_second, y), xytext=(4, 0), textcoords="offset points",
                      va=va, fontsize=8)
    axes.margins(x=0.15)
    axes.grid(axis="x", color="#dddddd")
    axes.set_axisbelow(True)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)  # numpy's overflow in the limits
            figure.tight_layout()
            figure.canvas.draw()
    except (ValueError, OverflowError, RuntimeWarning) as error:
        raise BadInput(f"cannot draw these figures: {error}") from None

    directory = os.path.dirname(os.path.abspath(output))
    try:
        handle = tempfile.NamedTemporaryFile(dir=directory, prefix=".plot-", suffix=".png",
                                             delete=False)
    except OSError as error:
        raise BadInput(f"cannot write {output}: {error.strerror}") from None
    try:
        with handle:
            figure.savefig(handle, format="png")
            # The temporary file is private; the picture gets a new file's mode.
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(handle.fileno(), 0o666 & ~umask)
        os.replace(handle.name, output)
    except BaseException as error:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(handle.name)
        if isinstance(error, OSError):
            raise BadInput(f"cannot write {output}: {error.strerror}") from None
        raise


def parse_arguments(arguments):
    """(metric, scale, timings, output); BadInput for anything else."""
    metric, scale, paths = "median", None, []
    arguments = list(arguments)
    while arguments:
        argument = arguments.pop(0)
        if argument == "--metric":
            if not arguments or arguments[0] not in METRICS:
                raise BadInput(f"--metric takes one of {', '.join(METRICS)}")
            metric = arguments.pop(0)
        elif argument in ("--log", "--linear"):
            if scale is not None:
                raise BadInput("--log and --linear: choose one, once")
            scale = argument[2:]
        elif argument.startswith("--"):
            raise BadInput(f"unknown option {argument}")
        else:
            paths.append(argument)
    if len(paths) != 2:
        raise BadInput(USAGE)
    return metric, scale, paths[0], paths[1]


def main():
    try:
        metric, scale, timings, output = parse_arguments(sys.argv[1:])
    except BadInput as error:
        message = str(error)
        print(message if message.startswith("usage:") else f"{PROGRAM}: {message}",
              file=sys.stderr)
        return 1
    try:
        plot(read_rows(timings), output, metric, scale)
    except BadInput as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
