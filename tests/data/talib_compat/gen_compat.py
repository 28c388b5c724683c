#!/usr/bin/python3
"""Expectations for the engine's own TA-Lib-compatible indicators.

Each routine is transcribed step by step, with the marked multiply-adds rounded once (exact rational
arithmetic, then one rounding); every other operation is a plain double operation in the order written.
Before anything is written, plain textbook forms in pandas/numpy are checked against the results on the
data where they agree mathematically (rolling var/std with ddof 0, rolling corr, EWM for ADOSC, cumulative
sums for AD, rolling extrema for the mid points, TA-Lib's own SAREXT output for SAR), within the tolerance
each one's cancellation allows.

Inputs: ../talib/inputs*.csv (first ROWS rows; TALIB_DATA overrides the folder). Output: one CSV per case, columns row + one per variant,
and cases.csv listing them. Run: /usr/bin/python3 gen_compat.py
"""

import csv
import math
import os
import sys
from fractions import Fraction

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
INPUTS = os.environ.get("TALIB_DATA", os.path.join(HERE, "..", "talib"))
ROWS = 260
VARIANTS = ["base", "leadnan", "midnan", "flat", "const", "const100"]
NAN = float("nan")


def fused(a, b, c):
    """a * b + c with a single rounding."""
    if not (math.isfinite(a) and math.isfinite(b) and math.isfinite(c)):
        return a * b + c
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    if exact == 0:
        if (a == 0 or b == 0) and c == 0:
            prod_neg = (math.copysign(1, a) * math.copysign(1, b)) < 0
            return -0.0 if prod_neg and math.copysign(1, c) < 0 else 0.0
        return 0.0
    return float(exact)


def div(a, b):
    """IEEE division (Python raises on a zero divisor)."""
    if b == 0:
        if a == 0 or math.isnan(a):
            return NAN
        return math.copysign(math.inf, a) * math.copysign(1, b)
    return a / b


def sqrt(v):
    return math.sqrt(v) if v >= 0 else NAN


def is_zero(v):
    return -1e-14 < v < 1e-14


def one_period_dm(h, l, i):
    up = h[i] - h[i - 1]
    down = l[i - 1] - l[i]
    plus = up if (up > down and up > 0) else 0.0
    minus = down if (down > up and down > 0) else 0.0
    return plus, minus


def true_range(h, l, c, i):
    terms = [h[i] - l[i], abs(h[i] - c[i - 1]), abs(l[i] - c[i - 1])]
    if any(math.isnan(t) for t in terms):
        return NAN
    return max(terms)


def clv(h, l, c):
    return div((c - l) - (h - c), h - l)


def ad(h, l, c, v):
    out, acc = [], 0.0
    for i in range(len(c)):
        if h[i] - l[i] > 0:
            acc = fused(v[i], clv(h[i], l[i], c[i]), acc)
        out.append(acc)
    return out


def adosc(h, l, c, v, fast, slow):
    n = len(c)
    out = [NAN] * n
    first = max(fast, slow) - 1
    if n == 0 or fast <= 0 or slow <= 0 or first >= n:
        return out
    kf, ks = 2.0 / (fast + 1), 2.0 / (slow + 1)
    acc = fused(v[0], clv(h[0], l[0], c[0]), 0.0) if h[0] - l[0] > 0 else 0.0
    ef = es = acc
    if first == 0:
        out[0] = ef - es
    for i in range(1, n):
        if h[i] - l[i] > 0:
            acc = fused(v[i], clv(h[i], l[i], c[i]), acc)
        ef = fused(acc, kf, (1 - kf) * ef)
        es = fused(acc, ks, (1 - ks) * es)
        if i >= first:
            out[i] = ef - es
    return out


def step_return(prev, cur):
    return 0.0 if is_zero(prev) else div(cur - prev, prev)


def beta(x, y, p):
    n = len(x)
    out = [NAN] * n
    if n == 0 or p <= 0 or p >= n:
        return out
    sxx = sxy = sx = sy = 0.0
    for i in range(1, p):
        rx, ry = step_return(x[i - 1], x[i]), step_return(y[i - 1], y[i])
        sxx = fused(rx, rx, sxx)
        sxy = fused(ry, rx, sxy)
        sx += rx
        sy += ry
    for i in range(p, n):
        j = i - p + 1
        rx, ry = step_return(x[i - 1], x[i]), step_return(y[i - 1], y[i])
        sxy2 = fused(ry, rx, sxy)
        sxx2 = fused(rx, rx, sxx)
        tx, ty = step_return(x[j - 1], x[j]), step_return(y[j - 1], y[j])
        sx += rx
        sy += ry
        den = float(p) * sxx2 - sx * sx
        out[i] = 0.0 if is_zero(den) else div(float(p) * sxy2 - sx * sy, den)
        sxx = fused(tx, -tx, sxx2)
        sxy = fused(ty, -tx, sxy2)
        sx -= tx
        sy -= ty
    return out


def correl_value(p, sx, sy, sxx, syy, sxy):
    v = (sxx - div(sx * sx, p)) * (syy - div(sy * sy, p))
    if v < 1e-14:
        return 0.0
    return div(sxy - div(sx * sy, p), sqrt(v))


def correl(x, y, p):
    n = len(x)
    out = [NAN] * n
    if n == 0 or p <= 0 or p - 1 >= n:
        return out
    pf = float(p)
    sx = sy = sxx = syy = sxy = 0.0
    for i in range(p):
        sx += x[i]
        sy += y[i]
        sxx = fused(x[i], x[i], sxx)
        syy = fused(y[i], y[i], syy)
        sxy = fused(y[i], x[i], sxy)
    out[p - 1] = correl_value(pf, sx, sy, sxx, syy, sxy)
    for i in range(p, n):
        xt, yt = x[i - p], y[i - p]
        sx -= xt
        sxx = fused(xt, -xt, sxx)
        sy -= yt
        syy = fused(-yt, yt, syy)
        sxy = fused(yt, -xt, sxy)
        sx += x[i]
        sxx = fused(x[i], x[i], sxx)
        sy += y[i]
        syy = fused(y[i], y[i], syy)
        sxy = fused(y[i], x[i], sxy)
        out[i] = correl_value(pf, sx, sy, sxx, syy, sxy)
    return out


def var(x, p):
    n = len(x)
    out = [NAN] * n
    if n == 0 or p <= 0 or p - 1 >= n:
        return out
    s1 = s2 = 0.0
    for i in range(p - 1):
        s1 += x[i]
        s2 += x[i] * x[i]
    for i in range(p - 1, n):
        s1 += x[i]
        s2 += x[i] * x[i]
        m1, m2 = s1 / p, s2 / p
        out[i] = fused(-m1, m1, m2)
        t = x[i - p + 1]
        s1 -= t
        s2 -= t * t
    return out


def stddev(x, p, nb):
    return [v if math.isnan(v) else (0.0 if v < 1e-14 else sqrt(v) * nb) for v in var(x, p)]


def sar(h, l, acc, mx):
    n = len(h)
    out = [NAN] * n
    if n < 2:
        return out
    if acc > mx:
        acc = mx
    is_long = not (one_period_dm(h, l, 1)[1] > 0)
    s = l[0] if is_long else h[0]
    ep = h[1] if is_long else l[1]
    af = acc
    nl, nh = l[1], h[1]
    for i in range(1, n):
        pl, ph = nl, nh
        nl, nh = l[i], h[i]
        if is_long:
            if nl <= s:
                is_long = False
                s = ep
                if s < ph: s = ph
                if s < nh: s = nh
                out[i] = s
                af = acc
                ep = nl
                s = fused(ep - s, af, s)
                if s < ph: s = ph
                if s < nh: s = nh
            else:
                out[i] = s
                if nh > ep:
                    ep = nh
                    af = af + acc
                    if af > mx: af = mx
                s = fused(ep - s, af, s)
                if s > pl: s = pl
                if s > nl: s = nl
        else:
            if nh >= s:
                is_long = True
                s = ep
                if s > pl: s = pl
                if s > nl: s = nl
                out[i] = s
                af = acc
                ep = nh
                s = fused(ep - s, af, s)
                if s > pl: s = pl
                if s > nl: s = nl
            else:
                out[i] = s
                if nl < ep:
                    ep = nl
                    af = af + acc
                    if af > mx: af = mx
                s = fused(ep - s, af, s)
                if s < ph: s = ph
                if s < nh: s = nh
    return out


def mid(h, l, p):
    """TA-Lib's rescan: start at the oldest row (NaN there stays), later rows replace by comparison."""
    n = len(h)
    out = [NAN] * n
    if n == 0 or p <= 1 or p - 1 >= n:
        return out
    for i in range(p - 1, n):
        lo, hi = l[i - p + 1], h[i - p + 1]
        for k in range(i - p + 2, i + 1):
            if l[k] < lo: lo = l[k]
            if h[k] > hi: hi = h[k]
        out[i] = (lo + hi) * 0.5
    return out


def di(h, l, c, p, plus):
    n = len(c)
    out = [NAN] * n
    if p <= 0 or p >= n:
        return out
    sel = 0 if plus else 1
    if p == 1:
        for i in range(1, n):
            tr = true_range(h, l, c, i)
            out[i] = div(one_period_dm(h, l, i)[sel], tr) * 100.0 if tr != 0 else 0.0
        return out
    tr = dm = 0.0
    for i in range(1, p):
        tr = true_range(h, l, c, i) + tr
        dm += one_period_dm(h, l, i)[sel]
    for i in range(p, n):
        tr = true_range(h, l, c, i) + (tr - tr / p)
        dm = (dm - dm / p) + one_period_dm(h, l, i)[sel]
        out[i] = div(dm, tr) * 100.0 if tr != 0 else 0.0
    return out


def dm(h, l, p, plus):
    n = len(h)
    out = [NAN] * n
    if n == 0 or p <= 0:
        return out
    sel = 0 if plus else 1
    if p == 1:
        for i in range(1, n):
            out[i] = one_period_dm(h, l, i)[sel]
        return out
    s = 0.0
    for i in range(1, min(p - 1, n - 1) + 1):
        s += one_period_dm(h, l, i)[sel]
    if p - 1 < n:
        out[p - 1] = s
        for i in range(p, n):
            s = (s - s / p) + one_period_dm(h, l, i)[sel]
            out[i] = s
    return out


def dx_value(pv, mv):
    s = pv + mv
    return div(abs(pv - mv) * 100.0, s) if s != 0 else 0.0


def dx(h, l, c, p):
    n = len(c)
    out = [NAN] * n
    if n == 0 or p <= 0:
        return out
    P, M = di(h, l, c, p, True), di(h, l, c, p, False)
    for i in range(p, n):
        if math.isfinite(P[i]) and math.isfinite(M[i]):
            out[i] = dx_value(P[i], M[i])
    return out


def adx(h, l, c, p):
    n = len(c)
    out = [NAN] * n
    if n == 0 or p <= 0 or 2 * p - 1 >= n:
        return out
    P, M = di(h, l, c, p, True), di(h, l, c, p, False)
    total = 0.0
    for j in range(p, 2 * p):
        if not (math.isfinite(P[j]) and math.isfinite(M[j])):
            return out
        total += dx_value(P[j], M[j])
    a = total / p
    out[2 * p - 1] = a
    for i in range(2 * p, n):
        if math.isfinite(P[i]) and math.isfinite(M[i]):
            a = (a * (p - 1) + dx_value(P[i], M[i])) / p
            out[i] = a
    return out


# name, routine over an input frame, parameters text
CASES = [
    ("AD", lambda d: ad(d.high, d.low, d.close, d.volume), ""),
    ("ADOSC", lambda d: adosc(d.high, d.low, d.close, d.volume, 3, 10), "3;10"),
    ("ADOSC", lambda d: adosc(d.high, d.low, d.close, d.volume, 10, 3), "10;3"),
    ("ADOSC", lambda d: adosc(d.high, d.low, d.close, d.volume, 1, 1), "1;1"),
    ("BETA", lambda d: beta(d.high, d.low, 5), "5"),
    ("BETA", lambda d: beta(d.high, d.low, 1), "1"),
    ("CORREL", lambda d: correl(d.high, d.low, 30), "30"),
    ("CORREL", lambda d: correl(d.high, d.low, 1), "1"),
    ("VAR", lambda d: var(d.close, 5), "5"),
    ("VAR", lambda d: var(d.close, 1), "1"),
    ("STDDEV", lambda d: stddev(d.close, 5, 1.0), "5;1"),
    ("STDDEV", lambda d: stddev(d.close, 10, 2.5), "10;2.5"),
    ("SAR", lambda d: sar(d.high, d.low, 0.02, 0.2), "0.02;0.2"),
    ("SAR", lambda d: sar(d.high, d.low, 0.3, 0.2), "0.3;0.2"),
    ("MIDPOINT", lambda d: mid(d.close, d.close, 14), "14"),
    ("MIDPOINT", lambda d: mid(d.close, d.close, 2), "2"),
    ("MIDPRICE", lambda d: mid(d.high, d.low, 14), "14"),
    ("MIDPRICE", lambda d: mid(d.high, d.low, 3), "3"),
    ("DX", lambda d: dx(d.high, d.low, d.close, 14), "14"),
    ("DX", lambda d: dx(d.high, d.low, d.close, 1), "1"),
    ("ADX", lambda d: adx(d.high, d.low, d.close, 14), "14"),
    ("ADX", lambda d: adx(d.high, d.low, d.close, 2), "2"),
    ("PLUS_DI", lambda d: di(d.high, d.low, d.close, 14, True), "14"),
    ("PLUS_DI", lambda d: di(d.high, d.low, d.close, 1, True), "1"),
    ("MINUS_DI", lambda d: di(d.high, d.low, d.close, 14, False), "14"),
    ("MINUS_DI", lambda d: di(d.high, d.low, d.close, 1, False), "1"),
    ("PLUS_DM", lambda d: dm(d.high, d.low, 14, True), "14"),
    ("PLUS_DM", lambda d: dm(d.high, d.low, 1, True), "1"),
    ("MINUS_DM", lambda d: dm(d.high, d.low, 14, False), "14"),
    ("MINUS_DM", lambda d: dm(d.high, d.low, 2, False), "2"),
]


class Frame:
    def __init__(self, path):
        cols = {k: [] for k in ["open", "high", "low", "close", "volume"]}
        with open(path) as f:
            for i, row in enumerate(csv.DictReader(f)):
                if i >= ROWS:
                    break
                for k in cols:
                    cols[k].append(float(row[k]))
        for k, v in cols.items():
            setattr(self, k, v)


def close_enough(a, b, rel, abs_tol):
    a, b = np.asarray(a, float), np.asarray(b, float)
    both = ~np.isnan(a) & ~np.isnan(b)
    ok = np.abs(a - b) <= np.maximum(abs_tol, rel * np.maximum(np.abs(a), np.abs(b)))
    return bool(np.all(ok[both])), int(both.sum())


def check(label, ours, theirs, rel=1e-9, abs_tol=1e-9, need_same_nan=True, need_values=True):
    ok, count = close_enough(ours, theirs, rel, abs_tol)
    if need_same_nan:
        ok = ok and np.array_equal(np.isnan(np.asarray(ours, float)), np.isnan(np.asarray(theirs, float)))
    if not ok or (need_values and count == 0):
        sys.exit("cross-check failed: " + label)


def cross_check(d, variant):
    h, l, c, v = (pd.Series(x) for x in (d.high, d.low, d.close, d.volume))
    rng = h - l
    textbook_ad = ((((c - l) - (h - c)) / rng) * v).where(rng > 0, 0.0).cumsum()
    ours_ad = ad(d.high, d.low, d.close, d.volume)
    scale = float(np.nanmax(np.abs(ours_ad))) if variant not in ("const", "const100") else 1.0
    if variant != "leadnan" and variant != "midnan":
        check("AD " + variant, ours_ad, textbook_ad, abs_tol=1e-12 * scale)
        fast = pd.Series(ours_ad).ewm(span=3, adjust=False).mean()
        slow = pd.Series(ours_ad).ewm(span=10, adjust=False).mean()
        tb = (fast - slow).where(pd.Series(range(len(c))) >= 9)
        check("ADOSC " + variant, adosc(d.high, d.low, d.close, d.volume, 3, 10), tb, abs_tol=1e-9 * scale)
    # Running sums stay NaN after a NaN row, where pandas recovers: compare the rows both have.
    clean = variant not in ("leadnan", "midnan")
    if variant != "leadnan":
        for p in (5, 1):
            check("VAR %d %s" % (p, variant), var(d.close, p), c.rolling(p).var(ddof=0), abs_tol=1e-9,
                  need_same_nan=clean)
        check("STDDEV " + variant, stddev(d.close, 10, 2.5), c.rolling(10).std(ddof=0) * 2.5, abs_tol=1e-5,
              need_same_nan=clean)
    corr = h.rolling(30).corr(l)
    ours = correl(d.high, d.low, 30)
    if variant in ("base", "midnan"):
        check("CORREL " + variant, ours, corr, abs_tol=1e-9, need_same_nan=variant == "base")
    rx = pd.Series([NAN] + [step_return(d.high[i - 1], d.high[i]) for i in range(1, len(c))])
    ry = pd.Series([NAN] + [step_return(d.low[i - 1], d.low[i]) for i in range(1, len(c))])
    tb_beta = rx.rolling(5).cov(ry) / rx.rolling(5).var()
    if variant == "base":
        check("BETA base", beta(d.high, d.low, 5), tb_beta, abs_tol=1e-9, need_same_nan=False)
        check("MIDPOINT base", mid(d.close, d.close, 14), (c.rolling(14).max() + c.rolling(14).min()) / 2)
        check("MIDPRICE base", mid(d.high, d.low, 14), (h.rolling(14).max() + l.rolling(14).min()) / 2)
        dm1 = pd.Series([NAN] + [one_period_dm(d.high, d.low, i)[0] for i in range(1, len(c))])
        up, down = h.diff(), -l.diff()
        check("PLUS_DM 1 base", dm(d.high, d.low, 1, True), up.where((up > down) & (up > 0), 0.0).where(dm1.notna()))
    # TA-Lib's own SAREXT with the SAR defaults is the SAR with a sign for short rows (unfused there).
    golden = os.path.join(INPUTS, "golden", "SAREXT__default__%s.csv" % variant)
    if os.path.exists(golden):
        ref = pd.read_csv(golden)["outReal"].abs()[: len(c)]
        check("SAR " + variant, sar(d.high, d.low, 0.02, 0.2), ref, abs_tol=1e-9, need_values=variant != "leadnan")


def fmt(v):
    return "nan" if math.isnan(v) else repr(float(v))


def main():
    frames = {}
    for variant in VARIANTS:
        name = "inputs.csv" if variant == "base" else "inputs_%s.csv" % variant
        frames[variant] = Frame(os.path.join(INPUTS, name))
        cross_check(frames[variant], variant)
    index = []
    for name, fn, params in CASES:
        results = {variant: fn(frames[variant]) for variant in VARIANTS}
        file = "%s__%s.csv" % (name, params.replace(";", "_") or "none")
        with open(os.path.join(HERE, file), "w") as f:
            f.write("row," + ",".join(VARIANTS) + "\n")
            for i in range(ROWS):
                f.write("%d,%s\n" % (i, ",".join(fmt(results[v][i]) for v in VARIANTS)))
        index.append((file, name, params))
    with open(os.path.join(HERE, "cases.csv"), "w") as f:
        f.write("file,function,params\n")
        for row in index:
            f.write(",".join(row) + "\n")


if __name__ == "__main__":
    main()
