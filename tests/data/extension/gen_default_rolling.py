#!/usr/bin/python3
"""Generates the fixtures of the default rolling extension operators: rolling_inputs.csv and
rolling_expected.csv (columns <operator>_<window>; a blank cell is not checked).

Run with /usr/bin/python3 (pandas, numpy); the files land next to this script and are committed.

Every expectation is our rule transcribed operation by operation in float64 (sums in row order,
running sums added then removed), so the tests compare bit for bit. Each transcription is first
checked against pandas' own rolling rank, mean, std, sum, quantile, max/min and corr wherever both
define the row; windows of equal values, where pandas keeps rounding residue, are NaN by our rule.
"""

import math
import os

import numpy as np
import pandas as pd

ROWS = 140
WINDOWS = [1, 2, 3, 5, 20]
HERE = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(20261226)
NAN = float("nan")
F = np.float64


def walk(start, tick, spread):
    return start + np.cumsum(rng.integers(-spread, spread + 1, ROWS)) * tick


def nan_runs(v, runs):
    v = v.copy()
    for a, n in runs:
        v[a:a + n] = NAN
    return v


# Prices on a 1/8 tick repeat often: rank ties and equal extremes. A run of 0.1 (an inexact mean)
# longer than the 20-row window, a shorter run, and NaN runs.
x = walk(50, 0.125, 6)
x[60:85] = 0.1
x[100:104] = x[99]
x = nan_runs(x, [(0, 1), (15, 1), (40, 3), (120, 1)])
y = walk(20, 0.25, 3)
y[30:55] = 7.0
y = nan_runs(y, [(5, 2), (90, 1)])
price = walk(100, 0.01, 50)
volume = rng.integers(0, 1000, ROWS).astype(float)
volume[70:95] = 0.0           # windows whose volumes sum to 0
volume[20] = NAN
price[110] = NAN


def isnan(v):
    return v != v


def window_ok(s, i, w):
    return i - w + 1 >= 0 and not any(isnan(s[k]) for k in range(i - w + 1, i + 1))


def all_equal(s, a, b):
    return all(s[k] == s[a] for k in range(a, b + 1))


def div(a, b):
    with np.errstate(all="ignore"):
        return F(a) / F(b)


def rank_pair(i, w):
    if not (window_ok(x, i, w) and window_ok(y, i, w)):
        return None
    def r(s):
        win = s[i - w + 1:i + 1]
        return float(np.sum(win < s[i])) + float(np.sum(win == s[i]) + 1) * 0.5
    return r(x), r(y)


def col(fn, w):
    return np.array([fn(i, w) for i in range(ROWS)], dtype=float)


def rank_sub(i, w):
    p = rank_pair(i, w)
    return NAN if p is None else p[0] - p[1]


def rank_div(i, w):
    p = rank_pair(i, w)
    return NAN if p is None else p[0] / p[1]


def iv(i, w):
    if not window_ok(x, i, w) or all_equal(x, i - w + 1, i):
        return NAN
    s = F(0)
    for k in range(i - w + 1, i + 1):
        s += F(x[k])
    m = s / F(w)
    ss = F(0)
    for k in range(i - w + 1, i + 1):
        d = F(x[k]) - m
        ss += d * d
    sd = np.sqrt(div(ss, w - 1))
    return NAN if sd == 0 else m / sd


def quantile_of(i, w, q):
    if not window_ok(x, i, w):
        return NAN
    v = sorted(x[i - w + 1:i + 1])
    if w == 1:
        return v[0]
    p = F(w - 1) * F(q)
    lo, hi = math.floor(p), math.ceil(p)
    if lo == hi:
        return v[lo]
    return F(v[lo]) + (F(v[hi]) - F(v[lo])) * (p - F(lo))


def quantile_diff(q):
    return lambda i, w: NAN if i == 0 else quantile_of(i, w, q) - quantile_of(i - 1, w, q)


def snr(i, w):
    if i < w:
        return NAN
    d = [abs(F(x[k]) - F(x[k - 1])) for k in range(i - w + 1, i + 1)]
    if any(isnan(v) for v in d):
        return NAN
    s = F(0)
    for v in d:
        s += v
    num = F(x[i]) - F(x[i - w])
    return NAN if s == 0 or isnan(num) else num / s


def rolling_gap(i, w):
    if not window_ok(x, i, w):
        return NAN
    win = x[i - w + 1:i + 1]
    return F(np.max(win)) - F(np.min(win))


def centred_corr(a, b):
    n = len(a)
    sa_, sb_ = F(0), F(0)
    for k in range(n):
        sa_ += F(a[k])
        sb_ += F(b[k])
    ma, mb = sa_ / F(n), sb_ / F(n)
    c, sa, sb = F(0), F(0), F(0)
    for k in range(n):
        da, db = F(a[k]) - ma, F(b[k]) - mb
        c += da * db
        sa += da * da
        sb += db * db
    if sa <= 0 or sb <= 0:
        return NAN
    return c / np.sqrt(sa * sb)


def auto_corr(i, w):
    if w < 3 or not window_ok(x, i, w):
        return NAN
    lead, lag = x[i - w + 2:i + 1], x[i - w + 1:i]
    if all_equal(lead, 0, len(lead) - 1) or all_equal(lag, 0, len(lag) - 1):
        return NAN
    return centred_corr(lead, lag)


def xy_rsquare(i, w):
    if not (window_ok(x, i, w) and window_ok(y, i, w)):
        return NAN
    a, b = x[i - w + 1:i + 1], y[i - w + 1:i + 1]
    if all_equal(a, 0, w - 1) or all_equal(b, 0, w - 1):
        return NAN
    r = centred_corr(a, b)
    return r * r


def running(values, w, fn):
    """fn(i, state) after adding row i and removing row i - w: the running sum of the non-NaN values."""
    out, s = [], F(0)
    for i in range(ROWS):
        if not isnan(values[i]):
            s += F(values[i])
        if i - w >= 0 and not isnan(values[i - w]):
            s -= F(values[i - w])
        out.append(fn(i, s))
    return np.array(out, dtype=float)


def bias(w):
    def at(i, s):
        if not window_ok(x, i, w):
            return NAN
        m = s / F(w)
        return NAN if m == 0 else (F(x[i]) - m) / m
    return running(x, w, at)


def vwap(w):
    pv = price * volume
    bad = isnan(price) | isnan(volume) | isnan(pv)
    num = running(np.where(bad, NAN, pv), w, lambda i, s: s)
    den = running(np.where(bad, NAN, volume), w, lambda i, s: s)
    out = []
    for i in range(ROWS):
        ok = i - w + 1 >= 0 and not bad[i - w + 1:i + 1].any()
        out.append(div(num[i], den[i]) if ok and den[i] != 0 else NAN)
    return np.array(out, dtype=float)


def mar(w):
    sign, r = [], [NAN]
    for i in range(ROWS):
        m = NAN
        if window_ok(x, i, w):
            s = F(0)
            for k in range(i - w + 1, i + 1):
                s += F(x[k])
            m = s / F(w)
        sign.append(1.0 if m < x[i] else -1.0)
        if i >= 1:
            r.append(div(F(x[i]) - F(x[i - 1]), x[i - 1]))
    out = []
    for i in range(ROWS):
        if i - w + 1 < 0 or any(isnan(r[k]) for k in range(i - w + 1, i + 1)):
            out.append(NAN)
            continue
        s = F(0)
        for k in range(i - w + 1, i + 1):
            s += F(sign[k - 1]) * F(r[k])
        out.append(s)
    return np.array(out, dtype=float)


def compute_std(s, sq, c):
    if c < 2:
        return NAN
    mean = s / F(c)
    v = (sq - (F(c) * mean) * mean) / F(c - 1)
    if -1e-12 < v < 0:
        v = F(0)
    return NAN if v <= -1e-12 else np.sqrt(v)


def zscore(w):
    out, c, s, sq = [], 0, F(0), F(0)
    for i in range(ROWS):
        v = x[i]
        if not isnan(v):
            c, s, sq = c + 1, s + F(v), sq + F(v) * F(v)
        if w > 0 and i - w >= 0 and not isnan(x[i - w]):
            u = F(x[i - w])
            c, s, sq = c - 1, s - u, sq - u * u
        if isnan(v):
            out.append(NAN)
            continue
        mean = s / F(c) if c > 0 else NAN
        out.append(div(F(v) - mean, compute_std(s, sq, c)))
    return np.array(out, dtype=float)


# ---- the peers ---------------------------------------------------------------------------------

X, Y = pd.Series(x), pd.Series(y)


def agree(ours, peer, what, tol=1e-9, skip=None):
    ours, peer = np.asarray(ours, dtype=float), np.asarray(peer, dtype=float)
    if skip is not None:
        ours, peer = ours[~skip], peer[~skip]
    both = ~np.isnan(ours) & ~np.isnan(peer)
    assert both.any() or np.isnan(ours).all(), what
    assert np.allclose(ours[both], peer[both], rtol=tol, atol=1e-12), what
    # Where we give a value the peer does too (our extra NaNs are the rule's equal windows).
    assert not (np.isnan(peer) & ~np.isnan(ours)).any(), what


columns = {}
for w in WINDOWS:
    rx, ry = X.rolling(w).rank(), Y.rolling(w).rank()
    columns[f"rank_sub_{w}"] = col(rank_sub, w)
    agree(columns[f"rank_sub_{w}"], rx - ry, "rank_sub", 0)
    columns[f"rank_div_{w}"] = col(rank_div, w)
    agree(columns[f"rank_div_{w}"], rx / ry, "rank_div", 1e-15)
    columns[f"iv_{w}"] = col(iv, w)
    if w > 1:
        agree(columns[f"iv_{w}"], X.rolling(w).mean() / X.rolling(w).std(), "iv", 1e-7)
    for name, q in (("quantile_diff", 0.5), ("quantile_diff30", 0.3)):
        columns[f"{name}_{w}"] = col(quantile_diff(q), w)
        agree(columns[f"{name}_{w}"], X.rolling(w).quantile(q).diff(), name)
    columns[f"snr_{w}"] = col(snr, w)
    agree(columns[f"snr_{w}"], X.diff(w) / X.diff().abs().rolling(w).sum(), "snr")
    columns[f"rolling_gap_{w}"] = col(rolling_gap, w)
    agree(columns[f"rolling_gap_{w}"], X.rolling(w).max() - X.rolling(w).min(), "gap", 0)
    columns[f"auto_corr_{w}"] = col(auto_corr, w)
    if w >= 3:
        agree(columns[f"auto_corr_{w}"], X.rolling(w - 1).corr(X.shift(1)), "auto_corr", 1e-7)
    columns[f"xy_rsquare_{w}"] = col(xy_rsquare, w)
    if w >= 2:
        agree(columns[f"xy_rsquare_{w}"], X.rolling(w).corr(Y) ** 2, "xy_rsquare", 1e-7)
    columns[f"bias_{w}"] = bias(w)
    m = X.rolling(w).mean()
    agree(columns[f"bias_{w}"], (X - m) / m, "bias")
    columns[f"vwap_{w}"] = vwap(w)
    P, V = pd.Series(price), pd.Series(volume)
    with np.errstate(all="ignore"):
        agree(columns[f"vwap_{w}"], ((P * V).rolling(w).sum() / V.rolling(w).sum()).replace([np.inf, -np.inf], np.nan), "vwap")
    columns[f"mar_{w}"] = mar(w)
    sign = np.where(X.rolling(w).mean() < X, 1.0, -1.0)
    ret = X.pct_change(fill_method=None)
    agree(columns[f"mar_{w}"], (pd.Series(sign).shift(1) * ret).rolling(w).sum(), "mar")
for w in [0] + WINDOWS:
    columns[f"zscore_{w}"] = zscore(w)
    r = X.expanding(2) if w == 0 else X.rolling(w, min_periods=min(2, w))
    # The naive running sums keep the residue of earlier values: over equal values they give a tiny
    # deviation where pandas gives 0, as the rule says (only exact arithmetic is guarded there).
    equal = np.array([w > 0 and i >= w - 1 and all_equal(x, i - w + 1, i) for i in range(ROWS)])
    agree(columns[f"zscore_{w}"], (X - r.mean()) / r.std(), "zscore", 1e-6, equal)


def cell(v):
    return "nan" if isnan(v) else repr(float(v))


with open(os.path.join(HERE, "rolling_inputs.csv"), "w") as f:
    f.write("x,y,price,volume\n")
    for i in range(ROWS):
        f.write(",".join(cell(v) for v in (x[i], y[i], price[i], volume[i])) + "\n")
with open(os.path.join(HERE, "rolling_expected.csv"), "w") as f:
    names = list(columns)
    f.write(",".join(names) + "\n")
    for i in range(ROWS):
        f.write(",".join(cell(columns[n][i]) for n in names) + "\n")
