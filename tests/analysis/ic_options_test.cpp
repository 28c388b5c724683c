/*
 * Tests the validation and resolution of the IC analysis options, then the small statistics built
 * on finished series. Bad options are table cases: each edits a default options object, and the
 * error kind and full text must match. ValidateOptions returns trimmed column names for the chosen
 * neutralisation mode, while ResolveFactorNormalize reduces the two ways of asking for
 * preprocessing to one method and one clipping quantile. The last tests cover mean, deviation and
 * count over finite values, ratios that turn into NaN, and net values derived from returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "analysis/factor_analytics.h"
#include "analysis/ic_analysis_result.h"
#include "analysis/stats_math.h"
#include "test_util.h"

namespace vantor {
namespace {

using vantor::testing::ExpectError;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A bound that is not passed stays as IcTimeSegment initialises it, so tests can build segments
// open at either end.
IcTimeSegment Seg(std::string name, std::optional<int64_t> start = std::nullopt, std::optional<int64_t> end = std::nullopt) {
  IcTimeSegment s;
  s.Name = std::move(name);
  if (start) s.Start = DateTime{*start};
  if (end) s.End = DateTime{*end};
  return s;
}

// The edit runs on a fresh default object, so a case states just the fields that make it fail.
struct BadOptionCase {
  const char* title;
  std::function<void(IcAnalysisOptions&)> edit;
  ErrorKind kind;
  std::string what;
};

TEST(IcOptions, EachCheckReportsItsMessage) {
  // Range errors name the whole options object as the parameter, whereas segment and column errors
  // name their own field.
  const std::string oor = " (Parameter 'options')";
  // The expected texts also fix which form of a segment name is quoted. Duplicates are detected
  // after trimming, yet the message shows the name as given, which is why " A" appears there with
  // its leading blank.
  const std::vector<BadOptionCase> cases = {
      {"annualisation 0", [](auto& o) { o.AnnualizationFactor = 0; }, ErrorKind::ArgumentOutOfRange,
       "AnnualizationFactor must be > 0." + oor},
      {"annualisation NaN", [](auto& o) { o.AnnualizationFactor = kNaN; }, ErrorKind::ArgumentOutOfRange,
       "AnnualizationFactor must be > 0." + oor},
      {"annualisation inf", [](auto& o) { o.AnnualizationFactor = INFINITY; }, ErrorKind::ArgumentOutOfRange,
       "AnnualizationFactor must be > 0." + oor},
      {"dop", [](auto& o) { o.MaxDegreeOfParallelism = -1; }, ErrorKind::ArgumentOutOfRange,
       "MaxDegreeOfParallelism must be >= 0." + oor},
      {"winsor 0.5", [](auto& o) { o.WinsorizeLimits = 0.5; }, ErrorKind::ArgumentOutOfRange,
       "WinsorizeLimits must be in [0, 0.5)." + oor},
      {"winsor <0", [](auto& o) { o.WinsorizeLimits = -0.01; }, ErrorKind::ArgumentOutOfRange,
       "WinsorizeLimits must be in [0, 0.5)." + oor},
      {"winsor NaN", [](auto& o) { o.WinsorizeLimits = kNaN; }, ErrorKind::ArgumentOutOfRange,
       "WinsorizeLimits must be in [0, 0.5)." + oor},
      {"method", [](auto& o) { o.FactorNormalizeMethod = static_cast<FactorNormalizeMethod>(3); },
       ErrorKind::ArgumentOutOfRange, "FactorNormalizeMethod is invalid." + oor},
      {"q NaN", [](auto& o) { o.FactorNormalizeQ = kNaN; }, ErrorKind::ArgumentOutOfRange,
       "FactorNormalizeQ must be in [0, 0.5)." + oor},
      {"q 0.5", [](auto& o) { o.FactorNormalizeQ = 0.5; }, ErrorKind::ArgumentOutOfRange,
       "FactorNormalizeQ must be in [0, 0.5)." + oor},
      {"robust with winsor",
       [](auto& o) {
         // An explicit method and the WinsorizeLimits/StandardizeFactorByDate pair are two
         // separate routes to preprocessing. Each value here is valid by itself; the combination
         // is what gets rejected.
         o.FactorNormalizeMethod = FactorNormalizeMethod::Robust;
         o.WinsorizeLimits = 0.01;
       },
       ErrorKind::InvalidArgument,
       "FactorNormalizeMethod cannot be used together with WinsorizeLimits/StandardizeFactorByDate. Use one "
       "preprocessing path only." + oor},
      {"robust with standardise",
       [](auto& o) {
         o.FactorNormalizeMethod = FactorNormalizeMethod::Robust;
         o.StandardizeFactorByDate = true;
       },
       ErrorKind::InvalidArgument,
       "FactorNormalizeMethod cannot be used together with WinsorizeLimits/StandardizeFactorByDate. Use one "
       "preprocessing path only." + oor},
      {"groups 1", [](auto& o) { o.QuantileGroups = 1; }, ErrorKind::ArgumentOutOfRange,
       "QuantileGroups must be >= 2." + oor},
      {"groups 1001", [](auto& o) { o.QuantileGroups = 1001; }, ErrorKind::ArgumentOutOfRange,
       "QuantileGroups must be <= 1000." + oor},
      {"aggregation", [](auto& o) { o.SegmentReturnAggregationMethod = static_cast<TimeSegmentAggregationMethod>(-1); },
       ErrorKind::ArgumentOutOfRange, "SegmentReturnAggregationMethod is invalid." + oor},
      {"segments empty", [](auto& o) { o.Segments.emplace(); }, ErrorKind::InvalidArgument,
       "Segments cannot be empty when provided. (Parameter 'Segments')"},
      {"segment name absent", [](auto& o) { o.Segments = std::vector<IcTimeSegment>{Seg("a"), IcTimeSegment{}}; },
       ErrorKind::InvalidArgument, "Segments[1] name cannot be empty. (Parameter 'Segments')"},
      {"segment name blank", [](auto& o) { o.Segments = std::vector<IcTimeSegment>{Seg(" \t")}; },
       ErrorKind::InvalidArgument, "Segments[0] name cannot be empty. (Parameter 'Segments')"},
      {"duplicate after trim", [](auto& o) { o.Segments = std::vector<IcTimeSegment>{Seg("A"), Seg(" A")}; },
       ErrorKind::InvalidArgument, "Segments contains duplicate segment name:  A (Parameter 'Segments')"},
      {"end == start", [](auto& o) { o.Segments = std::vector<IcTimeSegment>{Seg(" B ", 5, 5)}; },
       ErrorKind::InvalidArgument,
       "Segments[ B ] requires End > Start under [Start, End) semantics. (Parameter 'Segments')"},
      {"mode 3", [](auto& o) { o.NeutralizationMode = 3; }, ErrorKind::ArgumentOutOfRange,
       "NeutralizationMode is invalid." + oor},
      {"mode -1", [](auto& o) { o.NeutralizationMode = -1; }, ErrorKind::ArgumentOutOfRange,
       "NeutralizationMode is invalid." + oor},
      {"mode 1 blank industry",
       [](auto& o) {
         // Mode 1 needs an industry column, and a name of blanks counts as empty because names are
         // trimmed first.
         o.NeutralizationMode = 1;
         o.IndustryColumn = "  ";
       },
       ErrorKind::InvalidArgument, "Column cannot be empty. (Parameter 'IndustryColumn')"},
      {"mode 2 absent size",
       [](auto& o) {
         // Mode 2 needs both columns. The industry is supplied so that the check gets as far as
         // the missing size.
         o.NeutralizationMode = 2;
         o.IndustryColumn = "ind";
       },
       ErrorKind::InvalidArgument, "Column cannot be empty. (Parameter 'SizeColumn')"},
      // Several faults: the earliest check wins.
      {"first fault wins",
       [](auto& o) {
         // All three fields are out of range, and the message for WinsorizeLimits shows that it is
         // checked before the group count and the mode.
         o.QuantileGroups = 0;
         o.WinsorizeLimits = 2;
         o.NeutralizationMode = 9;
       },
       ErrorKind::ArgumentOutOfRange, "WinsorizeLimits must be in [0, 0.5)." + oor},
      {"groups before segments",
       [](auto& o) {
         // An empty segment list is also an error, so this fixes the group count as the earlier
         // check.
         o.QuantileGroups = 5000;
         o.Segments.emplace();
       },
       ErrorKind::ArgumentOutOfRange, "QuantileGroups must be <= 1000." + oor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    IcAnalysisOptions o;
    c.edit(o);
    ExpectError([&] { FactorAnalytics::ValidateOptions(o); }, c.kind, c.what);
  }
}

TEST(IcOptions, AcceptedOptionsAndColumns) {
  IcAnalysisOptions o;
  auto cols = FactorAnalytics::ValidateOptions(o);
  EXPECT_FALSE(cols.IndustryColumn);
  EXPECT_FALSE(cols.SizeColumn);
  auto r = FactorAnalytics::ResolveFactorNormalize(o);
  EXPECT_EQ(r.Method, FactorNormalizeMethod::None);
  EXPECT_EQ(r.Q, 0);

  // These sit at the edge of the accepted ranges: the clipping limit must stay below 0.5, while
  // 1000 groups are still allowed.
  o.WinsorizeLimits = 0.499;
  o.QuantileGroups = 1000;
  o.FactorNormalizeQ = 0;
  // "A" and "a" pass as different names, so the duplicate check respects case. Segments may
  // overlap or leave one end open, since End > Start applies when both are given.
  o.Segments = std::vector<IcTimeSegment>{Seg("A"), Seg("a", 3), Seg("b", std::nullopt, 3), Seg("c", 1, 2)};
  o.NeutralizationMode = 1;
  o.IndustryColumn = " ind ";
  o.SizeColumn = "   ";  // ignored by mode 1
  cols = FactorAnalytics::ValidateOptions(o);
  EXPECT_EQ(cols.IndustryColumn, "ind");
  EXPECT_FALSE(cols.SizeColumn);
  r = FactorAnalytics::ResolveFactorNormalize(o);
  EXPECT_EQ(r.Method, FactorNormalizeMethod::Standard);
  // A clipping limit alone is enough to select the Standard method, and the limit becomes Q.
  EXPECT_EQ(r.Q, 0.499);

  // Mode 2 brings the size column into play, so the blank name that mode 1 ignored has to be
  // replaced.
  o.NeutralizationMode = 2;
  o.SizeColumn = "\tcap";
  cols = FactorAnalytics::ValidateOptions(o);
  EXPECT_EQ(cols.SizeColumn, "cap");
}

TEST(IcOptions, ResolveFactorNormalize) {
  struct Case {
    FactorNormalizeMethod method;
    bool standardise;
    double winsor;
    double q;
    FactorNormalizeMethod wantMethod;
    double wantQ;
  };
  // An explicit method wins and takes its quantile from FactorNormalizeQ. With method None, that
  // quantile is ignored: StandardizeFactorByDate or a positive WinsorizeLimits gives Standard with
  // the limit as Q, so the fourth case yields 0.02 and not 0.1. With neither set, the result is
  // None and 0.
  const Case cases[] = {
      {FactorNormalizeMethod::Robust, false, 0, 0.1, FactorNormalizeMethod::Robust, 0.1},
      {FactorNormalizeMethod::Standard, false, 0, 0, FactorNormalizeMethod::Standard, 0},
      {FactorNormalizeMethod::None, true, 0, 0.1, FactorNormalizeMethod::Standard, 0},
      {FactorNormalizeMethod::None, false, 0.02, 0.1, FactorNormalizeMethod::Standard, 0.02},
      {FactorNormalizeMethod::None, false, 0, 0.1, FactorNormalizeMethod::None, 0},
  };
  for (const auto& c : cases) {
    IcAnalysisOptions o;
    o.FactorNormalizeMethod = c.method;
    o.StandardizeFactorByDate = c.standardise;
    o.WinsorizeLimits = c.winsor;
    o.FactorNormalizeQ = c.q;
    auto r = FactorAnalytics::ResolveFactorNormalize(o);
    EXPECT_EQ(r.Method, c.wantMethod);
    EXPECT_EQ(r.Q, c.wantQ);
  }
}

TEST(IcOptions, MetricSeriesStatistics) {
  // Builds one distinct date per value so that both arrays of a series have equal length; the
  // statistics do not depend on the dates chosen.
  auto dates = [](size_t n) {
    std::vector<DateTime> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = DateTime{static_cast<int64_t>(i)};
    return Array<DateTime>::FromVector(d);
  };
  struct Case {
    std::vector<double> values;
    double mean, std;
    int32_t count;
  };
  // NaN and infinities are left out of the count as well as the sums. The last case keeps 1 and 3,
  // so the mean is 2 and the sample deviation is sqrt((1 + 1) / 1) = sqrt(2). A single value has a
  // mean but no deviation, as the divisor n - 1 would be 0.
  const Case cases[] = {
      {{}, kNaN, kNaN, 0},
      {{kNaN, INFINITY}, kNaN, kNaN, 0},
      {{2.5, kNaN}, 2.5, kNaN, 1},
      {{1, kNaN, 3, -INFINITY}, 2, std::sqrt(2.0), 2},
  };
  for (const auto& c : cases) {
    MetricSeries s(dates(c.values.size()), DoubleArray::FromVector(c.values));
    if (std::isnan(c.mean)) EXPECT_TRUE(std::isnan(s.Mean)); else EXPECT_EQ(s.Mean, c.mean);
    if (std::isnan(c.std)) EXPECT_TRUE(std::isnan(s.Std)); else EXPECT_EQ(s.Std, c.std);
    EXPECT_EQ(s.Count, c.count);
  }
  // Information ratios: NaN for a zero or undefined deviation.
  IcMetrics flat(MetricSeries(dates(3), DoubleArray::FromVector({0.5, 0.5, 0.5})),
                 MetricSeries(dates(3), DoubleArray::FromVector({0.1, kNaN, 0.3})));
  EXPECT_TRUE(std::isnan(flat.IcIr));
  // The finite values 0.1 and 0.3 have mean 0.2 and sample variance (0.01 + 0.01) / 1 = 0.02, and
  // the ratio is mean over deviation.
  EXPECT_EQ(flat.RankIcIr, 0.2 / std::sqrt(0.02));
  EXPECT_TRUE(std::isnan(StatsMath::DivideOrNaN(1, 0)));
  // An infinite numerator also yields NaN, so infinities do not pass through as ratios.
  EXPECT_TRUE(std::isnan(StatsMath::DivideOrNaN(INFINITY, 1)));
  EXPECT_TRUE(std::isnan(StatsMath::DivideOrNaN(1, kNaN)));
  EXPECT_EQ(StatsMath::DivideOrNaN(1, 4), 0.25);
}

TEST(IcOptions, NetValues) {
  std::vector<double> q = {0.5, kNaN};
  // The constructor takes its numbers by position. The six values before q are the returns that
  // become net values, so a shift in the argument list would move them to other fields.
  IcSegmentSummaryRow row("s", DateTime{}, DateTime{}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 0, 0.1, kNaN, INFINITY, -INFINITY, -1, 2, q);
  // The six returns come first and the two quantile returns follow. Each net value is 1 plus the
  // return: 0.1 gives 1.1, a total loss of -1 gives 0, and 0.5 from q gives 1.5 in slot 6. NaN and
  // infinities carry through.
  ASSERT_EQ(row.NetValues.size(), 8u);
  EXPECT_EQ(row.NetValues[0], 1.1);
  EXPECT_TRUE(std::isnan(row.NetValues[1]));
  EXPECT_EQ(row.NetValues[2], INFINITY);
  EXPECT_EQ(row.NetValues[3], -INFINITY);
  EXPECT_EQ(row.NetValues[4], 0);
  EXPECT_EQ(row.NetValues[5], 3);
  EXPECT_EQ(row.NetValues[6], 1.5);
  EXPECT_TRUE(std::isnan(row.NetValues[7]));
}

}  // namespace
}  // namespace vantor
