#!/usr/bin/python3
"""Generates the smoothing and shape operator fixtures: smoothing_inputs.csv and smoothing.csv.

Run with /usr/bin/python3 (pandas, numpy); the files land next to this script and are committed, so
the C++ tests need no Python. A blank cell is not checked. Columns of smoothing.csv:
  doublesma_<series>_<fast>_<slow>  pandas rolling(fast).mean() - rolling(slow).mean()
  kdjj_<series>_<slow>_<com>        RSV from pandas rolling min/max, K and D by ewm(com, adjust=True)
  argmax_<series>_<window>          numpy argmax (first maximum) of each complete NaN-free window
  deriv2_<series>_<window>          numpy polyfit degree 2, leading coefficient, same windows
"""

import os

import numpy as np
import pandas as pd

ROWS = 200
HERE = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(20261226)
NAN = float("nan")
INF = float("inf")


def with_nan_runs(values, runs):
    v = values.copy()
    for start, length in runs:
        v[start:start + length] = NAN
    return v


def series_a():
    # An 1/8 tick random walk: ties inside windows are common, and one flat run gives hi == lo.
    v = 50 + np.cumsum(rng.integers(-3, 4, ROWS) / 8.0)
    v[80:95] = v[79]
    return with_nan_runs(v, [(0, 1), (12, 1), (30, 3), (120, 25), (190, 1)])


def series_b():
    # Real-valued noise with a sign change, and infinities (used by argmax only).
    v = np.cumsum(rng.normal(0, 1, ROWS))
    v[100:] = -v[100:]
    return with_nan_runs(v, [(7, 2), (60, 1)])


def series_c():
    v = series_b_values.copy()
    v[20] = INF
    v[45] = -INF
    v[70] = INF
    v[72] = INF
    v[150] = -INF
    return v


series_a_values = series_a()
series_b_values = series_b()
inputs = {"a": series_a_values, "b": series_b_values, "c": series_c()}


def windows(x, w):
    """Yields (i, window values) for every complete NaN-free window."""
    for i in range(w - 1, len(x)):
        win = x[i - w + 1:i + 1]
        if not np.isnan(win).any():
            yield i, win


def blank_column():
    return [NAN] * ROWS


out = {}
for name in ("a", "b"):
    s = pd.Series(inputs[name])
    for fast, slow in ((5, 20), (20, 5), (1, 3), (3, 3)):
        out[f"doublesma_{name}_{fast}_{slow}"] = (s.rolling(fast).mean() - s.rolling(slow).mean()).to_numpy()
    for slow, com in ((9, 2.0), (3, 0.5), (1, 1.0)):
        lo = s.rolling(slow).min()
        hi = s.rolling(slow).max()
        rsv = (s - lo) / (hi - lo)
        rsv[(hi - lo) == 0] = NAN
        k = rsv.ewm(com=com, adjust=True).mean()
        d = k.ewm(com=com, adjust=True).mean()
        out[f"kdjj_{name}_{slow}_{com:g}"] = (k * 3 - d * 2).to_numpy()
for name in ("a", "b", "c"):
    x = inputs[name]
    for w in (1, 2, 3, 5, 20):
        col = blank_column()
        for i, win in windows(x, w):
            col[i] = float(np.argmax(win))
        out[f"argmax_{name}_{w}"] = col
for name in ("a", "b"):
    x = inputs[name]
    for w in (3, 5, 20):
        col = blank_column()
        t = np.arange(w, dtype=float)
        for i, win in windows(x, w):
            col[i] = float(np.polyfit(t, win, 2)[0])
        out[f"deriv2_{name}_{w}"] = col


def cell(v):
    return "nan" if np.isnan(v) else ("inf" if v == INF else ("-inf" if v == -INF else repr(float(v))))


def write(path, columns):
    names = list(columns)
    with open(os.path.join(HERE, path), "w") as f:
        f.write(",".join(names) + "\n")
        for i in range(ROWS):
            f.write(",".join(cell(columns[n][i]) for n in names) + "\n")


write("smoothing_inputs.csv", inputs)
write("smoothing.csv", out)
