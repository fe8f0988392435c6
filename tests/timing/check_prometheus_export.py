#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Parses the Prometheus exposition back with the Prometheus client's parser.

Usage: check_prometheus_export.py TIMING_EXPORT_WRITER

Runs the writer in a fresh temporary directory, parses timings.prom with
prometheus_client's text_string_to_metric_families and holds it to
timings.csv, read with Python's csv module: one summary and one histogram
family; per name (read back to its bytes through name_hex where there is one)
the quantiles, _sum and _count equal to the CSV's median, p90, p95, p99, p999,
total and calls, bit for bit; cumulative buckets on the shared grid that
never decrease and end in +Inf at the count. The same export in OpenMetrics
(timings.openmetrics) must pass the client's OpenMetrics parser and hold the
same samples but those OpenMetrics cannot hold (a _sum that is NaN or
negative, with a histogram's _count; a negative quantile); the export with a
prefix and constant labels (timings-labelled.prom) the same samples under the
prefixed names, each with the constant labels. Runs itself under
/usr/bin/python3 when this interpreter lacks prometheus_client; exits 77
(skipped) when that has none either, 1 with one line per mismatch.
"""
import csv
import io
import math
import os
import sys

# The shared helpers beside this file, imported without leaving a __pycache__
# in the source tree.
sys.dont_write_bytecode = True
from export_check import bits, exports_of, fail, report  # noqa: E402

try:
    from prometheus_client.parser import text_string_to_metric_families
    from prometheus_client.openmetrics.parser import \
        text_string_to_metric_families as openmetrics_families
except ImportError:
    # Debian's python3-prometheus-client installs it for /usr/bin/python3,
    # which need not be the python3 on PATH.
    if sys.executable != "/usr/bin/python3" and os.access("/usr/bin/python3", os.X_OK):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    print("prometheus_client is not installed (Debian: apt-get install "
          "python3-prometheus-client): skipping the Prometheus export")
    sys.exit(77)

SUMMARY = "function_duration_seconds"
HISTOGRAM = "function_duration_grid_seconds"
QUANTILES = {"0.5": "median_s", "0.9": "p90_s", "0.95": "p95_s", "0.99": "p99_s",
             "0.999": "p999_s"}
GRID = [float(f"{m}e{e}") for e in range(-6, 2)
        for m in ("1", "1.25", "1.6", "2", "2.5", "3.15", "4", "5", "6.3", "8")] + [100.0]
CONSTANT_LABELS = {"service": 'check\\out "eu"\nwest', "zone": "caf\u00e9"}

def same(got, want):
    return math.isnan(got) and math.isnan(want) or bits(got) == bits(want)


def read_csv(path):
    """{name bytes: row dict}, the numbers as floats."""
    text = path.read_bytes().decode("utf-8", errors="surrogateescape")
    rows = list(csv.DictReader(io.StringIO(text, newline=""), strict=True))
    return {row["name"].encode("utf-8", errors="surrogateescape"):
            {key: float(value) if key != "name" else value for key, value in row.items()}
            for row in rows}


def name_of(labels):
    """The name's bytes: from name_hex where there is one, else the label's UTF-8."""
    if "name_hex" not in labels:
        return labels["name"].encode("utf-8")
    raw = bytes.fromhex(labels["name_hex"])
    if labels["name"] != raw.decode("utf-8", errors="bytes_as_code_points"):
        fail(f"{raw!r}: name label {labels['name']!r}")
    return raw


def samples_of(families, prefix=""):
    """{(sample name, sorted labels): value} without the prefix."""
    return {(sample.name[len(prefix):], tuple(sorted(sample.labels.items()))): sample.value
            for family in families for sample in family.samples}


def same_samples(got, want, what):
    for key in sorted(set(got) | set(want), key=repr):
        a, b = got.get(key), want.get(key)
        # The OpenMetrics parser reads an integer's text as an int, so -0 as 0.
        if isinstance(a, int) and a == b:
            continue
        if a is None or b is None or not same(a, b):
            fail(f"{what}: {key!r:.200}: {a!r}, text format {b!r}")


def check_openmetrics(exposition, openmetrics):
    try:
        families = list(openmetrics_families(openmetrics))
    except ValueError as error:
        fail(f"OpenMetrics parser: {error}"[:300])
        return
    for family in families:
        if family.unit != "seconds":
            fail(f"OpenMetrics {family.name}: unit {family.unit!r}")
    # What OpenMetrics leaves out of the text format's samples.
    want = samples_of(text_string_to_metric_families(exposition))
    for (name, labels), value in list(want.items()):
        left_out = value < 0 or math.isnan(value) if name.endswith("_sum") else \
            name == SUMMARY and value < 0
        if left_out:
            del want[(name, labels)]
            if name == HISTOGRAM + "_sum":
                del want[(HISTOGRAM + "_count", labels)]
    same_samples(samples_of(families), want, "OpenMetrics")


def check_labelled(exposition, labelled):
    prefix = "checkout_"
    families = list(text_string_to_metric_families(labelled))
    if sorted(f.name for f in families) != sorted([prefix + SUMMARY, prefix + HISTOGRAM]):
        fail(f"labelled families {sorted(f.name for f in families)}")
    got = {}
    for (name, labels), value in samples_of(families, prefix).items():
        labels = dict(labels)
        for label, text in CONSTANT_LABELS.items():
            if labels.pop(label, None) != text:
                fail(f"labelled {name}: label {label} is not {text!r}")
        got[(name, tuple(sorted(labels.items())))] = value
    same_samples(got, samples_of(text_string_to_metric_families(exposition)), "labelled")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_prometheus_export.py TIMING_EXPORT_WRITER")
    with exports_of(sys.argv[1]) as directory:
        rows = read_csv(directory / "timings.csv")
        exposition = (directory / "timings.prom").read_bytes().decode("utf-8")  # strict
        openmetrics = (directory / "timings.openmetrics").read_bytes().decode("utf-8")
        labelled = (directory / "timings-labelled.prom").read_bytes().decode("utf-8")
    check_openmetrics(exposition, openmetrics)
    check_labelled(exposition, labelled)

    families = {family.name: family for family in text_string_to_metric_families(exposition)}
    if sorted(families) != sorted([SUMMARY, HISTOGRAM]):
        fail(f"families {sorted(families)}")
        return report("")
    if families[SUMMARY].type != "summary" or families[HISTOGRAM].type != "histogram":
        fail(f"types {families[SUMMARY].type}, {families[HISTOGRAM].type}")

    seen = {SUMMARY: {}, HISTOGRAM: {}}
    for family_name, family in families.items():
        for sample in family.samples:
            labels = dict(sample.labels)
            key = name_of(labels)
            per_name = seen[family_name].setdefault(key, {})
            suffix = sample.name[len(family_name):]
            tag = labels.get("quantile") or labels.get("le") or ""
            if (suffix, tag) in per_name:
                fail(f"{family_name}{suffix} {key!r} {tag}: twice (two names share a series)")
            per_name[(suffix, tag)] = sample.value

    for family_name, per_names in seen.items():
        if sorted(per_names) != sorted(rows):
            fail(f"{family_name}: names {sorted(per_names)!r:.200} differ from the CSV's")
    for name, row in rows.items():
        summary = seen[SUMMARY].get(name, {})
        for quantile, field in QUANTILES.items():
            got = summary.get(("", quantile))
            if got is None or not same(got, row[field]):
                fail(f"{name!r} quantile {quantile}: {got!r}, CSV {field} {row[field]!r}")
        histogram = seen[HISTOGRAM].get(name, {})
        for values in (summary, histogram):
            if not same(values.get(("_sum", ""), math.nan), row["total_s"]) or \
                    values.get(("_count", "")) != row["calls"]:
                fail(f"{name!r}: _sum/_count {values.get(('_sum', ''))!r}/"
                     f"{values.get(('_count', ''))!r}, CSV {row['total_s']!r}/{row['calls']!r}")
        buckets = sorted((float(le), count) for (suffix, le), count in histogram.items()
                         if suffix == "_bucket")
        bounds = [le for le, _ in buckets]
        if len(bounds) != len(GRID) + 1 or any(not math.isclose(a, b) for a, b in
                                              zip(bounds, GRID)) or bounds[-1] != math.inf:
            fail(f"{name!r}: bucket bounds {bounds}")
        counts = [count for _, count in buckets]
        if counts != sorted(counts) or not counts or counts[-1] != row["calls"]:
            fail(f"{name!r}: bucket counts {counts}")

    return report(f"{len(rows)} series of the Prometheus exposition parse back as the CSV's rows")

if __name__ == "__main__":
    sys.exit(main())
