#!/usr/bin/python3
"""Writes the fixtures of the IC streams of the C interface: a small jagged panel (ties, NaN and infinite
values, a date with one pair, a date with none, a duplicate row) and the per-date and segment-summary rows
that the C calls must return for it. The per-date metrics come from gen_fixtures.py (checked there against
numpy, scipy and pandas); the segment statistics are transcribed here in the same operation order."""
import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_fixtures import NAN, avg_ranks, date_metrics, edges_of, find_bin, fmt, isnan, pearson, sorted_order  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
INF = float("inf")
Q = 3
A = 252.0
JAN1 = 19723  # 2024-01-01 in days since 1970-01-01


def day_text(day):
    y, m, d = 1970, 1, 1
    import datetime
    t = datetime.date(1970, 1, 1) + datetime.timedelta(days=day)
    return t.isoformat()


def panel():
    rnd = random.Random(5)
    symbols = ["AAA", "BBB", "CCC", "DDD", "EEE", "FFF", "GGG", "HHH", "III", "JJJ", "KKK"]
    rows = []
    for day in range(12):
        for s in symbols:
            if rnd.random() < 0.15 and day != 0:
                continue  # jagged
            f = round(rnd.gauss(0, 1) * 2) / 2  # ties
            l = round(0.01 * (0.5 * f + rnd.gauss(0, 1)), 6)
            if day == 3 and s != "BBB":
                l = NAN  # one pair on this date
            if day == 5:
                f = INF if s < "FFF" else f
                l = NAN if s >= "FFF" else l  # no pair at all
            if rnd.random() < 0.05:
                f = NAN
            if rnd.random() < 0.05:
                l = -INF
            rows.append((s, JAN1 + day, f, l))
    rows.append(("CCC", JAN1 + 7, 0.25, 0.003))  # a second row of CCC on one date
    rnd.shuffle(rows)
    return rows


def buckets(rows):
    # Instruments in ordinal order, rows stably by date: the order of the loaded state.
    names = sorted({r[0] for r in rows})
    index = {n: i for i, n in enumerate(names)}
    ordered = sorted(rows, key=lambda r: (r[0], r[1]))
    by_date = {}
    for s, day, f, l in ordered:
        if math.isfinite(f) and math.isfinite(l):
            b = by_date.setdefault(day, ([], [], []))
            b[0].append(f)
            b[1].append(l)
            b[2].append(index[s])
    return [(day,) + by_date[day] for day in sorted(by_date)]


def long_short(gr):
    fin = [g for g in gr if math.isfinite(g)]
    return fin[-1] - fin[0] if fin else NAN


def analyse(rows, drop_na):
    out = []
    for day, f, l, inst in buckets(rows):
        _, m, gr, _, _ = date_metrics(list(f), list(l), Q, "none", 0.0)
        ic, rk, bench, fr, er = m
        if drop_na and not all(math.isfinite(x) for x in (ic, rk, bench, fr, er)):
            continue
        out.append(dict(day=day, f=f, l=l, inst=inst, ic=ic, rank_ic=rk, cs=float(len(f)), bench=bench, fr=fr, er=er,
                        gr=gr, ls=long_short(gr)))
    return out


def finite(v):
    return [x for x in v if math.isfinite(x)]


def mean(v):
    v = finite(v)
    if not v:
        return NAN
    s = 0.0
    for x in v:
        s += x
    return s / len(v)


def std(v, m):
    if not math.isfinite(m):
        return NAN
    v = finite(v)
    if len(v) < 2:
        return NAN
    ss = 0.0
    for x in v:
        ss += (x - m) * (x - m)
    return math.sqrt(ss / (len(v) - 1))


def total(v):
    v = finite(v)
    if not v:
        return NAN
    s = 0.0
    for x in v:
        s += x
    return s


def divide_or_nan(a, b):
    return a / b if math.isfinite(a) and math.isfinite(b) and b != 0 else NAN


def divide_eps(a, b):
    return a / (b + 1e-8) if math.isfinite(a) and math.isfinite(b) else NAN


def annual_return(v):
    m = mean(v)
    return m * A if math.isfinite(m) else NAN


def sharpe(m, sd):
    r = divide_eps(m, sd)
    return math.sqrt(A) * r if math.isfinite(r) else NAN


def volatility(sd):
    return math.sqrt(A) * sd if math.isfinite(sd) else 0.0


def downside(v):
    neg = [x for x in finite(v) if x < 0]
    if len(neg) <= 1:
        return 0.0
    s = 0.0
    for x in neg:
        s += x
    m = s / len(neg)
    ss = 0.0
    for x in neg:
        ss += (x - m) * (x - m)
    var = ss / (len(neg) - 1)
    return math.sqrt(var) * math.sqrt(A) if math.isfinite(var) and var > 0 else 0.0


def max_drawdown(v):
    cum, peak, worst, seen = 0.0, 1.0, 0.0, False
    for x in v:
        if not math.isfinite(x):
            continue
        cum += x
        nav = 1 + cum
        peak = max(peak, nav)
        worst = max(worst, (peak - nav) / peak)
        seen = True
    return worst if seen else NAN


def pearson0(x, y):
    r = pearson(x, y)
    return 0.0 if isnan(r) else r


def spearman(x, y):
    if len(x) != len(y) or len(x) < 2:
        return 0.0
    return pearson0(avg_ranks(x, sorted_order(x)), avg_ranks(y, sorted_order(y)))


def autocorr(dates):
    if len(dates) < 2:
        return NAN
    vs = []
    for prev, cur in zip(dates, dates[1:]):
        earlier = {}
        for f, i in zip(prev["f"], prev["inst"]):
            if math.isfinite(f) and i not in earlier:
                earlier[i] = f
        if len(prev["f"]) <= 1 or len(cur["f"]) <= 1 or len(earlier) < 2:
            vs.append(NAN)
            continue
        pairs = [(earlier[i], f) for f, i in zip(cur["f"], cur["inst"]) if math.isfinite(f) and i in earlier]
        vs.append(spearman([p[0] for p in pairs], [p[1] for p in pairs]) if len(pairs) > 1 else NAN)
    return mean(vs)


def monotonicity(dates, G):
    if not dates:
        return 0.0
    tot, seen = [0.0] * G, [False] * G
    for d in dates:
        pairs = [(f, l) for f, l in zip(d["f"], d["l"]) if math.isfinite(f)]
        if len(pairs) < G:
            continue
        srt = sorted(p[0] for p in pairs)
        e = edges_of(len(srt), lambda k: srt[k], G)
        if len(e) < 2:
            continue
        groups = [find_bin(e, p[0]) for p in pairs]
        for g in range(max(groups) + 1):
            ls = [p[1] for p, gg in zip(pairs, groups) if gg == g and math.isfinite(p[1])]
            if ls:
                s = 0.0
                for x in ls:
                    s += x
                tot[g] += s / len(ls)
                seen[g] = True
    x = [float(g) for g in range(G) if seen[g] and math.isfinite(tot[g])]
    y = [tot[g] for g in range(G) if seen[g] and math.isfinite(tot[g])]
    if len(x) <= 1:
        return 0.0
    r = spearman(x, y)
    return r if math.isfinite(r) else 0.0


def summary_row(name, dates, start, end):
    col = lambda k: [d[k] for d in dates]  # noqa: E731
    ic, rk, fr, ls = col("ic"), col("rank_ic"), col("fr"), col("ls")
    long_leg = [finite(d["gr"])[-1] if finite(d["gr"]) else NAN for d in dates]
    ic_m, rk_m, fr_m, lg_m = mean(ic), mean(rk), mean(fr), mean(long_leg)
    ic_sd, rk_sd, fr_sd, lg_sd = std(ic, ic_m), std(rk, rk_m), std(fr, fr_m), std(long_leg, lg_m)
    first = day_text(dates[0]["day"]) if dates else (start or "1970-01-01")
    last = day_text(dates[-1]["day"]) if dates else (end or "1970-01-01")
    values = [name, first, last, str(len(finite(ic))),
              ic_m, rk_m, divide_or_nan(ic_m, ic_sd), divide_eps(rk_m, rk_sd), annual_return(fr), sharpe(fr_m, fr_sd),
              volatility(fr_sd), downside(fr), max_drawdown(fr), max_drawdown(long_leg), max_drawdown(ls),
              autocorr(dates), monotonicity(dates, 5), monotonicity(dates, 8), monotonicity(dates, 10),
              annual_return(long_leg), sharpe(lg_m, lg_sd), total(col("bench")), total(fr), total(ls), total(col("er"))]
    values += [total([d["gr"][g] for d in dates]) for g in range(Q)]
    return [v if isinstance(v, str) else fmt(v) for v in values]


SUMMARY_HEADER = ["segment", "start_date", "end_date", "observation_count", "ic_mean", "rank_ic_mean", "ic_ir",
                  "rank_ic_ir", "factor_annual_return", "factor_sharpe", "factor_annual_volatility",
                  "factor_downside_volatility", "factor_max_drawdown", "long_max_drawdown", "long_short_max_drawdown",
                  "factor_rank_autocorr", "monotonicity_5", "monotonicity_8", "monotonicity_10", "long_annual_return",
                  "long_sharpe", "benchmark_aggregate_return", "factor_aggregate_return", "long_short_aggregate_return",
                  "excess_aggregate_return"] + ["qaggret_g%d" % g for g in range(Q)]

# The segments of the summary fixture, as the test's configuration writes them.
SEGMENTS = [("train", "2024-01-01", "2024-01-07"), ("test", "2024-01-07", None), ("empty", "2030-01-01", "2031-01-01")]


def write(name, header, rows):
    with open(os.path.join(HERE, name), "w") as fh:
        fh.write("\n".join([",".join(header)] + [",".join(r) for r in rows]) + "\n")


def main():
    rows = panel()
    write("capi_panel.csv", ["symbol", "day", "factor", "label"], [[s, str(d), fmt(f), fmt(l)] for s, d, f, l in rows])
    for file, drop in (("capi_atomic.csv", False), ("capi_atomic_dropna.csv", True)):
        dates = analyse(rows, drop)
        write(file, ["dt", "ic", "rank_ic", "cross_section_count", "benchmark"] + ["qret_g%d" % g for g in range(Q)] +
              ["q_long_short"],
              [[day_text(d["day"]) + " 00:00:00"] + [fmt(x) for x in [d["ic"], d["rank_ic"], d["cs"], d["bench"]] + d["gr"] +
                                                     [d["ls"]]] for d in dates])
    dates = analyse(rows, False)
    out = [summary_row("total_summary", dates, None, None)]
    for name, start, end in SEGMENTS:
        lo = None if start is None else int((__import__("datetime").date.fromisoformat(start) -
                                              __import__("datetime").date(1970, 1, 1)).days)
        hi = None if end is None else int((__import__("datetime").date.fromisoformat(end) -
                                           __import__("datetime").date(1970, 1, 1)).days)
        inside = [d for d in dates if (lo is None or d["day"] >= lo) and (hi is None or d["day"] < hi)]
        out.append(summary_row(name, inside, start, end))
    write("capi_summary.csv", SUMMARY_HEADER, out)


if __name__ == "__main__":
    main()
