#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every Google Benchmark of BUILD_DIR/bench/benchmarks beside its floor
and prints a Markdown table of medians and quartiles.

Usage: bench/benchmark_pairs.py [--rounds R] [--min-time S] [--filter REGEX] [BUILD_DIR]

BUILD_DIR (default build-bench) must hold a build configured with
-DGRADIENT_BUILD_BENCHMARKS=ON. Each benchmark runs alone in a process of its
own (--benchmark_filter=^NAME$), so that no benchmark inherits another's state
(a thread's recording log, a warm allocator), R times in all (default 10):
once in each round, the rounds running the benchmarks in list order and in
reverse order by turns, so that of the two of a pair each goes first as often
as the other and a drift of the machine's speed hits both alike. S (default
0.5) is the least time in seconds that each process spends measuring.
REGEX picks the benchmarks to run, as --benchmark_filter would; a floor
that it leaves out leaves its rows without a floor.

Floors are found by their names: BM_X_Floor, or BM_X_<Word>Floor such as
BM_X_OneMutexFloor, is a floor of BM_X and of every BM_X_<more>, with the same
arguments (the part from the first "/"). A benchmark with two floors gets a row
for each.

For a benchmark with a floor the table gives, in each row: the median of its
times over the rounds and their quartiles, the floor's median time, and the
median and quartiles (Q1-Q3) of the per-round ratios of its time to the
floor's. The times are wall-clock times per iteration, as Google Benchmark
reports them. Above the table stand the command, the date, the machine, the
build and the number of rounds.

A benchmark that fails, reports an error or cannot be found ends the run with
a message naming it and status 1; nothing is printed on standard output then.
Progress goes to standard error.
"""
import argparse
import json
import math
import os
import re
import shlex
import subprocess
import sys

FLOOR = re.compile(r"^(?P<stem>.+)_(?:[A-Z][A-Za-z0-9]*)?Floor$")
TO_NANOSECONDS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Failure(Exception):
    """A run that cannot give a table; the message says why."""


def positive_int(text):
    if not re.fullmatch(r"[1-9][0-9]*", text):
        raise argparse.ArgumentTypeError(f"needs a positive whole number, not '{text}'")
    return int(text)


def positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"needs a positive number of seconds, not '{text}'")
    return text


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="benchmark_pairs.py",
        usage=argparse.SUPPRESS,
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--rounds", type=positive_int, default=10, metavar="R")
    parser.add_argument("--min-time", type=positive_seconds, default="0.5", metavar="S")
    parser.add_argument("--filter", default="", metavar="REGEX")
    parser.add_argument("build", nargs="?", default="build-bench", metavar="BUILD_DIR")
    return parser.parse_args(argv)


def split_name(name):
    """A benchmark's family (before the first '/') and its arguments (the rest)."""
    family, slash, arguments = name.partition("/")
    return family, slash + arguments


def floors_of(names):
    """For each benchmark that has floors, its floors in list order."""
    floors = {}
    for floor in names:
        family, arguments = split_name(floor)
        match = FLOOR.match(family)
        if not match:
            continue
        stem = match.group("stem")
        for name in names:
            subject, subject_arguments = split_name(name)
            if FLOOR.match(subject) or subject_arguments != arguments:
                continue
            if subject == stem or subject.startswith(stem + "_"):
                floors.setdefault(name, []).append(floor)
    return floors


def run(command):
    try:
        return subprocess.run(command, capture_output=True, text=True, check=False)
    except OSError as error:
        raise Failure(f"cannot run {command[0]}: {error.strerror}") from None


def list_benchmarks(binary, pattern):
    command = [binary, "--benchmark_list_tests"]
    if pattern:
        command.append(f"--benchmark_filter={pattern}")
    listed = run(command)
    if listed.returncode != 0:
        raise Failure(f"{binary} --benchmark_list_tests failed:\n{listed.stderr.strip()}")
    names = listed.stdout.split()
    if not names:
        raise Failure(f"no benchmark in {binary} matches '{pattern}'")
    return names


def time_once(binary, name, min_time):
    """The wall time in nanoseconds per iteration of one process running `name`."""
    result = run(
        [
            binary,
            f"--benchmark_filter=^{re.escape(name)}$",
            f"--benchmark_min_time={min_time}",
            "--benchmark_format=json",
        ]
    )
    if result.returncode != 0:
        raise Failure(f"{name} failed (status {result.returncode}):\n{result.stderr.strip()}")
    try:
        runs = json.loads(result.stdout)["benchmarks"]
    except (ValueError, KeyError, TypeError):
        raise Failure(f"{name}: the benchmark's output is not Google Benchmark's JSON") from None
    if len(runs) != 1 or runs[0].get("name") != name:
        found = ", ".join(str(r.get("name")) for r in runs) or "nothing"
        raise Failure(f"{name}: the filter ran {found}, not exactly this benchmark")
    only = runs[0]
    if only.get("error_occurred"):
        raise Failure(f"{name} reported an error: {only.get('error_message', 'no message')}")
    unit = only.get("time_unit", "ns")
    if unit not in TO_NANOSECONDS:
        raise Failure(f"{name}: unknown time unit '{unit}'")
    return float(only["real_time"]) * TO_NANOSECONDS[unit]


def quantile(values, fraction):
    """Linear interpolation between the closest ranks (type 7), as end_to_end.sh computes it."""
    ordered = sorted(values)
    position = fraction * (len(ordered) - 1)
    low = math.floor(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def show_time(nanoseconds):
    """Three significant digits, trailing zeros kept: 18.0 ns, 1.05 ms, 215 µs."""
    rounded = float(f"{nanoseconds:.3g}")  # 999.7 ns is 1.00 µs
    unit, scale = next(
        ((unit, scale) for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)) if rounded >= scale),
        ("ns", 1.0),
    )
    return f"{nanoseconds / scale:#.3g}".rstrip(".") + f" {unit}"


def show_spread(values, show):
    """Q1 - Q3, with a unit the two share written once."""
    low, high = show(quantile(values, 0.25)), show(quantile(values, 0.75))
    low_number, _, low_unit = low.partition(" ")
    if low_unit and high.endswith(" " + low_unit):
        low = low_number
    return f"{low} – {high}"


def show_ratio(ratio):
    return f"{ratio:.2f}"


def table(names, floors, times):
    lines = [
        "| Benchmark | Median time | Time Q1 – Q3 | Floor | Floor's median time"
        " | Ratio to floor (median) | Ratio Q1 – Q3 |",
        "|---|---:|---:|---|---:|---:|---:|",
    ]
    is_floor = {floor for pair in floors.values() for floor in pair}
    for name in names:
        if name in is_floor and name not in floors:
            continue
        own = times[name]
        cells = f"| `{name}` | {show_time(quantile(own, 0.5))} | {show_spread(own, show_time)}"
        if name not in floors:
            lines.append(cells + " | | | | |")
        for floor in floors.get(name, []):
            ratios = [mine / theirs for mine, theirs in zip(own, times[floor])]
            lines.append(
                f"{cells} | `{floor}` | {show_time(quantile(times[floor], 0.5))}"
                f" | {show_ratio(quantile(ratios, 0.5))} | {show_spread(ratios, show_ratio)} |"
            )
    return lines


def main(argv):
    options = parse_arguments(argv[1:])
    binary = os.path.join(options.build, "bench", "benchmarks")
    if not os.access(binary, os.X_OK):
        raise Failure(
            f"{binary} is missing; configure {options.build} with"
            " -DGRADIENT_BUILD_BENCHMARKS=ON and build it"
        )
    names = list_benchmarks(binary, options.filter)
    floors = floors_of(names)
    times = {name: [] for name in names}
    for round_index in range(options.rounds):
        print(f"round {round_index + 1} of {options.rounds}", file=sys.stderr, flush=True)
        for name in names if round_index % 2 == 0 else reversed(names):
            times[name].append(time_once(binary, name, options.min_time))

    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_header.sh")
    described = run(["bash", header, options.build, *argv])
    if described.returncode != 0:
        raise Failure(described.stderr.strip())
    print(described.stdout, end="")
    print(
        f"- Rounds: {options.rounds}, each benchmark in a process of its own once a round,"
        f" at least {options.min_time} s of measuring each"
    )
    print()
    print("\n".join(table(names, floors, times)))


if __name__ == "__main__":
    try:
        main(sys.argv)
    except Failure as failure:
        sys.exit(f"benchmark_pairs.py: {failure}")
    except KeyboardInterrupt:
        sys.exit(130)
