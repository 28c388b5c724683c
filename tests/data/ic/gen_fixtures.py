#!/usr/bin/python3
"""Writes the IC fixtures: our per-date and neutralisation formulas transcribed in plain Python floats
(the same operation order as the library, so the values are exact), each first checked against
numpy/scipy/pandas where their defaults agree with ours."""
import math
import os
import random

import numpy as np
import pandas as pd
from scipy import stats

HERE = os.path.dirname(os.path.abspath(__file__))
NAN = float("nan")


def isnan(x):
    return x != x


def key(x):
    # NaN lowest, then numbers; ties by position (the caller sorts positions).
    return (0, 0.0) if isnan(x) else (1, x)


def sorted_order(v):
    return sorted(range(len(v)), key=lambda i: (key(v[i]), i))


def quantile_from_sorted(v, order, p):
    n = len(order)
    if n < 1:
        return NAN
    if n == 1:
        return v[order[0]]
    pos = p * (n - 1)
    lo, hi = math.floor(pos), math.ceil(pos)
    a = v[order[lo]]
    return a if lo == hi else (v[order[hi]] - a) * (pos - lo) + a


def preprocess(v, order, method, q):
    n = len(v)
    if q > 0:
        lo = quantile_from_sorted(v, order, q)
        hi = quantile_from_sorted(v, order, 1 - q)
        v = [lo if x < lo else (hi if x > hi else x) for x in v]
    if method == "standard":
        s = 0.0
        for x in v:
            s += x
        mean = s / n
        sd = NAN
        if n >= 2:
            ss = 0.0
            for x in v:
                d = x - mean
                ss += d * d
            sd = math.sqrt(ss / (n - 1))
        den = sd + 1e-8
        v = [(x - mean) / den for x in v]
    elif method == "robust":
        med = quantile_from_sorted(v, order, 0.5)
        q1 = quantile_from_sorted(v, order, 0.25)
        q3 = quantile_from_sorted(v, order, 0.75)
        den = (q3 - q1) + 1e-8
        v = [(x - med) / den for x in v]
    return v


def pearson(x, y):
    n = len(x)
    if n < 2:
        return NAN
    # Equal values have no spread, exactly, whatever rounding an inexact mean leaves.
    if all(a == x[0] for a in x) or all(b == y[0] for b in y):
        return NAN
    sx = sy = 0.0
    for a, b in zip(x, y):
        sx += a
        sy += b
    mx, my = sx / n, sy / n
    sxy = sxx = syy = 0.0
    for a, b in zip(x, y):
        dx, dy = a - mx, b - my
        sxy += dx * dy
        sxx += dx * dx
        syy += dy * dy
    if sxx <= 0 or syy <= 0:
        return NAN
    return sxy / math.sqrt(sxx * syy)


def avg_ranks(v, order):
    n = len(v)
    r = [0.0] * n
    i = 0
    while i < n:
        j = i
        while j + 1 < n and (v[order[j + 1]] == v[order[i]] or (isnan(v[order[j + 1]]) and isnan(v[order[i]]))):
            j += 1
        for k in range(i, j + 1):
            r[order[k]] = ((i + 1) + (j + 1)) / 2
        i = j + 1
    return r


def qlin(n, get, p):
    if n == 0:
        return NAN
    if p <= 0:
        return get(0)
    if p >= 1:
        return get(n - 1)
    pos = (n - 1) * p
    lo, hi = math.floor(pos), math.ceil(pos)
    a = get(lo)
    return a if lo == hi else (get(hi) - a) * (pos - lo) + a


def edges_of(n, get, Q):
    if Q < 2 or n <= 0:
        return []
    e = []
    for i in range(Q + 1):
        raw = qlin(n, get, i / Q)
        if e and (raw == e[-1] or (isnan(raw) and isnan(e[-1]))):
            continue
        e.append(raw)
    return e


def find_bin(e, x):
    if len(e) < 2:
        return -1
    K = len(e) - 1
    if x < e[0] or x > e[K]:
        return -1
    if x <= e[1]:
        return 0
    for i in range(1, K):
        if e[i] < x <= e[i + 1]:
            return i
    return K - 1


def date_metrics(f, l, Q, method, q):
    n = len(f)
    order = sorted_order(f)
    if method != "none":
        f = preprocess(f, order, method, q)
    ic = pearson(f, l)
    s = 0.0
    for x in l:
        s += x
    bench = s / n
    if n >= 5:
        sfl = sff = 0.0
        for a, b in zip(f, l):
            if math.isfinite(a) and math.isfinite(b):
                sfl += a * b
                sff += a * a
        fr = sfl / sff if sff > 0 else 0.0
    else:
        fr = 0.0
    er = fr - bench
    gr, gi = [NAN] * Q, [NAN] * Q
    e = edges_of(n, lambda k: f[order[k]], Q)
    if len(e) >= 2:
        first, cnt, sm = [-1] * Q, [0] * Q, [0.0] * Q
        for k in range(n):
            g = find_bin(e, f[order[k]])
            if g < 0 or g >= Q:
                continue
            if first[g] < 0:
                first[g] = k
            cnt[g] += 1
            sm[g] += l[order[k]]
        for g in range(Q):
            if cnt[g] >= 1:
                gr[g] = sm[g] / cnt[g]
                idx = order[first[g]:first[g] + cnt[g]]
                gi[g] = pearson([f[i] for i in idx], [l[i] for i in idx]) if cnt[g] >= 2 else NAN
    rk = NAN
    if n >= 2:
        rk = pearson(avg_ranks(f, order), avg_ranks(l, sorted_order(l)))
    return f, [ic, rk, bench, fr, er], gr, gi, e


def close(a, b, tol=1e-9):
    if isnan(a) or isnan(b):
        return isnan(a) and isnan(b)
    return abs(a - b) <= tol * max(1.0, abs(a), abs(b))


def check_against_peers(f, l, Q, method, q, out_f, m, gr, e):
    fa, la = np.array(f), np.array(l)
    finite = np.isfinite(fa).all() and np.isfinite(la).all()
    if method == "none" and finite and len(f) >= 2 and np.std(fa) > 0 and np.std(la) > 0:
        assert close(m[0], stats.pearsonr(fa, la)[0]), "pearson"
        assert close(m[0], np.corrcoef(fa, la)[0, 1]), "corrcoef"
        assert close(m[1], np.corrcoef(stats.rankdata(fa, "average"), stats.rankdata(la, "average"))[0, 1]), "rank"
    if method == "none" and finite and len(e) >= 2:
        bins = pd.qcut(fa, Q, labels=False, duplicates="drop")
        ours = [find_bin(e, x) for x in f]
        assert list(bins) == ours, ("qcut", list(bins), ours)
        for g in range(Q):
            members = la[np.array(ours) == g]
            if len(members):
                assert close(gr[g], members.mean()), "group mean"
    if method == "standard" and finite and len(f) >= 2:
        clipped = np.clip(fa, np.quantile(fa, q), np.quantile(fa, 1 - q)) if q > 0 else fa
        ref = (clipped - clipped.mean()) / (clipped.std(ddof=1) + 1e-8)
        assert all(close(a, b) for a, b in zip(out_f, ref)), "standard"


def fmt(x):
    return "nan" if isnan(x) else ("inf" if x == math.inf else ("-inf" if x == -math.inf else repr(x)))


def join(v):
    return ";".join(fmt(x) for x in v)


def date_cases():
    rnd = random.Random(11)
    cases = []
    cases.append(("ones to ten", [float(i) for i in range(1, 11)], [0.1 * i for i in range(10)], 5, "none", 0.0))
    cases.append(("three ones and a two", [1.0, 1.0, 1.0, 2.0], [0.1, 0.3, 0.2, 0.4], 5, "none", 0.0))
    cases.append(("one pair", [0.5], [0.02], 5, "none", 0.0))
    cases.append(("four pairs", [1.0, 2.0, 3.0, 4.0], [0.4, 0.1, 0.2, 0.3], 4, "none", 0.0))
    cases.append(("five pairs", [1.0, 2.0, 3.0, 4.0, 5.0], [0.4, 0.1, 0.2, 0.3, 0.7], 3, "none", 0.0))
    cases.append(("constant factor", [2.0] * 6, [0.1, 0.2, 0.3, 0.1, 0.5, 0.6], 5, "none", 0.0))
    cases.append(("constant label", [1.0, 4.0, 2.0, 3.0, 5.0], [0.2] * 5, 2, "none", 0.0))
    cases.append(("nan factor", [1.0, NAN, 3.0, 2.0, 5.0, 4.0], [0.1, 0.2, 0.3, 0.4, 0.5, 0.6], 3, "none", 0.0))
    cases.append(("empty middle groups", [3.0, 0.0, 4.0, 1.0, 3.0, 4.0, 1.0, 3.0],
                  [0.3, 0.1, 0.5, 0.2, 0.25, 0.45, 0.15, 0.35], 5, "none", 0.0))
    cases.append(("non-finite labels", [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [0.1, NAN, 0.3, math.inf, 0.2, 0.5], 2, "none", 0.0))
    cases.append(("clip quarter", [1.0, 2.0, 3.0, 4.0, 100.0], [0.5, 0.1, 0.3, 0.2, 0.4], 2, "standard", 0.25))
    cases.append(("robust", [1.0, 2.0, 3.0, 4.0], [0.1, 0.2, 0.4, 0.3], 2, "robust", 0.05))
    cases.append(("robust unclipped", [1.0, 2.0, 3.0, 4.0], [0.1, 0.2, 0.4, 0.3], 2, "robust", 0.0))
    for t in range(10):
        n = rnd.choice([7, 12, 25, 40, 61])
        f = [round(rnd.gauss(0, 1) * 3) / 3 if t % 2 else rnd.gauss(0, 1) for _ in range(n)]
        l = [0.2 * x + rnd.gauss(0, 0.5) for x in f]
        Q = rnd.choice([2, 5, 7, 10, 33])
        method, q = [("none", 0.0), ("standard", 0.05), ("none", 0.0), ("standard", 0.0), ("robust", 0.1)][t % 5]
        cases.append(("random %d" % t, f, l, Q, method, q))
    return cases


def write_date_fixture():
    rows = ["name,factor,label,q_groups,method,q,out_factor,ic,rank_ic,benchmark,factor_return,excess,group_returns,group_ics"]
    for name, f, l, Q, method, q in date_cases():
        out_f, m, gr, gi, e = date_metrics(list(f), l, Q, method, q)
        check_against_peers(f, l, Q, method, q, out_f, m, gr, e)
        rows.append(",".join([name, join(f), join(l), str(Q), method, repr(q), join(out_f), join(m), join(gr), join(gi)]))
    with open(os.path.join(HERE, "date_metrics.csv"), "w") as fh:
        fh.write("\n".join(rows) + "\n")


def solve(A, b):
    P = len(A)
    M = [row[:] + [b[i]] for i, row in enumerate(A)]
    for i in range(P):
        best, mag = i, abs(M[i][i])
        for r in range(i + 1, P):
            if abs(M[r][i]) > mag:
                best, mag = r, abs(M[r][i])
        if mag <= 1e-12:
            return None
        if best != i:
            M[i], M[best] = M[best], M[i]
        piv = M[i][i]
        for m in range(i, P + 1):
            M[i][m] /= piv
        for r in range(P):
            if r == i:
                continue
            fct = M[r][i]
            if abs(fct) <= 1e-12:
                continue
            for m in range(i, P + 1):
                M[r][m] -= M[i][m] * fct
    return [M[i][P] for i in range(P)]


def residualize(X, y):
    P = len(X[0])
    xtx = [[0.0] * P for _ in range(P)]
    xty = [0.0] * P
    for row, yy in zip(X, y):
        for j in range(P):
            for k in range(P):
                xtx[j][k] += row[k] * row[j]
        for j in range(P):
            xty[j] += row[j] * yy
    beta = None
    for lam in [0.0, 1e-10, 1e-8, 1e-6, 1e-4]:
        A = [r[:] for r in xtx]
        for i in range(1, P):
            A[i][i] += lam
        beta = solve(A, xty)
        if beta is not None:
            break
    if beta is None:
        beta = [0.0] * P
    out = []
    for row, yy in zip(X, y):
        fit = 0.0
        for j in range(P):
            fit += row[j] * beta[j]
        out.append(yy - fit)
    return out


def design(ind, size, log):
    v = [x if isnan(x) else math.log(max(x, 1e-12)) for x in size] if log else list(size)
    fin = [x for x in v if math.isfinite(x)]
    mean = NAN
    if fin:
        s = 0.0
        for x in fin:
            s += x
        mean = s / len(fin)
    sd = NAN
    if math.isfinite(mean) and len(fin) >= 2:
        ss = 0.0
        for x in fin:
            ss += (x - mean) * (x - mean)
        sd = math.sqrt(ss / (len(fin) - 1))
    z = [0.0] * len(v) if not math.isfinite(sd) or sd <= 0 else [(x - mean) / sd for x in v]
    keys, idx = {}, []
    for c in ind:
        k = np.float64(c).tobytes()
        if k not in keys:
            keys[k] = len(keys)
        idx.append(keys[k])
    K = len(keys)
    P = K + 1 if K >= 2 else 2
    X = []
    for k in range(len(ind)):
        row = [0.0] * P
        row[0] = 1.0
        row[1] = z[k]
        if idx[k] > 0:
            row[idx[k] + 1] = 1.0
        X.append(row)
    return X


def write_neutral_fixture():
    rnd = random.Random(5)
    cases = [
        ("demean example", 1, [1.0, 1.0, 2.0], [1.0, 100.0, 1.0], [1.0, 3.0, 10.0], [0.1, 0.2, 0.3], True, True),
        ("signed zeros", 1, [0.0, -0.0, 0.0, -0.0], [1.0] * 4, [1.0, 2.0, 3.0, 5.0], [1.0, 1.0, 1.0, 1.0], True, True),
        ("one industry", 2, [3.0] * 6, [1.0, 2.0, 4.0, 8.0, 16.0, 32.0], [0.1, 0.5, 0.2, 0.9, 0.4, 1.2],
         [0.01, 0.03, 0.02, 0.05, 0.01, 0.04], True, True),
        ("equal sizes", 2, [1.0, 2.0, 1.0, 2.0, 3.0], [5.0] * 5, [1.0, 2.0, 3.0, 5.0, 8.0], [0.1, 0.2, 0.3, 0.4, 0.5], True, True),
        ("tiny sizes", 2, [1.0, 2.0, 1.0, 2.0, 1.0], [0.0, -5.0, 3.0, 10.0, 7.0], [1.0, 2.0, 3.0, 5.0, 8.0], [0.5, 0.2, 0.3, 0.4, 0.1], True, True),
        ("no log", 2, [1.0, 2.0, 1.0, 2.0, 1.0], [0.0, -5.0, 3.0, 10.0, 7.0], [1.0, 2.0, 3.0, 5.0, 8.0], [0.5, 0.2, 0.3, 0.4, 0.1], True, False),
        ("nan size", 2, [1.0, 2.0, 1.0, 2.0, 1.0], [1.0, NAN, 3.0, 10.0, 7.0], [1.0, 2.0, 3.0, 5.0, 8.0], [0.5, 0.2, 0.3, 0.4, 0.1], False, True),
    ]
    for t in range(4):
        n = 30
        ind = [float(rnd.randint(1, 4)) for _ in range(n)]
        size = [math.exp(rnd.gauss(3, 1)) for _ in range(n)]
        f = [rnd.gauss(0, 1) for _ in range(n)]
        l = [rnd.gauss(0, 0.1) for _ in range(n)]
        cases.append(("random %d" % t, 1 + t % 2, ind, size, f, l, t != 3, True))
    rows = ["name,mode,industry,size,factor,label,neutralize_labels,log_size,out_factor,out_label"]
    for name, mode, ind, size, f, l, nl, log in cases:
        if mode == 1:
            sums = {}
            for i, c in enumerate(ind):
                k = np.float64(c).tobytes()
                s = sums.setdefault(k, [0.0, 0.0, 0])
                s[0] += f[i]
                s[1] += l[i]
                s[2] += 1
            of = [f[i] - sums[np.float64(c).tobytes()][0] / sums[np.float64(c).tobytes()][2] for i, c in enumerate(ind)]
            ol = [l[i] - sums[np.float64(c).tobytes()][1] / sums[np.float64(c).tobytes()][2] for i, c in enumerate(ind)] if nl else list(l)
        else:
            X = design(ind, size, log)
            of = residualize(X, f)
            ol = residualize(X, l) if nl else list(l)
            Xa, fa = np.array(X), np.array(f)
            if np.isfinite(Xa).all() and np.linalg.matrix_rank(Xa) == Xa.shape[1]:
                beta = np.linalg.lstsq(Xa, fa, rcond=None)[0]
                assert np.allclose(fa - Xa @ beta, of, atol=1e-9), name
        rows.append(",".join([name, str(mode), join(ind), join(size), join(f), join(l), str(int(nl)), str(int(log)), join(of), join(ol)]))
    with open(os.path.join(HERE, "neutralization.csv"), "w") as fh:
        fh.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    write_date_fixture()
    write_neutral_fixture()
