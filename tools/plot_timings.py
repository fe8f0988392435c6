#!/usr/bin/python3
"""Draws the timing CSV export as a PNG bar chart: one bar per name for the
median time per call, with a whisker up to the 99th percentile.

Usage: tools/plot_timings.py timings.csv timings.png

The CSV is what FunctionTimer::writeCsv writes. Needs matplotlib; on Debian,
apt-get install python3-matplotlib, which installs it for /usr/bin/python3
(the interpreter named above, so running the script directly uses it).

Rows whose median or p99 is not a finite number cannot be drawn; they are left
out with a note on standard error. A file that is not such a CSV, or one with
nothing to draw, fails with a one-line message and status 1, and so does a
missing matplotlib. The picture is written beside its target and renamed over
it once complete, so a failure leaves no half-written file.
"""
import contextlib
import csv
import io
import math
import os
import re
import sys
import tempfile
import unicodedata

HEADER = ["name", "calls", "total_s", "mean_s", "min_s", "median_s", "p90_s", "p95_s",
          "p99_s", "p999_s", "max_s"]
UNITS = [("s", 1.0), ("ms", 1e3), ("\u00b5s", 1e6), ("ns", 1e9)]
PROGRAM = "plot_timings.py"


class BadInput(Exception):
    pass


def read_rows(path):
    """(name, median_s, p99_s) for each row, names as str with undecodable
    bytes kept as surrogates."""
    try:
        with open(path, "rb") as handle:
            text = handle.read().decode("utf-8", errors="surrogateescape")
    except OSError as error:
        raise BadInput(f"cannot read {path}: {error.strerror}") from None
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    rows = []
    try:
        header = next(reader, None)
        if header != HEADER:
            raise BadInput(f"{path}: not a timing CSV (the first line must be {','.join(HEADER)})")
        for record in reader:
            where = f"{path} line {reader.line_num}"
            if len(record) != len(HEADER):
                raise BadInput(f"{where}: {len(record)} fields, expected {len(HEADER)}")
            if not re.fullmatch(r"[0-9]+", record[1]):
                raise BadInput(f"{where}: calls {record[1]!r} is not a count")
            try:
                median, p99 = float(record[5]), float(record[8])
            except ValueError:
                raise BadInput(f"{where}: a time is not a number") from None
            rows.append((record[0], median, p99))
    except csv.Error as error:
        raise BadInput(f"{path} line {reader.line_num}: {error}") from None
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
    return "".join(shown) or '""'


def choose_unit(largest):
    """The largest unit in which the largest value is at least 1."""
    for name, per_second in UNITS:
        if largest * per_second >= 1.0:
            return name, per_second
    return UNITS[-1]


def plot(rows, output):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise BadInput("matplotlib is missing (Debian: apt-get install python3-matplotlib, "
                       "then run the script with /usr/bin/python3)") from None

    drawn = []
    for name, median, p99 in rows:
        if math.isfinite(median) and math.isfinite(p99):
            drawn.append((name, median, max(p99, median)))
        else:
            print(f"{PROGRAM}: left out {label(name)}: its median or p99 is not a finite number",
                  file=sys.stderr)
    if not drawn:
        raise BadInput("no row to draw")
    # Largest at the top: barh draws the first bar at the bottom.
    drawn.sort(key=lambda row: (row[1], row[0]))

    unit, per_second = choose_unit(max(abs(p99) for _, _, p99 in drawn))
    medians = [median * per_second for _, median, _ in drawn]
    whiskers = [(p99 - median) * per_second for _, median, p99 in drawn]
    positive = [m for m in medians if m > 0]
    # Medians far apart would leave the short bars invisible on a linear axis.
    logarithmic = (len(positive) == len(medians) and
                   max(medians) / min(positive) > 100)

    figure, axes = plt.subplots(figsize=(8, 1.2 + 0.45 * len(drawn)), dpi=100)
    positions = range(len(drawn))
    axes.barh(positions, medians, xerr=[[0] * len(drawn), whiskers], color="#4c72b0",
              ecolor="#222222", capsize=4, height=0.6)
    axes.set_yticks(list(positions), [label(name) for name, _, _ in drawn])
    if logarithmic:
        axes.set_xscale("log")
    axes.set_xlabel(f"time per call ({unit}); bar: median, whisker: p99"
                    + (", logarithmic" if logarithmic else ""))
    axes.set_title("Median time per call")
    for position, median, whisker in zip(positions, medians, whiskers):
        axes.annotate(f"{median:.3g}", (median + whisker, position), xytext=(6, 0),
                      textcoords="offset points", va="center", fontsize=8)
    axes.margins(x=0.15)
    axes.grid(axis="x", color="#dddddd")
    axes.set_axisbelow(True)
    figure.tight_layout()

    directory = os.path.dirname(os.path.abspath(output))
    try:
        handle = tempfile.NamedTemporaryFile(dir=directory, prefix=".plot-", suffix=".png",
                                             delete=False)
    except OSError as error:
        raise BadInput(f"cannot write {output}: {error.strerror}") from None
    try:
        with handle:
            figure.savefig(handle, format="png")
        os.replace(handle.name, output)
    except BaseException as error:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(handle.name)
        if isinstance(error, OSError):
            raise BadInput(f"cannot write {output}: {error.strerror}") from None
        raise


def main():
    if len(sys.argv) != 3:
        print(f"usage: {PROGRAM} TIMINGS.csv OUTPUT.png", file=sys.stderr)
        return 1
    try:
        plot(read_rows(sys.argv[1]), sys.argv[2])
    except BadInput as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
