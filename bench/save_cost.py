#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole runs of two builds of `gradient -g` side by side, in directories on
the file systems given, replacing the picture each time.

Usage: bench/save_cost.py [--rounds R] [--runs N] BEFORE AFTER DIR...

BEFORE and AFTER are the two programs (say, a build without the durable save
and one with it); each DIR is a scratch directory on a file system to measure
(an ext4 disk, a loop image, a tmpfs). In each of R rounds (default 30) each
program runs N times (default 10) in each directory, the two taking turns as
to which goes first, so that a drift of the machine's speed hits both alike.
For each directory the script prints the median time of each program and the
median over the rounds of the round's ratio AFTER / BEFORE of the medians,
with the ratios' quartiles.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def run_once(program, directory):
    start = time.perf_counter()
    subprocess.run([program, "-g"], cwd=directory, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("dirs", nargs="+")
    args = parser.parse_args()
    programs = [os.path.abspath(args.before), os.path.abspath(args.after)]
    times = {d: ([], []) for d in args.dirs}
    ratios = {d: [] for d in args.dirs}
    for directory in args.dirs:
        for program in programs:
            run_once(program, directory)  # the picture exists from here on
    for r in range(args.rounds):
        order = [0, 1] if r % 2 == 0 else [1, 0]
        for directory in args.dirs:
            medians = [0.0, 0.0]
            for which in order:
                samples = [run_once(programs[which], directory) for _ in range(args.runs)]
                medians[which] = statistics.median(samples)
                times[directory][which].append(medians[which])
            ratios[directory].append(medians[1] / medians[0])
        print(f"round {r + 1}/{args.rounds}", file=sys.stderr)
    print(f"`{' '.join(sys.argv)}`, {args.rounds} rounds of {args.runs} runs each\n")
    print("| directory | before (ms) | after (ms) | after / before | Q1 - Q3 |")
    print("|---|---:|---:|---:|---:|")
    for directory in args.dirs:
        before = statistics.median(times[directory][0]) * 1e3
        after = statistics.median(times[directory][1]) * 1e3
        q1, q3 = quartiles(ratios[directory])
        print(f"| {directory} | {before:.2f} | {after:.2f} | "
              f"{statistics.median(ratios[directory]):.2f} | {q1:.2f} - {q3:.2f} |")


if __name__ == "__main__":
    main()
