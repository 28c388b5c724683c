#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "native/arrow_ic_analysis_runner.h"
#include "test_util.h"

namespace vantor {
namespace {

struct Series {
  NativeLoadedState state;
  std::vector<DoubleArray> factor, label;
};

// Instruments over more dates than one scatter tile; instrument 0's rows run backwards in time (the tiled
// scatter must notice), instrument 1 has two rows on one date, and some values are not finite.
Series MakeSeries(int instruments, int dates) {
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
    if (i == 1) map.insert(map.begin() + 3, map[3]);
    std::vector<double> f, l;
    for (size_t k = 0; k < map.size(); ++k) {
      f.push_back(u(rng) < 0.03 ? NAN : std::round(z(rng) * 4) / 4);
      l.push_back(u(rng) < 0.03 ? -INFINITY : z(rng));
    }
    std::string name = "I";
    s.state.Instruments.push_back(name += std::to_string(i));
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

TEST(IcCrossSection, BucketsHoldFinitePairsByInstrumentThenRowUnderAnyConcurrency) {
  const Series s = MakeSeries(40, 700);
  // The plain form: instrument by instrument, row by row.
  std::map<int32_t, IcDateBucket> expected;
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
    ASSERT_EQ(data.Buckets.size(), expected.size());
    size_t j = 0;
    for (const auto& [d, b] : expected) {
      EXPECT_EQ(data.Dates[static_cast<int32_t>(j)], s.state.AnalysisDates[static_cast<size_t>(d)]);
      EXPECT_EQ(data.Buckets[j].Factor, b.Factor);
      EXPECT_EQ(data.Buckets[j].Label, b.Label);
      EXPECT_EQ(data.Buckets[j].InstrumentIndex, b.InstrumentIndex);
      EXPECT_TRUE(data.Buckets[j].Industry.empty() && data.Buckets[j].Size.empty());
      ++j;
    }
  }
}

TEST(IcCrossSection, SeriesThatDoNotMatchTheLoadedRows) {
  Series s = MakeSeries(3, 10);
  std::vector<DoubleArray> shorter(s.factor.begin(), s.factor.end() - 1);
  testing::ExpectError([&] { ArrowIcAnalysisRunner::BuildCrossSectionData(s.state, shorter, s.label); },
                       ErrorKind::InvalidOperation, "Factor/label instrument series count mismatch.");
  testing::ExpectError([&] { ArrowIcAnalysisRunner::BuildCrossSectionData(s.state, s.factor, shorter); },
                       ErrorKind::InvalidOperation, "Factor/label instrument series count mismatch.");
  std::vector<DoubleArray> labels = s.label;
  labels[1] = DoubleArray::FromVector({1.0});
  labels[2] = DoubleArray::FromVector({1.0});
  testing::ExpectError([&] { ArrowIcAnalysisRunner::BuildCrossSectionData(s.state, s.factor, labels); },
                       ErrorKind::InvalidOperation, "Instrument I1 series length mismatch.");
  // No finite pair at all: data without dates.
  std::vector<DoubleArray> nan;
  for (int32_t r : s.state.RowCounts) nan.push_back(DoubleArray::Filled(r, NAN));
  IcCrossSectionData none = ArrowIcAnalysisRunner::BuildCrossSectionData(s.state, s.factor, nan);
  EXPECT_EQ(none.Dates.Size(), 0);
  EXPECT_TRUE(none.Buckets.empty());
}

}  // namespace
}  // namespace vantor
