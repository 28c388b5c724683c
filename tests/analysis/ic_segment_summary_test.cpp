/*
 * Checks the per-segment IC summary: how dates fall into segments, how row members follow from the
 * daily series, and what NaN, infinite and empty input gives. Many tests fill a Panel, change the
 * series of interest and read the rows that Build returns; others call the static helpers with
 * small vectors and index lists. The last test feeds random dates to the fast forms and to the
 * plain ones in ic_reference, and compares their doubles byte by byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "analysis/ic_segment_summary_math.h"
#include "ic_reference.h"

namespace vantor {
namespace {

using M = IcSegmentSummaryMath;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The result of FromParts is dereferenced without a check, so the parts must form a real calendar
// date.
DateTime Day(int y, int m, int d) { return *DateTime::FromParts(y, m, d); }

// Storage behind one set of summary inputs.
struct Panel {
  std::vector<DateTime> dates;
  std::vector<double> ic, rankIc, cs, bench, factorReturn, excess, longShort;
  // Indexed by group, then by date; every inner series must be as long as dates.
  std::vector<std::vector<double>> groups;
  // Indexed by date, then by position in that date's cross-section; the three lists of one date
  // run in parallel.
  std::vector<std::vector<double>> factors, labels;
  std::vector<std::vector<int32_t>> instruments;
  // While this is empty, Build gives one row over all dates, which is why many tests read Rows[0]
  // directly.
  std::optional<std::vector<IcTimeSegment>> segments;
  TimeSegmentAggregationMethod method = TimeSegmentAggregationMethod::Sum;
  double A = 252;

  // The defaults are deliberately dull: constant ICs, zero returns and labels equal to factors, so
  // a test sets only the series it checks.
  explicit Panel(size_t n, size_t Q = 2)
      : ic(n, 0.1), rankIc(n, 0.1), cs(n, 3), bench(n, 0), factorReturn(n, 0), excess(n, 0), longShort(n, 0),
        groups(Q, std::vector<double>(n, 0.0)), factors(n, {1, 2, 3}), labels(n, {1, 2, 3}), instruments(n, {0, 1, 2}) {
    for (size_t d = 0; d < n; ++d) dates.push_back(DateTime{Day(2024, 1, 1).Ticks + static_cast<int64_t>(d) * DateTime::kTicksPerDay});
  }
  // The inputs hold pointers into this Panel, so it must outlive them and its vectors must not be
  // resized meanwhile. Build gathers them afresh on each call, which lets a test edit the Panel
  // between two builds.
  M::Inputs Inputs() const {
    M::Inputs in;
    in.Dates = dates;
    in.Ic = ic, in.RankIc = rankIc, in.CrossSection = cs, in.Benchmark = bench, in.FactorReturn = factorReturn;
    in.ExcessReturn = excess, in.LongShort = longShort;
    for (const auto& g : groups) in.GroupReturns.emplace_back(g);
    for (size_t d = 0; d < dates.size(); ++d) {
      in.FactorLists.push_back(&factors[d]);
      in.LabelLists.push_back(&labels[d]);
      in.InstrumentLists.push_back(&instruments[d]);
    }
    in.Segments = &segments;
    in.Method = method;
    in.AnnualizationFactor = A;
    return in;
  }
  IcSegmentSummary Build() const { return M::Build(Inputs()); }
};

TEST(IcSegmentSummary, SegmentBoundsAreStartInclusiveEndExclusive) {
  std::vector<DateTime> dates = {Day(2023, 12, 31), Day(2024, 1, 1), Day(2024, 1, 31), Day(2024, 2, 1)};
  std::optional<std::vector<IcTimeSegment>> segs = std::vector<IcTimeSegment>{
      {"jan", Day(2024, 1, 1), Day(2024, 2, 1)}, {"before feb", std::nullopt, Day(2024, 2, 1)},
      {"from feb", Day(2024, 2, 1), std::nullopt}, {" none ", Day(2030, 1, 1), std::nullopt}};
  auto b = M::CreateSegmentBuckets(dates, &segs);
  ASSERT_EQ(b.size(), 4u);
  // Indexes are positions in dates. Feb 1 equals the end of "jan" and stays out, while Jan 1
  // equals its start and is in.
  EXPECT_EQ(b[0].Indexes, (std::vector<int32_t>{1, 2}));
  // An open start also takes Dec 31. Segments may overlap: dates 1 and 2 are in "jan" as well.
  EXPECT_EQ(b[1].Indexes, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(b[2].Indexes, (std::vector<int32_t>{3}));
  // A segment that matches no date keeps its bucket, and its name is not trimmed.
  EXPECT_TRUE(b[3].Indexes.empty());
  EXPECT_EQ(b[3].Name, " none ");
  std::optional<std::vector<IcTimeSegment>> none;
  auto total = M::CreateSegmentBuckets(dates, &none);
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(total[0].Name, "total_summary");
  EXPECT_EQ(total[0].Indexes, (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(IcSegmentSummary, SegmentWithoutDates) {
  Panel p(3);
  p.segments = std::vector<IcTimeSegment>{{"later", Day(2025, 1, 1), Day(2025, 6, 1)}, {"open", Day(2025, 1, 1), std::nullopt}};
  IcSegmentSummary s = p.Build();
  ASSERT_EQ(s.Rows.size(), 2u);
  const IcSegmentSummaryRow& r = s.Rows[0];
  // With no dates to report, the row falls back to the segment's own bounds; a missing end becomes
  // the Unix epoch.
  EXPECT_EQ(r.StartDate, Day(2025, 1, 1));
  EXPECT_EQ(r.EndDate, Day(2025, 6, 1));
  EXPECT_EQ(s.Rows[1].EndDate, (DateTime{DateTime::kUnixEpochTicks}));
  EXPECT_EQ(r.ObservationCount, 0);
  EXPECT_EQ(r.TotalCrossSectionCount, 0);
  EXPECT_EQ(r.SegmentFactorUniqueCount, 0);
  for (double v : {r.AverageCrossSectionCount, r.MeanDailyFactorUniqueCount, r.IcMean, r.RankIcMean, r.IcIr,
                   r.RankIcIr, r.FactorMean, r.FactorIr, r.FactorAnnualReturn, r.FactorSharpe, r.FactorMaxDrawdown,
                   r.LongMaxDrawdown, r.LongShortMaxDrawdown, r.FactorRankAutocorr, r.LongIr, r.LongAnnualReturn,
                   r.LongSharpe, r.BenchmarkAggregateReturn, r.LongAggregateReturn, r.ShortAggregateReturn,
                   r.FactorAggregateReturn, r.LongShortAggregateReturn, r.ExcessAggregateReturn})
    EXPECT_TRUE(std::isnan(v));
  // These members give 0 on an empty segment, unlike the means and ratios above, which give NaN.
  for (double v : {r.FactorAnnualVolatility, r.FactorDownsideVolatility, r.Monotonicity5, r.Monotonicity8, r.Monotonicity10})
    EXPECT_EQ(v, 0.0);
  for (double v : r.NetValues) EXPECT_TRUE(std::isnan(v));
  // The temporary Panel lives until the end of the full expression, so its pointers are still
  // valid inside Build. No dates and no segments give no row at all, not an empty total.
  EXPECT_EQ(M::Build(Panel(0).Inputs()).Rows.size(), 0u);
}

TEST(IcSegmentSummary, ReportedDatesComeFromTheSegmentsDates) {
  // Dates at the sentinels themselves are reported as they are.
  Panel p(2);
  p.dates = {DateTime{0}, DateTime{DateTime::kMaxTicks}};
  // The bound at tick 5 puts one date in each segment, so that date is both start and end of its
  // row, and the bound itself is not reported.
  p.segments = std::vector<IcTimeSegment>{{"low", std::nullopt, DateTime{5}}, {"high", DateTime{5}, std::nullopt}};
  IcSegmentSummary s = p.Build();
  EXPECT_EQ(s.Rows[0].StartDate.Ticks, 0);
  EXPECT_EQ(s.Rows[0].EndDate.Ticks, 0);
  EXPECT_EQ(s.Rows[1].StartDate.Ticks, DateTime::kMaxTicks);
  EXPECT_EQ(s.Rows[1].EndDate.Ticks, DateTime::kMaxTicks);
}

TEST(IcSegmentSummary, CrossSectionCounts) {
  Panel p(3);
  p.ic = {0.1, kNaN, 0.3};
  p.cs = {10, 1, 4};
  IcSegmentSummaryRow r = p.Build().Rows[0];
  // The date with a NaN IC is not an observation, yet its cross-section still enters the total: 10
  // + 1 + 4 = 15.
  EXPECT_EQ(r.ObservationCount, 2);
  EXPECT_EQ(r.TotalCrossSectionCount, 15);
  EXPECT_EQ(r.AverageCrossSectionCount, 5.0);  // over the three dates summed
}

TEST(IcSegmentSummary, ReturnStatistics) {
  const std::vector<int32_t> all3 = {0, 1, 2};
  const std::vector<double> fr = {0.1, -0.2, 0.05};
  // The curve adds returns to 1 instead of compounding them: 1.1, 0.9, 0.95. The worst fall is
  // from 1.1 to 0.9; compounding would reach 0.88.
  EXPECT_DOUBLE_EQ(M::MaxDrawdown(fr, all3), (1.1 - 0.9) / 1.1);
  // A NaN return is skipped; only a series without any finite return gives NaN, as the next check
  // shows.
  EXPECT_EQ(M::MaxDrawdown(std::vector<double>{0.1, 0.2, kNaN}, all3), 0.0);
  EXPECT_TRUE(std::isnan(M::MaxDrawdown(std::vector<double>{kNaN, INFINITY, kNaN}, all3)));
  // A single negative return gives a deviation of 0, not NaN.
  EXPECT_EQ(M::AnnualizedDownsideVolatility(fr, all3, 252), 0.0);
  const std::vector<int32_t> two = {0, 1};
  // Sample deviation of the negative returns around their own mean: the mean is -0.02, the squares
  // sum to 0.0002, and the divisor is 2 - 1.
  EXPECT_DOUBLE_EQ(M::AnnualizedDownsideVolatility(std::vector<double>{-0.01, -0.03}, two, 252),
                   std::sqrt(0.0002) * std::sqrt(252.0));
  const std::vector<double> r = {0.01, kNaN, 0.02};
  // The NaN is left out of the count too, so the mean is 0.03 / 2 = 0.015.
  EXPECT_DOUBLE_EQ(M::AggregateReturns(r, all3, TimeSegmentAggregationMethod::Sum), 0.03);
  EXPECT_DOUBLE_EQ(M::AggregateReturns(r, all3, TimeSegmentAggregationMethod::Product), 1.01 * 1.02 - 1);
  EXPECT_DOUBLE_EQ(M::AggregateReturns(r, all3, TimeSegmentAggregationMethod::Mean), 0.015);
  for (auto method : {TimeSegmentAggregationMethod::Sum, TimeSegmentAggregationMethod::Product, TimeSegmentAggregationMethod::Mean})
    EXPECT_TRUE(std::isnan(M::AggregateReturns(std::vector<double>{kNaN, kNaN, kNaN}, all3, method)));
  EXPECT_DOUBLE_EQ(M::AnnualizedReturn(r, all3, 252), 0.015 * 252);
  EXPECT_TRUE(std::isnan(M::AnnualizedReturn(r, {}, 252)));
  // An undefined deviation becomes a volatility of 0 here, but stays NaN in the Sharpe ratio
  // below.
  EXPECT_EQ(M::AnnualizedVolatility(kNaN, 252), 0.0);
  EXPECT_EQ(M::AnnualizedVolatility(0.5, 4), 1.0);
  EXPECT_TRUE(std::isnan(M::AnnualizedSharpe(0.1, kNaN, 252)));
  // The zero deviation is replaced by 1e-8 in the division, and the result is scaled by the square
  // root of 4.
  EXPECT_EQ(M::AnnualizedSharpe(1, 0, 4), 2 * (1 / 1e-8));
  EXPECT_TRUE(std::isnan(M::DivideWithEpsilon(kNaN, 1)));
}

TEST(IcSegmentSummary, RowMembersFromTheSeries) {
  Panel p(3, 3);
  // 0.25 and 0.375 are exact in binary, so both constant series have a deviation of exactly 0 and
  // not rounding noise.
  p.ic = {0.25, 0.25, 0.25};
  p.rankIc = {0.375, 0.375, 0.375};
  p.factorReturn = {0.1, -0.2, 0.05};
  // One list per group, one column per date. The long leg takes the last finite group and the
  // short leg the first: 0.03 and 0.01 on date 0.
  p.groups = {{0.01, kNaN, kNaN}, {0.02, kNaN, 0.5}, {0.03, kNaN, kNaN}};
  p.method = TimeSegmentAggregationMethod::Sum;
  IcSegmentSummaryRow r = p.Build().Rows[0];
  EXPECT_TRUE(std::isnan(r.IcIr));  // sd 0
  // Unlike IcIr, this ratio stays finite on a zero deviation; dividing 0.375 by 1e-8 would give
  // 3.75e7, well above the bound below.
  EXPECT_TRUE(std::isfinite(r.RankIcIr));
  EXPECT_GT(r.RankIcIr, 1e6);
  // Legs: date 1 has no finite group (NaN legs, skipped); date 2 has one (both legs that group).
  EXPECT_DOUBLE_EQ(r.LongAggregateReturn, 0.03 + 0.5);
  EXPECT_DOUBLE_EQ(r.ShortAggregateReturn, 0.01 + 0.5);
  EXPECT_DOUBLE_EQ(r.FactorMaxDrawdown, (1.1 - 0.9) / 1.1);
  ASSERT_EQ(r.QuantileAggregateReturns.size(), 3u);
  EXPECT_DOUBLE_EQ(r.QuantileAggregateReturns[1], 0.52);
  // Group net values start at slot 6, so group 1 is at 7; its value is 1 plus the aggregate of
  // 0.52.
  EXPECT_DOUBLE_EQ(r.NetValues[6 + 1], 1.52);
}

TEST(IcSegmentSummary, RankAutocorrelation) {
  using V = std::vector<double>;
  using I = std::vector<int32_t>;
  EXPECT_EQ(M::PairwiseFactorAutocorrByIntersection(V{1, 2, 3}, I{0, 1, 2}, V{10, 20, 30}, I{0, 1, 2}), 1.0);
  // A constant side has no rank variance and gives 0, whereas too few shared instruments give NaN
  // below.
  EXPECT_EQ(M::PairwiseFactorAutocorrByIntersection(V{1, 2, 3}, I{0, 1, 2}, V{5, 5, 5}, I{0, 1, 2}), 0.0);
  // Values are matched by instrument, not by position: instrument 0 has 3 against 10, and
  // instrument 2 has 1 against 30.
  EXPECT_EQ(M::PairwiseFactorAutocorrByIntersection(V{1, 2, 3}, I{2, 1, 0}, V{10, 20, 30}, I{0, 1, 2}), -1.0);
  // The first occurrence wins on the earlier date; a NaN factor does not enter the map.
  EXPECT_EQ(M::PairwiseFactorAutocorrByIntersection(V{1, 9, 2, kNaN}, I{0, 0, 1, 2}, V{1, 2, 3}, I{0, 1, 2}), 1.0);
  EXPECT_TRUE(std::isnan(M::PairwiseFactorAutocorrByIntersection(V{1}, I{0}, V{1, 2}, I{0, 1})));
  EXPECT_TRUE(std::isnan(M::PairwiseFactorAutocorrByIntersection(V{1, 2}, I{0, 1}, V{1, 2}, I{5, 6})));
  EXPECT_TRUE(std::isnan(M::PairwiseFactorAutocorrByIntersection(V{1, kNaN}, I{0, 1}, V{1, 2}, I{0, 1})));

  Panel p(3);
  p.factors = {{1, 2, 3}, {1, 2, 3}, {4, 4, 4}};
  IcSegmentSummaryRow r = p.Build().Rows[0];
  EXPECT_EQ(r.FactorRankAutocorr, 0.5);  // mean of 1 and 0.0
  // Distinct over the whole segment: 1, 2, 3 and 4. The daily mean below counts each date alone:
  // (3 + 3 + 1) / 3.
  EXPECT_EQ(r.SegmentFactorUniqueCount, 4);
  EXPECT_DOUBLE_EQ(r.MeanDailyFactorUniqueCount, 7.0 / 3);
}

TEST(IcSegmentSummary, UniqueCounts) {
  std::vector<double> a = {0.0, -0.0, kNaN, INFINITY, 1.5, 1.5}, b = {-INFINITY, 2.0, 1.5};
  std::vector<const std::vector<double>*> lists = {&a, &b};
  const std::vector<int32_t> both = {0, 1};
  // Both zeros count as one value and non-finite values are dropped, which leaves 0 and 1.5. The
  // second list adds only 2.
  EXPECT_EQ(M::CountDailyFactorUniqueValues(a), 2);
  EXPECT_EQ(M::CountSegmentFactorUniqueValues(lists, both), 3);
  EXPECT_EQ(M::CountSegmentFactorUniqueValues(lists, {}), 0);
}

TEST(IcSegmentSummary, Monotonicity) {
  // Rising group means on dates of 10 pairs: 1 for every group count.
  Panel p(2);
  for (auto& f : p.factors) f = {3, 1, 4, 1.5, 5, 9, 2, 6, 5.5, 3.5};
  // Labels equal to the factors make each higher factor group have a higher mean label.
  p.labels = {p.factors[0], p.factors[1]};
  p.instruments.assign(2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  IcSegmentSummaryRow r = p.Build().Rows[0];
  EXPECT_EQ(r.Monotonicity5, 1.0);
  EXPECT_EQ(r.Monotonicity8, 1.0);
  EXPECT_EQ(r.Monotonicity10, 1.0);
  // Nine pairs: not enough for 10 groups.
  for (auto& f : p.factors) f.pop_back();
  for (auto& l : p.labels) l.pop_back();
  r = p.Build().Rows[0];
  EXPECT_EQ(r.Monotonicity5, 1.0);
  EXPECT_EQ(r.Monotonicity10, 0.0);
  // Falling means give -1.
  for (auto& l : p.labels)
    for (auto& x : l) x = -x;
  EXPECT_EQ(p.Build().Rows[0].Monotonicity5, -1.0);
}

TEST(IcSegmentSummary, FastFormsMatchThePlainRoutines) {
  // Random dates with ties, NaN and infinite factors, NaN labels (groups left without a finite label),
  // repeated and negative instruments.
  std::mt19937 rng(21);
  for (int t = 0; t < 30; ++t) {
    const size_t nd = 2 + rng() % 12;
    std::vector<std::vector<double>> factors(nd), labels(nd);
    std::vector<std::vector<int32_t>> instruments(nd);
    for (size_t d = 0; d < nd; ++d) {
      const size_t n = rng() % 40;
      for (size_t k = 0; k < n; ++k) {
        // One draw decides the factor, its special values and part of the NaN labels. Small
        // integers from -4 to 4 force ties.
        uint32_t r = rng();
        double f = static_cast<double>(r % 9) - 4;
        if (r % 29 == 0) f = kNaN;
        if (r % 31 == 0) f = (r & 1) ? INFINITY : -0.0;
        // In every third run all factors above 2 lose their label, so the top groups can end up
        // without a finite one.
        double l = (r % 7 == 0 || (t % 3 == 0 && f > 2)) ? kNaN : static_cast<double>(rng() % 100) / 50;
        factors[d].push_back(f);
        labels[d].push_back(l);
        // Up to 39 rows share 30 ids, so repeats occur; every fifth run shifts the ids to -15 to
        // 14.
        int32_t inst = static_cast<int32_t>(rng() % 30);
        instruments[d].push_back(t % 5 == 0 ? inst - 15 : inst);
      }
    }
    std::vector<const std::vector<double>*> fl, ll;
    std::vector<const std::vector<int32_t>*> il;
    std::vector<IcDateSummaryInputs> inputs;
    for (size_t d = 0; d < nd; ++d) {
      fl.push_back(&factors[d]);
      ll.push_back(&labels[d]);
      il.push_back(&instruments[d]);
      inputs.push_back(M::ComputeDateInputs(factors[d], labels[d]));
    }
    std::vector<int32_t> I;
    // Date 0 is always kept and others are dropped at random, so the list is never empty but can
    // have gaps.
    for (size_t d = 0; d < nd; ++d)
      if (d == 0 || rng() % 4 != 0) I.push_back(static_cast<int32_t>(d));
    for (int32_t G : {5, 8, 10}) {
      double fast = M::GroupMonotonicityScore(inputs, I, G), plain = ic_reference::GroupMonotonicityScore(fl, ll, I, G);
      // Comparing bytes lets equal NaNs match, which == would not, and tells 0.0 from -0.0.
      EXPECT_EQ(std::memcmp(&fast, &plain, sizeof fast), 0) << t << " G " << G << " " << fast << " " << plain;
    }
    EXPECT_EQ(M::CountSegmentFactorUniqueValues(fl, I), ic_reference::CountSegmentFactorUniqueValues(fl, I));
    double fast = M::FactorAutocorrelation(fl, il, I), plain = ic_reference::FactorAutocorrelation(fl, il, I);
    EXPECT_EQ(std::memcmp(&fast, &plain, sizeof fast), 0) << t << " " << fast << " " << plain;
    // This overload also takes the precomputed date inputs, and must still give the plain result.
    double walked = M::FactorAutocorrelation(fl, il, inputs, I);
    EXPECT_EQ(std::memcmp(&walked, &plain, sizeof fast), 0) << t << " " << walked << " " << plain;
  }
}

}  // namespace
}  // namespace vantor
