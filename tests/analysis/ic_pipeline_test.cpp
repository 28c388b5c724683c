#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/factor_analytics.h"
#include "ic_panel.h"
#include "ic_reference.h"
#include "test_util.h"

namespace vantor {
namespace {

using ic_testing::MakePanel;
using vantor::testing::ExpectError;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    IcCrossSectionData base = MakePanel(60, 80, 7);
    IcAnalysisOptions o;
    c.edit(o, base);
    IcCrossSectionData plainData = base;
    std::string want = ic_reference::ResultBytes(ic_reference::AnalyzeIc(plainData, o));
    for (bool parallel : {false, true}) {
      for (int dop : {0, 1, 3, 64}) {
        IcCrossSectionData data = base;
        o.ParallelByDate = parallel;
        o.MaxDegreeOfParallelism = dop;
        IcAnalysisResult r = FactorAnalytics::AnalyzeIc(data, o);
        EXPECT_EQ(ic_reference::ResultBytes(r), want) << "parallel " << parallel << " dop " << dop;
        // The buckets are left preprocessed exactly as the plain form leaves them.
        for (size_t d = 0; d < data.Buckets.size(); ++d)
          ASSERT_EQ(0, std::memcmp(data.Buckets[d].Factor.data(), plainData.Buckets[d].Factor.data(),
                                   data.Buckets[d].Factor.size() * sizeof(double)));
      }
    }
  }
}

}  // namespace
}  // namespace vantor
