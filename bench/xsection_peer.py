#!/usr/bin/python3
"""Times pandas on the cross-sectional panels of bench/xsection_bench.cpp.

    /usr/bin/python3 bench/xsection_peer.py [--repeat 3]

The panels are rebuilt here from the same generator: 1,000 and 3,000 instruments over 2,500 dates,
prices in steps of 0.01 with one value in 50 missing; the jagged 3,000 panel has staggered listings
(instrument k listed from day SplitMix(k + 7777777) % 1750 on), the others list every instrument on every
date. The rows form one long frame (date, instrument, close) sorted by date, and pandas computes per date:
groupby(date) rank(pct=True), transform('mean'), transform('median') and the z-score
(x - mean) / std. A union panel and a jagged panel of the same rows are the same frame for pandas.
Best of --repeat runs, in milliseconds.
"""

import argparse
import time

import numpy as np
import pandas as pd

DATES = 2500
SPREAD = 1750


def splitmix(i):
    with np.errstate(over="ignore"):
        c = np.uint64(0x9E3779B97F4A7C15)
        z = i * c + c
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def frame(instruments, staggered):
    parts = []
    for k in range(instruments):
        start = int(splitmix(np.uint64(k + 7777777)) % np.uint64(SPREAD)) if staggered else 0
        days = np.arange(start, DATES, dtype=np.uint64)
        r = splitmix(np.uint64(k) * np.uint64(DATES) + days)
        close = ((r >> np.uint64(11)) % np.uint64(1000)).astype(np.float64) / 100.0
        close[r % np.uint64(50) == 0] = np.nan
        parts.append(pd.DataFrame({"date": days.astype(np.int64), "instrument": k, "close": close}))
    # Date-major, as a long panel is usually stored: each date's rows together, which suits groupby best.
    return pd.concat(parts, ignore_index=True).sort_values(["date", "instrument"], kind="stable", ignore_index=True)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"pandas {pd.__version__}")
    print(f"{'panel':<28}{'rows':>10}{'rank':>10}{'mean':>10}{'median':>10}{'zscore':>10}")
    for instruments, staggered, name in [(1000, False, "1000 x 2500"), (3000, False, "3000 x 2500"),
                                         (3000, True, "3000 x 2500 staggered")]:
        df = frame(instruments, staggered)
        g = lambda: df.groupby("date")["close"]

        def zscore():
            x = g()
            return (df["close"] - x.transform("mean")) / x.transform("std")

        cells = [best(lambda: g().rank(pct=True), args.repeat), best(lambda: g().transform("mean"), args.repeat),
                 best(lambda: g().transform("median"), args.repeat), best(zscore, args.repeat)]
        print(f"{name:<28}{len(df):>10}" + "".join(f"{c:>10.1f}" for c in cells))


if __name__ == "__main__":
    main()
