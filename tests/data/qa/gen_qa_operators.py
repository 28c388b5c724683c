#!/usr/bin/python3
"""Generates the fixtures of the Qa-compatible operators: operators/inputs.csv and operators/expected.txt.

Run with /usr/bin/python3 (pandas 1.5, numpy, scipy); the files land in operators/ beside this
script and are committed, so the C++ tests need no Python.

expected.txt holds one case per line: an expression over the fields of inputs.csv, a tab, and the
expected values of its rows separated by commas (repr of each float64; the tests compare bits).

Where pandas computes the same thing step for step (rolling sum, mean, max, min, quantile, rank,
cov), pandas is the oracle. The variance and the exponentially weighted mean fuse one multiply-add
each; there the kernel is transcribed below with an exactly rounded fma, after checking that the
transcription without fusing equals pandas bit for bit. The other operators are transcribed from
their definitions and cross-checked against numpy/scipy to a tolerance.
"""

import math
import os
from fractions import Fraction

import numpy as np
import pandas as pd
import scipy.stats

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "operators")
NAN = float("nan")
INF = float("inf")
BIG = 2147483647  # a literal 1e10 saturates to this window

X = [1.5, 2.0, NAN, 0.1, 0.1, NAN, 0.1, 0.1, 0.1, INF, 3.25, -0.0, -1.0, -2.5, -1.0,
     -INF, 7.0, 1e8, 100000001.0, 0.3, 0.3, 0.3, NAN, 5.5, 4.0, -3.0, 2.0, 2.0, 9.0, 0.7]
Y = [10.0, 11.5, 9.0, NAN, 12.0, 12.5, 11.0, INF, 13.0, 12.0, 14.5, 15.0, 13.5, 16.0, NAN,
     17.0, 18.5, 18.0, 20.0, 19.5, 21.0, 22.0, 21.5, 23.0, 22.0, 24.5, 25.0, NAN, 26.0, 27.5]
C = [1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 0, 1, 1, 0, 1]
# Per-row Bollinger windows: fractions, huge magnitudes and non-finite values.
W = [3, 0.5, -1e300, 1e300, NAN, INF, 2, 2.9, 5, 1, -INF, 3, 4, 1e300, 0.5, 3, 3, 2, 7.99, 3,
     -1e300, 4, 4, 4, 1e300, 2, 3, 3, 10, 2]
N = len(X)
assert all(len(s) == N for s in (Y, C, W))


def fin(v):
    return math.isfinite(v)


def norm(vals):
    return [v if fin(v) else NAN for v in vals]


def isnan(v):
    return v != v


def div(a, b):
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def sqrt(v):
    with np.errstate(all="ignore"):
        return float(np.sqrt(np.float64(v)))


def fma(a, b, c):
    if not (fin(a) and fin(b) and fin(c)):
        return a * b + c
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def starts(w, n=N):
    return [0 if w <= 0 else max(0, i - w + 1) for i in range(n)]


def psum(vals):
    s = 0.0
    for v in vals:
        s += v
    return s


# ---- the pandas-compatible variance, transcribed (fused=False must equal pandas)

def rolling_var(vals, w, minp, ddof, fused=True):
    if minp <= 0:
        minp = 1
    out = []
    st = {}

    def reset(prev):
        st.update(count=0.0, mean=0.0, ssq=0.0, addc=0.0, remc=0.0, run=0, prev=prev)

    def add(v):
        if isnan(v):
            return
        st["count"] += 1.0
        st["run"] = st["run"] + 1 if v == st["prev"] else 1
        st["prev"] = v
        prev_mean = st["mean"] - st["addc"]
        y = v - st["addc"]
        t = y - st["mean"]
        st["addc"] = (t + st["mean"]) - y
        st["mean"] = st["mean"] + t / st["count"] if st["count"] != 0 else 0.0
        a, b = v - st["mean"], v - prev_mean
        st["ssq"] = fma(a, b, st["ssq"]) if fused else st["ssq"] + a * b

    def remove(v):
        if isnan(v):
            return
        st["count"] -= 1.0
        if st["count"] == 0:
            st["mean"] = 0.0
            st["ssq"] = 0.0
            return
        prev_mean = st["mean"] - st["remc"]
        y = v - st["remc"]
        t = y - st["mean"]
        st["remc"] = (t + st["mean"]) - y
        st["mean"] = st["mean"] - t / st["count"]
        a, b = v - st["mean"], v - prev_mean
        st["ssq"] = fma(-a, b, st["ssq"]) if fused else st["ssq"] - a * b

    s = starts(w, len(vals))
    for i in range(len(vals)):
        if i == 0 or s[i] >= i:
            reset(vals[s[i]])
            for j in range(s[i], i + 1):
                add(vals[j])
        else:
            for j in range(s[i - 1], s[i]):
                remove(vals[j])
            add(vals[i])
        c = st["count"]
        if not (c >= minp and c > ddof):
            out.append(NAN)
        elif c == 1 or st["run"] >= c:
            out.append(0.0)
        else:
            out.append(st["ssq"] / (c - ddof))
    return out


def sqrt_pd(v):
    return NAN if isnan(v) else 0.0 if v < 0 else math.sqrt(v)


def pd_roll(vals, w):
    return pd.Series(vals).rolling(min(w, len(vals)), min_periods=1)


def pd_mean(vals, w):
    return list(pd_roll(vals, w).mean())


def same_bits(a, b):
    return len(a) == len(b) and all(
        (isnan(p) and isnan(q)) or (p == q and math.copysign(1, p) == math.copysign(1, q)) for p, q in zip(a, b))


def check_var_transcription(vals):
    for w in (1, 2, 3, 5, 8, N):
        for ddof in (0, 1):
            ours = rolling_var(vals, w, 1, ddof, fused=False)
            theirs = list(pd_roll(vals, w).var(ddof=ddof))
            assert same_bits(ours, theirs), (w, ddof, ours, theirs)


# ---- the exponentially weighted mean, transcribed (fused=False must equal pandas)

def ewm(vals, alpha, fused=True):
    out = []
    weighted = vals[0]
    count = 0 if isnan(weighted) else 1
    old = 1.0
    out.append(weighted if count > 0 else NAN)
    for cur in vals[1:]:
        obs = not isnan(cur)
        if obs:
            count += 1
        if not isnan(weighted):
            old = (1 - alpha) * old
            if obs:
                if weighted != cur:
                    top = fma(weighted, old, cur) if fused else weighted * old + cur
                    weighted = top / (old + 1.0)
                old = old + 1.0
        elif obs:
            weighted = cur
        out.append(weighted if count > 0 else NAN)
    return out


def check_ewm_transcription(vals):
    for alpha in (1 / 3, 0.5, 2 / 13, 1.0):
        ours = ewm(vals, alpha, fused=False)
        theirs = list(pd.Series(vals).ewm(alpha=alpha, adjust=True, ignore_na=False).mean())
        assert same_bits(ours, theirs), (alpha, ours, theirs)


def ewm_span(vals, span):
    return ewm(vals, 2 / (span + 1.0))


# ---- statistics over gathered windows

def quantile_linear(obs, q):
    k = len(obs)
    if k == 0:
        return NAN
    b = sorted(obs)
    if k == 1:
        return b[0]
    h = (k - 1.0) * q
    lo, hi = math.floor(h), math.ceil(h)
    if lo == hi:
        return b[hi]
    return b[lo] + (b[hi] - b[lo]) * (h - lo)


def moments(obs):
    k = len(obs)
    mean = psum(obs) / k
    mean_abs = psum([abs(v) for v in obs]) / k
    d = [v - mean for v in obs]
    sq = [e * e for e in d]
    m2 = psum(sq) / k
    eps = 2.220446049250313e-16
    degenerate = (mean_abs * eps) * (mean_abs * eps) >= m2 or m2 <= 0
    return d, sq, m2, degenerate


def skew(obs):
    if len(obs) < 3:
        return NAN
    d, sq, m2, degenerate = moments(obs)
    if degenerate:
        return NAN
    m3 = psum([s * e for s, e in zip(sq, d)]) / len(obs)
    r = m3 / m2 ** 1.5
    assert math.isclose(r, scipy.stats.skew(obs, bias=True), rel_tol=1e-6, abs_tol=1e-9)
    return r


def kurt(obs):
    if len(obs) < 4:
        return NAN
    d, sq, m2, degenerate = moments(obs)
    if degenerate:
        return NAN
    m4 = psum([s * s for s in sq]) / len(obs)
    r = m4 / (m2 * m2) - 3
    assert math.isclose(r, scipy.stats.kurtosis(obs, bias=True), rel_tol=1e-6, abs_tol=1e-9)
    return r


def per_window(vals, w, fn):
    s = starts(w, len(vals))
    return [fn(vals[s[i]:i + 1], i) for i in range(len(vals))]


def observations(window):
    return [v for v in window if not isnan(v)]


def roll_kind(kind, w):
    v = norm(X)
    if kind == "Sum":
        return list(pd_roll(v, w).sum())
    if kind == "Mean":
        return pd_mean(v, w)
    if kind == "Var":
        return rolling_var(v, w, 1, 1)
    if kind == "Std":
        return [sqrt_pd(e) for e in rolling_var(v, w, 1, 1)]
    if kind == "Max":
        return list(pd_roll(v, w).max())
    if kind == "Min":
        return list(pd_roll(v, w).min())
    if kind == "Median":
        return list(pd_roll(v, w).quantile(0.5))
    if kind == "Rank":
        return list(pd_roll(v, w).rank(pct=True))

    def stat(win, _):
        obs = observations(win)
        if not obs:
            return NAN
        if kind == "Skew":
            return skew(obs)
        if kind == "Kurt":
            return kurt(obs)
        if len(obs) < len(win):  # Mad: a NaN in the window
            return NAN
        med = quantile_linear(obs, 0.5)
        r = quantile_linear([abs(e - med) for e in obs], 0.5)
        assert math.isclose(r, np.median(np.abs(np.array(obs) - np.median(obs))), rel_tol=1e-12)
        return r
    return per_window(v, w, stat)


def zscore(w):
    v = norm(X)
    mean = pd_mean(v, w)
    var = rolling_var(v, w, 1, 1)
    return [div(a - m, sqrt_pd(s)) for a, m, s in zip(v, mean, var)]


def percentile(q, w):
    if w is None:
        r = quantile_linear(observations(X), q)
        return [r] * N
    return per_window(X, w, lambda win, _: quantile_linear(observations(win), q))


def count(vals, w):
    def f(win, _):
        obs = observations(win)
        return psum(obs) if obs else NAN
    return per_window(vals, w, f)


def prod(w):
    def f(win, _):
        p = 1.0
        for e in win:
            p *= e
        return NAN if any(isnan(e) for e in win) else p
    return per_window(X, w, f)


def decay(w):
    total = float(w * (w + 1) // 2)
    weights = [(j + 1) / total for j in range(min(w, N))]

    def f(win, _):
        s = 0.0
        for j, e in enumerate(win):
            s += e * weights[j]
        return s
    return per_window(X, w, f)


def arg_extreme(w, is_max, one_based):
    v = norm(X)

    def f(win, _):
        if all(isnan(e) for e in win):
            return NAN
        d = int(np.argmax(win) if is_max else np.argmin(win))  # numpy: the first NaN, else the first extreme
        return float(len(win) - d - (0 if one_based else 1))
    return per_window(v, w, f)


def raw_window_sums(vals, w, mean=False):
    out = []
    s, cnt, pos, neg = 0.0, 0, 0, 0

    def upd(v, sign):
        nonlocal s, cnt, pos, neg
        if isnan(v):
            return
        cnt += sign
        if v == INF:
            pos += sign
        elif v == -INF:
            neg += sign
        elif sign > 0:
            s += v
        else:
            s -= v
    for i, v in enumerate(vals):
        upd(v, 1)
        if i >= w:
            upd(vals[i - w], -1)
        if cnt == 0 or (pos > 0 and neg > 0):
            out.append(NAN)
        elif pos > 0:
            out.append(INF)
        elif neg > 0:
            out.append(-INF)
        else:
            out.append(s / cnt if mean else s)
    return out


def sum_if(w):
    return raw_window_sums([a * (1.0 if c > 0 else 0.0) for a, c in zip(X, C)], w)


def prepared_pairs(x, y):
    xs, ys = norm(x), norm(y)
    for i in range(len(xs)):
        if isnan(xs[i]) or isnan(ys[i]):
            xs[i] = ys[i] = NAN
    return xs, ys


def pandas_cov_parts(x, y, w):
    xs, ys = prepared_pairs(x, y)
    xy = [a * b for a, b in zip(xs, ys)]
    mxy, mx, my = pd_mean(xy, w), pd_mean(xs, w), pd_mean(ys, w)
    valid = [0.0 if isnan(a) else 1.0 for a in xs]
    cnt = list(pd.Series(valid).rolling(min(w, N), min_periods=0).sum())
    return xs, ys, [(a - b * c) * div(k, k - 1) for a, b, c, k in zip(mxy, mx, my, cnt)]


def cov(w):
    xs, ys, num = pandas_cov_parts(X, Y, w)
    # pandas masks the pair rows itself: its cov on the raw columns is the oracle.
    theirs = list(pd.Series(norm(X)).rolling(w, min_periods=2).cov(pd.Series(norm(Y))))
    # min periods 2 on each mean: a row with fewer than 2 pairs is NaN
    counts = list(pd.Series([0.0 if isnan(a) else 1.0 for a in xs]).rolling(w, min_periods=0).sum())
    ours = [NAN if k < 2 else v for v, k in zip(num, counts)]
    assert same_bits(ours, theirs), (ours, theirs)
    return theirs


def corr(w, fused=True):
    xs, ys, _ = pandas_cov_parts(X, Y, w)
    xy = [a * b for a, b in zip(xs, ys)]
    mxy = list(pd.Series(xy).rolling(w, min_periods=2).mean())
    mx = list(pd.Series(xs).rolling(w, min_periods=2).mean())
    my = list(pd.Series(ys).rolling(w, min_periods=2).mean())
    valid = [0.0 if isnan(a) else 1.0 for a in xs]
    cnt = list(pd.Series(valid).rolling(w, min_periods=0).sum())
    vx, vy = rolling_var(xs, w, 2, 1, fused), rolling_var(ys, w, 2, 1, fused)
    out = []
    for a, b, c, k, p, q in zip(mxy, mx, my, cnt, vx, vy):
        out.append(div((a - b * c) * div(k, k - 1), sqrt(p * q)))
    if not fused:
        return out
    theirs = list(pd.Series(norm(X)).rolling(w, min_periods=2).corr(pd.Series(norm(Y))))
    assert same_bits(corr(w, fused=False), theirs), (corr(w, fused=False), theirs)
    return out


def seq_corr(xv, m):
    y_seq = [float(np.float32(i + 1)) for i in range(m)]

    def path(xw, yw):
        k = len(xw)
        mx = psum(xw) / k
        sy = np.float32(0)
        for v in yw:
            sy = np.float32(sy + np.float32(v))
        my = np.float32(sy / np.float32(k))
        sxy = sxx = 0.0
        syy = np.float32(0)
        for a, b in zip(xw, yw):
            dx = a - mx
            dy = np.float32(np.float32(b) - my)
            sxy += dx * float(dy)
            sxx += dx * dx
            syy = np.float32(syy + np.float32(dy * dy))
        sdx = sqrt(sxx)
        sdy = np.float32(np.sqrt(syy))
        if sdx == 0 or sdy == 0:
            return 0.0
        return div(sxy, sdx * float(sdy))
    out = []
    for i in range(N):
        first = max(0, i - m + 1)
        ln = i - first + 1
        out.append(NAN if ln < 2 else path(xv[first:i + 1], y_seq[:ln]))
    return out


def ols(yw, xw):
    n = len(xw)
    y = [0.0 if isnan(v) else v for v in yw]
    x = [0.0 if isnan(v) else v for v in xw]
    sx = sy = sxx = sxy = 0.0
    for a, b in zip(x, y):
        sx += a
        sy += b
        sxx += a * a
        sxy += a * b
    nf = float(n)
    det = sxx * nf - sx * sx
    if abs(det) > 1e-12:
        return (nf * sxy - sx * sy) / det, (sxx * sy - sx * sxy) / det
    mx, my = sx / nf, sy / nf
    d = mx * mx + 1
    return mx * my / d, my / d


def regression(yv, xv, w, residual, sequence=None):
    if sequence is not None:
        w = sequence
    out = []
    for i in range(N):
        first = i - w + 1
        if first < 0:
            out.append(NAN)
            continue
        yw = yv[first:i + 1]
        xw = [float(j + 1) for j in range(w)] if sequence is not None else xv[first:i + 1]
        slope, intercept = ols(yw, xw)
        out.append(yv[i] - (slope * xw[-1] + intercept) if residual else slope)
    return out


def boll_static(w, band):
    v = norm(X)
    w = 1 if w < 2 else w
    mid = pd_mean(v, w)
    if band == 0:
        return mid
    sd = [sqrt_pd(e) for e in rolling_var(v, w, 1, 1)]
    return [m + s if band == 1 else m - s for m, s in zip(mid, sd)]


def trunc_int32(b):
    t = math.trunc(b)
    return max(-2147483648, min(2147483647, t))


def boll_per_row(band):
    v = norm(X)
    out = []
    for i in range(N):
        b = W[i]
        if not fin(b):
            out.append(NAN)
            continue
        w = trunc_int32(b)
        w = 1 if w <= 0 else w
        win = observations(v[max(0, i - w + 1):i + 1])
        mid = psum(win) / len(win) if win else NAN
        if band == 0:
            out.append(mid)
            continue
        if len(win) < 2:
            sd = NAN
        else:
            m = psum(win) / len(win)
            sd = sqrt(psum([(e - m) * (e - m) for e in win]) / (len(win) - 1))
        out.append(mid + sd if band == 1 else mid - sd)
    return out


def rsi(vals, span):
    d = [NAN] + [vals[i] - vals[i - 1] for i in range(1, len(vals))]
    gain = [NAN if isnan(e) else e if e > 0 else 0.0 for e in d]
    loss = [NAN if isnan(e) else abs(e) if e < 0 else 0.0 for e in d]
    g, l = ewm_span(gain, span), ewm_span(loss, span)
    out = []
    for a, b in zip(g, l):
        out.append(100.0 - div(100.0, div(a, b) + 1.0))
    return out


def cases():
    for w, lit in ((1, "1"), (3, "3"), (5, "5"), (BIG, "1e10")):
        for kind in ("Sum", "Mean", "Std", "Var", "Max", "Min", "Median", "Rank", "Skew", "Kurt", "Mad"):
            yield f"TS{kind}($x, {lit})", roll_kind(kind, w)
        yield f"TSZScore($x, {lit})", zscore(w)
    yield "TSSumAcc($x)", list(pd_roll(norm(X), 10).sum())
    yield "TSVar($x, 4, 0)", rolling_var(norm(X), 4, 1, 0)
    yield "TSVar($x, 3, 3)", rolling_var(norm(X), 3, 1, 3)
    yield "TSQuantile($x, 0.25, 4)", list(pd_roll(norm(X), 4).quantile(0.25))
    yield "TSQuantile($x, 10, 0.9)", list(pd_roll(norm(X), 10).quantile(0.9))
    yield "TSPercentile($x, 0.3, 4)", percentile(0.3, 4)
    yield "TSPercentile($x, 0.75, 1e10)", percentile(0.75, BIG)
    yield "TSPercentile($x, 0.5)", percentile(0.5, None)
    yield "TSCount($c > 0, 3)", count(C, 3)
    yield "TSCount($x, 3)", count(X, 3)
    yield "TSCount($x * 0.5 + 0.25, 4)", count([a * 0.5 + 0.25 for a in X], 4)
    yield "TSProd($x, 2)", prod(2)
    yield "TSProd($x, 1e10)", prod(BIG)
    yield "TSDecayLinear($x, 3)", decay(3)
    yield "TSDecayLinear($x, 1e10)", decay(BIG)
    for name, is_max, one in (("TSArgMax", True, False), ("TSArgMin", False, False),
                              ("TSHighDay", True, True), ("TSLowDay", False, True)):
        yield f"{name}($x, 3)", arg_extreme(3, is_max, one)
        yield f"{name}($x, 1e10)", arg_extreme(BIG, is_max, one)
    yield "TSSumIf($x, 3, $c > 0)", sum_if(3)
    yield "TSSumIf($x, 1e10, $c > 0)", sum_if(BIG)
    yield "TSCovariance($x, $y, 4)", cov(4)
    yield "TSCorr($x, $y, 5)", corr(5)
    yield "TSCorr($x, $y)", corr(5)
    yield "TSCorr($x, TSSequence(5), 20)", seq_corr(X, 5)
    yield "TSCorr($y, TSSequence(4), 2)", seq_corr(Y, 4)
    yield "TSRegBeta($y, $x, 4)", regression(Y, X, 4, False)
    yield "TSRegResi($y, $x, 4)", regression(Y, X, 4, True)
    yield "TSRegBeta($y, TSSequence(4), 10)", regression(Y, None, 10, False, sequence=4)
    yield "TSRegResi($y, TSSequence(4), 10)", regression(Y, None, 10, True, sequence=4)
    for band, name in ((0, "TSBbMiddle"), (1, "TSBbUpper"), (2, "TSBbLower")):
        yield f"{name}($x, 3)", boll_static(3, band)
        yield f"{name}($x, 0)", boll_static(0, band)
        yield f"{name}($x, 1e10)", boll_static(BIG, band)
        yield f"{name}($x, $w)", boll_per_row(band)
    yield "TSSma($x, 3)", raw_window_sums(X, 3, mean=True)
    yield "TSSma($x, 1e10)", raw_window_sums(X, BIG, mean=True)
    yield "TSSma($x, 3, 1)", ewm(X, 1 / 3)
    yield "TSSma($y, 2, 2)", ewm(Y, 1.0)
    yield "TSSma($y, -5, -2)", ewm(Y, -2 / -5)
    yield "TSMacdCompat($y)", [a - b for a, b in zip(ewm_span(Y, 12), ewm_span(Y, 26))]
    yield "TSMacdCompat($x, 6, 3)", [a - b for a, b in zip(ewm_span(X, 6), ewm_span(X, 3))]
    yield "TSRsiCompat($y)", rsi(Y, 14)
    yield "TSRsiCompat($x, 3)", rsi(X, 3)


def fmt(v):
    if isnan(v):
        return "nan"
    if v == INF:
        return "inf"
    if v == -INF:
        return "-inf"
    return repr(float(v))


def main():
    check_var_transcription(norm(X))
    check_var_transcription(norm(Y))
    # pandas turns infinities into NaN before its exponentially weighted mean; the kernel keeps them.
    check_ewm_transcription(norm(X))
    check_ewm_transcription(norm(Y))
    with open(os.path.join(HERE, "inputs.csv"), "w") as f:
        f.write("x,y,c,w\n")
        for row in zip(X, Y, C, W):
            f.write(",".join(fmt(float(v)) for v in row) + "\n")
    with open(os.path.join(HERE, "expected.txt"), "w") as f:
        for expr, values in cases():
            assert len(values) == N, expr
            f.write(expr + "\t" + ",".join(fmt(float(v)) for v in values) + "\n")


if __name__ == "__main__":
    main()
