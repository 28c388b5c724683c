// Edge cases of the Qa-compatible kernels that the fixtures do not isolate: exact results over equal
// values, the sign rule of the mean, rebuilds, minimum periods and ddof, normalisation, failures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "extension/qa_compat_math.h"
#include "test_util.h"

namespace vantor {
namespace {

using Q = QaCompatMath;
using testing::Doubles;
using testing::ExpectError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The largest int32 window. Adding a row index above 0 to it would overflow, so it probes how the
// kernels compute window starts.
constexpr int32_t kMaxWindow = std::numeric_limits<int32_t>::max();

bool SameBits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// The fatal size check leaves only this helper, not the calling test, so later expectations of the
// caller still run. The text in what is the only clue to which case failed.
void ExpectBits(const DoubleArray& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(static_cast<size_t>(got.Size()), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(SameBits(got[static_cast<int32_t>(i)], want[i]))
        << what << " row " << i << ": got " << got[static_cast<int32_t>(i)] << " want " << want[i];
}

// Gives the rolling kernels the same input they would get from a factor series: infinities are
// replaced by NaN and the length is unchanged.
DoubleArray Norm(std::vector<double> v) {
  const DoubleArray raw = Doubles(std::move(v));
  return Q::MaterializeNormalizedRollingSeries(FactorSeries::From(raw), raw.Size());
}

TEST(QaCompatMath, NormalisationTurnsNaNAndInfinitiesIntoNaN) {
  EXPECT_TRUE(std::isnan(Q::NormalizeRollingValue(kNaN)));
  EXPECT_TRUE(std::isnan(Q::NormalizeRollingValue(kInf)));
  EXPECT_TRUE(std::isnan(Q::NormalizeRollingValue(-kInf)));
  EXPECT_TRUE(SameBits(Q::NormalizeRollingValue(-0.0), -0.0));
  EXPECT_EQ(Q::NormalizeRollingValue(1e308), 1e308);

  ExpectBits(Norm({1, kInf, -kInf, kNaN, -0.0}), {1, kNaN, kNaN, kNaN, -0.0}, "doubles");
  // The row count may be smaller than the series: 2 of 3 booleans are read, as 1 and 0. A scalar
  // is repeated for each row, and asking for more rows than a series holds is an error, as the
  // last call with 3 of 2 shows.
  ExpectBits(Q::MaterializeNormalizedRollingSeries(FactorSeries::From(testing::Bools({true, false, true})), 2),
             {1, 0}, "bools, first rows");
  ExpectBits(Q::MaterializeNormalizedRollingSeries(FactorSeries::Scalar(kInf, 3), 3), {kNaN, kNaN, kNaN}, "scalar");
  ExpectBits(Q::MaterializeNormalizedRollingSeries(FactorSeries::Scalar(true, 2), 2), {1, 1}, "bool scalar");
  ExpectError([] { Q::MaterializeNormalizedRollingSeries(FactorSeries::From(Doubles({1, 2})), 3); },
              ErrorKind::ArgumentOutOfRange, std::string(kOutOfRangeText) + " (Parameter 'rowCount')");

  // A rolling sum over the raw values with infinities equals one over NaN in their place.
  ExpectBits(Q::RollingSumLikePandas(Norm({1, kInf, 2, -kInf, 4}), 2, 1), {1, 1, 2, 2, 4}, "sum past infinities");
}

// NaN has to survive the clamp, so a missing variance does not turn into a deviation of 0. The
// clamp is not limited to rounding noise: -3 becomes 0 just like -1e-18. Infinity passes through
// the root unchanged.
TEST(QaCompatMath, SqrtLikePandasClampsNegativeVariances) {
  EXPECT_TRUE(std::isnan(Q::SqrtLikePandas(kNaN)));
  EXPECT_EQ(Q::SqrtLikePandas(-1e-18), 0.0);
  EXPECT_EQ(Q::SqrtLikePandas(4), 2.0);
  ExpectBits(Q::StdFromVarianceLikePandas(Doubles({-3, kNaN, 9, kInf})), {0, kNaN, 3, kInf}, "std");
}

// Equal observations give exact results whatever residue the running sums carry from values that left.
TEST(QaCompatMath, RunsOfEqualValuesAreExact) {
  struct Case {
    const char* name;
    std::vector<double> values;
    int32_t window;
  };
  const Case cases[] = {
      {"five 0.1", {0.1, 0.1, 0.1, 0.1, 0.1}, 5},
      {"NaN inside the run", {0.1, kNaN, 0.1, 0.1, kNaN, 0.1, 0.1}, 7},
      {"after large values", {1e6, -3e5, 7.25, 0.1, 0.1, 0.1, 0.1, 0.1}, 5},
      {"expanding after NaN", {kNaN, 0.1, 0.1, 0.1, 0.1, 0.1}, 0},
  };
  for (const Case& c : cases) {
    const DoubleArray x = Doubles(c.values);
    // Only the last row is checked. In each case its window holds exactly five observations of
    // 0.1, whether NaN lies between them, large values have just left or the window is expanding,
    // so one set of expected values serves all cases.
    const int32_t last = x.Size() - 1;
    EXPECT_TRUE(SameBits(Q::RollingSumLikePandas(x, c.window, 1)[last], 0.1 * 5)) << c.name;
    EXPECT_TRUE(SameBits(Q::RollingMeanLikePandas(x, c.window, 1)[last], 0.1)) << c.name;
    // The bit comparison demands +0.0. A tiny positive residue, or a negative zero, from the
    // updates with 1e6 and -3e5 would fail here.
    EXPECT_TRUE(SameBits(Q::RollingVarLikePandas(x, c.window, 1, 1)[last], 0.0)) << c.name;
    EXPECT_TRUE(SameBits(Q::RollingVarLikePandas(x, c.window, 1, 0)[last], 0.0)) << c.name;
  }
  // A window of -0.0 has the mean -0.0 (the run gives the value itself) and the sum -0.0 * count.
  EXPECT_TRUE(SameBits(Q::RollingMeanLikePandas(Doubles({-0.0, -0.0}), 2, 1)[1], -0.0));
  // Adding -0.0 to a total that started at 0.0 gives 0.0, so plain accumulation would lose the
  // sign that this row expects.
  EXPECT_TRUE(SameBits(Q::RollingSumLikePandas(Doubles({-0.0, -0.0}), 2, 1)[1], -0.0));
}

TEST(QaCompatMath, MeanKeepsTheSignOfItsObservations) {
  // The window-2 mean of the last row comes out negative from the compensated sums.
  const std::vector<double> positive = {1564356784042482.5, 6849790184709969.0, 85151.67167261208,
                                        0.020629092133755595, 0.0003323819410173379};
  std::vector<double> negative;
  for (double v : positive) negative.push_back(-v);
  // Replays the window by hand to show the raw quotient. Removal starts at i = 2 with value 0, so
  // after i = 4 the state holds the values of rows 3 and 4, both positive.
  QaMeanState s;  // the driver's order: the leaving value goes out first
  for (int i = 0; i < 5; ++i) {
    if (i >= 2) Q::RemoveMean(positive[i - 2], s);
    Q::AddMean(positive[i], s);
  }
  // Guards the premise. If the sums no longer came out negative, the expectations below would pass
  // or fail for reasons that have nothing to do with the sign rule, so the test stops here.
  ASSERT_LT(s.Sum / static_cast<double>(s.Count), 0) << "the case no longer reaches the rule";
  EXPECT_TRUE(SameBits(Q::RollingMeanLikePandas(Doubles(positive), 2, 1)[4], 0.0));
  // The mirrored input reaches the opposite branch: only negative observations and a positive
  // quotient. The result is again +0.0, not -0.0.
  EXPECT_TRUE(SameBits(Q::RollingMeanLikePandas(Doubles(negative), 2, 1)[4], 0.0));
  // -0.0 counts as negative: a window of only negative values and -0.0 is never positive.
  QaMeanState z;
  Q::AddMean(-0.0, z);
  Q::AddMean(-1.0, z);
  // Both the addition and the removal must classify -0.0 by its sign bit. If only one did, the
  // count would drift as the window moves.
  EXPECT_EQ(z.NegativeCount, 2);
  Q::RemoveMean(-0.0, z);
  EXPECT_EQ(z.NegativeCount, 1);
  Q::AddMean(kNaN, z);
  // Two additions and one removal leave one observation; the NaN added just before is skipped and
  // changes no count.
  EXPECT_EQ(z.Count, 1);
}

// The middle rows tell the routines apart. With minimum periods 0 a row without observations sums
// to 0, but its mean stays NaN because there is nothing to divide by. One observation never
// exceeds ddof 1, so that variance is NaN in each row, while ddof 0 gives 0.
TEST(QaCompatMath, WindowOneRebuildsEveryRow) {
  const DoubleArray x = Doubles({3, kNaN, -0.0, 1e300, 5});
  ExpectBits(Q::RollingSumLikePandas(x, 1, 1), {3, kNaN, -0.0, 1e300, 5}, "sum minp 1");
  ExpectBits(Q::RollingSumLikePandas(x, 1, 0), {3, 0, -0.0, 1e300, 5}, "sum minp 0");
  ExpectBits(Q::RollingMeanLikePandas(x, 1, 0), {3, kNaN, -0.0, 1e300, 5}, "mean");
  ExpectBits(Q::RollingVarLikePandas(x, 1, 1, 1), {kNaN, kNaN, kNaN, kNaN, kNaN}, "var ddof 1");
  ExpectBits(Q::RollingVarLikePandas(x, 1, 1, 0), {0, kNaN, 0, 0, 0}, "var ddof 0");
  // No removal of 1e300 ever reaches the next rows: they are rebuilt, not updated.
  ExpectBits(Q::RollingSumLikePandas(Doubles({1e300, 1, 1e-300}), 1, 1), {1e300, 1, 1e-300}, "no residue");
}

TEST(QaCompatMath, WindowsAtOrBelowZeroAndHugeWindowsAreExpanding) {
  const DoubleArray x = Doubles({1.5, kNaN, -2.25, 7, 0.1, 0.3, 1e9, -4});
  const DoubleArray sum0 = Q::RollingSumLikePandas(x, 0, 1);
  const DoubleArray mean0 = Q::RollingMeanLikePandas(x, 0, 1);
  const DoubleArray var0 = Q::RollingVarLikePandas(x, 0, 1, 1);
  // Three windows that must equal window 0: a negative one, the largest int32 and 8, which is the
  // number of rows and therefore never drops one. The bits have to agree, so all of them must
  // apply the same updates in effect.
  for (int32_t w : {-3, kMaxWindow, 8}) {
    const std::string what = "window " + std::to_string(w);
    ExpectBits(Q::RollingSumLikePandas(x, w, 1), {sum0.begin(), sum0.end()}, what);
    ExpectBits(Q::RollingMeanLikePandas(x, w, 1), {mean0.begin(), mean0.end()}, what);
    ExpectBits(Q::RollingVarLikePandas(x, w, 1, 1), {var0.begin(), var0.end()}, what);
  }
  const DoubleArray cov0 = Q::RollingCovLikePandas(x, x, 0, 1, 1);
  ExpectBits(Q::RollingCovLikePandas(x, x, kMaxWindow, 1, 1), {cov0.begin(), cov0.end()}, "cov");
}

TEST(QaCompatMath, MinimumPeriodsAndDdof) {
  const DoubleArray x = Doubles({kNaN, kNaN, 2, kNaN, 4});
  ExpectBits(Q::RollingSumLikePandas(x, 2, 0), {0, 0, 2, 2, 4}, "sum minp 0 without observations");
  // Row 2 sees only the 2 and row 3 still has one observation, so both stay NaN. Row 4 covers {2,
  // NaN, 4}, reaches the minimum of two and gives 6.
  ExpectBits(Q::RollingSumLikePandas(x, 3, 2), {kNaN, kNaN, kNaN, kNaN, 6}, "sum minp 2");
  ExpectBits(Q::RollingMeanLikePandas(x, 2, 0), {kNaN, kNaN, 2, 2, 4}, "mean minp 0");
  // ddof at or above the count is NaN; minimum periods <= 0 means 1.
  ExpectBits(Q::RollingVarLikePandas(x, 3, 0, 1), {kNaN, kNaN, kNaN, kNaN, 2}, "var ddof 1");
  ExpectBits(Q::RollingVarLikePandas(x, 3, -5, 2), {kNaN, kNaN, kNaN, kNaN, kNaN}, "var ddof 2");
  // For the last row the observations are 2 and 4 with mean 3, so the squared deviations sum to 2:
  // divided by 2 that is 1 here, and divided by 1 it is the 2 of the ddof 1 case above.
  ExpectBits(Q::RollingVarLikePandas(x, 3, 0, 0), {kNaN, kNaN, 0, 0, 1}, "var ddof 0");
  // Row 1 has two observations, enough for ddof 1 but below the minimum of three. At row 2 the
  // mean is 7/3 and the squared deviations sum to 14/3, which halves to 7/3.
  const DoubleArray minp3 = Q::RollingVarLikePandas(Doubles({1, 2, 4}), 0, 3, 1);
  EXPECT_TRUE(std::isnan(minp3[1]));
  EXPECT_NEAR(minp3[2], 7.0 / 3, 1e-15);

  QaVarState v;
  EXPECT_TRUE(std::isnan(Q::CalcVar(1, 0, v)));
  Q::AddVar(2, v);
  Q::AddVar(4, v);
  EXPECT_EQ(Q::CalcVar(1, 1, v), 2.0);
  Q::RemoveVar(2, v);
  Q::RemoveVar(4, v);
  // Emptying the state must bring back exact zeros in count, mean and squared sum. Any residue
  // would be carried into the observations that enter later.
  EXPECT_EQ(v.Count, 0.0);
  EXPECT_EQ(v.Mean, 0.0);
  EXPECT_EQ(v.SumSq, 0.0);

  // Empty input is valid and gives an empty result, not an error.
  ExpectBits(Q::RollingSumLikePandas(Doubles({}), 3, 1), {}, "empty");
  ExpectBits(Q::RollingVarLikePandas(Doubles({}), 3, 1, 1), {}, "empty");
}

TEST(QaCompatMath, PairsDropRowsMissingOnEitherSide) {
  const std::vector<double> x = {1, kInf, 3, 4, kNaN, 6};
  const std::vector<double> y = {2, 5, kNaN, 8, 10, 12};
  // The caller provides the four output buffers, one entry per input row. After the call, a row
  // incomplete on either side is NaN in both series and in the product, and valid marks the
  // complete rows with 1 so that pairs can be counted by summing.
  std::vector<double> xs(6), ys(6), xy(6), valid(6);
  Q::PreparePairwiseRollingInputs(x, y, xs, ys, xy, valid);
  ExpectBits(Doubles(xs), {1, kNaN, kNaN, 4, kNaN, 6}, "xs");
  ExpectBits(Doubles(ys), {2, kNaN, kNaN, 8, kNaN, 12}, "ys");
  ExpectBits(Doubles(xy), {2, kNaN, kNaN, 32, kNaN, 72}, "xy");
  ExpectBits(Doubles(valid), {1, 0, 0, 1, 0, 1}, "valid");

  // Rows 1, 2 and 4 are gone from both sides: the windows hold (1,2), (4,8), (6,12).
  const DoubleArray cov = Q::RollingCovLikePandas(Doubles(x), Doubles(y), 0, 2, 1);
  // Row 3 has the pairs (1,2) and (4,8): deviations of 1.5 and 3 give (4.5 + 4.5) / 1 = 9, and the
  // incomplete row 4 repeats it. The last entry is compared with itself here, since 38/3 is only
  // checked within a tolerance on the next line: (106 - 242/3) / 2.
  ExpectBits(cov, {kNaN, kNaN, kNaN, 9, 9, cov[5]}, "cov");
  EXPECT_NEAR(cov[5], 38.0 / 3, 1e-13);
  const DoubleArray corr = Q::RollingCorrLikePandas(Doubles(x), Doubles(y), 0, 2, 1);
  EXPECT_TRUE(std::isnan(corr[2]));
  // In the complete pairs y is twice x, so the correlation is 1 up to rounding. Row 2 is NaN
  // because only one complete pair has been seen and two are required.
  EXPECT_NEAR(corr[5], 1.0, 1e-15);
  // Exactly ddof complete pairs: count / (count - ddof) divides by zero.
  const DoubleArray one = Q::RollingCovLikePandas(Doubles({1, 2}), Doubles({3, 5}), 1, 1, 1);
  EXPECT_TRUE(std::isnan(one[0]));  // 0 * inf
  const DoubleArray two = Q::RollingCovLikePandas(Doubles({1, 2}), Doubles({3, 5}), 0, 1, 2);
  // Two pairs with ddof 2 again divide by zero, but the covariance term is not expected to vanish,
  // so infinity is accepted next to NaN. Only a finite number would be wrong.
  EXPECT_TRUE(std::isinf(two[1]) || std::isnan(two[1]));

  ExpectError([] { Q::RollingCovLikePandas(Doubles({1, 2, 3, 4, 5}), Doubles({1, 2, 3, 4, 5, 6}), 3, 1, 1); },
              ErrorKind::InvalidArgument, "x/y lengths must match.");
  ExpectError([] { Q::RollingCorrLikePandas(Doubles({1, 2, 3, 4, 5}), Doubles({1, 2, 3, 4, 5, 6}), 3, 1, 1); },
              ErrorKind::InvalidArgument, "x/y lengths must match.");
}

// A missing row repeats the previous mean and still ages it. In the second case the weight of the
// 1 falls to 0.5 on the NaN row and to 0.25 on the next, giving (0.25 + 3) / 1.25. With alpha 1
// the old weight becomes 0, so the latest observation is carried along. A constant series must
// return the constant itself, with no rounding from the weighting.
TEST(QaCompatMath, ExponentialMeanWithAdjust) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double alpha;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"leading NaN", {kNaN, kNaN, 1, 2}, 0.5, {kNaN, kNaN, 1, (1 * 0.5 + 2) / 1.5}},
      {"NaN decays once", {1, kNaN, 3}, 0.5, {1, 1, (1 * 0.25 + 3) / 1.25}},
      {"alpha 1 carries forward", {kNaN, 1, kNaN, kNaN, 3, kNaN}, 1.0, {kNaN, 1, 1, 1, 3, 3}},
      {"constant", {0.1, 0.1, kNaN, 0.1, 0.1, 0.1}, 0.3, {0.1, 0.1, 0.1, 0.1, 0.1, 0.1}},
      {"empty", {}, 0.5, {}},
  };
  for (const Case& c : cases) ExpectBits(Q::EwmAdjustTrue(Doubles(c.values), c.alpha), c.want, c.name);

  // The step is one fused multiply-add: weighted * oldWeight + cur rounded once.
  const double w0 = 0.3, old = (1 - 1.0 / 3) * 1.0, cur = 0.7;
  const double fused = std::fma(w0, old, cur) / (old + 1.0);
  ASSERT_FALSE(SameBits(fused, (w0 * old + cur) / (old + 1.0))) << "the case no longer tells the forms apart";
  EXPECT_TRUE(SameBits(Q::EwmAdjustTrue(Doubles({w0, cur}), 1.0 / 3)[1], fused));

  const DoubleArray half = Q::EwmAdjustTrue(Doubles({1, 2, 3}), 0.5);
  // A span s stands for alpha = 2 / (s + 1), so 3 gives 0.5.
  ExpectBits(Q::EwmSpanAdjustTrue(Doubles({1, 2, 3}), 3), {half.begin(), half.end()}, "span 3 is alpha 0.5");
  // Zero is excluded and 1 is allowed, as used in the cases above. NaN must be refused as well,
  // although each ordered comparison with it is false.
  for (double bad : {0.0, -0.5, 1.5, kNaN})
    ExpectError([bad] { Q::EwmAdjustTrue(Doubles({1}), bad); }, ErrorKind::ArgumentOutOfRange,
                "alpha must be in (0, 1]. (Parameter 'alpha')");
  ExpectError([] { Q::EwmSpanAdjustTrue(Doubles({1}), 0); }, ErrorKind::ArgumentOutOfRange,
              "span must be > 0. (Parameter 'span')");
}

TEST(QaCompatMath, SumsThatSkipNaNAndKeepInfinities) {
  struct Case {
    const char* name;
    std::vector<double> values;
    int32_t window;
    std::vector<double> sum, mean;
  };
  // Once an infinity is added to a running total, subtracting it gives NaN. The third case
  // therefore shows that infinities need separate bookkeeping: after -inf leaves, the row must be
  // 1 + 2 = 3. Opposite infinities in one window give NaN, and a window holding only NaN is NaN
  // rather than 0.
  const Case cases[] = {
      {"plus infinity stays", {1, kInf, 2}, 2, {1, kInf, kInf}, {1, kInf, kInf}},
      {"both infinities", {kInf, -kInf}, 2, {kInf, kNaN}, {kInf, kNaN}},
      {"infinity leaves", {-kInf, 1, 2}, 2, {-kInf, -kInf, 3}, {-kInf, -kInf, 1.5}},
      {"only NaN", {kNaN, kNaN, 4}, 2, {kNaN, kNaN, 4}, {kNaN, kNaN, 4}},
      {"huge window", {1, kNaN, 2}, kMaxWindow, {1, 1, 3}, {1, 1, 1.5}},
  };
  for (const Case& c : cases) {
    ExpectBits(Q::RollingSumSkipNaNPreserveInf(Doubles(c.values), c.window), c.sum, c.name);
    ExpectBits(Q::RollingMeanSkipNaNPreserveInf(Doubles(c.values), c.window), c.mean, c.name);
  }
  // The step operations walk to the same rows as the routines.
  const std::vector<double> x = {0.1, kInf, kNaN, 0.2, -kInf, 0.3, 1e17, 0.4, kNaN, 0.5, 0.6};
  const DoubleArray sum = Q::RollingSumSkipNaNPreserveInf(Doubles(x), 3);
  const DoubleArray mean = Q::RollingMeanSkipNaNPreserveInf(Doubles(x), 3);
  QaRawWindowState s;
  for (size_t i = 0; i < x.size(); ++i) {
    // The new value enters before the old one leaves, the reverse of the order used for the mean
    // state above. With 1e17 among the inputs the order can change the rounding, and the
    // comparison is by bits, so a caller stepping by hand must keep it.
    Q::AddRawWindowValue(x[i], s);
    if (i >= 3) Q::RemoveRawWindowValue(x[i - 3], s);
    EXPECT_TRUE(SameBits(Q::CalcRawWindowSum(s), sum[static_cast<int32_t>(i)])) << i;
    EXPECT_TRUE(SameBits(Q::CalcRawWindowMean(s), mean[static_cast<int32_t>(i)])) << i;
  }
  for (int32_t bad : {0, -1}) {
    ExpectError([bad] { Q::RollingSumSkipNaNPreserveInf(Doubles({1}), bad); }, ErrorKind::ArgumentOutOfRange,
                "window must be > 0. (Parameter 'window')");
    ExpectError([bad] { Q::RollingMeanSkipNaNPreserveInf(Doubles({1}), bad); }, ErrorKind::ArgumentOutOfRange,
                "window must be > 0. (Parameter 'window')");
  }
}

TEST(QaCompatMath, ArgExtremesLikeNumpy) {
  struct Case {
    std::vector<double> values;
    int32_t argmax, argmin;
  };
  // The first position wins among equals, so {1, 3, 3} gives 1, and -0.0 and 0.0 count as equal.
  // The first NaN wins both searches, even against a larger value such as 5 or a smaller one.
  const Case cases[] = {
      {{1, 3, 3}, 1, 0},  {{1, kNaN, 5}, 1, 1},     {{3, 1, 1}, 0, 1},
      {{-0.0, 0.0}, 0, 0}, {{kNaN, kNaN}, 0, 0},    {{-kInf, 2, kInf}, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Q::ArgMaxLikeNumpy(c.values), c.argmax);
    EXPECT_EQ(Q::ArgMinLikeNumpy(c.values), c.argmin);
  }
}

TEST(QaCompatMath, LinearQuantileSortsItsBufferInPlace) {
  std::vector<double> b = {4, 1, 3, 2};
  // The position is q * (count - 1): for 0.5 that is 1.5, halfway between 2 and 3. For 0.25 it is
  // 0.75, which gives 1 + 0.75 = 1.75.
  EXPECT_EQ(Q::QuantileLinear(b, 4, 0.5), 2.5);
  // The caller's buffer stays sorted after the call, so whoever still needs the original order has
  // to pass a copy.
  EXPECT_EQ(b, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(Q::QuantileLinear(b, 4, 1.0), 4.0);
  EXPECT_EQ(Q::QuantileLinear(b, 4, 0.0), 1.0);
  EXPECT_EQ(Q::QuantileLinear(b, 4, 0.25), 1.75);
  for (double q : {0.0, 0.3, 1.0}) {
    std::vector<double> one = {7.5, 99};
    EXPECT_EQ(Q::QuantileLinear(one, 1, q), 7.5);  // only the first count entries take part
    EXPECT_EQ(one[1], 99.0);
  }
  EXPECT_TRUE(std::isnan(Q::QuantileLinear(b, 0, 0.5)));
  // -0 sorts before +0, as in the other order statistics.
  std::vector<double> zeros = {0.0, -0.0};
  EXPECT_TRUE(SameBits(Q::QuantileLinear(zeros, 2, 0.0), -0.0));
  // The count must not exceed the buffer: 5 of 4 entries is refused instead of read past the end.
  ExpectError([&b] { Q::QuantileLinear(b, 5, 0.5); }, ErrorKind::ArgumentOutOfRange, kIndexOutOfRangeText);
}

TEST(QaCompatMath, LeastSquaresLikeNumpy) {
  struct Case {
    const char* name;
    std::vector<double> y, x;
    double slope, intercept;
  };
  // With x fixed at 2, each line through (2, 2) fits equally well, and the one with the smallest
  // slope² + intercept² is 4/5 and 2/5. In the NaN case y becomes {1, 0, 3}: the slope is 2 / 2 =
  // 1 and the intercept 4/3 - 2 = -2/3. The missing row is kept as a zero, not dropped.
  const Case cases[] = {
      {"constant regressor: minimum norm", {1, 2, 3}, {2, 2, 2}, 2 * 2 / 5.0, 2 / 5.0},
      {"exact line", {3, 5, 7}, {1, 2, 3}, 2, 1},
      {"NaN read as 0", {1, kNaN, 3}, {1, 2, 3}, 1, -2.0 / 3},
      {"all-zero regressor", {4, 4}, {0, kNaN}, 0, 4},
  };
  for (const Case& c : cases) {
    // The order is y first, then x. Swapped arguments would compile just as well, because both
    // have the same type.
    const auto [slope, intercept] = Q::OlsSlopeInterceptLikeNumpy(c.y, c.x);
    EXPECT_NEAR(slope, c.slope, 1e-15) << c.name;
    EXPECT_NEAR(intercept, c.intercept, 1e-15) << c.name;
  }
  const auto [s0, i0] = Q::OlsSlopeInterceptLikeNumpy({}, {});
  EXPECT_TRUE(std::isnan(s0) && std::isnan(i0));
  ExpectError([] { Q::OlsSlopeInterceptLikeNumpy(std::vector<double>{1, 2}, std::vector<double>{1}); },
              ErrorKind::InvalidArgument, "x/y window lengths must match.");
}

TEST(QaCompatMath, MomentsAndTwoPassStatistics) {
  // Skewness needs three observations and kurtosis four, counted after NaN is dropped: {1, NaN, 5}
  // has two and fails, whereas {0, NaN, 0, 3} is enough. Equal values have no spread to divide by
  // and give NaN too.
  EXPECT_TRUE(std::isnan(Q::SkewBias(std::vector<double>{2, 2, 2})));  // m2 = 0
  EXPECT_TRUE(std::isnan(Q::SkewBias(std::vector<double>{1, 5})));
  EXPECT_TRUE(std::isnan(Q::SkewBias(std::vector<double>{1, kNaN, 5})));
  EXPECT_TRUE(std::isnan(Q::KurtosisBias(std::vector<double>{1, 2, 5})));
  // [0, 0, 3]: m2 = 2, m3 = 2, m4 = 6.
  EXPECT_DOUBLE_EQ(Q::SkewBias(std::vector<double>{0, kNaN, 0, 3}), 2 / std::pow(2.0, 1.5));
  // The mean is 1, so m2 = (1 + 1 + 1 + 9) / 4 = 3 and m4 = (1 + 1 + 1 + 81) / 4 = 21. The result
  // is the excess over 3: 21 / 9 - 3.
  EXPECT_DOUBLE_EQ(Q::KurtosisBias(std::vector<double>{0, 0, 0, 4}), 21.0 / 9 - 3);
  // Spread far below the magnitude: degenerate although m2 > 0.
  EXPECT_TRUE(std::isnan(Q::SkewBias(std::vector<double>{1e20, 1e20, 1e20 + 16384})));

  EXPECT_TRUE(std::isnan(Q::SampleStd(std::vector<double>{3, kNaN})));
  // The divisor is the number of observations less one: 1 and 3 deviate by 1 each, giving the root
  // of 2 / 1. A single observation therefore has no deviation and is NaN above.
  EXPECT_EQ(Q::SampleStd(std::vector<double>{1, kNaN, 3}), std::sqrt(2.0));
  EXPECT_TRUE(std::isnan(Q::MeanOmitNaN(std::vector<double>{kNaN})));
  EXPECT_TRUE(std::isnan(Q::MeanOmitNaN(std::vector<double>{})));
  EXPECT_EQ(Q::MeanOmitNaN(std::vector<double>{1, kNaN, 2}), 1.5);
}

TEST(QaCompatMath, StaticSequenceDetection) {
  struct Case {
    std::vector<double> values;
    bool found;
    int32_t length;
  };
  // Accepted are the values 1, 2, 3 and so on from the first row, followed by nothing but NaN. A
  // number after the gap, a start at 0 or a leading NaN rules it out, and so does a run of one.
  // The match allows for rounding: an error of 1e-13 passes, 0.001 does not.
  const Case cases[] = {
      {{1, 2, 3, kNaN, kNaN}, true, 3}, {{1, 2, 3, kNaN, 5}, false, 0}, {{1, kNaN}, false, 0},
      {{0, 1, 2}, false, 0},            {{}, false, 0},                 {{1, 2}, true, 2},
      {{1 + 1e-13, 2}, true, 2},        {{1, 2.001}, false, 0},         {{kNaN, 1, 2}, false, 0},
  };
  for (const Case& c : cases) {
    // Preset to a value no case expects, so a failed detection is seen to write 0 rather than
    // leave the variable alone.
    int32_t length = 99;
    EXPECT_EQ(Q::TryDetectStaticSequence(c.values, length), c.found) << c.values.size();
    EXPECT_EQ(length, c.length);
  }
}

}  // namespace
}  // namespace vantor
