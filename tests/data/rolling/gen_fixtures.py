#!/usr/bin/python3
"""Generates the rolling-kernel fixtures: inputs.csv and one <kernel>.csv of expected values each.

Run with /usr/bin/python3 (pandas, numpy, scipy) from any directory; the files land next to this
script and are committed, so the C++ tests need no Python.

Columns of <kernel>.csv are named <series>_<window>; window 0 is the expanding form. A blank cell
is not checked. The expectations come from pandas (rolling(N, min_periods=1), expanding(1)) or from
a direct per-window computation with numpy/scipy; where the kernels deliberately differ from pandas,
the expectation is computed the kernels' way and the place says so in a comment.
"""

import math
import os

import numpy as np
import pandas as pd
import scipy.stats

ROWS = 160
WINDOWS = [0, 1, 2, 3, 5, 20]
SHIFTS = [-3, -1, 0, 1, 5]
HERE = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(20240607)
NAN = float("nan")
INF = float("inf")


def with_nan_runs(values, runs):
    v = values.copy()
    for start, length in runs:
        v[start:start + length] = NAN
    return v


def series_a():
    # Prices on a 1/64 tick: every running sum the kernels keep is exact, so exact-arithmetic
    # oracles (constant windows, R squared 0/0) apply without rounding residue.
    steps = rng.integers(-40, 41, ROWS) / 64.0
    v = 100 + np.cumsum(steps)
    v[60:68] = v[59]            # constant run shorter than the 20-row window
    v[100:130] = 97.25          # constant run longer than the 20-row window
    return with_nan_runs(v, [(0, 1), (10, 1), (25, 2), (40, 4), (70, 25), (140, 3)])


def series_b():
    # Real-valued noise around 0.1, then a run of 0.1 that follows varied values: the running
    # variance keeps rounding residue there, which the guards must turn into exact zeros.
    v = 0.1 + np.cumsum(rng.normal(0, 0.01, ROWS))
    v[90:115] = 0.1
    v[150:] = -v[150:]          # a sign change
    return with_nan_runs(v, [(5, 3), (30, 1), (55, 22), (120, 2)])


def series_c():
    # Infinities of both signs, alone, adjacent and together in one window, early and late.
    v = rng.normal(0, 1, ROWS)
    v[3] = INF
    v[30] = -INF
    v[60] = INF
    v[61] = INF
    v[90] = INF
    v[94] = -INF
    v[130] = -INF
    v[150] = INF
    return with_nan_runs(v, [(8, 2), (62, 3), (100, 1)])


def series_d():
    # Tiny spread around a large mean (variance near 2^-46 of the mean square): the rolling variance
    # takes its drift-repair path here, and below the floor its exact zero.
    v = 10000 + rng.normal(0, 8e-4, ROWS)
    v[50:60] = 10000 + rng.normal(0, 1e-7, 10)
    v[100:112] = 10000.25
    return with_nan_runs(v, [(20, 2), (80, 6)])


def pair_series():
    x = np.cumsum(rng.normal(0, 1, ROWS))
    y = 0.5 * x + rng.normal(0, 1, ROWS)
    y[40:60] = 3.0                                   # one side constant
    x[100:115] = 1 + rng.normal(0, 1e-6, 15)         # one side varies below a 2e-5 deviation
    x = with_nan_runs(x, [(5, 1), (20, 3), (120, 25)])
    y = with_nan_runs(y, [(6, 2), (70, 4), (130, 5)])
    return x, y


def inf_pair_series():
    x = rng.normal(0, 1, ROWS)
    y = rng.normal(0, 1, ROWS)
    x[10] = INF
    y[40] = -INF
    x[41] = INF
    x[80] = -INF
    y[80] = -INF
    y[120] = INF
    x[121] = NAN       # an infinity whose partner is missing never enters the sums
    y[121] = INF
    return with_nan_runs(x, [(60, 2)]), with_nan_runs(y, [(100, 1)])


a, b, c, d = series_a(), series_b(), series_c(), series_d()
px, py = pair_series()
ix, iy = inf_pair_series()
SERIES = {"a": a, "b": b, "c": c}
INF_SERIES = {"c"}


def windows_of(v, n):
    """Yields (first, last) row bounds of each row's window."""
    for i in range(len(v)):
        first = 0 if n == 0 else max(0, i - n + 1)
        yield first, i


def valid(w):
    return w[~np.isnan(w)]


def brute(v, n, fn):
    out = []
    for first, last in windows_of(v, n):
        out.append(fn(v[first:last + 1], last - first))
    return np.array(out, dtype=float)


def roll(v, n):
    s = pd.Series(v)
    return s.expanding(min_periods=1) if n == 0 else s.rolling(n, min_periods=1)


# ---- oracles per kernel ------------------------------------------------------------------------

def k_sum(v, n, inf):
    if inf:
        # Infinities leave the window: the kernel keeps them out of its running sum, so the result
        # is that of the window alone (pandas' running sum stays NaN after one).
        return brute(v, n, lambda w, _: np.sum(valid(w)) if valid(w).size else NAN)
    return roll(v, n).sum().to_numpy()


def k_mean(v, n, inf):
    if inf:
        return brute(v, n, lambda w, _: np.mean(valid(w)) if valid(w).size else NAN)
    return roll(v, n).mean().to_numpy()


def k_count(v, n, inf):
    # A window without valid values counts 0 (not NaN).
    return roll(pd.Series(v).notna().astype(float).to_numpy(), n).sum().to_numpy()


def var_window(w, _):
    w = valid(w)
    return np.var(w, ddof=1) if w.size >= 2 else NAN


def k_var(v, n, inf):
    if n == 2:
        # Two-row windows are computed directly as d * d / 2 (IEEE: Inf for one infinite value).
        out = [NAN]
        for i in range(1, len(v)):
            d = v[i] - v[i - 1]
            out.append((d * d) * 0.5)
        return np.array(out)
    if inf:
        return brute(v, n, var_window)
    return roll(v, n).var().to_numpy()


def k_std(v, n, inf):
    return np.sqrt(k_var(v, n, inf))


def k_skew(v, n, inf):
    if inf:
        return brute(v, n, lambda w, _: scipy.stats.skew(valid(w), bias=False) if valid(w).size >= 3 else NAN)
    return roll(v, n).skew().to_numpy()


def k_kurt(v, n, inf):
    if inf:
        return brute(v, n, lambda w, _: scipy.stats.kurtosis(valid(w), bias=False) if valid(w).size >= 4 else NAN)
    return roll(v, n).kurt().to_numpy()


# pandas replaces infinities by NaN before every rolling computation; the kernels keep them as
# ordinary values, so the infinite series is computed window by window instead.

def k_max(v, n, inf):
    if inf:
        return brute(v, n, lambda w, _: np.max(valid(w)) if valid(w).size else NAN)
    return roll(v, n).max().to_numpy()


def k_min(v, n, inf):
    if inf:
        return brute(v, n, lambda w, _: np.min(valid(w)) if valid(w).size else NAN)
    return roll(v, n).min().to_numpy()


def k_idxmax(v, n, inf):
    # np.argmax reports the first NaN of a window holding one, as the kernel does.
    if inf:
        return brute(v, n, lambda w, _: np.argmax(w) + 1 if valid(w).size else NAN)
    return roll(v, n).apply(lambda w: np.argmax(w) + 1, raw=True).to_numpy()


def k_idxmin(v, n, inf):
    if inf:
        return brute(v, n, lambda w, _: np.argmin(w) + 1 if valid(w).size else NAN)
    return roll(v, n).apply(lambda w: np.argmin(w) + 1, raw=True).to_numpy()


def quantile_window(q):
    def fn(w, _):
        s = np.sort(valid(w))
        k = s.size
        if k == 0:
            return NAN
        if k == 1:
            return s[0]
        pos = (k - 1) * q
        lo, hi = math.floor(pos), math.ceil(pos)
        return s[hi] if lo == hi else (s[hi] - s[lo]) * (pos - lo) + s[lo]
    return fn


def k_quantile(q):
    def run(v, n, inf):
        if inf:
            # pandas interpolates between infinities differently; this is the kernel's formula.
            return brute(v, n, quantile_window(q))
        return roll(v, n).quantile(q, interpolation="linear").to_numpy()
    return run


def k_med(v, n, inf):
    if inf:
        return brute(v, n, quantile_window(0.5))
    return roll(v, n).median().to_numpy()


def k_mad(v, n, inf):
    def fn(w, _):
        w = valid(w)
        return np.mean(np.abs(w - np.mean(w))) if w.size else NAN
    return brute(v, n, fn)


def k_rank(v, n, inf):
    if inf:
        def fn(w, _):
            cur = w[-1]
            if math.isnan(cur):
                return NAN
            vv = valid(w)
            less = np.sum(vv < cur)
            equal = np.sum(vv == cur)
            return (less + (equal + 1) * 0.5) / vv.size
        return brute(v, n, fn)
    return roll(v, n).rank(method="average", ascending=True, pct=True).to_numpy()


def k_wma(v, n, inf):
    # The mean of the weighted values: weights d / W over the whole window (NaN rows included),
    # divided again by the number of valid values.
    def fn(w):
        weights = np.arange(1, len(w) + 1) / (len(w) * (len(w) + 1) * 0.5)
        return np.nanmean(weights * w)
    if inf:
        return brute(v, n, lambda w, _: fn(w) if valid(w).size else NAN)
    return roll(v, n).apply(fn, raw=True).to_numpy()


def slope_fit(w, with_r2=False):
    pos = np.arange(1, len(w) + 1, dtype=float)
    m = ~np.isnan(w)
    if m.sum() < 2:
        return None
    x, y = pos[m], w[m]
    xm, ym = x.mean(), y.mean()
    sxx = np.sum((x - xm) ** 2)
    sxy = np.sum((x - xm) * (y - ym))
    syy = np.sum((y - ym) ** 2)
    slope = sxy / sxx
    return slope, ym - slope * xm, (sxy * sxy / (sxx * syy) if syy > 0 else NAN), pos


def k_slope(v, n, inf):
    def fn(w, _):
        f = slope_fit(w)
        return NAN if f is None else f[0]
    return brute(v, n, fn)


def k_rsquare_for(name):
    def run(v, n, inf):
        def fn(w, _):
            f = slope_fit(w)
            if f is None:
                return NAN
            vv = valid(w)
            # A window of equal values is 0/0; on real-valued data the kernel's running sums hold
            # rounding residue there, so its value is unspecified (the node masks such rows).
            if name == "b" and vv.size and np.all(vv == vv[0]):
                return None
            return f[2]
        out = []
        for first, last in windows_of(v, n):
            out.append(fn(v[first:last + 1], 0))
        return out
    return run


def k_resi(v, n, inf):
    def fn(w, _):
        if math.isnan(w[-1]):
            return NAN
        f = slope_fit(w)
        if f is None:
            return NAN
        return w[-1] - (f[1] + f[0] * len(w))
    return brute(v, n, fn)


def ema_expected(v, n):
    s = pd.Series(v)
    if n == 0:
        def fn(w):
            a = 1 - 2 / (1 + len(w))
            weights = a ** np.arange(len(w))[::-1]
            weights = weights / weights.sum()
            return np.nansum(weights * w)
        return s.expanding(min_periods=1).apply(fn, raw=True).to_numpy()
    if n == 1:
        # Smoothing factor 1: the input itself; a NaN row is 0/0 = NaN (pandas repeats the last mean).
        return v.copy()
    if n < 1:
        return s.ewm(alpha=n, adjust=True, ignore_na=False).mean().to_numpy()
    return s.ewm(span=n, adjust=True, ignore_na=False).mean().to_numpy()


def pair_expected(x, y, n, corr):
    if not corr:
        return roll(x, n).cov(pd.Series(y)).to_numpy() if n else \
            pd.Series(x).expanding(min_periods=1).cov(pd.Series(y)).to_numpy()
    out = []
    for first, last in windows_of(x, n):
        wx, wy = x[first:last + 1], y[first:last + 1]
        m = ~np.isnan(wx) & ~np.isnan(wy)
        u, w = wx[m], wy[m]
        if u.size < 2:
            out.append(NAN)
            continue
        with np.errstate(invalid="ignore", divide="ignore"):
            su, sw = np.std(u, ddof=1), np.std(w, ddof=1)
            # A 2e-5 floor on either side's sample deviation (pandas has none): NaN.
            if not (su > 2e-5 and sw > 2e-5):
                out.append(NAN)
                continue
            out.append(np.corrcoef(u, w)[0, 1])
    return np.array(out)


def pair_brute(x, y, n, corr):
    # Infinite pairs: the covariance of the window's complete pairs alone (IEEE: NaN with an infinity).
    out = []
    for first, last in windows_of(x, n):
        wx, wy = x[first:last + 1], y[first:last + 1]
        m = ~np.isnan(wx) & ~np.isnan(wy)
        u, w = wx[m], wy[m]
        if u.size < 2:
            out.append(NAN)
            continue
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            if corr:
                if not np.all(np.isfinite(u)) or not np.all(np.isfinite(w)):
                    out.append(NAN)
                    continue
                su, sw = np.std(u, ddof=1), np.std(w, ddof=1)
                out.append(np.corrcoef(u, w)[0, 1] if su > 2e-5 and sw > 2e-5 else NAN)
            else:
                # The kernel's formula over the window's pairs in row order: with an infinity it
                # is +-Inf or NaN as IEEE arithmetic has it.
                sx = sy = sxy = 0.0
                for p, q in zip(u, w):
                    sx += p
                    sy += q
                    sxy = p * q + sxy
                k = u.size
                out.append((sxy - (sx * sy) / k) / (k - 1))
    return np.array(out)


# ---- the variance bit for bit --------------------------------------------------------------------
# pandas' variance has other guards; these expectations replay the kernel's own arithmetic (Welford
# steps, the relative floor, the drift repair that replaces the running state, the exact zero of a
# window of equal values) so that the results can be compared bit for bit.

FLOOR = 2.0 ** -46


def welford_add(st, v):
    count, mean, m2 = st
    k = count + 1
    d = v - mean
    new_mean = d / k + mean
    return [k, new_mean, m2 + (v - new_mean) * d]


def welford_remove(st, v):
    count, mean, m2 = st
    if count <= 0:
        return st
    if count == 1:
        return [0, 0.0, 0.0]
    k = count - 1
    d = v - mean
    new_mean = mean - d / k
    m2 = m2 - (v - new_mean) * d
    return [k, new_mean, 0.0 if m2 < 0 else m2]


def var_of_state(st):
    count, mean, m2 = st
    var = m2 / (count - 1)
    return (0.0 if var < 0 else var), mean * mean + m2 / count


def rolling_var_exact(v, n, std):
    out = []
    st = [0, 0.0, 0.0]
    same, prev = 0, NAN
    for i in range(len(v)):
        x = v[i]
        if not math.isnan(x):
            st = welford_add(st, x)
            same, prev = (same + 1 if x == prev else 1), x
        if n == 0:
            if st[0] < 2:
                out.append(NAN)
                continue
            var, s = var_of_state(st)
            if (s > 0 and var <= (s * FLOOR) * 0.1) or (not s > 0 and var < 1e-300):
                var = 0.0
            out.append(math.sqrt(var) if std else var)
            continue
        if n == 2:
            ok = i > 0 and not math.isnan(x) and not math.isnan(v[i - 1])
            dd = x - v[i - 1] if ok else NAN
            out.append(NAN if not ok else (math.sqrt((dd * dd) * 0.5) if std else (dd * dd) * 0.5))
            continue
        if i - n >= 0 and not math.isnan(v[i - n]):
            st = welford_remove(st, v[i - n])
        first = max(0, i - n + 1)
        if st[0] < 2:
            out.append(NAN)
            continue
        var, s = var_of_state(st)
        result = None
        if s > 0:
            t = s * FLOOR
            if var <= t * 0.1:
                result = 0.0
            elif var <= t:
                st = [0, 0.0, 0.0]
                for y in v[first:i + 1]:
                    if not math.isnan(y):
                        st = welford_add(st, y)
                if st[0] < 2:
                    out.append(NAN)
                    continue
                var, s = var_of_state(st)
                if (s > 0 and var <= (s * FLOOR) * 0.1) or (not s > 0 and var < 1e-300):
                    result = 0.0
        elif var < 1e-300:
            result = 0.0
        if result is None:
            w = valid(v[first:i + 1])
            if 0 < var <= 1e-16 and w.size >= 2 and np.all(w == w[0]):
                var = 0.0
            result = math.sqrt(var) if std else var
        if result > 0 and same >= st[0]:
            result = 0.0
        out.append(result)
    return out


# ---- writing -----------------------------------------------------------------------------------

def fmt(v, exact=False):
    if v is None:
        return ""
    v = float(v)
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return repr(v) if exact else "%.15g" % v


def write(name, columns, exact=False):
    keys = list(columns)
    with open(os.path.join(HERE, name), "w") as f:
        f.write(",".join(keys) + "\n")
        for i in range(ROWS):
            f.write(",".join(fmt(columns[k][i], exact) for k in keys) + "\n")


def main():
    with np.errstate(all="ignore"):
        write("inputs.csv", {"a": a, "b": b, "c": c, "d": d, "px": px, "py": py, "ix": ix, "iy": iy}, exact=True)

        shift_cols = {}
        delta_cols = {}
        for name, v in SERIES.items():
            s = pd.Series(v)
            for n in SHIFTS:
                # A shift by 0 repeats the first row; a difference by 0 is taken against it.
                ref = np.full(ROWS, v[0]) if n == 0 else s.shift(n).to_numpy()
                shift_cols[f"{name}_{n}"] = ref
                delta_cols[f"{name}_{n}"] = v - ref
        write("ref.csv", shift_cols)
        write("delta.csv", delta_cols)

        kernels = {
            "sum": k_sum, "mean": k_mean, "count": k_count, "var": k_var, "std": k_std,
            "skew": k_skew, "kurt": k_kurt, "max": k_max, "min": k_min,
            "idxmax": k_idxmax, "idxmin": k_idxmin, "quantile25": k_quantile(0.25),
            "quantile90": k_quantile(0.9), "med": k_med, "mad": k_mad, "rank": k_rank, "wma": k_wma,
            "slope": k_slope, "resi": k_resi,
        }
        for kname, fn in kernels.items():
            cols = {}
            for name, v in SERIES.items():
                for n in WINDOWS:
                    cols[f"{name}_{n}"] = fn(v, n, name in INF_SERIES)
            write(f"{kname}.csv", cols)

        cols = {}
        for name, v in SERIES.items():
            for n in WINDOWS:
                cols[f"{name}_{n}"] = k_rsquare_for(name)(v, n, name in INF_SERIES)
        write("rsquare.csv", cols)

        cols = {}
        for name in ("a", "b"):
            for n in [0, 0.3, 0.5, 1, 2.5, 5, 20]:
                cols[f"{name}_{n:g}"] = ema_expected(SERIES[name], n)
        write("ema.csv", cols)

        cols = {}
        for name, v in (("a", a), ("b", b), ("d", d)):
            # 200 exceeds the rows: a whole-history window that never slides, repair band included.
            for n in WINDOWS + [200]:
                cols[f"{name}_{n}_var"] = rolling_var_exact(v, n, False)
                cols[f"{name}_{n}_std"] = rolling_var_exact(v, n, True)
        write("var_exact.csv", cols, exact=True)

        for kname, corr in (("cov", False), ("corr", True)):
            cols = {}
            for n in WINDOWS:
                cols[f"p_{n}"] = pair_expected(px, py, n, corr)
                cols[f"i_{n}"] = pair_brute(ix, iy, n, corr)
            write(f"{kname}.csv", cols)


if __name__ == "__main__":
    main()
