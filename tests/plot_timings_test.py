#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs tools/plot_timings.py on timing exports, good and bad, in a temporary
directory.

Usage: tests/plot_timings_test.py tools/plot_timings.py

The tool needs matplotlib: it runs under this interpreter when that has it,
else under /usr/bin/python3 (where Debian's python3-matplotlib installs it).
Without matplotlib anywhere the test exits 77, which CTest counts as skipped.
"""
import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOL = None  # set from the command line
PYTHON = None  # the interpreter that has matplotlib

HEADER = "name,calls,total_s,mean_s,min_s,median_s,p90_s,p95_s,p99_s,p999_s,max_s"

# The same five rows as writeCsv and writeJson write them: a name that needs
# quoting, the empty name, and two rows the chart cannot show (a NaN median, an
# infinite p99), which the JSON export writes as null.
CSV = ("\r\n".join([
    HEADER,
    '"",2,4e-08,2e-08,1e-08,3e-08,3e-08,3e-08,3e-08,3e-08,3e-08',
    '"comma, ""quote""\r\nand break",3,0.003,0.001,0.0005,0.001,0.002,0.002,0.002,0.002,0.002',
    "infinite,1,inf,inf,inf,1e-06,inf,inf,inf,inf,inf",
    "not_a_number,1,nan,nan,nan,nan,nan,nan,nan,nan,nan",
    "sort,4,2,0.5,0.25,0.5,0.75,0.75,0.75,0.75,0.75",
]) + "\r\n").encode()
JSON = ('{"timings": [\n'
        '  {"name": "", "calls": 2, "total_s": 4e-08, "mean_s": 2e-08, "min_s": 1e-08,'
        ' "median_s": 3e-08, "p90_s": 3e-08, "p95_s": 3e-08, "p99_s": 3e-08, "p999_s": 3e-08,'
        ' "max_s": 3e-08},\n'
        '  {"name": "comma, \\"quote\\"\\r\\nand break", "calls": 3, "total_s": 0.003,'
        ' "mean_s": 0.001, "min_s": 0.0005, "median_s": 0.001, "p90_s": 0.002,'
        ' "p95_s": 0.002, "p99_s": 0.002, "p999_s": 0.002, "max_s": 0.002},\n'
        '  {"name": "infinite", "calls": 1, "total_s": null, "mean_s": null, "min_s": null,'
        ' "median_s": 1e-06, "p90_s": null, "p95_s": null, "p99_s": null, "p999_s": null,'
        ' "max_s": null},\n'
        '  {"name": "not_a_number", "calls": 1, "total_s": null, "mean_s": null,'
        ' "min_s": null, "median_s": null, "p90_s": null, "p95_s": null, "p99_s": null,'
        ' "p999_s": null, "max_s": null},\n'
        '  {"name": "sort", "calls": 4, "total_s": 2, "mean_s": 0.5, "min_s": 0.25,'
        ' "median_s": 0.5, "p90_s": 0.75, "p95_s": 0.75, "p99_s": 0.75, "p999_s": 0.75,'
        ' "max_s": 0.75}\n'
        ']}\n').encode()

FIELDS_JSON = ('"name": "a", "calls": 1, "total_s": 1, "mean_s": 1, "min_s": 1,'
               ' "median_s": 1, "p90_s": 1, "p95_s": 1, "p99_s": 1, "p999_s": 1, "max_s": 1')


def json_row(fields):
    return ('{"timings": [{' + fields + '}]}').encode()


def png_size(png):
    """Checks the PNG's signature and the CRC of its first chunk, IHDR."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature"
    length, kind = struct.unpack_from(">I4s", png, 8)
    assert kind == b"IHDR"
    assert struct.unpack_from(">I", png, 16 + length)[0] == zlib.crc32(png[12:16 + length])
    return struct.unpack_from(">II", png, 16)


def run_tool(*arguments):
    return subprocess.run([PYTHON, TOOL, *arguments], capture_output=True, text=True)


class PlotTimings(unittest.TestCase):
    def setUp(self):
        self.temporary = tempfile.TemporaryDirectory()
        self.addCleanup(self.temporary.cleanup)

    def fresh_dir(self, name):
        """A directory of its own for each case, holding an older picture."""
        directory = os.path.join(self.temporary.name, name)
        os.mkdir(directory)
        with open(os.path.join(directory, "timings.png"), "wb") as handle:
            handle.write(b"an older picture")
        return directory

    def write(self, directory, name, content):
        path = os.path.join(directory, name)
        with open(path, "wb") as handle:
            handle.write(content)
        return path

    def assert_failed_with(self, result, message):
        """Status 1 and one error line, after any notes of rows left out."""
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.splitlines()
        self.assertTrue(lines, "no message")
        self.assertTrue(all(line.startswith(("plot_timings.py: ", "usage: plot_timings.py "))
                            for line in lines), lines)
        self.assertTrue(all("left out" in line for line in lines[:-1]), lines)
        self.assertIn(message, lines[-1])

    def assert_files(self, directory, names, picture=None):
        self.assertEqual(sorted(os.listdir(directory)), sorted(names),
                         "a temporary picture was left behind")
        if picture is not None:
            with open(os.path.join(directory, "timings.png"), "rb") as handle:
                self.assertEqual(handle.read(), picture)

    def test_csv_and_json_of_the_same_rows_draw_the_same_picture(self):
        pictures = []
        for content, name in ((CSV, "timings.csv"), (JSON, "timings.json")):
            with self.subTest(name):
                directory = self.fresh_dir(name)
                output = os.path.join(directory, "timings.png")
                result = run_tool(self.write(directory, name, content), output)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.splitlines(), [
                    'plot_timings.py: left out "infinite": its median or p99 is not a finite'
                    ' number',
                    'plot_timings.py: left out "not_a_number": its median or p99 is not a'
                    ' finite number',
                ])
                with open(output, "rb") as handle:
                    pictures.append(handle.read())
                # 8 x (1.2 + 0.45 per bar) inches at 100 dpi, rounded either
                # way: three bars drawn (two would be 210 pixels high).
                width, height = png_size(pictures[-1])
                self.assertEqual(width, 800)
                self.assertLessEqual(abs(height - 255), 1)
                self.assertEqual(os.stat(output).st_mode & 0o777, 0o666 & ~UMASK)
                self.assert_files(directory, ["timings.png", name])
        self.assertEqual(pictures[0], pictures[1], "the CSV and the JSON drew different rows")

    def test_metric_and_scale_options_draw_other_pictures(self):
        directory = self.fresh_dir("options")
        source = self.write(directory, "timings.csv", CSV)
        output = os.path.join(directory, "timings.png")
        pictures = {}
        for options in ([], ["--metric", "p90"], ["--log"], ["--linear"]):
            with self.subTest(" ".join(options) or "defaults"):
                result = run_tool(*options, source, output)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(output, "rb") as handle:
                    pictures[" ".join(options)] = handle.read()
        # These rows span 30 ns to 0.75 s, so the axis is logarithmic unless told otherwise.
        self.assertEqual(pictures["--log"], pictures[""])
        self.assertNotEqual(pictures["--linear"], pictures[""])
        self.assertNotEqual(pictures["--metric p90"], pictures[""])

    def test_bad_input_fails_with_one_line_and_leaves_the_picture(self):
        row = "a,1,1,1,1,1,1,1,1,1,1"
        cases = [
            ("empty_file", b"", ".csv", "not a timing export"),
            ("other_header", b"name,calls,total\r\na,1,1\r\n", ".csv", "not a timing export"),
            ("short_row", (HEADER + "\r\na,1,1\r\n").encode(), ".csv",
             "line 2: 3 fields, expected 11"),
            ("negative_calls", (HEADER + "\r\n" + row.replace("a,1", "a,-1") + "\r\n").encode(),
             ".csv", "calls '-1' is not a count"),
            ("time_not_a_number", (HEADER + "\r\na,1,1,1,1,soon,1,1,1,1,1\r\n").encode(), ".csv",
             "a time is not a number"),
            ("unclosed_quote", (HEADER + '\r\n"a,1,1,1,1,1,1,1,1,1,1\r\n').encode(), ".csv",
             "unexpected end of data"),
            ("header_only", (HEADER + "\r\n").encode(), ".csv", "no row with figures to draw"),
            ("only_nan", (HEADER + "\r\na,1,nan,nan,nan,nan,nan,nan,nan,nan,nan\r\n").encode(),
             ".csv", "no row with figures to draw"),
            ("json_cut_short", b'{"timings": [', ".json", "not valid JSON"),
            ("json_nan_token", json_row(FIELDS_JSON.replace('"p99_s": 1', '"p99_s": NaN')),
             ".json", "NaN is not a JSON value"),
            ("json_not_utf8", b'{"timings": [{"name": "\xff"}]}', ".json", "not UTF-8"),
            ("json_no_timings", b'{"rows": []}', ".json", "not a timing export"),
            ("json_missing_field", json_row(FIELDS_JSON.replace(', "max_s": 1', "")), ".json",
             "timings[0]: not an object with the fields"),
            ("json_name_not_string", json_row(FIELDS_JSON.replace('"a"', "7")), ".json",
             "the name is not a string"),
            ("json_calls_true", json_row(FIELDS_JSON.replace('"calls": 1', '"calls": true')),
             ".json", "calls True is not a count"),
            ("json_median_string",
             json_row(FIELDS_JSON.replace('"median_s": 1', '"median_s": "1"')), ".json",
             "median_s is not a number or null"),
        ]
        for name, content, suffix, message in cases:
            with self.subTest(name):
                directory = self.fresh_dir(name)
                source = self.write(directory, "timings" + suffix, content)
                result = run_tool(source, os.path.join(directory, "timings.png"))
                self.assert_failed_with(result, message)
                self.assert_files(directory, ["timings.png", "timings" + suffix],
                                  b"an older picture")

    def test_files_it_cannot_open_fail_with_one_line(self):
        directory = self.fresh_dir("files")
        source = self.write(directory, "timings.csv", CSV)
        output = os.path.join(directory, "timings.png")
        cases = [
            ("missing_export", [os.path.join(directory, "absent.csv"), output], "cannot read"),
            ("missing_directory", [source, os.path.join(directory, "no", "timings.png")],
             "cannot write"),
            ("no_arguments", [], "usage: plot_timings.py"),
            ("unknown_metric", ["--metric", "p42", source, output], "--metric takes one of"),
            ("both_scales", ["--log", "--linear", source, output], "choose one"),
            ("unknown_option", ["--colour", source, output], "unknown option --colour"),
        ]
        for name, arguments, message in cases:
            with self.subTest(name):
                self.assert_failed_with(run_tool(*arguments), message)
                self.assert_files(directory, ["timings.csv", "timings.png"], b"an older picture")


def load_tool():
    """The tool as a module: its layout needs no matplotlib."""
    module_spec = importlib.util.spec_from_file_location("plot_timings", TOOL)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def times(median, p99, **others):
    fields = {field: 1.0 for field in ("total_s", "mean_s", "min_s", "median_s", "p90_s",
                                       "p95_s", "p99_s", "p999_s", "max_s")}
    fields.update({"median_s": median, "p99_s": p99})
    fields.update({key + "_s": value for key, value in others.items()})
    return fields


class Layout(unittest.TestCase):
    """Which scale and which labels, from the rows alone."""

    def setUp(self):
        self.tool = load_tool()

    def test_the_scale_comes_from_everything_drawn(self):
        cases = [
            # A whisker 1000 x the shortest bar: linear would hide that bar.
            ("whisker_far_from_a_short_bar",
             [("a", times(2.19e-6, 3e-6)), ("b", times(150e-6, 2.3e-3))], None, True),
            ("everything_within_100x", [("a", times(1e-3, 2e-3)), ("b", times(5e-3, 9e-3))],
             None, False),
            ("a_zero_cannot_be_logarithmic",
             [("a", times(0.0, 1e-6)), ("b", times(1e-3, 1.0))], None, False),
            ("log_asked_for", [("a", times(1e-3, 2e-3))], "log", True),
            ("linear_asked_for", [("a", times(2.19e-6, 3e-6)), ("b", times(1.0, 2.0))],
             "linear", False),
        ]
        for name, rows, scale, logarithmic in cases:
            with self.subTest(name):
                self.assertEqual(self.tool.layout(rows, "median", scale)[1], logarithmic)

    def test_each_label_sits_at_its_own_mark(self):
        drawn, _ = self.tool.layout([("a", times(2.19e-6, 2.3e-3)), ("b", times(1e-3, 1e-3))])
        self.assertEqual([name for name, _, _ in drawn], ["b", "a"])  # largest first
        self.assertEqual(self.tool.labels(drawn), [
            ("1 ms", 1e-3, 0.06, "bottom"),  # no whisker: p99 is the bar's own value
            ("2.19 \u00b5s", 2.19e-6, 1.06, "bottom"),
            ("p99 2.3 ms", 2.3e-3, 0.94, "top"),
        ])

    def test_the_metric_chooses_the_bars(self):
        rows = [("a", times(1e-3, 2e-3, max=5e-3, mean=1.5e-3))]
        self.assertEqual(self.tool.layout(rows, "mean")[0], [("a", 1.5e-3, 2e-3)])
        self.assertEqual(self.tool.layout(rows, "max")[0], [("a", 5e-3, None)])


def interpreter_with_matplotlib():
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and os.access(candidate, os.X_OK) and subprocess.run(
                [candidate, "-c", "import matplotlib"], capture_output=True).returncode == 0:
            return candidate
    return None


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: plot_timings_test.py tools/plot_timings.py")
    TOOL = sys.argv.pop(1)
    PYTHON = interpreter_with_matplotlib()
    if PYTHON is None:
        print("matplotlib is not installed (Debian: apt-get install python3-matplotlib): "
              "skipping tools/plot_timings.py")
        sys.exit(77)
    UMASK = os.umask(0)
    os.umask(UMASK)
    unittest.main(verbosity=2)
