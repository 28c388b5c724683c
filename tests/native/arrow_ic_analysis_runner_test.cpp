/*
 * Checks how factor and label series are gathered into one bucket per date, and that reduced IC
 * analyses agree with the full one. The bucket tests build loaded rows and matching series from a
 * fixed seed, then compare the runner's output with a plain nested loop or expect an error
 * message. The last test takes a ready panel, runs the full analysis once per option set, and
 * compares the summary and atomic work selections with it byte by byte. Parallel settings vary
 * throughout, because neither the order inside a bucket nor the last bit of a result may depend on
 * them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "analysis/factor_analytics.h"
#include "native/arrow_ic_analysis_runner.h"
#include "tests/analysis/ic_panel.h"
#include "test_util.h"

namespace vantor {
namespace {

// Parallel arrays: factor[i] and label[i] belong to state.Instruments[i], and their element k
// belongs to the date AnalysisDates[RowDateIndexes[i][k]]. The rejection tests break this
// agreement on purpose.
struct Series {
  NativeLoadedState state;
  std::vector<DoubleArray> factor, label;
};

// Instruments over more dates than one scatter tile; instrument 0's rows run backwards in time (the tiled
// scatter must notice), instrument 1 has two rows on one date, and some values are not finite.
Series MakeSeries(int instruments, int dates) {
  // The fixed seed makes every run see the same gaps, ties and non-finite values, so a failure can
  // be repeated.
  std::mt19937_64 rng(17);
  std::normal_distribution<double> z(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  Series s;
  for (int d = 0; d < dates; ++d) s.state.AnalysisDates.push_back(DateTime{DateTime::kUnixEpochTicks + d * DateTime::kTicksPerDay});
  int32_t total = 0;
  for (int i = 0; i < instruments; ++i) {
    std::vector<int32_t> map;
    for (int d = 0; d < dates; ++d)
      if (u(rng) < 0.9) map.push_back(d);
    if (i == 0) std::reverse(map.begin(), map.end());
    // Duplicates the fourth kept date in place, e.g. 0, 1, 2, 4, 5 becomes 0, 1, 2, 4, 4, 5.
    // Instrument 1 therefore needs at least four kept dates, so `dates` must not be very small.
    // The row count is taken afterwards and includes the extra row.
    if (i == 1) map.insert(map.begin() + 3, map[3]);
    std::vector<double> f, l;
    for (size_t k = 0; k < map.size(); ++k) {
      // Rounds to quarters, e.g. a draw of 0.6 gives 2.4, then 2, then 0.5. Missing factors are
      // NaN while missing labels are negative infinity, so a filter that tests only for NaN would
      // let bad pairs through.
      f.push_back(u(rng) < 0.03 ? NAN : std::round(z(rng) * 4) / 4);
      l.push_back(u(rng) < 0.03 ? -INFINITY : z(rng));
    }
    std::string name = "I";
    s.state.Instruments.push_back(name += std::to_string(i));
    // The offset is the running total before this instrument is added: row counts 9, 10 and 8 give
    // offsets 0, 9 and 19, and a TotalRows of 27.
    s.state.RowOffsets.push_back(total);
    s.state.RowCounts.push_back(static_cast<int32_t>(map.size()));
    total += static_cast<int32_t>(map.size());
    s.state.RowDateIndexes.push_back(Array<int32_t>::FromVector(map));
    s.factor.push_back(DoubleArray::FromVector(f));
    s.label.push_back(DoubleArray::FromVector(l));
  }
  s.state.TotalRows = total;
  return s;
}

// With 700 dates and about one row in ten dropped, the instruments have different calendars, so a
// row's position does not tell its date. The same expectation serves all settings, which makes the
// order inside a bucket part of the contract.
TEST(IcCrossSection, BucketsHoldFinitePairsByInstrumentThenRowUnderAnyConcurrency) {
  const Series s = MakeSeries(40, 700);
  // The plain form: instrument by instrument, row by row.
  std::map<int32_t, IcDateBucket> expected;
  // The ordered map yields dates in ascending order even though instrument 0 is read backwards. A
  // date without a finite pair never gets a key, so the runner must leave it out too. Instrument
  // 1's repeated date puts its index into one bucket twice, in row order, if both pairs are
  // finite.
  for (size_t i = 0; i < s.factor.size(); ++i)
    for (int32_t k = 0; k < s.state.RowCounts[i]; ++k) {
      const double f = s.factor[i][k], l = s.label[i][k];
      if (!std::isfinite(f) || !std::isfinite(l)) continue;
      IcDateBucket& b = expected[s.state.RowDateIndexes[i][k]];
      b.Factor.push_back(f);
      b.Label.push_back(l);
      b.InstrumentIndex.push_back(static_cast<int32_t>(i));
    }
  for (auto [parallel, degree] : {std::pair{false, 0}, std::pair{true, 1}, std::pair{true, 3}, std::pair{true, 0}}) {
    SCOPED_TRACE(std::to_string(parallel) + " " + std::to_string(degree));
    IcAnalysisOptions o;
    o.ParallelByDate = parallel;
    o.MaxDegreeOfParallelism = degree;
    IcCrossSectionData data = ArrowIcAnalysisRunner::BuildCrossSectionData(s.state, s.factor, s.label, o);
    ASSERT_EQ(static_cast<size_t>(data.Dates.Size()), expected.size());
    // Sizes are asserted, not just expected, because the loop below indexes Dates and Buckets by
    // the expected count.
    ASSERT_EQ(data.Buckets.size(), expected.size());
    size_t j = 0;
    for (const auto& [d, b] : expected) {
      EXPECT_EQ(data.Dates[static_cast<int32_t>(j)], s.state.AnalysisDates[static_cast<size_t>(d)]);
      // Exact comparison works here because non-finite pairs were filtered out; a NaN would not
      // equal itself.
      EXPECT_EQ(data.Buckets[j].Factor, b.Factor);
      EXPECT_EQ(data.Buckets[j].Label, b.Label);
      EXPECT_EQ(data.Buckets[j].InstrumentIndex, b.InstrumentIndex);
      EXPECT_TRUE(data.Buckets[j].Industry.empty() && data.Buckets[j].Size.empty());
      ++j;
    }
  }
}

// Covers a wrong number of series on either side, a series of the wrong length, and valid input
// that leaves nothing to analyse.
TEST(IcCrossSection, SeriesThatDoNotMatchTheLoadedRows) {
  Series s = MakeSeries(3, 10);
  std::vector<DoubleArray> shorter(s.factor.begin(), s.factor.end() - 1);
  testing::ExpectError([&] { ArrowIcAnalysisRunner::BuildCrossSectionData(s.state, shorter, s.label); },
                       ErrorKind::InvalidOperation, "Factor/label instrument series count mismatch.");
  testing::ExpectError([&] { ArrowIcAnalysisRunner::BuildCrossSectionData(s.state, s.factor, shorter); },
                       ErrorKind::InvalidOperation, "Factor/label instrument series count mismatch.");
  std::vector<DoubleArray> labels = s.label;
  labels[1] = DoubleArray::FromVector({1.0});
  // Two instruments are wrong at once, and the expected message names I1: the first mismatch in
  // instrument order is the one reported.
  labels[2] = DoubleArray::FromVector({1.0});
  testing::ExpectError([&] { ArrowIcAnalysisRunner::BuildCrossSectionData(s.state, s.factor, labels); },
                       ErrorKind::InvalidOperation, "Instrument I1 series length mismatch.");
  // No finite pair at all: data without dates.
  std::vector<DoubleArray> nan;
  // Each series keeps its instrument's row count, so the length check passes and the result is
  // empty because of the values alone.
  for (int32_t r : s.state.RowCounts) nan.push_back(DoubleArray::Filled(r, NAN));
  IcCrossSectionData none = ArrowIcAnalysisRunner::BuildCrossSectionData(s.state, s.factor, nan);
  EXPECT_EQ(none.Dates.Size(), 0);
  EXPECT_TRUE(none.Buckets.empty());
}

// Unlike ==, this accepts two NaNs with the same bits and tells 0.0 from -0.0.
bool SameBytes(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The sizes are compared first, so memcmp never reads past the shorter series.
bool SameSeries(const MetricSeries& a, const MetricSeries& b) {
  return a.Dates.Size() == b.Dates.Size() && a.Values.Size() == b.Values.Size() &&
         std::memcmp(a.Dates.Data(), b.Dates.Data(), sizeof(DateTime) * static_cast<size_t>(a.Dates.Size())) == 0 &&
         std::memcmp(a.Values.Data(), b.Values.Data(), sizeof(double) * static_cast<size_t>(a.Values.Size())) == 0;
}

// The per-date and summary calls compute only what their batches show: every member a batch reads has the
// bytes of the full analysis under every parallel setting, and the members left out hold their stated
// values. A summary column added for a member the summary work leaves out fails here.
TEST(IcStreamWork, ExportedMembersKeepTheBytesOfTheFullAnalysis) {
  // Stays untouched as the common starting point; each analysis below gets its own copy, since
  // preprocessing rewrites the buckets it is given.
  const IcCrossSectionData base = ic_testing::MakePanel(70, 90, 11);
  auto at = [&](int i) { return base.Dates[i]; };
  struct Case {
    const char* title;
    std::function<void(IcAnalysisOptions&)> edit;
  };
  const std::vector<Case> cases = {
      {"defaults", [](IcAnalysisOptions&) {}},
      {"segments, Q 10, product, drop NA",
       [&](IcAnalysisOptions& o) {
         o.QuantileGroups = 10;
         o.SegmentReturnAggregationMethod = TimeSegmentAggregationMethod::Product;
         o.DropNa = true;
         // Segments "a" and "b" are each open at one end and overlap between dates 20 and 40.
         // "empty" ends one tick before the panel's first date.
         o.Segments = std::vector<IcTimeSegment>{{"a", std::nullopt, at(40)}, {"b", at(20), std::nullopt},
                                                 {"empty", DateTime{at(0).Ticks - 9}, DateTime{at(0).Ticks - 1}}};
       }},
      {"robust, Q 40, mean",
       [](IcAnalysisOptions& o) {
         o.FactorNormalizeMethod = FactorNormalizeMethod::Robust;
         o.QuantileGroups = 40;
         o.SegmentReturnAggregationMethod = TimeSegmentAggregationMethod::Mean;
       }},
  };
  const std::pair<bool, int32_t> settings[] = {{false, 0}, {true, 1}, {true, 3}, {true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    IcAnalysisOptions o;
    c.edit(o);
    IcCrossSectionData fullData = base;
    // The reference is computed before the loop changes the parallel options, so all four settings
    // are held against a single result.
    const IcAnalysisResult full = FactorAnalytics::AnalyzeIc(fullData, o);
    const std::vector<IcSegmentSummaryRow>& want = full.SegmentSummary.Rows;
    ASSERT_FALSE(want.empty());
    // Shows that the full analysis does fill QuantileIcs, which gives meaning to the checks below
    // that the reduced work leaves it empty.
    ASSERT_EQ(full.Quantiles.QuantileIcs.size(), static_cast<size_t>(o.QuantileGroups));
    for (auto [parallel, dop] : settings) {
      SCOPED_TRACE(::testing::Message() << "parallel " << parallel << " dop " << dop);
      o.ParallelByDate = parallel;
      o.MaxDegreeOfParallelism = dop;

      IcCrossSectionData summaryData = base;
      const IcAnalysisResult part =
          FactorAnalytics::AnalyzeIcCollectedData(summaryData, o, ArrowIcAnalysisRunner::kSummaryWork);
      EXPECT_TRUE(part.Quantiles.QuantileIcs.empty());
      ASSERT_EQ(part.SegmentSummary.Rows.size(), want.size());
      for (size_t r = 0; r < want.size(); ++r) {
        const IcSegmentSummaryRow& got = part.SegmentSummary.Rows[r];
        const IcSegmentSummaryRow& w = want[r];
        EXPECT_EQ(got.Name, w.Name);
        EXPECT_EQ(got.StartDate.Ticks, w.StartDate.Ticks);
        EXPECT_EQ(got.EndDate.Ticks, w.EndDate.Ticks);
        EXPECT_EQ(got.ObservationCount, w.ObservationCount);
        // Walks the runner's own column table through member pointers, so a column added there is
        // compared without editing this test.
        for (const auto& column : ArrowIcAnalysisRunner::SummaryNumberColumns())
          EXPECT_TRUE(SameBytes(got.*column.Member, w.*column.Member))
              << w.Name << " " << column.Name << ": " << got.*column.Member << " vs " << w.*column.Member;
        ASSERT_EQ(got.QuantileAggregateReturns.size(), w.QuantileAggregateReturns.size());
        for (size_t g = 0; g < w.QuantileAggregateReturns.size(); ++g)
          EXPECT_TRUE(SameBytes(got.QuantileAggregateReturns[g], w.QuantileAggregateReturns[g])) << w.Name << " " << g;
        // Members outside the summary work have fixed placeholders: zero for these counts and NaN
        // for the floating-point ones below.
        EXPECT_EQ(got.TotalCrossSectionCount, 0);
        EXPECT_EQ(got.SegmentFactorUniqueCount, 0);
        for (double left : {got.AverageCrossSectionCount, got.MeanDailyFactorUniqueCount, got.FactorIr, got.LongIr,
                            got.LongAggregateReturn, got.ShortAggregateReturn})
          EXPECT_TRUE(std::isnan(left)) << w.Name;
      }

      IcCrossSectionData atomicData = base;
      const IcAnalysisResult atomic =
          FactorAnalytics::AnalyzeIcCollectedData(atomicData, o, ArrowIcAnalysisRunner::kAtomicWork);
      EXPECT_TRUE(atomic.SegmentSummary.Rows.empty());
      // The aggregation method is still carried over from the options although no summary rows are
      // produced.
      EXPECT_EQ(atomic.SegmentSummary.AggregationMethod, o.SegmentReturnAggregationMethod);
      EXPECT_TRUE(atomic.Quantiles.QuantileIcs.empty());
      EXPECT_TRUE(SameSeries(atomic.Ic.Ic, full.Ic.Ic));
      EXPECT_TRUE(SameSeries(atomic.Ic.RankIc, full.Ic.RankIc));
      EXPECT_TRUE(SameSeries(atomic.CrossSectionCount, full.CrossSectionCount));
      EXPECT_TRUE(SameSeries(atomic.Portfolio.Benchmark, full.Portfolio.Benchmark));
      EXPECT_TRUE(SameSeries(atomic.Quantiles.LongShort, full.Quantiles.LongShort));
      // Must hold before the loop, which indexes the atomic result by the full result's group
      // count.
      ASSERT_EQ(atomic.Quantiles.QuantileReturns.size(), full.Quantiles.QuantileReturns.size());
      for (size_t g = 0; g < full.Quantiles.QuantileReturns.size(); ++g)
        EXPECT_TRUE(SameSeries(atomic.Quantiles.QuantileReturns[g], full.Quantiles.QuantileReturns[g])) << g;
      // The buckets are preprocessed as the full analysis leaves them.
      for (const IcCrossSectionData* d : {&summaryData, &atomicData})
        for (size_t i = 0; i < base.Buckets.size(); ++i)
          ASSERT_TRUE(d->Buckets[i].Factor.empty() ||
                      std::memcmp(d->Buckets[i].Factor.data(), fullData.Buckets[i].Factor.data(),
                                  sizeof(double) * d->Buckets[i].Factor.size()) == 0);
    }
  }
}

}  // namespace
}  // namespace vantor
