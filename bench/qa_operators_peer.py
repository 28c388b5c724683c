#!/usr/bin/python3
"""Times the Qa-compatible operators against pandas' rolling equivalents and prints ns per row.

    /usr/bin/python3 bench/qa_operators_peer.py [--bench build/qa_operators_bench] [--apply-rows 100000]

The series are those of bench/bench_series.h, rebuilt by rolling_peer.py. pandas
runs rolling(N, min_periods=1) or ewm; operators that pandas has no built-in for run through
rolling(...).apply(raw=True) on the first --apply-rows rows and are scaled to one million (marked "~").
"""

import argparse
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rolling_peer  # noqa: E402

ROWS = rolling_peer.ROWS


def decay(w):
    weights = np.arange(1, len(w) + 1) / (len(w) * (len(w) + 1) * 0.5)
    return np.dot(weights, w)


def mad(w):
    v = w[~np.isnan(w)]
    return np.median(np.abs(v - np.median(v)))


def pandas_ops(x, y):
    r = lambda s, n: s.rolling(n, min_periods=1)

    def rsi(n):
        d = x.diff()
        g = d.clip(lower=0).ewm(span=n, adjust=True).mean()
        l = (-d).clip(lower=0).ewm(span=n, adjust=True).mean()
        return 100 - 100 / (g / l + 1)

    return {
        "sum": (lambda n, k: r(x, n).sum(), False),
        "mean": (lambda n, k: r(x, n).mean(), False),
        "std": (lambda n, k: r(x, n).std(), False),
        "var": (lambda n, k: r(x, n).var(), False),
        "zscore": (lambda n, k: (x - r(x, n).mean()) / r(x, n).std(), False),
        "max": (lambda n, k: r(x, n).max(), False),
        "min": (lambda n, k: r(x, n).min(), False),
        "median": (lambda n, k: r(x, n).quantile(0.5), False),
        "rank": (lambda n, k: r(x, n).rank(pct=True), False),
        "skew": (lambda n, k: r(x, n).skew(), False),
        "kurt": (lambda n, k: r(x, n).kurt(), False),
        "mad": (lambda n, k: r(x[:k], n).apply(mad, raw=True), True),
        "quantile": (lambda n, k: r(x, n).quantile(0.25), False),
        "percentile": (lambda n, k: r(x, n).quantile(0.3), False),
        "count": (lambda n, k: r((x > 100).astype(float), n).sum(), False),
        "prod": (lambda n, k: r(x[:k] / 100, n).apply(np.prod, raw=True), True),
        "decaylinear": (lambda n, k: r(x[:k], n).apply(decay, raw=True), True),
        "argmax": (lambda n, k: r(x[:k], n).apply(np.argmax, raw=True), True),
        "sumif": (lambda n, k: r(x * (y > 100), n).sum(), False),
        "corr": (lambda n, k: r(x, n).corr(y), False),
        "corr_sequence": (lambda n, k: r(x, n).corr(pd.Series(np.arange(ROWS, dtype=float))), False),
        "cov": (lambda n, k: r(x, n).cov(y), False),
        "regbeta": (lambda n, k: r(y, n).cov(x) / r(x, n).var(), False),
        "bbupper": (lambda n, k: r(x, n).mean() + r(x, n).std(), False),
        "bbupper_per_row": (lambda n, k: r(x, n).mean() + r(x, n).std(), False),
        "sma": (lambda n, k: r(x, n).mean(), False),
        "sma_alpha": (lambda n, k: x.ewm(alpha=1 / n, adjust=True).mean(), False),
        "macd": (lambda n, k: x.ewm(span=n, adjust=True).mean() - x.ewm(span=26, adjust=True).mean(), False),
        "rsi": (lambda n, k: rsi(n), False),
    }


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(root, "build", "qa_operators_bench"))
    ap.add_argument("--apply-rows", type=int, default=100_000)
    args = ap.parse_args()

    ours = rolling_peer.our_times(args.bench)
    x, y = pd.Series(rolling_peer.series(0)), pd.Series(rolling_peer.series(1))
    ops = pandas_ops(x, y)
    ns = 1e6 / ROWS  # ms per million rows -> ns per row
    print(f"{'operator':<12}{'window':>7}{'ours ns/row':>13}{'pandas ns/row':>15}{'ratio':>8}")
    for name, (fn, uses_apply) in ops.items():
        for n in rolling_peer.WINDOWS:
            mine = ours.get(f"{name}/{n}")
            if mine is None:
                continue
            if uses_apply:
                k = min(args.apply_rows, ROWS)
                theirs = rolling_peer.best_time(lambda: fn(n, k), 1) * ROWS / k
                mark = "~"
            else:
                theirs = rolling_peer.best_time(lambda: fn(n, ROWS), 3)
                mark = " "
            print(f"{name:<12}{n:>7}{mine * ns:>13.1f}{mark}{theirs * ns:>14.1f}{theirs / mine:>8.1f}")
            sys.stdout.flush()
    print("~ pandas through rolling.apply on the first %d rows, scaled to %d" % (args.apply_rows, ROWS))


if __name__ == "__main__":
    main()
