/*
 * Computes the IC analysis in a direct, serial way and turns a result into bytes, so that tests
 * can compare the production code with it. AnalyzeIc neutralises the buckets if asked, runs
 * ComputeCore on each date, drops incomplete dates if asked, and hands the remaining series to
 * BuildSummary. Formulas such as Pearson, quantile edges and drawdown come from the analysis
 * library, so this form mainly checks how those pieces are combined. Buckets are changed in place,
 * and the later steps rely on seeing the preprocessed factors.
 */
#include "ic_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <unordered_map>

#include "analysis/industry_neutralization_math.h"
#include "analysis/qcut_math.h"
#include "analysis/series_masking.h"
#include "analysis/stats_math.h"

namespace vantor::ic_reference {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using M = IcSegmentSummaryMath;

// Returns positions sorted by value and leaves the values where they are: 3, 1, 2 gives 1, 2, 0.
// The values may hold NaN, for which a plain < is not a valid ordering for std::sort, so the
// comparison goes through IndexComparer.
std::vector<int32_t> SortedOrder(const double* values, int32_t n) {
  std::vector<int32_t> order(static_cast<size_t>(n));
  IcDateMetricsMath::InitOrder(order.data(), n);
  IcDateMetricsMath::IndexComparer cmp{values};
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return cmp(a, b) < 0; });
  return order;
}

// Needs order sorted by factor. Groups cover rising factor ranges, so the members of one group are
// neighbours in order, and a start and a count are enough to describe it. A group without members
// keeps the NaN that the caller put in the outputs.
void QuantileMetrics(const double* factor, const double* label, const int32_t* order, int32_t n, int32_t Q,
                     double* groupReturns, double* groupIcs) {
  auto get = [&](int32_t k) { return factor[order[k]]; };
  std::vector<double> edges = QCutMath::BuildEqualEdgesFromSorted(n, get, Q);
  // Fewer than two edges enclose no interval, so no group can be formed and the outputs stay
  // untouched.
  if (edges.size() < 2) return;
  std::vector<int32_t> first(Q, -1), count(Q, 0);
  std::vector<double> sum(Q, 0.0);
  for (int32_t k = 0; k < n; ++k) {
    int32_t g = QCutMath::FindBin(edges, factor[order[k]]);
    if (g < 0 || g >= Q) continue;
    if (first[g] < 0) first[g] = k;
    count[g] += 1;
    // Labels are added in factor order. Another order could round differently and break the byte
    // comparison.
    sum[g] += label[order[k]];
  }
  for (int32_t g = 0; g < Q; ++g) {
    if (count[g] < 1) continue;
    groupReturns[g] = sum[g] / count[g];
    groupIcs[g] = IcDateMetricsMath::PearsonFromFactorSortedOrderSlices(factor, label, order, first[g], count[g]);
  }
}

// Ranks both inputs with ties averaged and correlates the ranks. Unequal lengths or fewer than two
// values give 0, not NaN, so a caller that wants NaN has to test the size first, as Pairwise does.
double Spearman(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() != y.size() || x.size() < 2) return 0.0;
  auto ranks = [](const std::vector<double>& v) {
    std::vector<int32_t> order = SortedOrder(v.data(), static_cast<int32_t>(v.size()));
    std::vector<double> r(v.size());
    size_t j = 0;
    while (j < v.size()) {
      // NaN is unequal to itself, so it is tested for separately; several NaN values then form one
      // tie.
      size_t i = j + 1;
      while (i < v.size() && (v[order[i]] == v[order[j]] || (std::isnan(v[order[i]]) && std::isnan(v[order[j]])))) ++i;
      // Positions j to i - 1 share the mean of their one-based ranks. A tie at positions 1 and 2
      // has j = 1 and i = 3, so both get 3 * 0.5 + 1 = 2.5.
      for (size_t k = j; k < i; ++k) r[order[k]] = static_cast<double>(j + i - 1) * 0.5 + 1;
      j = i;
    }
    return r;
  };
  std::vector<double> rx = ranks(x), ry = ranks(y);
  return M::Pearson(rx.data(), ry.data(), static_cast<int32_t>(x.size()));
}

// Rank correlation of the factors that two dates have in common, matched by instrument number; pf
// and pi belong to the earlier entry, cf and ci to the later one. With instruments 1, 2, 3 before
// and 2, 3, 4 after, only 2 and 3 are compared. Fewer than two finite matches give NaN.
double Pairwise(const std::vector<double>& pf, const std::vector<int32_t>& pi, const std::vector<double>& cf,
                const std::vector<int32_t>& ci) {
  size_t c1 = std::min(pi.size(), pf.size()), c2 = std::min(ci.size(), cf.size());
  if (!(c1 > 1 && c2 > 1)) return kNaN;
  std::unordered_map<int32_t, double> map;
  // emplace keeps the first finite value if an instrument number is repeated.
  for (size_t k = 0; k < c1; ++k)
    if (std::isfinite(pf[k])) map.emplace(pi[k], pf[k]);
  if (map.size() < 2) return kNaN;
  std::vector<double> xs, ys;
  for (size_t k = 0; k < c2; ++k) {
    if (!std::isfinite(cf[k])) continue;
    auto it = map.find(ci[k]);
    if (it == map.end()) continue;
    xs.push_back(it->second);
    ys.push_back(cf[k]);
  }
  return xs.size() > 1 ? Spearman(xs, ys) : kNaN;
}

// Copies the bytes as they lie in memory, so 0.0 and -0.0 count as different, and so do NaNs with
// different bits.
void Put(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
void PutD(std::string& out, double v) { Put(out, &v, sizeof v); }
// The length is written first, so that the boundary between neighbouring series is part of what is
// compared.
void PutSeries(std::string& out, const MetricSeries& s) {
  int32_t n = s.Values.Size();
  Put(out, &n, sizeof n);
  for (int32_t i = 0; i < n; ++i) {
    Put(out, &s.Dates[i].Ticks, 8);
    PutD(out, s.Values[i]);
  }
  PutD(out, s.Mean);
  PutD(out, s.Std);
  Put(out, &s.Count, sizeof s.Count);
}

}  // namespace

// Analyses one date and rewrites its factors when a normalisation method is set. The bucket must
// hold at least as many labels as factors, since n is taken from the factors alone.
IcDateMetrics ComputeCore(IcDateBucket& bucket, int32_t Q, FactorNormalizeMethod method, double q,
                          std::vector<double>& groupReturns, std::vector<double>& groupIcs) {
  // Filled before the early return, so an empty date still leaves Q entries of NaN for the caller
  // to copy.
  groupReturns.assign(Q, kNaN);
  groupIcs.assign(Q, kNaN);
  const int32_t n = static_cast<int32_t>(bucket.Factor.size());
  if (n <= 0) return {kNaN, kNaN, kNaN, kNaN, kNaN, 0};
  double* f = bucket.Factor.data();
  const double* l = bucket.Label.data();
  // The order is taken from the raw factors and used again after PreprocessFactor for the groups
  // and ranks, so this relies on preprocessing not putting a larger factor below a smaller one.
  std::vector<int32_t> order = SortedOrder(f, n);
  if (method != FactorNormalizeMethod::None) IcDateMetricsMath::PreprocessFactor(f, order.data(), n, method, q);
  IcDateMetrics m;
  m.Ic = IcDateMetricsMath::Pearson(f, l, n);
  auto rp = IcDateMetricsMath::ComputeRegressionPortfolioMetrics(f, l, n);
  m.Benchmark = rp.Benchmark;
  m.FactorReturn = rp.FactorReturn;
  m.ExcessReturn = rp.ExcessReturn;
  QuantileMetrics(f, l, order.data(), n, Q, groupReturns.data(), groupIcs.data());
  // A single pair has no rank correlation. NaN here also makes AnalyzeIc drop the date when DropNa
  // is set.
  if (n < 2) {
    m.RankIc = kNaN;
  } else {
    std::vector<int32_t> lo = SortedOrder(l, n);
    std::vector<double> fr(n), lr(n);
    IcDateMetricsMath::AverageRanksFromOrder(f, order.data(), fr.data(), n);
    IcDateMetricsMath::AverageRanksFromOrder(l, lo.data(), lr.data(), n);
    m.RankIc = IcDateMetricsMath::Pearson(fr.data(), lr.data(), n);
  }
  m.CrossSectionCount = n;
  return m;
}

// Tells how steadily labels rise from the lowest factor group to the highest. Each usable date
// adds its mean label per group to a running total, and the totals are rank-correlated with the
// group numbers: totals 0.1, 0.2, 0.4 give 1, and the reverse order gives -1. Where no score can
// be formed the result is 0, not NaN.
double GroupMonotonicityScore(const std::vector<const std::vector<double>*>& factors,
                              const std::vector<const std::vector<double>*>& labels, std::span<const int32_t> I,
                              int32_t G) {
  if (G < 2 || I.empty()) return 0.0;
  std::vector<double> total(G, 0.0);
  std::vector<bool> seen(G, false);
  for (int32_t d : I) {
    const auto& f = *factors[d];
    const auto& l = *labels[d];
    size_t m = std::min(f.size(), l.size());
    if (m < static_cast<size_t>(G)) continue;
    std::vector<double> pf, pl;
    for (size_t k = 0; k < m; ++k) {
      // Only the factor decides whether a pair is kept here. A pair with a NaN label still takes
      // part in forming the groups and is left out of the label mean later.
      if (!std::isfinite(f[k])) continue;
      pf.push_back(f[k]);
      pl.push_back(l[k]);
    }
    // Tested again because removing non-finite factors may leave fewer values than groups.
    if (pf.size() < static_cast<size_t>(G)) continue;
    std::vector<int32_t> groups;
    if (!M::TryQCutGroups(pf, G, groups)) continue;
    // Ties can produce fewer groups than G, so only the groups that this date really has are
    // visited.
    int32_t used = *std::max_element(groups.begin(), groups.end()) + 1;
    for (int32_t g = 0; g < used; ++g) {
      double sum = 0;
      int32_t c = 0;
      for (size_t k = 0; k < pf.size(); ++k) {
        if (groups[k] != g || !std::isfinite(pl[k])) continue;
        sum += pl[k];
        ++c;
      }
      if (c > 0) {
        total[g] += sum / c;
        seen[g] = true;
      }
    }
  }
  std::vector<double> x, y;
  for (int32_t g = 0; g < G; ++g) {
    // Groups that no date filled are left out, so their zero total is not mistaken for a result.
    if (seen[g] && std::isfinite(total[g])) {
      x.push_back(g);
      y.push_back(total[g]);
    }
  }
  if (x.size() <= 1) return 0.0;
  double s = Spearman(x, y);
  return std::isfinite(s) ? s : 0.0;
}

int64_t CountSegmentFactorUniqueValues(const std::vector<const std::vector<double>*>& factors,
                                       std::span<const int32_t> I) {
  std::set<double> seen;
  for (int32_t d : I)
    for (double v : *factors[d])
      if (std::isfinite(v)) seen.insert(v);
  return static_cast<int64_t>(seen.size());
}

// Averages the rank correlation between neighbouring entries of I, whatever the time between them.
// Pairs without a finite result are left out of both the sum and the count, so 0.8 and NaN average
// to 0.8.
double FactorAutocorrelation(const std::vector<const std::vector<double>*>& factors,
                             const std::vector<const std::vector<int32_t>*>& instruments, std::span<const int32_t> I) {
  if (I.size() < 2) return kNaN;
  double sum = 0;
  int c = 0;
  for (size_t j = 1; j < I.size(); ++j) {
    double v = Pairwise(*factors[I[j - 1]], *instruments[I[j - 1]], *factors[I[j]], *instruments[I[j]]);
    if (std::isfinite(v)) {
      sum += v;
      ++c;
    }
  }
  return c == 0 ? kNaN : sum / c;
}

// Builds one row per segment bucket from series that share the same date positions. The indexes in
// a bucket refer to those positions, so a series with dates missing would be read at the wrong
// place. Without dates only the aggregation method is set and there are no rows.
IcSegmentSummary BuildSummary(const IcSegmentSummaryMath::Inputs& in) {
  IcSegmentSummary summary;
  summary.AggregationMethod = in.Method;
  const int32_t nd = static_cast<int32_t>(in.Dates.size());
  if (nd == 0) return summary;
  auto buckets = M::CreateSegmentBuckets(in.Dates, in.Segments);
  std::vector<double> longLeg(in.Benchmark.size(), kNaN), shortLeg(in.Benchmark.size(), kNaN);
  for (size_t d = 0; d < in.Benchmark.size(); ++d) {
    // The long leg is the highest group with a finite return on that date and the short leg the
    // lowest, so the chosen groups can change from date to date. With one finite group both legs
    // are the same.
    int first = -1, last = -1;
    for (size_t g = 0; g < in.GroupReturns.size(); ++g) {
      if (!std::isfinite(in.GroupReturns[g][d])) continue;
      if (first < 0) first = static_cast<int>(g);
      last = static_cast<int>(g);
    }
    if (first >= 0) {
      longLeg[d] = in.GroupReturns[last][d];
      shortLeg[d] = in.GroupReturns[first][d];
    }
  }
  const double A = in.AnnualizationFactor;
  for (const auto& b : buckets) {
    std::span<const int32_t> I = b.Indexes;
    double S = M::Sum(in.CrossSection, I);
    int32_t summed = M::CountFinite(in.CrossSection, I);
    // A NaN sum has no integer value to cast to, so the total becomes 0.
    int64_t total = std::isnan(S) ? 0 : static_cast<int64_t>(std::nearbyint(S));
    double meanDaily = kNaN;
    if (!I.empty()) {
      int64_t sum = 0;
      for (int32_t d : I) {
        // Counted afresh for each date, unlike the pooled count for the segment: {1, 2} and {2, 3}
        // give a daily mean of 2.
        std::set<double> s;
        for (double v : *in.FactorLists[d])
          if (std::isfinite(v)) s.insert(v);
        sum += static_cast<int64_t>(s.size());
      }
      meanDaily = static_cast<double>(sum) / static_cast<double>(I.size());
    }
    // Starts from the opposite extremes and scans all indexes, because the dates may be out of
    // order.
    DateTime start{std::numeric_limits<int64_t>::max()}, end{std::numeric_limits<int64_t>::min()};
    for (int32_t d : I) {
      start = std::min(start, in.Dates[d]);
      end = std::max(end, in.Dates[d]);
    }
    // Without dates the extremes above would remain, so the row shows the segment's own bounds, or
    // the Unix epoch where a bound is open.
    if (I.empty()) {
      start = b.Start ? *b.Start : DateTime{DateTime::kUnixEpochTicks};
      end = b.End ? *b.End : DateTime{DateTime::kUnixEpochTicks};
    }
    double icMean = M::Mean(in.Ic, I), icSd = M::Std(in.Ic, I, icMean);
    double rkMean = M::Mean(in.RankIc, I), rkSd = M::Std(in.RankIc, I, rkMean);
    double fMean = M::Mean(in.FactorReturn, I), fSd = M::Std(in.FactorReturn, I, fMean);
    double lMean = M::Mean(longLeg, I), lSd = M::Std(longLeg, I, lMean);
    std::vector<double> qa;
    for (auto g : in.GroupReturns) qa.push_back(M::AggregateReturns(g, I, in.Method));
    // Arguments are matched by position and most are doubles, so two swapped ones would still
    // compile. The ratios use two different helpers, DivideOrNaN for IC and factor return,
    // DivideWithEpsilon for rank IC and the long leg, and the choice affects the compared bytes.
    summary.Rows.emplace_back(
        b.Name, start, end, M::CountFinite(in.Ic, I), total,
        summed >= 1 && std::isfinite(S) ? S / summed : kNaN, CountSegmentFactorUniqueValues(in.FactorLists, I),
        meanDaily, icMean, rkMean, StatsMath::DivideOrNaN(icMean, icSd), M::DivideWithEpsilon(rkMean, rkSd), fMean,
        StatsMath::DivideOrNaN(fMean, fSd), M::AnnualizedReturn(in.FactorReturn, I, A), M::AnnualizedSharpe(fMean, fSd, A),
        M::AnnualizedVolatility(fSd, A), M::AnnualizedDownsideVolatility(in.FactorReturn, I, A),
        M::MaxDrawdown(in.FactorReturn, I), M::MaxDrawdown(longLeg, I), M::MaxDrawdown(in.LongShort, I),
        FactorAutocorrelation(in.FactorLists, in.InstrumentLists, I),
        GroupMonotonicityScore(in.FactorLists, in.LabelLists, I, 5),
        GroupMonotonicityScore(in.FactorLists, in.LabelLists, I, 8),
        GroupMonotonicityScore(in.FactorLists, in.LabelLists, I, 10), M::DivideWithEpsilon(lMean, lSd),
        M::AnnualizedReturn(longLeg, I, A), M::AnnualizedSharpe(lMean, lSd, A),
        M::AggregateReturns(in.Benchmark, I, in.Method), M::AggregateReturns(longLeg, I, in.Method),
        M::AggregateReturns(shortLeg, I, in.Method), M::AggregateReturns(in.FactorReturn, I, in.Method),
        M::AggregateReturns(in.LongShort, I, in.Method), M::AggregateReturns(in.ExcessReturn, I, in.Method), qa);
  }
  return summary;
}

// Changes the buckets in data, so a second call on the same data starts from factors that are
// already processed.
IcAnalysisResult AnalyzeIc(IcCrossSectionData& data, const IcAnalysisOptions& options) {
  const int32_t nd = data.Dates.Size();
  if (nd == 0) return FactorAnalytics::EmptyAnalysisResult(options);
  // Neutralisation covers all buckets before any date is measured, so normalisation and the
  // metrics work on neutralised values.
  if (options.NeutralizationMode == 1)
    IndustryNeutralizationMath::NeutralizeByIndustry(data.Buckets, options.NeutralizeLabels);
  if (options.NeutralizationMode == 2)
    IndustrySizeRegressionNeutralizationMath::Neutralize(data.Buckets, options.NeutralizeLabels, options.LogTransformSize);
  const int32_t Q = options.QuantileGroups;
  auto pre = FactorAnalytics::ResolveFactorNormalize(options);
  std::vector<double> ic(nd), rk(nd), cs(nd), bm(nd), fr(nd), er(nd), ls(nd);
  auto gr = FactorAnalytics::CreateSeriesMatrix(Q, nd), gi = FactorAnalytics::CreateSeriesMatrix(Q, nd);
  for (int32_t i = 0; i < nd; ++i) {
    std::vector<double> a, b;
    IcDateMetrics m = ComputeCore(data.Buckets[i], Q, pre.Method, pre.Q, a, b);
    ic[i] = m.Ic;
    rk[i] = m.RankIc;
    cs[i] = m.CrossSectionCount;
    bm[i] = m.Benchmark;
    fr[i] = m.FactorReturn;
    er[i] = m.ExcessReturn;
    for (int32_t g = 0; g < Q; ++g) {
      gr[g][i] = a[g];
      gi[g][i] = b[g];
    }
    ls[i] = FactorAnalytics::ComputeQuantileLongShort(a);
  }
  // Starts as the full list of positions, so without DropNa the picking below keeps every date.
  std::vector<int32_t> kept(nd);
  std::iota(kept.begin(), kept.end(), 0);
  if (options.DropNa) {
    kept.clear();
    for (int32_t i = 0; i < nd; ++i)
      if (std::isfinite(ic[i]) && std::isfinite(rk[i]) && std::isfinite(bm[i]) && std::isfinite(fr[i]) &&
          std::isfinite(er[i]))
        kept.push_back(i);
  }
  auto pick = [&](const std::vector<double>& s) {
    std::vector<double> out;
    for (int32_t i : kept) out.push_back(s[i]);
    return out;
  };
  std::vector<DateTime> dv;
  for (int32_t i : kept) dv.push_back(data.Dates[i]);
  Array<DateTime> dates = Array<DateTime>::FromVector(dv);
  // All series are reduced with the same list, which keeps position i on the same date in each of
  // them.
  ic = pick(ic), rk = pick(rk), cs = pick(cs), bm = pick(bm), fr = pick(fr), er = pick(er), ls = pick(ls);
  for (auto& g : gr) g = pick(g);
  for (auto& g : gi) g = pick(g);
  IcSegmentSummaryMath::Inputs in;
  in.Dates = dates.Span();
  in.Ic = ic, in.RankIc = rk, in.CrossSection = cs, in.Benchmark = bm, in.FactorReturn = fr, in.ExcessReturn = er;
  in.LongShort = ls;
  for (int32_t i : kept) {
    // These point into the buckets, which must therefore stay in place until BuildSummary has run.
    // The factors seen there are the preprocessed ones, not the original input.
    in.FactorLists.push_back(&data.Buckets[i].Factor);
    in.InstrumentLists.push_back(&data.Buckets[i].InstrumentIndex);
    in.LabelLists.push_back(&data.Buckets[i].Label);
  }
  for (auto& g : gr) in.GroupReturns.emplace_back(g);
  in.Segments = &options.Segments;
  in.Method = options.SegmentReturnAggregationMethod;
  in.AnnualizationFactor = options.AnnualizationFactor;
  IcAnalysisResult r;
  r.SegmentSummary = BuildSummary(in);
  auto share = [](std::vector<double>& v) { return DoubleArray::FromVector(v); };
  r.Ic = IcMetrics(MetricSeries(dates, share(ic)), MetricSeries(dates, share(rk)));
  r.Portfolio = IcPortfolioMetrics{MetricSeries(dates, share(bm)), options.AnnualizationFactor};
  r.CrossSectionCount = MetricSeries(dates, share(cs));
  std::vector<DoubleArray> ra, ia;
  for (auto& g : gr) ra.push_back(share(g));
  for (auto& g : gi) ia.push_back(share(g));
  r.Quantiles = FactorAnalytics::BuildQuantileMetrics(dates, ra, ia, share(ls));
  return r;
}

// Writes a result as one byte string, so that a single comparison covers it. A member that is not
// written here is not compared, so a new result field has to be added to this function to be
// tested.
std::string ResultBytes(const IcAnalysisResult& r) {
  std::string out;
  PutSeries(out, r.Ic.Ic);
  PutSeries(out, r.Ic.RankIc);
  PutD(out, r.Ic.IcIr);
  PutD(out, r.Ic.RankIcIr);
  PutSeries(out, r.Portfolio.Benchmark);
  PutD(out, r.Portfolio.AnnualizationFactor);
  PutSeries(out, r.CrossSectionCount);
  for (const auto& s : r.Quantiles.QuantileReturns) PutSeries(out, s);
  // Marks where the returns end and the ICs begin, since the number of series is not written.
  out += "|";
  for (const auto& s : r.Quantiles.QuantileIcs) PutSeries(out, s);
  out += "|";
  PutSeries(out, r.Quantiles.LongShort);
  int32_t method = static_cast<int32_t>(r.SegmentSummary.AggregationMethod);
  Put(out, &method, 4);
  for (const auto& row : r.SegmentSummary.Rows) {
    out += row.Name + "|";
    Put(out, &row.StartDate.Ticks, 8);
    Put(out, &row.EndDate.Ticks, 8);
    Put(out, &row.ObservationCount, 4);
    Put(out, &row.TotalCrossSectionCount, 8);
    Put(out, &row.SegmentFactorUniqueCount, 8);
    for (double v : {row.AverageCrossSectionCount, row.MeanDailyFactorUniqueCount, row.IcMean, row.RankIcMean,
                     row.IcIr, row.RankIcIr, row.FactorMean, row.FactorIr, row.FactorAnnualReturn, row.FactorSharpe,
                     row.FactorAnnualVolatility, row.FactorDownsideVolatility, row.FactorMaxDrawdown,
                     row.LongMaxDrawdown, row.LongShortMaxDrawdown, row.FactorRankAutocorr, row.Monotonicity5,
                     row.Monotonicity8, row.Monotonicity10, row.LongIr, row.LongAnnualReturn, row.LongSharpe,
                     row.BenchmarkAggregateReturn, row.LongAggregateReturn, row.ShortAggregateReturn,
                     row.FactorAggregateReturn, row.LongShortAggregateReturn, row.ExcessAggregateReturn})
      PutD(out, v);
    for (double v : row.QuantileAggregateReturns) PutD(out, v);
    for (double v : row.NetValues) PutD(out, v);
  }
  return out;
}

}  // namespace vantor::ic_reference
