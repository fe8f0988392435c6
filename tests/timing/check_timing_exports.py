#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Parses the timing exports back with Python's own csv and json modules.

Usage: check_timing_exports.py TIMING_EXPORT_WRITER

Runs the writer in a fresh temporary directory, then holds every field of
timings.csv and timings.json to expected.txt: names byte for byte (CSV; in
JSON as the documented code points and, through name_hex where the name is
not UTF-8, byte for byte), call counts, and every number read back to the
same double, bit for bit. Exits 1 with one line per mismatch.
"""
import csv
import io
import json
import math
import struct
import sys

# The shared helpers beside this file, imported without leaving a __pycache__
# in the source tree.
sys.dont_write_bytecode = True
from export_check import bits, exports_of, fail, report  # noqa: E402

FIELDS = ["total_s", "mean_s", "min_s", "median_s", "p90_s", "p95_s", "p99_s", "p999_s",
          "max_s"]
HEADER = ["name", "calls"] + FIELDS

def from_bits(text):
    return struct.unpack("<d", struct.pack("<Q", int(text, 16)))[0]


def read_expected(path):
    rows = []
    for line in path.read_text(encoding="ascii").splitlines():
        name_hex, calls, *figures = line.split(" ")
        name = b"" if name_hex == "-" else bytes.fromhex(name_hex)
        rows.append((name, int(calls), [from_bits(f) for f in figures]))
    rows.sort(key=lambda row: row[0])  # byte order, as the exports promise
    return rows


def check_csv_number(where, text, expected):
    if math.isnan(expected):
        if text != "nan":
            fail(f"{where}: {text!r}, expected 'nan'")
        return
    if math.isinf(expected):
        want = "inf" if expected > 0 else "-inf"
        if text != want:
            fail(f"{where}: {text!r}, expected {want!r}")
        return
    try:
        value = float(text)
    except ValueError:
        fail(f"{where}: {text!r} is not a number")
        return
    if bits(value) != bits(expected):
        fail(f"{where}: {text!r} reads back as {value!r}, expected {expected!r}")


def check_csv(path, expected):
    data = path.read_bytes()
    if not data.endswith(b"\r\n"):
        fail("csv: the last record does not end in CRLF")
    text = data.decode("utf-8", errors="surrogateescape")
    rows = list(csv.reader(io.StringIO(text, newline=""), strict=True))
    if not rows or rows[0] != HEADER:
        fail(f"csv: header {rows[:1]!r}")
        return
    records = rows[1:]
    if len(records) != len(expected):
        fail(f"csv: {len(records)} rows, expected {len(expected)}")
        return
    for record, (name, calls, figures) in zip(records, expected):
        where = f"csv row {name!r}"
        if len(record) != len(HEADER):
            fail(f"{where}: {len(record)} fields")
            continue
        if record[0].encode("utf-8", errors="surrogateescape") != name:
            fail(f"{where}: name reads back as {record[0]!r}")
        if record[1] != str(calls):
            fail(f"{where}: calls {record[1]!r}, expected {calls}")
        for field, text, value in zip(FIELDS, record[2:], figures):
            check_csv_number(f"{where} {field}", text, value)


def reject_constant(name):
    raise ValueError(f"{name} is not JSON")


def check_json(path, expected):
    try:
        text = path.read_bytes().decode("utf-8")  # strict: the export is always UTF-8
        document = json.loads(text, parse_constant=reject_constant,
                              object_pairs_hook=lambda pairs: pairs)
    except ValueError as error:
        fail(f"json: does not parse: {error}")
        return
    if len(document) != 1 or document[0][0] != "timings":
        fail(f"json: top level {document!r:.80}")
        return
    records = document[0][1]
    if len(records) != len(expected):
        fail(f"json: {len(records)} rows, expected {len(expected)}")
        return
    for record, (name, calls, figures) in zip(records, expected):
        where = f"json row {name!r}"
        keys = [key for key, _ in record]
        try:
            name.decode("utf-8")
            want_keys = HEADER
        except UnicodeDecodeError:
            want_keys = HEADER[:1] + ["name_hex"] + HEADER[1:]
        if keys != want_keys:
            fail(f"{where}: keys {keys}")
            continue
        values = dict(record)
        want_name = name.decode("utf-8", errors="bytes_as_code_points")
        if values["name"] != want_name:
            fail(f"{where}: name reads back as {values['name']!r}, expected {want_name!r}")
        # What a reader does to get the bytes back: name_hex where there is
        # one, else the name's UTF-8.
        read_back = (bytes.fromhex(values["name_hex"]) if "name_hex" in values
                     else values["name"].encode("utf-8"))
        if read_back != name:
            fail(f"{where}: the name's bytes read back as {read_back!r}")
        if values["calls"] != calls or type(values["calls"]) is not int:
            fail(f"{where}: calls {values['calls']!r}, expected {calls}")
        for field, value in zip(FIELDS, figures):
            got = values[field]
            if not math.isfinite(value):
                if got is not None:
                    fail(f"{where} {field}: {got!r}, expected null")
            elif not isinstance(got, (int, float)) or isinstance(got, bool):
                fail(f"{where} {field}: {got!r} is not a number")
            elif bits(float(got)) != bits(value):
                fail(f"{where} {field}: reads back as {got!r}, expected {value!r}")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_timing_exports.py TIMING_EXPORT_WRITER")
    with exports_of(sys.argv[1]) as directory:
        expected = read_expected(directory / "expected.txt")
        check_csv(directory / "timings.csv", expected)
        check_json(directory / "timings.json", expected)
    return report(f"{len(expected)} rows of CSV and JSON read back exactly")

if __name__ == "__main__":
    sys.exit(main())
