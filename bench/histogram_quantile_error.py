#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How far PromQL's histogram_quantile lands from the exact quantile on the
Prometheus export's grid, for a service's mix of durations.

Usage: bench/histogram_quantile_error.py [--quantile Q] [--scales N]

The mix is the one examples/prometheus_endpoint.cpp records: 97 % of calls
from 1 to 5 ms, 3 % from 20 to 40 ms, spread evenly over each range (100,000
durations). The estimate is histogram_quantile's: the bucket that holds the
rank, and linear interpolation within it from the bound below (0 below the
first). The exact quantile is the library's: the sorted durations at index
floor(n * Q), at most n - 1. Prints the error at the mix as it is and the
least and greatest error over N scales of it spread over one decade (the grid
repeats every decade), for the grid of writePrometheus and for the grid of
4 bounds a decade that earlier releases wrote.
"""
import argparse
import bisect
import math

GRID = [float(f"{m}e{e}") for e in range(-6, 2)
        for m in ("1", "1.25", "1.6", "2", "2.5", "3.15", "4", "5", "6.3", "8")] + [100.0]
EARLIER_GRID = [float(f"{m}e{e}") for e in range(-6, 2)
                for m in ("1", "1.8", "3.2", "5.6")] + [100.0]


def histogram_quantile(q, bounds, cumulative):
    rank = q * cumulative[-1]
    b = next(i for i, count in enumerate(cumulative) if count >= rank)
    if b == len(bounds):
        return bounds[-1]  # in +Inf: PromQL gives the highest bound
    start = bounds[b - 1] if b else 0.0
    below = cumulative[b - 1] if b else 0
    return start + (bounds[b] - start) * (rank - below) / (cumulative[b] - below)


def cumulative_counts(durations, bounds):
    counts = [0] * (len(bounds) + 1)
    for d in durations:
        counts[bisect.bisect_left(bounds, d)] += 1  # a duration on a bound is at most it
    total, result = 0, []
    for c in counts:
        total += c
        result.append(total)
    return result


def mix(scale):
    durations = []
    for i in range(100_000):
        u = math.fmod(i * 0.6180339887498949, 1.0)
        durations.append(scale * (20e-3 + 20e-3 * u if i % 100 < 3 else 1e-3 + 4e-3 * u))
    return sorted(durations)


def error(q, bounds, durations):
    exact = durations[min(len(durations) - 1, int(len(durations) * q))]
    return histogram_quantile(q, bounds, cumulative_counts(durations, bounds)) / exact - 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quantile", type=float, default=0.99)
    parser.add_argument("--scales", type=int, default=50)
    args = parser.parse_args()
    mixes = [mix(10 ** (j / args.scales)) for j in range(args.scales)]
    for name, bounds in (("writePrometheus's grid (R10, 10 a decade)", GRID),
                         ("the earlier grid (4 a decade)", EARLIER_GRID)):
        errors = [error(args.quantile, bounds, m) for m in mixes]
        print(f"{name}: histogram_quantile({args.quantile}) {100 * errors[0]:+.2f} % at the mix, "
              f"{100 * min(errors):+.2f} % to {100 * max(errors):+.2f} % over {args.scales} "
              "scales of it")


if __name__ == "__main__":
    main()
