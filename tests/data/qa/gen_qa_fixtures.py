#!/usr/bin/python3
"""Generates the fixtures of the Qa-compatible kernels: inputs.csv and one <kernel>.csv each.

Run with /usr/bin/python3 (Debian's pandas 1.5.3, numpy, scipy); the files land next to this script
and are committed, so the C++ tests need no Python.

Column names of <kernel>.csv are <series>_<key><value>..., keys w (window, 0 expanding), m (minimum
periods), d (ddof), a (alpha), s (span), q (quantile). Series "xy" is the pair (x, y). Every value is
written round-trip exact and checked bit for bit.

Where the kernel has no fused multiply-add (sum, mean, cov, quantile), pandas' own result is the
expectation, after checking that a plain transcription of the kernel gives the same bits. Where it
fuses (var, std, corr, ewm), the transcription runs with an exactly rounded fma; its unfused variant
must first equal pandas bit for bit. The moments and arg-extremes are the kernel's transcription,
cross-checked against scipy (within rounding) and numpy (exactly).
"""

import math
import os
import struct
from fractions import Fraction

import numpy as np
import pandas as pd
import scipy.stats

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS = 120
NAN = float("nan")
INF = float("inf")
rng = np.random.default_rng(20261226)


def bits(v):
    return struct.pack("<d", v)


def same_bits(a, b):
    a, b = list(a), list(b)
    if len(a) != len(b):
        return False
    return all((math.isnan(p) and math.isnan(q)) or bits(p) == bits(q) for p, q in zip(a, b))


def fma_exact(a, b, c):
    """a * b + c rounded once."""
    if not (math.isfinite(a) and math.isfinite(b) and math.isfinite(c)):
        return a * b + c
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    if exact == 0:
        product_zero = a == 0 or b == 0
        product_negative = (math.copysign(1, a) * math.copysign(1, b)) < 0
        if product_zero and c == 0 and product_negative and math.copysign(1, c) < 0:
            return -0.0
        return 0.0
    try:
        return float(exact)
    except OverflowError:
        return INF if exact > 0 else -INF


def fma_plain(a, b, c):
    return a * b + c


# ---- inputs ------------------------------------------------------------------------------------

def with_nan(v, rows):
    v = v.copy()
    for r in rows:
        v[r] = NAN
    return v


def series_a():
    # Real-valued walk: infinities, NaN runs, a run of 0.1 broken by NaN after large values (the
    # running sums carry residue there), and a run of equal values longer than 20 rows.
    v = 5 + np.cumsum(rng.normal(0, 1, ROWS))
    v[20] = INF
    v[33] = -INF
    v[40:52] = 0.1
    v[44] = NAN
    v[47] = NAN
    v[52] = 1e6
    v[53:80] = 0.1
    v[60] = NAN
    v[100:104] = -0.0
    v[104] = 0.0
    return with_nan(v, [0, 10, 11, 12, 90, 91, 92, 93, 94, 95, 96])


def series_p():
    # Positive only, magnitudes 1e-3 to 1e17 apart: once a large value leaves, the compensated
    # running sum can come out negative, which the mean must clamp to 0.
    v = 10.0 ** rng.uniform(-3, 17, ROWS) * rng.uniform(0.01, 1, ROWS)
    # A found case: the window-2 mean of the last row comes out negative before the clamp.
    v[50:55] = [1564356784042482.5, 6849790184709969.0, 85151.67167261208, 0.020629092133755595,
                0.0003323819410173379]
    return v


def series_n():
    # Negative only, -0.0 among them: the mean never turns positive.
    v = -series_p()
    v[7] = -0.0
    v[40:44] = -0.0
    return v


def series_xy():
    x = np.cumsum(rng.normal(0, 1, ROWS))
    y = 0.5 * x + rng.normal(0, 1, ROWS)
    y[30:45] = 3.0          # one side constant: a zero variance
    x[60:70] = 1.5          # both constant below
    y[64:70] = -2.0
    x[15] = INF             # removes row 15 from y too
    y[16] = -INF
    x[80] = NAN
    y[81] = NAN
    x[100:103] = NAN
    return x, y


A, P, N = series_a(), series_p(), series_n()
X, Y = series_xy()
INPUTS = {"a": A, "p": P, "n": N, "x": X, "y": Y}


def normalised(v):
    return [NAN if (math.isnan(t) or math.isinf(t)) else float(t) for t in v]


def window_start(i, w):
    return 0 if w <= 0 else max(0, i - w + 1)


# ---- transcription of the rolling kernels -------------------------------------------------------

class SumState:
    def __init__(self):
        self.count = 0
        self.sum = 0.0
        self.add_comp = 0.0
        self.rem_comp = 0.0
        self.run = 0
        self.prev = 0.0
        self.neg = 0


def track_run(v, s):
    s.run = s.run + 1 if v == s.prev else 1
    s.prev = v


def add_sum(v, s, mean=False):
    if math.isnan(v):
        return
    s.count += 1
    y = v - s.add_comp
    t = s.sum + y
    s.add_comp = (t - s.sum) - y
    s.sum = t
    track_run(v, s)
    if mean and math.copysign(1, v) < 0:
        s.neg += 1


def remove_sum(v, s, mean=False):
    if math.isnan(v):
        return
    s.count -= 1
    y = -v - s.rem_comp
    t = s.sum + y
    s.rem_comp = (t - s.sum) - y
    s.sum = t
    if mean and math.copysign(1, v) < 0:
        s.neg -= 1


def calc_sum(minp, s):
    if s.count == 0 and minp == 0:
        return 0.0
    if s.count < minp:
        return NAN
    if s.run >= s.count:
        return s.prev * float(s.count)
    return s.sum


CLAMPS = [0]


def calc_mean(minp, s):
    if s.count < minp or s.count <= 0:
        return NAN
    if s.run >= s.count:
        return s.prev
    m = s.sum / float(s.count)
    if m < 0 and s.neg == 0:
        CLAMPS[0] += 1
        return 0.0
    if m > 0 and s.neg == s.count:
        CLAMPS[0] += 1
        return 0.0
    return m


class VarState:
    def __init__(self):
        self.count = 0.0
        self.mean = 0.0
        self.ssq = 0.0
        self.add_comp = 0.0
        self.rem_comp = 0.0
        self.run = 0
        self.prev = 0.0


def add_var(v, s, fma):
    if math.isnan(v):
        return
    s.count += 1.0
    track_run(v, s)
    prev_mean = s.mean - s.add_comp
    y = v - s.add_comp
    t = y - s.mean
    s.add_comp = (t + s.mean) - y
    s.mean = s.mean + t / s.count if s.count != 0 else 0.0
    s.ssq = fma(v - s.mean, v - prev_mean, s.ssq)


def remove_var(v, s, fma):
    if math.isnan(v):
        return
    s.count -= 1.0
    if s.count == 0:
        s.mean = 0.0
        s.ssq = 0.0
        return
    prev_mean = s.mean - s.rem_comp
    y = v - s.rem_comp
    t = y - s.mean
    s.rem_comp = (t + s.mean) - y
    s.mean = s.mean - t / s.count
    s.ssq = fma(-(v - s.mean), v - prev_mean, s.ssq)


def calc_var(minp, ddof, s):
    if not (s.count >= minp and s.count > ddof):
        return NAN
    if s.count == 1 or s.run >= s.count:
        return 0.0
    return s.ssq / (s.count - ddof)


def drive(x, w, make, add, remove, calc):
    out = []
    state = None
    prev_start = 0
    for i in range(len(x)):
        start = window_start(i, w)
        if i == 0 or start >= i:
            state = make()
            state.prev = x[start]
            state.run = 0
            for j in range(start, i + 1):
                add(x[j], state)
        else:
            for j in range(prev_start, start):
                remove(x[j], state)
            add(x[i], state)
        prev_start = start
        out.append(calc(state))
    return out


def t_sum(x, w, minp):
    return drive(x, w, SumState, add_sum, remove_sum, lambda s: calc_sum(minp, s))


def t_mean(x, w, minp):
    return drive(x, w, SumState, lambda v, s: add_sum(v, s, True), lambda v, s: remove_sum(v, s, True),
                 lambda s: calc_mean(minp, s))


def t_var(x, w, minp, ddof, fma):
    minp = 1 if minp <= 0 else minp
    return drive(x, w, VarState, lambda v, s: add_var(v, s, fma), lambda v, s: remove_var(v, s, fma),
                 lambda s: calc_var(minp, ddof, s))


def sqrt_like_pandas(v):
    if math.isnan(v):
        return NAN
    return 0.0 if v < 0 else math.sqrt(v)


def prepare_pair(x, y):
    xs, ys, xy, valid = [], [], [], []
    for a, b in zip(normalised(x), normalised(y)):
        if math.isnan(a) or math.isnan(b):
            a = b = NAN
        xs.append(a)
        ys.append(b)
        xy.append(a * b)
        valid.append(0.0 if math.isnan(a) else 1.0)
    return xs, ys, xy, valid


def t_cov_parts(x, y, w, minp, ddof):
    xs, ys, xy, valid = prepare_pair(x, y)
    mxy, mx, my = t_mean(xy, w, minp), t_mean(xs, w, minp), t_mean(ys, w, minp)
    cnt = t_sum(valid, w, 0)
    num = []
    for i in range(len(xs)):
        c = cnt[i]
        try:
            f = c / (c - ddof)
        except ZeroDivisionError:
            f = NAN if c == 0 else math.copysign(INF, c)
        num.append((mxy[i] - mx[i] * my[i]) * f)
    return xs, ys, num


def t_cov(x, y, w, minp, ddof):
    return t_cov_parts(x, y, w, minp, ddof)[2]


def py_div(a, b):
    try:
        return a / b
    except ZeroDivisionError:
        if math.isnan(a) or a == 0:
            return NAN
        return math.copysign(INF, a) * math.copysign(1, b)


def t_corr(x, y, w, minp, ddof, fma):
    xs, ys, num = t_cov_parts(x, y, w, minp, ddof)
    vx, vy = t_var(xs, w, minp, ddof, fma), t_var(ys, w, minp, ddof, fma)
    out = []
    for i in range(len(xs)):
        p = vx[i] * vy[i]
        out.append(py_div(num[i], math.sqrt(p) if p >= 0 else NAN) if not math.isnan(p) else NAN)
    return out


def t_ewm(x, alpha, fma):
    out = []
    if not x:
        return out
    weighted = x[0]
    count = 0 if math.isnan(x[0]) else 1
    old = 1.0
    out.append(weighted if count > 0 else NAN)
    for cur in x[1:]:
        obs = not math.isnan(cur)
        if obs:
            count += 1
        if not math.isnan(weighted):
            old = (1 - alpha) * old
            if obs:
                if weighted != cur:
                    weighted = fma(weighted, old, cur) / (old + 1.0)
                old = old + 1.0
        elif obs:
            weighted = cur
        out.append(weighted if count > 0 else NAN)
    return out


# ---- transcription of the window numerics --------------------------------------------------------

def quantile_linear(values, q):
    b = sorted(values, key=lambda t: (t, math.copysign(1, t)))
    k = len(b)
    if k == 0:
        return NAN
    if k == 1:
        return b[0]
    h = (k - 1.0) * q
    lo, hi = math.floor(h), math.ceil(h)
    if lo == hi:
        return b[hi]
    return b[lo] + (b[hi] - b[lo]) * (h - lo)


def arg_extreme(values, is_max):
    best = 0
    for i, v in enumerate(values):
        if math.isnan(v):
            return i
        if (v > values[best]) if is_max else (v < values[best]):
            best = i
    return best


EPS = 2.220446049250313e-16


def moments(values, fourth):
    obs = [v for v in values if not math.isnan(v)]
    k = float(len(obs))
    s = sa = 0.0
    for v in obs:
        s += v
        sa += abs(v)
    mean, mean_abs = s / k, sa / k
    s2 = s3 = s4 = 0.0
    for v in obs:
        d = v - mean
        sq = d * d
        s2 += sq
        if fourth:
            s4 += sq * sq
        else:
            s3 += sq * d
    m2, m3, m4 = s2 / k, s3 / k, s4 / k
    scale = mean_abs * EPS
    return len(obs), m2, m3, m4, scale * scale >= m2 or m2 <= 0


def skew_bias(values):
    k, m2, m3, _, degenerate = moments(values, False) if any(not math.isnan(v) for v in values) else (0, 0, 0, 0, 1)
    if k < 3 or degenerate:
        return NAN
    return m3 / m2 ** 1.5


def kurt_bias(values):
    k, m2, _, m4, degenerate = moments(values, True) if any(not math.isnan(v) for v in values) else (0, 0, 0, 0, 1)
    if k < 4 or degenerate:
        return NAN
    return m4 / (m2 * m2) - 3


# ---- fixtures ------------------------------------------------------------------------------------

def check(name, ours, theirs, zero_sign=True):
    if not zero_sign:
        theirs = [o if (o == 0 and t == 0) else t for o, t in zip(ours, theirs)]
    if not same_bits(ours, theirs):
        bad = [i for i, (p, q) in enumerate(zip(ours, theirs))
               if not ((math.isnan(p) and math.isnan(q)) or bits(p) == bits(q))]
        raise SystemExit(f"{name}: transcription differs from the oracle at rows {bad[:8]}: "
                         f"{[ours[i] for i in bad[:3]]} vs {[theirs[i] for i in bad[:3]]}")


def rolling(v, w, minp):
    s = pd.Series(v)
    return s.expanding(min_periods=minp) if w <= 0 else s.rolling(w, min_periods=minp)


def fmt(v):
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return repr(float(v))


def write(name, columns):
    path = os.path.join(HERE, name + ".csv")
    names = list(columns)
    with open(path, "w") as f:
        f.write(",".join(names) + "\n")
        for i in range(ROWS):
            f.write(",".join(fmt(columns[c][i]) for c in names) + "\n")


WINDOWS = [1, 2, 3, 5, 20, 0]
SINGLE = ["a", "p", "n"]
fused_differs = {}


def note_fused(name, fused, plain):
    fused_differs[name] = fused_differs.get(name, 0) + sum(
        1 for p, q in zip(fused, plain) if not ((math.isnan(p) and math.isnan(q)) or bits(p) == bits(q)))


def main():
    write("inputs", INPUTS)

    sums, means, variances, stds = {}, {}, {}, {}
    for s in SINGLE:
        raw = INPUTS[s]
        x = normalised(raw)
        for w in WINDOWS:
            for minp in [0, 1, 3]:
                if 0 < w < minp:
                    continue  # pandas refuses min_periods above the window
                key = f"{s}_w{w}_m{minp}"
                ours = t_sum(x, w, minp)
                # pandas turns infinities into NaN itself.
                check("sum " + key, ours, rolling(raw, w, minp).sum().to_numpy())
                sums[key] = ours
                ours = t_mean(x, w, minp)
                check("mean " + key, ours, rolling(raw, w, minp).mean().to_numpy())
                means[key] = ours
            for minp, ddof in [(1, 1), (0, 0), (3, 2)]:
                if 0 < w < minp:
                    continue
                key = f"{s}_w{w}_m{minp}_d{ddof}"
                plain = t_var(x, w, minp, ddof, fma_plain)
                check("var " + key, plain, rolling(raw, w, minp).var(ddof=ddof).to_numpy())
                check("std " + key, [sqrt_like_pandas(v) for v in plain],
                      rolling(raw, w, minp).std(ddof=ddof).to_numpy())
                fused = t_var(x, w, minp, ddof, fma_exact)
                note_fused("var", fused, plain)
                variances[key] = fused
                if ddof == 1:
                    stds[key] = [sqrt_like_pandas(v) for v in fused]
    write("sum", sums)
    write("mean", means)
    write("var", variances)
    write("std", stds)
    if CLAMPS[0] == 0:
        raise SystemExit("no mean was clamped: the inputs no longer reach the sign rule")

    covs, corrs = {}, {}
    sx, sy = pd.Series(X), pd.Series(Y)
    for w in WINDOWS:
        for minp, ddof in [(2, 1), (1, 0), (1, 1), (4, 2)]:
            if 0 < w < minp:
                continue
            key = f"xy_w{w}_m{minp}_d{ddof}"
            ours = t_cov(X, Y, w, minp, ddof)
            r = sx.expanding(min_periods=minp) if w <= 0 else sx.rolling(w, min_periods=minp)
            check("cov " + key, ours, r.cov(sy, ddof=ddof).to_numpy())
            covs[key] = ours
            plain = t_corr(X, Y, w, minp, ddof, fma_plain)
            check("corr " + key, plain, r.corr(sy, ddof=ddof).to_numpy())
            fused = t_corr(X, Y, w, minp, ddof, fma_exact)
            note_fused("corr", fused, plain)
            corrs[key] = fused
    write("cov", covs)
    write("corr", corrs)

    # pandas' ewm turns infinities into NaN; the kernel keeps raw values, so it gets the finite input.
    ewms = {}
    ea = normalised(A)
    for alpha in [0.5, 0.1, 1.0, 2 / 11.0]:
        plain = t_ewm(ea, alpha, fma_plain)
        check(f"ewm {alpha}", plain, pd.Series(ea).ewm(alpha=alpha, adjust=True).mean().to_numpy())
        fused = t_ewm(ea, alpha, fma_exact)
        note_fused("ewm", fused, plain)
        ewms[f"a_a{fmt(alpha)}"] = fused
    for span in [1, 3, 12]:
        plain = t_ewm(ea, 2 / (span + 1.0), fma_plain)
        check(f"ewm span {span}", plain, pd.Series(ea).ewm(span=span, adjust=True).mean().to_numpy())
        ewms[f"a_s{span}"] = t_ewm(ea, 2 / (span + 1.0), fma_exact)
    write("ewm", ewms)

    # Linear quantile over the window's observations, against pandas' rolling quantile.
    quantiles = {}
    for s in ["a", "p"]:
        x = normalised(INPUTS[s])
        for w in [1, 2, 5, 20, 0]:
            for q in [0.5, 0.25, 0.9, 0.0, 1.0]:
                key = f"{s}_w{w}_q{q}"
                ours = [quantile_linear([v for v in x[window_start(i, w):i + 1] if not math.isnan(v)], q)
                        for i in range(ROWS)]
                # Equal values of different zero sign sort -0 first, as the rolling order statistics
                # do; pandas keeps them in arrival order, so only the zero's sign may differ.
                check("quantile " + key, ours, rolling(INPUTS[s], w, 1).quantile(q).to_numpy(), zero_sign=False)
                quantiles[key] = ours
    write("quantile", quantiles)

    # Arg-extremes of each window's raw values (NaN included), against numpy.
    argmax, argmin = {}, {}
    x = normalised(A)
    for w in [1, 3, 5, 20]:
        key = f"a_w{w}"
        for out, is_max, fn in [(argmax, True, np.argmax), (argmin, False, np.argmin)]:
            ours = [float(arg_extreme(x[window_start(i, w):i + 1], is_max)) for i in range(ROWS)]
            theirs = [float(fn(np.array(x[window_start(i, w):i + 1]))) for i in range(ROWS)]
            check(("argmax " if is_max else "argmin ") + key, ours, theirs)
            out[key] = ours
    write("argmax", argmax)
    write("argmin", argmin)

    # Biased moments of each window's observations, cross-checked against scipy within rounding
    # (scipy sums pairwise and tests degeneracy against the mean rather than the mean absolute value).
    # Windows of equal values are the kernel's own rule: the residue of an inexact mean can pass the
    # test (0.1 nineteen times gives a skewness of -1).
    skews, kurts = {}, {}
    for s in ["a", "p"]:
        x = normalised(INPUTS[s])
        for w in [3, 4, 5, 20]:
            key = f"{s}_w{w}"
            sk, ku = [], []
            for i in range(ROWS):
                win = x[window_start(i, w):i + 1]
                obs = np.array([v for v in win if not math.isnan(v)])
                ours_s, ours_k = skew_bias(win), kurt_bias(win)
                for ours, fn in [(ours_s, scipy.stats.skew), (ours_k, scipy.stats.kurtosis)]:
                    # Equal values leave only rounding residue, where the two tests part ways.
                    if math.isnan(ours) or len(set(obs)) == 1:
                        continue
                    theirs = float(fn(obs, bias=True))
                    if not math.isclose(ours, theirs, rel_tol=1e-7, abs_tol=1e-9):
                        raise SystemExit(f"moments {key} row {i}: {ours} vs scipy {theirs}")
                sk.append(ours_s)
                ku.append(ours_k)
            skews[key] = sk
            kurts[key] = ku
    write("skew", skews)
    write("kurt", kurts)

    print("means clamped:", CLAMPS[0], "rows where fusing changes the bits:", fused_differs)


if __name__ == "__main__":
    main()
