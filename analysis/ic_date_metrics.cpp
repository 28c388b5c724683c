/*
 * Computes one date's metrics from its bucket: IC, rank IC, benchmark, regression return, quantile
 * group returns and ICs, and inputs for the segment summary. ComputeCore drives it: it sorts the
 * factor once into an index order, preprocesses the values in place, and hands values and order to
 * the other methods. That order is the shared state: quantiles, bins, ranks and group slices read
 * the values through it, so it has to stay sorted for the current values. Undefined results are
 * NaN, not errors.
 */
#include "analysis/ic_date_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/ic_sort.h"
#include "analysis/qcut_math.h"
#include "core/errors.h"
#include "core/scratch_pool.h"

namespace vantor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// True when FindBin over these edges is monotone for the numbers up to the last edge: the edges strictly
// increase, except that the first may be NaN (NaN values sort first, so the lowest quantile is NaN when
// any value is; no number is then below it).
bool WalkableEdges(const std::vector<double>& edges) {
  // Edges such as {1, 2, 2, 3} fail, since a repeated edge makes an empty bin; callers then look
  // bins up one value at a time.
  if (edges.size() < 2) return false;
  if (!(edges[0] < edges[1]) && !std::isnan(edges[0])) return false;
  return QCutMath::StrictlyIncreasing(std::span<const double>(edges).subspan(1));
}

// Bins of the sorted values get(0..count) into bins[0..count): a monotone walk when the edges allow it
// (the walk then gives FindBin's bins), FindBin per value otherwise.
template <class Get>
void BinsOfSorted(const std::vector<double>& edges, int32_t count, const Get& get, int32_t* bins) {
  const int32_t k = static_cast<int32_t>(edges.size()) - 1;
  // A NaN in edges[1] has its own test because x > NaN is false and the walk would never leave bin
  // 0.
  if (!WalkableEdges(edges) || std::isnan(edges[1])) {
    for (int32_t i = 0; i < count; ++i) bins[i] = QCutMath::FindBin(edges, get(i));
    return;
  }
  // The values ascend, so b never has to step back and the walk is linear. Bins are closed on the
  // right: with edges {0, 1, 2, 4} the values 0.5, 1, 1.5 and 4 get bins 0, 0, 1 and 2. The bound
  // k - 1 keeps the largest value in the last bin.
  int32_t b = 0;
  for (int32_t i = 0; i < count; ++i) {
    double x = get(i);
    if (x != x) {  // only a prefix: NaN sorts first
      bins[i] = QCutMath::FindBin(edges, x);
      continue;
    }
    // With a NaN first edge the first comparison is false, so no number counts as below the range.
    if (x < edges[0] || x > edges[k]) {
      bins[i] = -1;
      continue;
    }
    while (b < k - 1 && x > edges[b + 1]) ++b;
    bins[i] = b;
  }
}

}  // namespace

// NaN comes before numbers, and ties fall back to the index, which leaves distinct entries never
// equal and the order the same on each run.
int IcDateMetricsMath::IndexComparer::operator()(int32_t a, int32_t b) const {
  double x = Values[a], y = Values[b];
  bool xn = x != x, yn = y != y;
  if (xn || yn) {
    if (!(xn && yn)) return xn ? -1 : 1;
  } else {
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return a < b ? -1 : (a > b ? 1 : 0);
}

void IcDateMetricsMath::InitOrder(int32_t* order, int32_t n) {
  for (int32_t k = 0; k < n; ++k) order[k] = k;
}

// Interpolates linearly between the two neighbouring sorted values. For 10, 20, 30, 40 and p =
// 0.25 the position is 0.75, which gives 10 + 0.75 * 10 = 17.5. Needs p in [0, 1] and an order
// sorted for values.
double IcDateMetricsMath::QuantileFromSorted(const double* values, const int32_t* order, int32_t n, double p) {
  if (n < 1) return kNaN;
  if (n == 1) return values[order[0]];
  double pos = p * static_cast<double>(n - 1);
  double lo = std::floor(pos), hi = std::ceil(pos);
  double a = values[order[static_cast<int32_t>(lo)]];
  // Besides saving work, this keeps an infinite value intact: inf - inf in the formula below would
  // turn it into NaN.
  if (lo == hi) return a;
  return (values[order[static_cast<int32_t>(hi)]] - a) * (pos - lo) + a;
}

// Changes the values but not order. Clipping never swaps two values, so order still serves for the
// quantiles taken afterwards.
void IcDateMetricsMath::PreprocessFactor(double* values, const int32_t* order, int32_t n, FactorNormalizeMethod method,
                                         double q) {
  if (q > 0) {
    // Both limits are read before a value changes. With 101 entries and q = 0.05 they are the
    // sorted values at positions 5 and 95. NaN entries fail both comparisons and stay.
    double lo = QuantileFromSorted(values, order, n, q);
    double hi = QuantileFromSorted(values, order, n, 1 - q);
    for (int32_t k = 0; k < n; ++k) {
      if (values[k] < lo) values[k] = lo;
      else if (values[k] > hi) values[k] = hi;
    }
  }
  if (method == FactorNormalizeMethod::Standard) {
    double sum = 0;
    for (int32_t k = 0; k < n; ++k) sum += values[k];
    double mean = sum / static_cast<double>(n);
    // One entry has no sample deviation, so its standardised value is NaN.
    double sd = kNaN;
    if (n >= 2) {
      double ss = 0;
      for (int32_t k = 0; k < n; ++k) {
        double d = values[k] - mean;
        ss += d * d;
      }
      sd = std::sqrt(ss / static_cast<double>(n - 1));
    }
    // The small term keeps equal values from being divided by zero.
    double denom = sd + 1e-8;
    for (int32_t k = 0; k < n; ++k) values[k] = (values[k] - mean) / denom;
  } else if (method == FactorNormalizeMethod::Robust) {
    // The three quantiles have to be taken before the loop rewrites the values. For 1 to 5 they
    // are 3, 2 and 4, so the results are about -1, -0.5, 0, 0.5 and 1.
    double median = QuantileFromSorted(values, order, n, 0.5);
    double q1 = QuantileFromSorted(values, order, n, 0.25);
    double q3 = QuantileFromSorted(values, order, n, 0.75);
    double denom = (q3 - q1) + 1e-8;
    for (int32_t k = 0; k < n; ++k) values[k] = (values[k] - median) / denom;
  }
}

// NaN entries are not skipped: one of them makes the sums, and so the result, NaN. Fewer than two
// pairs also give NaN.
double IcDateMetricsMath::Pearson(const double* x, const double* y, int32_t n) {
  if (n < 2) return kNaN;
  double sx = 0, sy = 0;
  bool constX = true, constY = true;
  for (int32_t k = 0; k < n; ++k) {
    sx += x[k];
    sy += y[k];
    constX = constX && x[k] == x[0];
    constY = constY && y[k] == y[0];
  }
  // Equal values have no spread, exactly: an inexact mean would leave a tiny sum of squares and a
  // meaningless correlation.
  if (constX || constY) return kNaN;
  double mx = sx / static_cast<double>(n), my = sy / static_cast<double>(n);
  double sxy = 0, sxx = 0, syy = 0;
  for (int32_t k = 0; k < n; ++k) {
    double dx = x[k] - mx, dy = y[k] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  // Values that differ very slightly can still have squares that underflow to 0, so the division
  // needs its own guard.
  if (sxx <= 0 || syy <= 0) return kNaN;
  return sxy / std::sqrt(sxx * syy);
}

// The factor return is the slope of label on factor without an intercept, sum(f * l) / sum(f * f).
// For factors -2 to 2 and labels of 0.01 times the factor it is 0.1 / 10 = 0.01.
IcDateMetricsMath::RegressionPortfolio IcDateMetricsMath::ComputeRegressionPortfolioMetrics(const double* factor,
                                                                                           const double* label,
                                                                                           int32_t n) {
  if (n <= 0) return {kNaN, kNaN, kNaN};
  double sum = 0;
  for (int32_t k = 0; k < n; ++k) sum += label[k];
  double benchmark = sum / static_cast<double>(n);
  // Counts entries, not finite pairs. Below five the factor return is set to 0, so such a date
  // still has finite values here if its labels are finite.
  if (n < 5) return {benchmark, 0.0, -benchmark};
  double sfl = 0, sff = 0;
  for (int32_t k = 0; k < n; ++k) {
    double f = factor[k], l = label[k];
    // Only the regression skips non-finite pairs; the benchmark above includes each label, so one
    // NaN label makes it and the excess return NaN.
    if (!std::isfinite(f) || !std::isfinite(l)) continue;
    sfl += f * l;
    sff += f * f;
  }
  double factorReturn = sff > 0 ? sfl / sff : 0.0;
  return {benchmark, factorReturn, factorReturn - benchmark};
}

// Correlates the entries at sorted positions start to start + count - 1, so a quantile group needs
// no copy of its values.
double IcDateMetricsMath::PearsonFromFactorSortedOrderSlices(const double* factor, const double* label,
                                                             const int32_t* order, int32_t start, int32_t count) {
  if (count < 2) return kNaN;
  double sx = 0, sy = 0;
  const double x0 = factor[order[start]], y0 = label[order[start]];
  bool constX = true, constY = true;
  for (int32_t k = start; k < start + count; ++k) {
    sx += factor[order[k]];
    sy += label[order[k]];
    constX = constX && factor[order[k]] == x0;
    constY = constY && label[order[k]] == y0;
  }
  if (constX || constY) return kNaN;  // as in Pearson: equal values have no spread
  double mx = sx / static_cast<double>(count), my = sy / static_cast<double>(count);
  double sxy = 0, sxx = 0, syy = 0;
  for (int32_t k = start; k < start + count; ++k) {
    double dx = factor[order[k]] - mx, dy = label[order[k]] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  if (sxx <= 0 || syy <= 0) return kNaN;
  return sxy / std::sqrt(sxx * syy);
}

// Writes only groups that have members; the rest keep what the caller put there, which is NaN when
// ComputeCore calls. A null groupIcs skips the correlations.
void IcDateMetricsMath::ComputeQuantileMetrics(const double* factor, const double* label, const int32_t* order,
                                               int32_t n, int32_t quantileGroups, double* groupReturns,
                                               double* groupIcs) {
  auto get = [factor, order](int32_t k) { return factor[order[k]]; };
  std::vector<double> edges = QCutMath::BuildEqualEdgesFromSorted(n, get, quantileGroups);
  if (edges.size() < 2) return;
  std::vector<int32_t> first(static_cast<size_t>(quantileGroups), -1);
  std::vector<int32_t> count(static_cast<size_t>(quantileGroups), 0);
  std::vector<double> sum(static_cast<size_t>(quantileGroups), 0.0);
  auto bins = ScratchPool<int32_t>::Shared().Rent(static_cast<size_t>(n));
  BinsOfSorted(edges, n, get, bins.Data());
  for (int32_t k = 0; k < n; ++k) {
    int32_t g = bins[k];
    if (g < 0 || g >= quantileGroups) continue;
    // Sorted positions put a group's members side by side, so its first position and its count
    // describe it. Bins 0, 0, 1, 1, 1, 2 give group 1 first = 2 and count = 3.
    if (first[g] < 0) first[g] = k;
    count[g] += 1;
    sum[g] += label[order[k]];
  }
  for (int32_t g = 0; g < quantileGroups; ++g) {
    if (count[g] < 1) continue;
    groupReturns[g] = sum[g] / static_cast<double>(count[g]);
    if (groupIcs != nullptr) groupIcs[g] = PearsonFromFactorSortedOrderSlices(factor, label, order, first[g], count[g]);
  }
}

// Tied values share the mean of their ranks: 10, 20, 20, 30 get 1, 2.5, 2.5 and 4. NaN entries
// count as tied with each other and receive a normal rank, so a rank IC can be finite where the IC
// is NaN. Ranks are stored by entry, not by sorted position.
void IcDateMetricsMath::AverageRanksFromOrder(const double* values, const int32_t* order, double* ranks, int32_t n) {
  int32_t i = 0;
  while (i < n) {
    double v = values[order[i]];
    bool vn = v != v;
    int32_t j = i;
    while (j + 1 < n) {
      double w = values[order[j + 1]];
      if (vn ? (w != w) : (w == v)) ++j;
      else break;
    }
    double rank = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2;
    for (int32_t k = i; k <= j; ++k) ranks[order[k]] = rank;
    i = j + 1;
  }
}

void IcDateMetricsMath::ComputeSummaryInputs(const double* factor, const double* label, const int32_t* order,
                                             int32_t n, IcDateSummaryInputs& out, bool uniqueCount) {
  for (double& m : out.GroupMeans) m = kNaN;
  // The finite values are one stretch of the sorted order: NaN and -inf below it, +inf above it.
  int32_t a = 0;
  // For sorted values NaN, -inf, 1, 2, +inf this ends with a = 2 and b = 4. Stopping at +inf
  // leaves an empty stretch when no value is finite.
  while (a < n && !std::isfinite(factor[order[a]])) {
    if (factor[order[a]] == INFINITY) break;
    ++a;
  }
  int32_t b = a;
  while (b < n && std::isfinite(factor[order[b]])) ++b;
  int32_t unique = 0;
  // In sorted order equal values are neighbours, so counting the changes counts the distinct
  // values: 1, 1, 2, 3, 3 gives 3.
  if (uniqueCount)
    for (int32_t k = a; k < b; ++k) unique += (k == a || factor[order[k]] != factor[order[k - 1]]) ? 1 : 0;
  out.DailyUniqueCount = unique;

  const int32_t count = b - a;
  // By value: the stores into the bins must not make the compiler reload the stretch's start.
  auto get = [factor, stretch = order + a](int32_t k) { return factor[stretch[k]]; };
  auto bins = ScratchPool<int32_t>::Shared().Rent(static_cast<size_t>(n > 0 ? n : 1));
  // The three groupings of an entry packed 4 bits each (group + 1; 0 = none), so one pass over the
  // entries, in entry order as the pairs are collected, sums the labels of all three.
  auto packed = ScratchPool<uint16_t>::Shared().Rent(static_cast<size_t>(n > 0 ? n : 1));
  // Zero has to be written first: entries outside the finite stretch are not set later, and the
  // fallback ORs its bits in.
  for (int32_t k = 0; k < n; ++k) packed[k] = 0;
  bool any = false;
  std::vector<double> edges[3];
  bool walkable = true;
  for (int c = 0; c < 3; ++c) {
    const int32_t groups = kMonotonicityGroups[c];
    // A grouping with fewer finite values than groups is skipped, and its means stay NaN.
    if (n < groups || count < groups) continue;
    edges[c] = QCutMath::BuildEqualEdgesFromSorted(count, get, groups);
    if (edges[c].size() < 2) {
      edges[c].clear();
      continue;
    }
    any = true;
    // One grouping with repeated edges sends all three to the slower path, since the shared walk
    // handles them together.
    walkable = walkable && QCutMath::StrictlyIncreasing(edges[c]);
  }
  if (!any) return;
  const int32_t* stretch = order + a;
  if (walkable) {
    // One walk over the sorted finite values for all three groupings (finite values lie within the edges).
    int32_t b[3] = {0, 0, 0};
    for (int32_t k = 0; k < count; ++k) {
      const double x = factor[stretch[k]];
      uint32_t p = 0;
      for (int c = 0; c < 3; ++c) {
        const std::vector<double>& e = edges[c];
        if (e.empty()) continue;
        // The last bin index is two less than the number of edges; stopping there keeps the
        // maximum in the last bin.
        const int32_t last = static_cast<int32_t>(e.size()) - 2;
        while (b[c] < last && x > e[static_cast<size_t>(b[c]) + 1]) ++b[c];
        // Bins 2 and 4 with no third grouping pack to 3 + 5 * 16 = 83.
        p |= static_cast<uint32_t>(b[c] + 1) << (4 * c);
      }
      packed[stretch[k]] = static_cast<uint16_t>(p);
    }
  } else {
    for (int c = 0; c < 3; ++c) {
      if (edges[c].empty()) continue;
      BinsOfSorted(edges[c], count, get, bins.Data());
      const int shift = 4 * c;
      for (int32_t k = 0; k < count; ++k) {
        if (bins[k] >= 0) packed[stretch[k]] |= static_cast<uint16_t>((bins[k] + 1) << shift);
      }
    }
  }
  if (!any) return;
  double sums[kMonotonicitySlots] = {};
  int32_t counts[kMonotonicitySlots] = {};
  for (int32_t k = 0; k < n; ++k) {
    const uint32_t p = packed[k];
    // Non-finite labels are left out of both sum and count, unlike in ComputeQuantileMetrics,
    // where one NaN label makes its group's mean NaN.
    if (p == 0 || !std::isfinite(label[k])) continue;
    int32_t slot = 0;
    for (int c = 0; c < 3; ++c) {
      const uint32_t g = (p >> (4 * c)) & 15u;
      if (g != 0) {
        sums[slot + g - 1] += label[k];
        counts[slot + g - 1] += 1;
      }
      // The groupings lie one after another in the slots, so the offset advances even when the
      // entry has no group in this one.
      slot += kMonotonicityGroups[c];
    }
  }
  for (int32_t g = 0; g < kMonotonicitySlots; ++g) {
    if (counts[g] > 0) out.GroupMeans[g] = sums[g] / static_cast<double>(counts[g]);
  }
}

// Rewrites bucket.Factor when a method is set; the metrics then describe the preprocessed values.
// The outputs are filled with NaN before the early return, so an empty bucket leaves no stale
// numbers behind.
IcDateMetrics IcDateMetricsMath::ComputeCore(IcDateBucket& bucket, int32_t quantileGroups, FactorNormalizeMethod method,
                                             double q, std::span<double> groupReturns, std::span<double> groupIcs,
                                             IcDateSummaryInputs* summary, const IcAnalysisWork& work) {
  if (quantileGroups > 0) {
    if (groupReturns.size() < static_cast<size_t>(quantileGroups) ||
        (work.GroupIcs && groupIcs.size() < static_cast<size_t>(quantileGroups)))
      throw InvalidOperationError("Quantile output buffers are shorter than QuantileGroups.");
    for (int32_t g = 0; g < quantileGroups; ++g) groupReturns[g] = kNaN;
    if (work.GroupIcs)
      for (int32_t g = 0; g < quantileGroups; ++g) groupIcs[g] = kNaN;
  }
  const int32_t n = static_cast<int32_t>(bucket.Factor.size());
  if (n <= 0) {
    if (summary != nullptr) {
      summary->DailyUniqueCount = 0;
      for (double& m : summary->GroupMeans) m = kNaN;
      summary->Order.clear();
    }
    return {kNaN, kNaN, kNaN, kNaN, kNaN, 0};
  }
  if (bucket.Label.size() != bucket.Factor.size())
    throw InvalidOperationError("Factor/label length mismatch in date bucket.");
  double* factor = bucket.Factor.data();
  const double* label = bucket.Label.data();
  auto orderLease = ScratchPool<int32_t>::Shared().Rent(static_cast<size_t>(n));
  int32_t* order = orderLease.Data();
  // Sorted on the raw factor, before preprocessing, which needs the order for its quantiles. The
  // same order then serves the groups and ranks.
  ic_sort::SortedOrder(factor, order, n);
  if (method != FactorNormalizeMethod::None) PreprocessFactor(factor, order, n, method, q);

  IcDateMetrics m;
  m.Ic = Pearson(factor, label, n);
  RegressionPortfolio rp = ComputeRegressionPortfolioMetrics(factor, label, n);
  m.Benchmark = rp.Benchmark;
  m.FactorReturn = rp.FactorReturn;
  m.ExcessReturn = rp.ExcessReturn;
  if (quantileGroups > 0)
    ComputeQuantileMetrics(factor, label, order, n, quantileGroups, groupReturns.data(),
                           work.GroupIcs ? groupIcs.data() : nullptr);
  if (n < 2) {
    m.RankIc = kNaN;
  } else {
    auto labelOrder = ScratchPool<int32_t>::Shared().Rent(static_cast<size_t>(n));
    // One buffer holds both rank lists, factor ranks in the first n places and label ranks in the
    // next n.
    auto ranks = ScratchPool<double>::Shared().Rent(2 * static_cast<size_t>(n));
    ic_sort::SortedOrder(label, labelOrder.Data(), n);
    double* factorRanks = ranks.Data();
    double* labelRanks = ranks.Data() + n;
    AverageRanksFromOrder(factor, order, factorRanks, n);
    AverageRanksFromOrder(label, labelOrder.Data(), labelRanks, n);
    // A Pearson correlation of average ranks is the Spearman correlation. Values that clipping
    // made equal are neighbours in order and so share a rank.
    m.RankIc = Pearson(factorRanks, labelRanks, n);
  }
  m.CrossSectionCount = n;

  if (summary != nullptr) {
    // Preprocessing keeps the order in all but degenerate cases (a negative spread); check, and sort the
    // final values afresh when it did not.
    bool sorted = true;
    // Compares sort keys and not doubles, so NaN entries can be checked too; the loop ends at the
    // first step down.
    uint64_t prev = ic_sort::CanonicalKey(factor[order[0]]);
    for (int32_t k = 1; k < n && sorted; ++k) {
      uint64_t key = ic_sort::CanonicalKey(factor[order[k]]);
      sorted = key >= prev;
      prev = key;
    }
    summary->Order.resize(static_cast<size_t>(n));
    if (sorted) {
      std::copy(order, order + n, summary->Order.begin());
    } else {
      ic_sort::SortedOrder(factor, summary->Order.data(), n);
    }
    // Uses the summary's own order, which was checked against the final values, and not the one
    // sorted before preprocessing.
    ComputeSummaryInputs(factor, label, summary->Order.data(), n, *summary, work.SegmentRowDetail);
  }
  return m;
}

}  // namespace vantor
