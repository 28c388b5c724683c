/*
 * Tests the per-date IC calculation from its parts up to the whole ComputeCore. The parts share
 * one contract: SortedOrder yields a permutation of indexes, and preprocessing, ranking and
 * quantile grouping read the values through it instead of sorting again. That order puts NaN
 * lowest and breaks ties by position, so the first tests pin it down before others rely on it.
 * Preprocessing rewrites the factor in place, which is why several tests inspect the input after
 * the call. Expected numbers are mostly worked by hand, while two randomised tests compare a fast
 * path with a plain one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "analysis/ic_date_metrics.h"
#include "analysis/ic_sort.h"
#include "analysis/qcut_math.h"
#include "core/scratch_pool.h"
#include "test_util.h"

namespace vantor {
namespace {

using vantor::testing::ExpectError;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Treats two NaN as a match, which == would reject. A NaN against a number fails from either side,
// and -0 matches +0.
bool Same(double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; }

TEST(IcDateMetrics, RadixOrderIsTheComparerOrder) {
  // The fixed seed makes the generator repeat the same sequence, so a failing size and variant can
  // be reproduced.
  std::mt19937 rng(3);
  // The negated NaN and the negative zero differ in bits from their positive twins but must tie
  // with them, leaving position to decide.
  const double specials[] = {kNaN, -kNaN, INFINITY, -INFINITY, 0.0, -0.0, 1e-310, -1e-310, 1.5, -1.5};
  for (int32_t n : {0, 1, 2, 3, 47, 48, 49, 200, 3001}) {
    for (int variant = 0; variant < 5; ++variant) {
      std::vector<double> v(n);
      for (auto& x : v) {
        uint32_t r = rng();
        // Variant 0 draws special values alone, variant 1 mixes them with integers from -6 to 6 to
        // force ties, and variant 2 spreads signs and magnitudes with exponents from -40 to 39.
        if (variant == 0) x = specials[r % 10];
        else if (variant == 1) x = (r % 4 == 0) ? specials[r % 10] : static_cast<double>(static_cast<int32_t>(r % 13) - 6);
        else if (variant == 2) x = std::ldexp(static_cast<double>(r) - 2147483648.0, static_cast<int>(rng() % 80) - 40);
        // Keys that differ only in their low 32 bits: all of them, or a few among others.
        else if (variant == 3) x = 1.0 + std::ldexp(static_cast<double>(r % 100000), -45);
        else x = (r % 50 == 0) ? 1.0 + std::ldexp(static_cast<double>(r % 1000), -45) : static_cast<double>(r % 1000);
      }
      // IndexComparer falls back to position on equal values, so two different indexes never
      // compare equal. That leaves one valid order, which std::sort must reach even though it is
      // not stable.
      std::vector<int32_t> want(n);
      IcDateMetricsMath::InitOrder(want.data(), n);
      IcDateMetricsMath::IndexComparer cmp{v.data()};
      std::sort(want.begin(), want.end(), [&](int32_t a, int32_t b) { return cmp(a, b) < 0; });
      std::vector<int32_t> got(n);
      ic_sort::SortedOrder(v.data(), got.data(), n);
      EXPECT_EQ(got, want) << "n " << n << " variant " << variant;
    }
  }
}

TEST(IcDateMetrics, ComparerRules) {
  const double v[] = {2, 2, 1, kNaN, kNaN, -0.0, 0.0};
  IcDateMetricsMath::IndexComparer c{v};
  EXPECT_EQ(c(0, 1), -1);  // equal values by position
  EXPECT_EQ(c(1, 0), 1);
  EXPECT_EQ(c(0, 0), 0);
  EXPECT_EQ(c(2, 0), -1);
  EXPECT_EQ(c(3, 2), -1);  // NaN lowest
  EXPECT_EQ(c(4, 3), 1);   // two NaN equal: by position
  EXPECT_EQ(c(6, 5), 1);   // -0 and +0 equal
}

TEST(IcDateMetrics, QCutEdgesAndBins) {
  auto edges = [](std::vector<double> sorted, int32_t Q) {
    // The edge builder reads values through a callback by sorted rank, so the vectors passed to
    // this helper must already be ascending.
    return QCutMath::BuildEqualEdgesFromSorted(static_cast<int32_t>(sorted.size()), [&](int32_t k) { return sorted[k]; }, Q);
  };
  std::vector<double> e = edges({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5);
  ASSERT_EQ(e.size(), 6u);
  // Edge k sits at rank 9 * k / 5 and is interpolated: k = 1 gives rank 1.8, which lies between 2
  // and 3 and yields 2.8.
  const double want[] = {1, 2.8, 4.6, 6.4, 8.2, 10};
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(e[i], want[i]);
  // The ranks are 0, 0.6, 1.2, 1.8, 2.4 and 3. The first four all give 1 and collapse into one
  // edge, rank 2.4 gives 1.4, and the last gives 2, so five requested groups shrink to two bins.
  std::vector<double> merged = edges({1, 1, 1, 2}, 5);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], 1);
  EXPECT_DOUBLE_EQ(merged[1], 1.4);
  EXPECT_EQ(merged[2], 2);
  EXPECT_EQ(edges({3}, 5), (std::vector<double>{3}));
  EXPECT_TRUE(edges({}, 5).empty());
  EXPECT_TRUE(edges({1, 2}, 1).empty());
  std::vector<double> nanEdges = edges({kNaN, kNaN, kNaN}, 3);
  ASSERT_EQ(nanEdges.size(), 1u);  // both NaN count as duplicates

  struct Case {
    std::vector<double> edges;
    double x;
    int32_t bin;
  };
  // Bins are open below and closed above, except that the first also takes the lowest edge: 2
  // falls in bin 0 and 2.5 in bin 1. Values outside the edges give -1, as does a single edge,
  // which bounds no bin. A NaN value lands in the last bin, and a NaN lowest edge does not shut
  // out small values.
  const Case cases[] = {
      {{1, 2, 3}, 1, 0},    {{1, 2, 3}, 2, 0},   {{1, 2, 3}, 2.5, 1}, {{1, 2, 3}, 3, 1},
      {{1, 2, 3}, 0.5, -1}, {{1, 2, 3}, 3.5, -1}, {{1, 2, 3}, kNaN, 1}, {{1}, 1, -1},
      {{kNaN, 2, 3}, 2.5, 1}, {{kNaN, 2, 3}, 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(QCutMath::FindBin(c.edges, c.x), c.bin) << c.x;
}

TEST(IcDateMetrics, QuantileFromSorted) {
  const double v[] = {4, 1, 3, 2};
  // Through this order the values read 1, 2, 3, 4. Quantile 0.25 then sits at rank 3 * 0.25 = 0.75
  // and gives 1.75; with a count of 1 only the first entry matters, whatever the quantile.
  const int32_t order[] = {1, 3, 2, 0};
  EXPECT_TRUE(std::isnan(IcDateMetricsMath::QuantileFromSorted(v, order, 0, 0.5)));
  EXPECT_EQ(IcDateMetricsMath::QuantileFromSorted(v, order, 1, 0.9), 1);
  EXPECT_EQ(IcDateMetricsMath::QuantileFromSorted(v, order, 4, 0.5), 2.5);
  EXPECT_EQ(IcDateMetricsMath::QuantileFromSorted(v, order, 4, 0.25), 1.75);
  EXPECT_EQ(IcDateMetricsMath::QuantileFromSorted(v, order, 4, 1), 4);
}

// One bucket with its settings and the full expected result. The excess is the factor return minus
// the benchmark, and factorAfter holds the factor as ComputeCore leaves it after normalising in
// place.
struct CoreCase {
  const char* title;
  std::vector<double> factor, label;
  int32_t Q;
  FactorNormalizeMethod method;
  double q;
  double ic, rankIc, benchmark, factorReturn, excess;
  std::vector<double> groupReturns, groupIcs, factorAfter;
};

TEST(IcDateMetrics, ComputeCoreCases) {
  // In the four-pair case the median edge 2.5 splits the labels into {1, 2} and {3, 5}, hence
  // group means 1.5 and 4. With "ones and a two" the edges merge to 1, 1.4 and 2, so only two of
  // five groups are filled and the rest stay NaN. In "standard unclipped" the mean is 2 and the
  // sample deviation 1, and 1e-8 is added to the divisor. The inexact constant factor expects 1.5
  // / 0.05, the sum of factor times label over the sum of squared factors.
  const std::vector<CoreCase> cases = {
      {"one pair", {0.5}, {0.02}, 3, FactorNormalizeMethod::None, 0, kNaN, kNaN, 0.02, 0, -0.02, {kNaN, kNaN, kNaN},
       {kNaN, kNaN, kNaN}, {0.5}},
      {"four pairs: no factor return", {1, 2, 3, 4}, {1, 2, 3, 5}, 2, FactorNormalizeMethod::None, 0,
       IcDateMetricsMath::Pearson(std::vector<double>{1, 2, 3, 4}, std::vector<double>{1, 2, 3, 5}, 4), 1, 2.75, 0,
       -2.75, {1.5, 4}, {1, 1}, {1, 2, 3, 4}},
      {"five zero factors", {0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, 2, FactorNormalizeMethod::None, 0, kNaN, kNaN, 3, 0, -3,
       {kNaN, kNaN}, {kNaN, kNaN}, {0, 0, 0, 0, 0}},
      {"ones and a two", {1, 1, 1, 2}, {1, 2, 3, 4}, 5, FactorNormalizeMethod::None, 0,
       IcDateMetricsMath::Pearson(std::vector<double>{1, 1, 1, 2}, std::vector<double>{1, 2, 3, 4}, 4),
       IcDateMetricsMath::Pearson(std::vector<double>{2, 2, 2, 4}, std::vector<double>{1, 2, 3, 4}, 4), 2.5, 0, -2.5,
       {2, 4, kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN, kNaN, kNaN}, {1, 1, 1, 2}},
      {"standard unclipped", {1, 2, 3}, {3, 1, 2}, 2, FactorNormalizeMethod::Standard, 0,
       IcDateMetricsMath::Pearson(std::vector<double>{-1, 0, 1}, std::vector<double>{3, 1, 2}, 3), -0.5, 2, 0, -2,
       {2, 2}, {-1, kNaN}, {-1 / (1 + 1e-8), 0, 1 / (1 + 1e-8)}},
      {"standard of one value", {7}, {1}, 2, FactorNormalizeMethod::Standard, 0, kNaN, kNaN, 1, 0, -1, {kNaN, kNaN},
       {kNaN, kNaN}, {kNaN}},
      // 0.1 has no exact mean: the plain sums leave a tiny spread, but equal values have none.
      {"constant factor with an inexact mean", {0.1, 0.1, 0.1, 0.1, 0.1}, {1, 2, 3, 4, 5}, 2,
       FactorNormalizeMethod::None, 0, kNaN, kNaN, 3, 1.5 / 0.05000000000000001, 1.5 / 0.05000000000000001 - 3,
       {kNaN, kNaN}, {kNaN, kNaN}, {0.1, 0.1, 0.1, 0.1, 0.1}},
      {"constant label with an inexact mean", {1, 2, 3}, {0.1, 0.1, 0.1}, 2, FactorNormalizeMethod::None, 0, kNaN,
       kNaN, (0.1 + 0.1 + 0.1) / 3, 0, -(0.1 + 0.1 + 0.1) / 3, {0.1, 0.1}, {kNaN, kNaN}, {1, 2, 3}},
      {"constant standardises to zero", {4, 4, 4}, {1, 2, 3}, 2, FactorNormalizeMethod::Robust, 0.1, kNaN, kNaN, 2, 0,
       -2, {kNaN, kNaN}, {kNaN, kNaN}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    IcDateBucket b;
    b.Factor = c.factor;
    b.Label = c.label;
    // The buffers are two slots longer than Q and start at 7, a value that shows whether a slot
    // was written.
    std::vector<double> gr(c.Q + 2, 7.0), gi(c.Q + 2, 7.0);
    IcDateMetrics m = IcDateMetricsMath::ComputeCore(b, c.Q, c.method, c.q, gr, gi);
    EXPECT_TRUE(Same(m.Ic, c.ic)) << m.Ic;
    EXPECT_TRUE(Same(m.RankIc, c.rankIc)) << m.RankIc;
    EXPECT_TRUE(Same(m.Benchmark, c.benchmark)) << m.Benchmark;
    EXPECT_TRUE(Same(m.FactorReturn, c.factorReturn)) << m.FactorReturn;
    EXPECT_TRUE(Same(m.ExcessReturn, c.excess)) << m.ExcessReturn;
    EXPECT_EQ(m.CrossSectionCount, static_cast<int32_t>(c.factor.size()));
    for (int32_t g = 0; g < c.Q; ++g) {
      EXPECT_TRUE(Same(gr[g], c.groupReturns[g])) << "group " << g << " " << gr[g];
      EXPECT_TRUE(Same(gi[g], c.groupIcs[g])) << "group " << g << " " << gi[g];
    }
    EXPECT_EQ(gr[c.Q], 7.0);  // slots past Q untouched
    for (size_t k = 0; k < c.factorAfter.size(); ++k) EXPECT_TRUE(Same(b.Factor[k], c.factorAfter[k])) << k;
  }
}

TEST(IcDateMetrics, PreprocessingRules) {
  // Takes the values by copy, sorts their indexes and returns the copy after preprocessing. With q
  // = 0.25 the five values below are clipped to ranks 1 and 3, that is to 2 and 4, which pulls 100
  // down to 4.
  auto run = [](std::vector<double> v, FactorNormalizeMethod method, double q) {
    std::vector<int32_t> order(v.size());
    ic_sort::SortedOrder(v.data(), order.data(), static_cast<int32_t>(v.size()));
    IcDateMetricsMath::PreprocessFactor(v.data(), order.data(), static_cast<int32_t>(v.size()), method, q);
    return v;
  };
  // Clipping alone (method None with q > 0 is what the older path's WinsorizeLimits feeds, before standardising).
  EXPECT_EQ(run({1, 2, 3, 4, 100}, FactorNormalizeMethod::None, 0.25), (std::vector<double>{2, 2, 3, 4, 4}));
  // The lower limit is at rank 3 * 0.05 = 0.15, so 1 rises to 1.15; by symmetry 4 drops to 3.85.
  EXPECT_DOUBLE_EQ(run({1, 2, 3, 4}, FactorNormalizeMethod::None, 0.05)[0], 1.15);
  EXPECT_DOUBLE_EQ(run({1, 2, 3, 4}, FactorNormalizeMethod::None, 0.05)[3], 3.85);
  std::vector<double> robust = run({1, 2, 3, 4}, FactorNormalizeMethod::Robust, 0);
  // The median is 2.5, so the first value is 1.5 below it. The 1.5 in the divisor equals the
  // distance between the quartiles 1.75 and 3.25.
  EXPECT_EQ(robust[0], -1.5 / (1.5 + 1e-8));
  // A NaN is left by clipping and poisons the standard mean.
  std::vector<double> withNaN = run({1, kNaN, 3}, FactorNormalizeMethod::None, 0.25);
  EXPECT_TRUE(std::isnan(withNaN[1]));
  EXPECT_TRUE(std::isnan(run({1, kNaN, 3}, FactorNormalizeMethod::Standard, 0)[0]));
}

// Tied values share the mean of the ranks they cover. The two NaN sort first and take (1 + 2) / 2
// = 1.5, the value 1 takes rank 3, and the two 2s take (4 + 5) / 2 = 4.5.
TEST(IcDateMetrics, AverageRanksTiesAndNaN) {
  const double v[] = {2, 2, 1, kNaN, kNaN};
  int32_t order[5];
  ic_sort::SortedOrder(v, order, 5);
  EXPECT_EQ(std::vector<int32_t>(order, order + 5), (std::vector<int32_t>{3, 4, 2, 0, 1}));
  double ranks[5];
  IcDateMetricsMath::AverageRanksFromOrder(v, order, ranks, 5);
  EXPECT_EQ(std::vector<double>(ranks, ranks + 5), (std::vector<double>{4.5, 4.5, 3, 1.5, 1.5}));
  // A shorter count limits both calls to the first three values, so without the NaN the 2s share
  // ranks 2 and 3.
  ic_sort::SortedOrder(v, order, 3);
  IcDateMetricsMath::AverageRanksFromOrder(v, order, ranks, 3);
  EXPECT_EQ(std::vector<double>(ranks, ranks + 3), (std::vector<double>{2.5, 2.5, 1}));
}

TEST(IcDateMetrics, Errors) {
  IcDateBucket b;
  b.Factor = {1, 2, 3};
  b.Label = {1, 2};
  std::vector<double> gr(5, 0.0), gi(5, 0.0), shortBuffer(4, 0.0);
  // The length check has to come before preprocessing, since that would overwrite the factor; the
  // output buffers are already reset by then.
  ExpectError([&] { IcDateMetricsMath::ComputeCore(b, 5, FactorNormalizeMethod::Standard, 0.1, gr, gi); },
              ErrorKind::InvalidOperation, "Factor/label length mismatch in date bucket.");
  EXPECT_EQ(b.Factor, (std::vector<double>{1, 2, 3}));  // untouched
  EXPECT_TRUE(std::isnan(gr[0]) && std::isnan(gi[4]));  // already NaN
  ExpectError([&] { IcDateMetricsMath::ComputeCore(b, 5, FactorNormalizeMethod::None, 0, gr, shortBuffer); },
              ErrorKind::InvalidOperation, "Quantile output buffers are shorter than QuantileGroups.");
  // Every lease went back, failures included.
  EXPECT_EQ(ScratchPool<int32_t>::Shared().Outstanding(), 0u);
  EXPECT_EQ(ScratchPool<double>::Shared().Outstanding(), 0u);
  // No entries: NaN and count 0, whatever the labels hold.
  IcDateBucket empty;
  empty.Label = {1};
  IcDateMetrics m = IcDateMetricsMath::ComputeCore(empty, 5, FactorNormalizeMethod::None, 0, gr, gi);
  EXPECT_TRUE(std::isnan(m.Ic) && std::isnan(m.Benchmark) && std::isnan(m.ExcessReturn));
  EXPECT_EQ(m.CrossSectionCount, 0);
}

TEST(IcDateMetrics, ManyGroupsBinWalkMatchesSearch) {
  // Q above the stack buffers with ties and infinities: the walk and FindBin per value agree.
  std::mt19937 rng(9);
  for (int t = 0; t < 20; ++t) {
    int32_t n = 50 + static_cast<int32_t>(rng() % 400);
    // Q runs from 33 to 132 while ordinary factor values come from just 37 integers, so many edges
    // coincide and the real bin count often falls below Q.
    int32_t Q = 33 + static_cast<int32_t>(rng() % 100);
    IcDateBucket b;
    for (int32_t k = 0; k < n; ++k) {
      double f = static_cast<double>(rng() % 37);
      if (t % 3 == 0 && k % 17 == 0) f = (k % 2) ? INFINITY : -INFINITY;
      // Index 0 meets this condition, so each such round holds at least one NaN, and it sorts to
      // the front.
      if (t % 4 == 1 && k % 23 == 0) f = kNaN;  // a NaN lowest edge
      b.Factor.push_back(f);
      b.Label.push_back(static_cast<double>(rng() % 1000) / 1000);
    }
    std::vector<int32_t> order(n);
    ic_sort::SortedOrder(b.Factor.data(), order.data(), n);
    // Starting from NaN means a group without members reads NaN whether or not the call writes to
    // it.
    std::vector<double> gr(Q, kNaN), gi(Q, kNaN);
    IcDateMetricsMath::ComputeQuantileMetrics(b.Factor.data(), b.Label.data(), order.data(), n, Q, gr.data(), gi.data());
    auto get = [&](int32_t k) { return b.Factor[order[k]]; };
    auto edges = QCutMath::BuildEqualEdgesFromSorted(n, get, Q);
    std::vector<double> sum(Q, 0.0);
    std::vector<int32_t> count(Q, 0);
    // The reference adds labels in sorted order. The comparison below is exact, and floating-point
    // sums depend on the order of addition.
    for (int32_t k = 0; k < n; ++k) {
      int32_t g = QCutMath::FindBin(edges, get(k));
      // A value outside the edges belongs to no group and must not reach the sums.
      if (g < 0) continue;
      sum[g] += b.Label[order[k]];
      ++count[g];
    }
    for (int32_t g = 0; g < Q; ++g) EXPECT_TRUE(Same(gr[g], count[g] ? sum[g] / count[g] : kNaN)) << t << " " << g;
  }
}

}  // namespace
}  // namespace vantor
