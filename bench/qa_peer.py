#!/usr/bin/python3
"""Times the Qa-compatible kernels against pandas' equivalents and prints ns per row and the ratio.

    /usr/bin/python3 bench/qa_peer.py [--bench build/qa_bench]

The series are those of bench/rolling_peer.py (one million rows, the same generator as the C++
benchmarks). pandas runs rolling(N, min_periods=1) (2 for cov and corr) and ewm(span=N).
Ratio = pandas time / our time.
"""

import argparse
import os
import sys

import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rolling_peer import ROWS, WINDOWS, best_time, our_times, series  # noqa: E402


def pandas_ops(x, y):
    r = lambda s, n, m=1: s.rolling(n, min_periods=m)
    return {
        "qa_sum": lambda n: r(x, n).sum(),
        "qa_mean": lambda n: r(x, n).mean(),
        "qa_var": lambda n: r(x, n).var(),
        "qa_std": lambda n: r(x, n).std(),
        "qa_std_one_walk": lambda n: r(x, n).std(),
        "qa_cov": lambda n: r(x, n, 2).cov(y),
        "qa_corr": lambda n: r(x, n, 2).corr(y),
        "qa_ewm_span": lambda n: x.ewm(span=n, adjust=True).mean(),
        # pandas has no infinity-keeping sum; its rolling sum is the nearest operation.
        "qa_sum_skipnan": lambda n: r(x, n).sum(),
        "qa_mean_skipnan": lambda n: r(x, n).mean(),
    }


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(root, "build", "qa_bench"))
    args = ap.parse_args()
    ours = our_times(args.bench)
    x, y = pd.Series(series(0)), pd.Series(series(1))
    print(f"{'kernel':<17}{'window':>7}{'ours ns/row':>13}{'pandas ns/row':>15}{'ratio':>8}")
    for name, fn in pandas_ops(x, y).items():
        for n in WINDOWS:
            mine = ours.get(f"{name}/{n}")
            if mine is None:
                continue
            theirs = best_time(lambda: fn(n), 3)
            print(f"{name:<17}{n:>7}{mine * 1e6 / ROWS:>13.1f}{theirs * 1e6 / ROWS:>15.1f}{theirs / mine:>8.2f}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
