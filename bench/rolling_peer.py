#!/usr/bin/python3
"""Times the rolling kernels against the same operations in pandas and prints the ratio per kernel.

    /usr/bin/python3 bench/rolling_peer.py [--bench build/rolling_bench] [--apply-rows 100000]

The series are rebuilt here from the generator bench/rolling_bench.cpp uses (one million rows, a
random walk with about one value in 128 missing). pandas runs rolling(N, min_periods=1); kernels
that pandas has no built-in for run through rolling(...).apply(raw=True) on the first --apply-rows
rows and are scaled to one million (marked "~"). Ratio = pandas time / our time.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd

ROWS = 1_000_000
WINDOWS = [5, 20, 250]


def splitmix(i):
    with np.errstate(over="ignore"):
        c = np.uint64(0x9E3779B97F4A7C15)
        z = i * c + c
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def series(salt):
    r = splitmix(np.arange(ROWS, dtype=np.uint64) + np.uint64(salt * ROWS))
    steps = (r >> np.uint64(11)).astype(np.float64) * 2.0 ** -53 - 0.5
    level = np.cumsum(np.concatenate(([100.0], steps)))[1:]
    level[(r & np.uint64(127)) == 0] = np.nan
    return level


def wma(w):
    weights = np.arange(1, len(w) + 1) / (len(w) * (len(w) + 1) * 0.5)
    return np.nanmean(weights * w)


def mad(w):
    v = w[~np.isnan(w)]
    return np.mean(np.abs(v - v.mean()))


def pandas_ops(x, y, t):
    """name -> (function of (window, rows) running the pandas operation, uses apply)."""
    r = lambda s, n: s.rolling(n, min_periods=1)
    tm = t.where(x.notna())

    def slope(n):
        return r(x, n).cov(tm) / r(tm, n).var()

    return {
        "ref": (lambda n, k: x.shift(n), False),
        "delta": (lambda n, k: x.diff(n), False),
        "sum": (lambda n, k: r(x, n).sum(), False),
        "mean": (lambda n, k: r(x, n).mean(), False),
        "count": (lambda n, k: r(x, n).count(), False),
        "var": (lambda n, k: r(x, n).var(), False),
        "std": (lambda n, k: r(x, n).std(), False),
        "skew": (lambda n, k: r(x, n).skew(), False),
        "kurt": (lambda n, k: r(x, n).kurt(), False),
        "max": (lambda n, k: r(x, n).max(), False),
        "min": (lambda n, k: r(x, n).min(), False),
        "idxmax": (lambda n, k: r(x[:k], n).apply(lambda w: np.argmax(w) + 1, raw=True), True),
        "idxmin": (lambda n, k: r(x[:k], n).apply(lambda w: np.argmin(w) + 1, raw=True), True),
        "quantile": (lambda n, k: r(x, n).quantile(0.25), False),
        "median": (lambda n, k: r(x, n).median(), False),
        "mad": (lambda n, k: r(x[:k], n).apply(mad, raw=True), True),
        "rank": (lambda n, k: r(x, n).rank(pct=True), False),
        "wma": (lambda n, k: r(x[:k], n).apply(wma, raw=True), True),
        "ema": (lambda n, k: x.ewm(span=n, adjust=True, ignore_na=False).mean(), False),
        "slope": (lambda n, k: slope(n), False),
        "rsquare": (lambda n, k: r(x, n).corr(tm) ** 2, False),
        "resi": (lambda n, k: x - (r(x, n).mean() + slope(n) * (t - r(tm, n).mean())), False),
        "cov": (lambda n, k: r(x, n).cov(y), False),
        "corr": (lambda n, k: r(x, n).corr(y), False),
    }


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best * 1000.0


def our_times(bench):
    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_min_time=0.2"], check=True,
                         capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}[b["time_unit"]]
        times[b["name"]] = b["real_time"] * scale
    return times


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(root, "build", "rolling_bench"))
    ap.add_argument("--apply-rows", type=int, default=100_000)
    args = ap.parse_args()

    ours = our_times(args.bench)
    x, y = pd.Series(series(0)), pd.Series(series(1))
    t = pd.Series(np.arange(ROWS, dtype=np.float64))
    ops = pandas_ops(x, y, t)

    print(f"{'kernel':<10}{'window':>7}{'ours ms':>11}{'pandas ms':>13}{'ratio':>9}")
    for name, (fn, uses_apply) in ops.items():
        for n in WINDOWS:
            mine = ours.get(f"{name}/{n}")
            if mine is None:
                continue
            if uses_apply:
                k = min(args.apply_rows, ROWS)
                theirs = best_time(lambda: fn(n, k), 1) * ROWS / k
                mark = "~"
            else:
                theirs = best_time(lambda: fn(n, ROWS), 3)
                mark = " "
            print(f"{name:<10}{n:>7}{mine:>11.2f}{mark}{theirs:>12.1f}{theirs / mine:>9.1f}")
            sys.stdout.flush()
    print("~ pandas through rolling.apply on the first %d rows, scaled to %d" % (args.apply_rows, ROWS))


if __name__ == "__main__":
    main()
