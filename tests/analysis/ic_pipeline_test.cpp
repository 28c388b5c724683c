/*
 * Checks the production IC analysis against a plainly written reference and against small inputs
 * worked by hand. The comparison tests build a panel, give either side its own copy, run both with
 * the same options and compare the serialized results byte by byte. Copies are needed because an
 * analysis rewrites the factors, and with some options the labels, in the buckets it is given. The
 * remaining tests pin edge behaviour: no dates, mismatched sizes, dropped dates, exceptions in the
 * date loop and neutralisation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <random>

#include "analysis/factor_analytics.h"
#include "ic_panel.h"
#include "ic_reference.h"
#include "test_util.h"

namespace vantor {
namespace {

using ic_testing::MakePanel;
using vantor::testing::ExpectError;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Needs at least eight dates, since the last segment reads date 7. With 60 dates the halves meet
// at date 30, the overlap runs between dates 15 and 45, and the empty segment ends five ticks
// before the first date.
std::vector<IcTimeSegment> Segments(const IcCrossSectionData& data) {
  auto at = [&](int i) { return data.Dates[i]; };
  int n = data.Dates.Size();
  return {
      IcTimeSegment{"first half", std::nullopt, at(n / 2)},
      IcTimeSegment{"second", at(n / 2), std::nullopt},
      IcTimeSegment{"overlap", at(n / 4), at(3 * n / 4)},
      IcTimeSegment{"empty", DateTime{at(0).Ticks - 10}, DateTime{at(0).Ticks - 5}},
      IcTimeSegment{"one date", at(7), DateTime{at(7).Ticks + 1}},
  };
}

// Runs the reference once per case, then the production code with eight pairings of parallel flag
// and thread limit. Asking for equal bytes instead of a tolerance means the result may not depend
// on how the dates are shared among threads, not even in the last bit of a sum.
TEST(IcPipeline, MatchesThePlainFormBitForBit) {
  struct Case {
    const char* title;
    std::function<void(IcAnalysisOptions&, const IcCrossSectionData&)> edit;
  };
  const std::vector<Case> cases = {
      {"defaults", [](auto&, const auto&) {}},
      {"segments, Q 10, product",
       [](auto& o, const auto& d) {
         o.Segments = Segments(d);
         o.QuantileGroups = 10;
         o.SegmentReturnAggregationMethod = TimeSegmentAggregationMethod::Product;
       }},
      {"Q 40 (heap buffers), winsorised",
       [](auto& o, const auto&) {
         o.QuantileGroups = 40;
         o.WinsorizeLimits = 0.05;
       }},
      {"robust, mean, drop NA",
       [](auto& o, const auto& d) {
         o.FactorNormalizeMethod = FactorNormalizeMethod::Robust;
         o.SegmentReturnAggregationMethod = TimeSegmentAggregationMethod::Mean;
         o.DropNa = true;
         o.Segments = Segments(d);
       }},
      {"standardise only, Q 3", [](auto& o, const auto&) {
         o.StandardizeFactorByDate = true;
         o.QuantileGroups = 3;
       }},
      {"industry demeaning", [](auto& o, const auto&) {
         o.NeutralizationMode = 1;
         o.IndustryColumn = "ind";
       }},
      {"industry and size, labels kept, robust", [](auto& o, const auto&) {
         o.NeutralizationMode = 2;
         o.IndustryColumn = "ind";
         o.SizeColumn = "size";
         o.NeutralizeLabels = false;
         o.FactorNormalizeMethod = FactorNormalizeMethod::Robust;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    IcCrossSectionData base = MakePanel(60, 80, 7);
    // Industries with signed zeros, sizes with NaN; every fifth date has none (left untouched).
    for (size_t d = 0; d < base.Buckets.size(); ++d) {
      IcDateBucket& b = base.Buckets[d];
      if (d % 5 == 4) continue;
      for (size_t k = 0; k < b.Factor.size(); ++k) {
        // 0.0 and -0.0 compare equal but differ in their bytes. The remaining positions take k %
        // 3, so k = 2 gives 2, k = 3 gives 0 and k = 7 gives 1.
        b.Industry.push_back(k % 4 == 0 ? 0.0 : (k % 4 == 1 ? -0.0 : static_cast<double>(k % 3)));
        // Sizes are whole numbers from 1 to 101, so their logarithm is defined.
        b.Size.push_back(d % 7 == 2 && k == 3 ? kNaN : 1.0 + static_cast<double>((k * 37 + d) % 101));
      }
    }
    IcAnalysisOptions o;
    c.edit(o, base);
    // The reference works in place, so plainData holds the preprocessed factors needed for the
    // comparison further down.
    IcCrossSectionData plainData = base;
    std::string want = ic_reference::ResultBytes(ic_reference::AnalyzeIc(plainData, o));
    for (bool parallel : {false, true}) {
      for (int dop : {0, 1, 3, 64}) {
        IcCrossSectionData data = base;
        // The reference walks the dates serially, so one expected string serves for all these
        // settings.
        o.ParallelByDate = parallel;
        o.MaxDegreeOfParallelism = dop;
        IcAnalysisResult r = FactorAnalytics::AnalyzeIc(data, o);
        EXPECT_EQ(ic_reference::ResultBytes(r), want) << "parallel " << parallel << " dop " << dop;
        // The buckets are left preprocessed exactly as the plain form leaves them.
        for (size_t d = 0; d < data.Buckets.size(); ++d) {
          const auto& got = data.Buckets[d].Factor;
          const auto& want = plainData.Buckets[d].Factor;
          ASSERT_EQ(got.size(), want.size());
          if (!got.empty()) {
            // Bytes are compared because NaN is unequal to itself under ==, while 0.0 equals -0.0.
            // Empty vectors are skipped since their data() may be null.
            ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(double)));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantor

namespace vantor {
namespace {

// Turns pairs of factor and label vectors into one bucket per date, on consecutive days from the
// Unix epoch, with instrument k at position k. The two lengths are not compared, which lets tests
// build mismatched buckets.
IcCrossSectionData Small(std::vector<std::pair<std::vector<double>, std::vector<double>>> dates) {
  IcCrossSectionData d;
  std::vector<DateTime> dv;
  for (size_t i = 0; i < dates.size(); ++i) {
    dv.push_back(DateTime{DateTime::kUnixEpochTicks + static_cast<int64_t>(i) * DateTime::kTicksPerDay});
    IcDateBucket b;
    b.Factor = dates[i].first;
    b.Label = dates[i].second;
    for (size_t k = 0; k < b.Factor.size(); ++k) b.InstrumentIndex.push_back(static_cast<int32_t>(k));
    d.Buckets.push_back(std::move(b));
  }
  d.Dates = Array<DateTime>::FromVector(dv);
  return d;
}

// The C++ entry point and the default work compute every member, those the C calls may leave out included.
TEST(IcPipeline, DefaultWorkComputesEveryMember) {
  IcCrossSectionData base = MakePanel(60, 80, 5);
  IcAnalysisOptions o;
  o.QuantileGroups = 4;
  // The first segment has no bounds and takes in all 60 dates; the second starts at the middle
  // date.
  o.Segments = std::vector<IcTimeSegment>{{"all", std::nullopt, std::nullopt}, {"late", base.Dates[30], std::nullopt}};
  IcCrossSectionData plain = base, viaDefault = base;
  const std::string want = ic_reference::ResultBytes(ic_reference::AnalyzeIc(plain, o));
  const IcAnalysisResult r = FactorAnalytics::AnalyzeIcCollectedData(viaDefault, o);
  EXPECT_EQ(ic_reference::ResultBytes(r), want);
  ASSERT_EQ(r.Quantiles.QuantileIcs.size(), 4u);
  // Equal bytes would also result if both forms left a member NaN or zero, so these checks ask for
  // real numbers as well.
  for (const MetricSeries& g : r.Quantiles.QuantileIcs) EXPECT_GT(g.Count, 0);
  ASSERT_EQ(r.SegmentSummary.Rows.size(), 2u);
  for (const IcSegmentSummaryRow& row : r.SegmentSummary.Rows) {
    EXPECT_GT(row.TotalCrossSectionCount, 0);
    EXPECT_GT(row.SegmentFactorUniqueCount, 0);
    for (double v : {row.AverageCrossSectionCount, row.MeanDailyFactorUniqueCount, row.FactorIr, row.LongIr,
                     row.LongAggregateReturn, row.ShortAggregateReturn, row.NetValues[1], row.NetValues[2]})
      EXPECT_TRUE(std::isfinite(v)) << row.Name;
  }
}

// An input without dates still yields a result that echoes the options, here the factor 12 and the
// Mean method, with NaN means and no quantile series. Options are checked even then, so a group
// count of 1 fails.
TEST(IcPipeline, NoDates) {
  IcCrossSectionData none;
  none.Dates = Array<DateTime>::FromVector({});
  IcAnalysisOptions o;
  o.QuantileGroups = 10;
  o.AnnualizationFactor = 12;
  o.SegmentReturnAggregationMethod = TimeSegmentAggregationMethod::Mean;
  IcAnalysisResult r = FactorAnalytics::AnalyzeIc(none, o);
  EXPECT_TRUE(r.Quantiles.QuantileReturns.empty());
  EXPECT_TRUE(r.Quantiles.QuantileIcs.empty());
  EXPECT_EQ(r.Ic.Ic.Count, 0);
  EXPECT_TRUE(std::isnan(r.Ic.Ic.Mean) && std::isnan(r.Ic.IcIr) && std::isnan(r.Quantiles.LongShort.Mean));
  EXPECT_EQ(r.Portfolio.AnnualizationFactor, 12);
  EXPECT_TRUE(r.SegmentSummary.Rows.empty());
  EXPECT_EQ(r.SegmentSummary.AggregationMethod, TimeSegmentAggregationMethod::Mean);
  o.QuantileGroups = 1;
  ExpectError([&] { FactorAnalytics::AnalyzeIc(none, o); }, ErrorKind::ArgumentOutOfRange,
              "QuantileGroups must be >= 2. (Parameter 'options')");
  // Null options: the defaults.
  EXPECT_EQ(FactorAnalytics::AnalyzeIc(none).Portfolio.AnnualizationFactor, 252);
}

// Covers both directions with one date: two buckets are too many, and after the clear there are
// too few.
TEST(IcPipeline, BucketsMustMatchDates) {
  IcCrossSectionData d = Small({{{1, 2}, {1, 2}}});
  d.Buckets.emplace_back();
  ExpectError([&] { FactorAnalytics::AnalyzeIc(d); }, ErrorKind::InvalidArgument,
              "Buckets must hold one bucket per date. (Parameter 'data')");
  d.Buckets.clear();
  ExpectError([&] { FactorAnalytics::AnalyzeIc(d); }, ErrorKind::InvalidArgument,
              "Buckets must hold one bucket per date. (Parameter 'data')");
}

// Dates 1 and 2 have fewer labels than factors, while dates 0 and 3 are well formed. Normalisation
// is switched on so that an analysis of date 0 would show up as changed factors.
TEST(IcPipeline, DateFailuresAreTheSameInEveryMode) {
  for (bool parallel : {false, true}) {
    IcCrossSectionData d = Small({{{1, 2, 3}, {1, 2, 3}}, {{1, 2, 3}, {1, 2}}, {{1, 2}, {1}}, {{5, 6}, {1, 2}}});
    IcAnalysisOptions o;
    o.ParallelByDate = parallel;
    o.FactorNormalizeMethod = FactorNormalizeMethod::Standard;
    ExpectError([&] { FactorAnalytics::AnalyzeIc(d, o); }, ErrorKind::InvalidOperation,
                "Factor/label length mismatch in date bucket.");
    EXPECT_EQ(d.Buckets[0].Factor, (std::vector<double>{1, 2, 3}));  // checked before any date is analysed
  }
}

TEST(IcPipeline, DateLoopRunsEachIndexOnceAndPassesOutOfMemory) {
  for (bool parallel : {false, true}) {
    for (int32_t dop : {0, 2}) {
      // The counters are atomic because the loop body may run on several threads at once.
      std::vector<std::atomic<int>> hits(100);
      FactorAnalytics::ExecuteDateLoop(100, parallel, dop, [&](int32_t i) { hits[i]++; });
      for (auto& h : hits) EXPECT_EQ(h.load(), 1);
      // The exception thrown at index 17 must reach the caller with its own type in the parallel
      // form too, not wrapped in another one.
      EXPECT_THROW(FactorAnalytics::ExecuteDateLoop(50, parallel, dop, [](int32_t i) {
                     if (i == 17) throw std::bad_alloc();
                   }),
                   std::bad_alloc);
    }
  }
}

// The spread is the last group that has a return minus the first: 0.03 - 0.01 = 0.02. A lone group
// is subtracted from itself and gives 0, and a lone infinite return gives NaN.
TEST(IcPipeline, LongShort) {
  EXPECT_DOUBLE_EQ(FactorAnalytics::ComputeQuantileLongShort(std::vector<double>{kNaN, 0.01, kNaN, 0.03, kNaN}), 0.02);
  EXPECT_EQ(FactorAnalytics::ComputeQuantileLongShort(std::vector<double>{kNaN, 0.5, kNaN}), 0.0);
  EXPECT_TRUE(std::isnan(FactorAnalytics::ComputeQuantileLongShort(std::vector<double>{kNaN, INFINITY})));
}

TEST(IcPipeline, DropNa) {
  const std::vector<double> f = {1, 2, 3, 4, 5, 6}, l = {0.1, 0.3, 0.2, 0.5, 0.4, 0.6};
  // Dates 1 and 2 are dropped: one has a single pair, which gives no rank correlation, and the
  // other has a constant factor. Dates 0 and 3 remain with six pairs each, hence the total of 12
  // and the end date of date 3.
  IcCrossSectionData d = Small({{f, l}, {{1}, {0.1}}, {{2, 2, 2, 2, 2, 2}, l}, {f, l}});
  IcAnalysisOptions o;
  o.DropNa = true;
  IcAnalysisResult r = FactorAnalytics::AnalyzeIc(d, o);
  ASSERT_EQ(r.Ic.Ic.Values.Size(), 2);
  EXPECT_EQ(r.Ic.Ic.Dates[1], d.Dates[3]);
  EXPECT_EQ(r.CrossSectionCount.Values[1], 6);
  EXPECT_EQ(r.Quantiles.QuantileReturns.size(), 5u);
  EXPECT_EQ(r.Quantiles.QuantileReturns[0].Values.Size(), 2);
  ASSERT_EQ(r.SegmentSummary.Rows.size(), 1u);
  EXPECT_EQ(r.SegmentSummary.Rows[0].TotalCrossSectionCount, 12);
  EXPECT_EQ(r.SegmentSummary.Rows[0].EndDate, d.Dates[3]);

  // Every date dropped: Q empty series and no rows, unlike an input without dates.
  IcCrossSectionData bad = Small({{{1}, {0.1}}, {{2, 2, 2}, {1, 2, 3}}});
  r = FactorAnalytics::AnalyzeIc(bad, o);
  EXPECT_EQ(r.Ic.Ic.Values.Size(), 0);
  EXPECT_EQ(r.Quantiles.QuantileReturns.size(), 5u);
  EXPECT_EQ(r.Quantiles.QuantileIcs.size(), 5u);
  EXPECT_EQ(r.Quantiles.QuantileIcs[4].Count, 0);
  EXPECT_TRUE(r.SegmentSummary.Rows.empty());
}

// Preprocessing in place means that a second analysis of the same data starts from normalised
// factors and can differ. The parallel and serial runs therefore get separate inputs, a and b,
// with equal content.
TEST(IcPipeline, OneDateAndRepeatedAnalysis) {
  const std::vector<double> f = {1, 5, 3, 4, 2, 6}, l = {0.1, 0.3, 0.2, 0.5, 0.4, 0.6};
  IcAnalysisOptions o;
  o.FactorNormalizeMethod = FactorNormalizeMethod::Standard;
  o.FactorNormalizeQ = 0.2;
  IcCrossSectionData a = Small({{f, l}}), b = Small({{f, l}});
  o.ParallelByDate = true;
  std::string pa = ic_reference::ResultBytes(FactorAnalytics::AnalyzeIc(a, o));
  o.ParallelByDate = false;
  EXPECT_EQ(pa, ic_reference::ResultBytes(FactorAnalytics::AnalyzeIc(b, o)));
  std::vector<double> once = a.Buckets[0].Factor;
  FactorAnalytics::AnalyzeIc(a, o);  // normalises the normalised factors again
  EXPECT_NE(a.Buckets[0].Factor, once);
}

// The industry means are 2, 11 and 6, so every pair becomes -1 and 1. The labels must stay exactly
// as given because NeutralizeLabels is off.
TEST(IcPipeline, NeutralisationRunsFirst) {
  const std::vector<double> f = {1, 3, 10, 12, 5, 7}, l = {0.1, 0.3, 0.2, 0.5, 0.4, 0.6};
  IcCrossSectionData d = Small({{f, l}});
  d.Buckets[0].Industry = {1, 1, 2, 2, 3, 3};
  IcAnalysisOptions o;
  o.NeutralizationMode = 1;
  o.IndustryColumn = "industry";
  o.NeutralizeLabels = false;
  FactorAnalytics::AnalyzeIc(d, o);
  EXPECT_EQ(d.Buckets[0].Factor, (std::vector<double>{-1, 1, -1, 1, -1, 1}));
  EXPECT_EQ(d.Buckets[0].Label, l);
}

}  // namespace
}  // namespace vantor

namespace vantor {
namespace {

// Draws forty sets of data and options from one fixed seed. The trace reports t, but replaying a
// single case needs the draws of all cases before it.
TEST(IcPipeline, RandomOptionsMatchThePlainForm) {
  std::mt19937 rng(77);
  for (int t = 0; t < 40; ++t) {
    // Gives 5 to 44 dates and 3 to 62 instruments, so some panels have fewer pairs than quantile
    // groups.
    IcCrossSectionData base = MakePanel(5 + static_cast<int32_t>(rng() % 40), 3 + static_cast<int32_t>(rng() % 60), rng());
    if (t % 5 == 0) {
      // Dates out of order: a segment's dates are then not one run of positions.
      std::vector<DateTime> dv(base.Dates.begin(), base.Dates.end());
      // Only the dates are shuffled; the buckets stay in place, so bucket i then belongs to
      // another date.
      std::shuffle(dv.begin(), dv.end(), rng);
      base.Dates = Array<DateTime>::FromVector(dv);
    }
    IcAnalysisOptions o;
    // Every fourth case draws from 2 to 1000 groups, mostly far more than there are instruments,
    // which leaves groups empty. The others draw from 2 to 41.
    o.QuantileGroups = 2 + static_cast<int32_t>(rng() % (t % 4 == 0 ? 999 : 40));
    o.DropNa = rng() % 2 == 0;
    o.SegmentReturnAggregationMethod = static_cast<TimeSegmentAggregationMethod>(rng() % 3);
    switch (rng() % 4) {
      case 0: break;
      case 1: o.WinsorizeLimits = 0.01 * static_cast<double>(rng() % 40); break;
      case 2: o.StandardizeFactorByDate = true; break;
      case 3:
        o.FactorNormalizeMethod = static_cast<FactorNormalizeMethod>(1 + rng() % 2);
        o.FactorNormalizeQ = 0.01 * static_cast<double>(rng() % 50);
        break;
    }
    if (rng() % 2 == 0) {
      std::vector<IcTimeSegment> segs;
      const int n = base.Dates.Size();
      // The bound is drawn again on each pass, so there is at least one segment and there are at
      // most four.
      for (int s = 0; s < 1 + static_cast<int>(rng() % 4); ++s) {
        int a = static_cast<int>(rng() % static_cast<uint32_t>(n)), b = static_cast<int>(rng() % static_cast<uint32_t>(n));
        if (a > b) std::swap(a, b);
        // Shuffled dates need not rise with their position, so the bounds are ordered by value.
        // The extra tick on the end keeps the later date inside even if the end bound is
        // exclusive.
        DateTime lo = std::min(base.Dates[a], base.Dates[b]), hi = std::max(base.Dates[a], base.Dates[b]);
        IcTimeSegment seg{"s" + std::to_string(s), lo, DateTime{hi.Ticks + 1}};
        if (rng() % 3 == 0) seg.Start.reset();
        segs.push_back(seg);
      }
      o.Segments = segs;
    }
    SCOPED_TRACE(t);
    // Copied first, because the production call below works on base itself and changes it.
    IcCrossSectionData plain = base;
    std::string want = ic_reference::ResultBytes(ic_reference::AnalyzeIc(plain, o));
    o.MaxDegreeOfParallelism = static_cast<int32_t>(rng() % 5);
    EXPECT_EQ(ic_reference::ResultBytes(FactorAnalytics::AnalyzeIc(base, o)), want);
  }
}

}  // namespace
}  // namespace vantor
