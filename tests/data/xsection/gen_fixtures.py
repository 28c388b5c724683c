#!/usr/bin/python3
"""Writes the cross-sectional statistic fixtures (run with /usr/bin/python3; the CSVs are committed).

The oracle is numpy/scipy: average ranks over the count, mean, sample standard deviation, population
(biased) skewness and excess kurtosis, median, z-score against the sample deviation, and scaling to a
target sum of absolute values. The rules around the values are the engine's: NaN is missing; Std needs
2 values, Skew 3, Kurt 4; a zero second moment or a zero deviation gives NaN.
"""
import csv
import math
import os

import numpy as np
from scipy import stats

HERE = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(20240611)


def statistics(vals, x, target=1.0, jagged=False):
    """Every statistic of one date for a member with value x (vals: the date's non-NaN values)."""
    out = {}
    n = len(vals)
    a = np.array(vals, dtype=float)
    if math.isnan(x) or n == 0:
        return {k: math.nan for k in KINDS}
    out["rank"] = stats.rankdata(a, method="average")[vals.index(x)] / n
    out["mean"] = float(np.mean(a))
    out["median"] = float(np.median(a))
    constant = bool(np.all(a == a[0]))
    out["std"] = float(np.std(a, ddof=1)) if n >= 2 else math.nan
    out["skew"] = math.nan if n < 3 or constant else float(stats.skew(a, bias=True))
    out["kurt"] = math.nan if n < 4 or constant else float(stats.kurtosis(a, fisher=True, bias=True))
    out["zscore"] = math.nan if n < 2 or constant else (x - out["mean"]) / out["std"]
    s = 0.0
    for v in vals:  # row order, as the engine sums
        s = abs(v) + s
    if s == 0:
        out["scale"] = out["scale_t2.5"] = math.nan
    elif jagged:
        out["scale"] = (1.0 * x) / s
        out["scale_t2.5"] = (2.5 * x) / s
    else:
        out["scale"] = (1.0 / s) * x
        out["scale_t2.5"] = (2.5 / s) * x
    return out


KINDS = ["rank", "mean", "std", "skew", "kurt", "median", "zscore", "scale", "scale_t2.5"]


def fmt(v):
    return repr(float(v))


def union_fixture():
    names = ["AAPL", "B", "Cx", "a", "b7", "c9", "zz", "MSFT", "q", "Q2"]
    names_sorted = sorted(names)  # ordinal order: the engine's summation order
    dates = 40
    panel = rng.normal(10, 3, size=(dates, len(names)))
    panel = np.round(panel, 1)  # ties
    panel[rng.random(panel.shape) < 0.15] = np.nan
    panel[0, :] = np.nan  # no value at all
    panel[1, :] = np.nan
    panel[1, 3] = 4.0  # a single value
    panel[2, :] = np.nan
    panel[2, 1:3] = [1.5, -2.0]  # two values
    panel[3, :] = np.nan
    panel[3, 4:7] = [1.0, 2.0, 4.5]  # three values
    panel[4, :] = 0.25  # constant date
    panel[5, :] = np.round(panel[5, :]) * 0 + np.array([1, 1, 2, 2, 3, 3, 3, -0.0, 0.0, 1])  # many ties
    panel[6, :] = 0.0  # zero sum for the scale
    panel[7, :] = rng.normal(0, 1e6, size=len(names))
    col = {n: i for i, n in enumerate(names)}
    with open(os.path.join(HERE, "union_input.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(names_sorted)
        for d in range(dates):
            w.writerow([fmt(panel[d, col[n]]) for n in names_sorted])
    results = {k: np.full((dates, len(names)), np.nan) for k in KINDS}
    for d in range(dates):
        row = [panel[d, col[n]] for n in names_sorted]
        vals = [v for v in row if not math.isnan(v)]
        for j, x in enumerate(row):
            st = statistics(vals, x)
            for k in KINDS:
                results[k][d, j] = st[k]
    for k in KINDS:
        with open(os.path.join(HERE, f"union_{k}.csv"), "w", newline="") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(names_sorted)
            for d in range(dates):
                w.writerow([fmt(v) for v in results[k][d]])


def jagged_fixture():
    names = ["B", "AA", "Ab", "a", "b1", "Zed", "z"]
    rows = {}
    for n in names:
        days = sorted(rng.choice(np.arange(30), size=rng.integers(8, 25), replace=False).tolist())
        seq = []
        for day in days:
            reps = 1 if rng.random() < 0.8 else int(rng.integers(2, 4))
            seq.extend([day] * reps)
        vals = np.round(rng.normal(5, 2, size=len(seq)), 1)
        vals[rng.random(len(seq)) < 0.15] = np.nan
        rows[n] = (seq, vals.tolist())
    rows["B"] = ([0, 0, 1, 2, 40], [1.0, float("nan"), 2.0, 2.0, 7.0])  # a run ending in NaN; a lone date
    names_sorted = sorted(names)
    with open(os.path.join(HERE, "jagged_input.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["instrument", "day", "value"])
        for n in names_sorted:
            for day, v in zip(*rows[n]):
                w.writerow([n, day, fmt(v)])
    # Each instrument's run of a date is represented by its last row.
    by_day = {}
    for n in names_sorted:
        seq, vals = rows[n]
        k = 0
        while k < len(seq):
            j = k
            while j + 1 < len(seq) and seq[j + 1] == seq[k]:
                j += 1
            by_day.setdefault(seq[k], []).append((n, k, j + 1, vals[j]))
            k = j + 1
    out = {n: [dict((kk, math.nan) for kk in KINDS) for _ in rows[n][0]] for n in names_sorted}
    for day, members in by_day.items():
        vals = [v for (_, _, _, v) in members if not math.isnan(v)]
        for (n, start, end, x) in members:
            if math.isnan(x):
                continue
            st = statistics(vals, x, jagged=True)
            for r in range(start, end):
                out[n][r] = st
    with open(os.path.join(HERE, "jagged_expected.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["instrument", "row"] + KINDS)
        for n in names_sorted:
            for r, st in enumerate(out[n]):
                w.writerow([n, r] + [fmt(st[k]) for k in KINDS])


union_fixture()
jagged_fixture()
