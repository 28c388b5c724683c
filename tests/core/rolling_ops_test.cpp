/*
 * Tests the rolling kernels against hand-computed rows, plain recomputation of whole windows, and
 * each other. A table wraps the windowed kernels in one signature, so the shared rules on negative
 * windows, empty input, fresh results, departed infinities and huge windows run over all its
 * entries. The other tests take one family at a time, with reference helpers that rebuild a window
 * from scratch where the kernels keep running state. Many comparisons are exact to the bit, so
 * reordering a kernel's arithmetic can fail a test even when the mathematics is unchanged.
 */
#include "core/rolling_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/rolling_window_state.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::Doubles;
using testing::ExpectError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The two ends of the 32-bit range show whether window arithmetic wraps. The smallest value has no
// positive counterpart in 32 bits, so a kernel that simply negates a window would overflow on it.
constexpr int32_t kHuge = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinWindow = std::numeric_limits<int32_t>::min();

// NaN matches NaN; tolerance 0 means the same value (and the same sign of zero).
void ExpectValues(const DoubleArray& actual, const std::vector<double>& expected, double tolerance = 0,
                  const std::string& what = "") {
  // A fatal assertion leaves just this helper, and that is enough to keep the loop below from
  // indexing past the shorter array. The calling test carries on.
  ASSERT_EQ(actual.Size(), static_cast<int32_t>(expected.size())) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    const double a = actual[static_cast<int32_t>(i)], e = expected[i];
    // NaN must be handled first because it compares unequal to itself. Infinities then take the
    // exact branch even under a tolerance, since Inf minus Inf is NaN and a nearness check would
    // fail on equal infinities. The sign bit is compared as well because == treats 0 and -0 as
    // equal.
    if (std::isnan(e)) {
      EXPECT_TRUE(std::isnan(a)) << what << " row " << i << ": got " << a;
    } else if (tolerance == 0 || std::isinf(e)) {
      EXPECT_TRUE(a == e && std::signbit(a) == std::signbit(e)) << what << " row " << i << ": expected " << e
                                                                  << ", got " << a;
    } else {
      EXPECT_NEAR(a, e, tolerance) << what << " row " << i;
    }
  }
}

std::vector<double> Values(const DoubleArray& a) { return {a.begin(), a.end()}; }

using Kernel = std::function<DoubleArray(const DoubleArray&, int32_t)>;
struct NamedKernel {
  // Labels failure messages, and also selects the kernels that check their window before anything
  // else in the empty-input test, so renaming an entry can change what that test expects.
  const char* name;
  Kernel run;
};

// Every kernel whose window is checked, in its rolling/expanding form.
const std::vector<NamedKernel>& WindowedKernels() {
  // Built once, on the first call, and shared by the tests that loop over it. The pair kernels
  // receive the same series on both sides to fit the one-series signature, and the quantile is
  // fixed at 0.3, which usually falls between two values and so exercises interpolation.
  static const std::vector<NamedKernel> k = {
      {"sum", [](const DoubleArray& x, int32_t n) { return RollingOps::RollingSumMeanCore(x, n, false); }},
      {"mean", [](const DoubleArray& x, int32_t n) { return RollingOps::RollingSumMeanCore(x, n, true); }},
      {"count", RollingOps::Count},
      {"var", [](const DoubleArray& x, int32_t n) { return RollingOps::RollingVarStdCore(x, n, false); }},
      {"std", [](const DoubleArray& x, int32_t n) { return RollingOps::RollingVarStdCore(x, n, true); }},
      {"skew", RollingOps::RollingSkewPandas},
      {"kurt", RollingOps::RollingKurtPandas},
      {"max", [](const DoubleArray& x, int32_t n) { return RollingOps::RollingExtrema(x, n, true); }},
      {"min", [](const DoubleArray& x, int32_t n) { return RollingOps::RollingExtrema(x, n, false); }},
      {"idxmax", [](const DoubleArray& x, int32_t n) { return RollingOps::RollingIdxExtrema(x, n, true); }},
      {"idxmin", [](const DoubleArray& x, int32_t n) { return RollingOps::RollingIdxExtrema(x, n, false); }},
      {"quantile", [](const DoubleArray& x, int32_t n) { return RollingOps::Quantile(x, n, 0.3); }},
      {"mad", RollingOps::Mad},
      {"rank", RollingOps::Rank},
      {"wma", RollingOps::Wma},
      {"slope", RollingOps::Slope},
      {"rsquare", RollingOps::Rsquare},
      {"resi", RollingOps::Resi},
      {"cov", [](const DoubleArray& x, int32_t n) { return RollingOps::Cov(x, x, n); }},
      {"corr", [](const DoubleArray& x, int32_t n) { return RollingOps::Corr(x, x, n); }},
  };
  return k;
}

// ---- conventions ---------------------------------------------------------------------------------

TEST(RollingOps, NegativeWindowMessage) {
  const auto x = Doubles({1, 2, 3});
  for (const auto& k : WindowedKernels()) {
    for (int32_t n : {-1, kMinWindow}) {
      SCOPED_TRACE(k.name);
      ExpectError([&] { k.run(x, n); }, ErrorKind::ArgumentOutOfRange,
                  "window must be >= 0. (Parameter 'window')");
    }
  }
}

TEST(RollingOps, EmptyInputReturnsEmpty) {
  const auto empty = Doubles({});
  // An empty input never reaches the window check, except where the regression and pair kernels
  // check it first.
  for (const auto& k : WindowedKernels()) {
    const std::string name = k.name;
    const bool windowFirst = name == "slope" || name == "rsquare" || name == "resi" || name == "cov" || name == "corr";
    if (windowFirst) {
      ExpectError([&] { k.run(empty, -1); }, ErrorKind::ArgumentOutOfRange,
                  "window must be >= 0. (Parameter 'window')");
    } else {
      EXPECT_EQ(k.run(empty, -1).Size(), 0) << name;
    }
    EXPECT_EQ(k.run(empty, 5).Size(), 0) << name;
    EXPECT_EQ(k.run(DoubleArray(), 0).Size(), 0) << name;
  }
  // For shifts and differences a negative window is a valid look-ahead, so no window error is
  // possible here. The exponential mean does reject -1, but not before it has returned for an
  // empty input.
  EXPECT_EQ(RollingOps::Ref(empty, -3).Size(), 0);
  EXPECT_EQ(RollingOps::Delta(empty, -3).Size(), 0);
  EXPECT_EQ(RollingOps::DeltaSingle(empty, -3).Size(), 0);
  EXPECT_EQ(RollingOps::Ema(empty, -1).Size(), 0);
  EXPECT_EQ(RollingOps::ExpandingCustomEma(empty).Size(), 0);
}

TEST(RollingOps, ResultIsANewArray) {
  const auto x = Doubles({1, 2, 3});
  // With window 1 several kernels, such as sum, mean, max and min, reproduce the input values
  // exactly. That is where handing back the input itself would go unnoticed by a comparison of
  // values.
  for (const auto& k : WindowedKernels()) EXPECT_FALSE(k.run(x, 1).SameAs(x)) << k.name;
  // Window 1 gives a smoothing factor of 2 / (1 + 1) = 1, so the result equals the input value for
  // value and still has to be a separate array.
  const DoubleArray ema = RollingOps::Ema(x, 1);
  EXPECT_FALSE(ema.SameAs(x));
  ExpectValues(ema, {1, 2, 3});
  EXPECT_FALSE(RollingOps::Ref(x, 0).SameAs(x));
}

// ---- shift and difference --------------------------------------------------------------------------

TEST(RollingOps, RefAndDelta) {
  struct Case {
    // A positive n looks back n rows, a negative one looks ahead, and 0 refers to the first row of
    // the series throughout. The difference is the current value less that reference: for {1, 4,
    // 9} and n = -1, row 0 gives 1 - 4 = -3 and the last row has nothing ahead, hence NaN. A NaN
    // in row 0 therefore blanks the whole n = 0 result.
    std::vector<double> x;
    int32_t n;
    std::vector<double> ref, delta;
  } cases[] = {
      {{1, 2, 3}, 0, {1, 1, 1}, {0, 1, 2}},
      {{1, 2, 3}, -1, {2, 3, kNaN}, {-1, -1, kNaN}},
      {{1, 2, 3}, 5, {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}},
      {{1, 2, 3}, 1, {kNaN, 1, 2}, {kNaN, 1, 1}},
      {{1, 4, 9}, 0, {1, 1, 1}, {0, 3, 8}},
      {{1, 4, 9}, -1, {4, 9, kNaN}, {-3, -5, kNaN}},
      {{kNaN, 4, 9}, 0, {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}},
      // The extreme windows neither wrap nor overflow.
      {{1, 2, 3}, kHuge, {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}},
      {{1, 2, 3}, kMinWindow, {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}},
  };
  for (const auto& c : cases) {
    const auto x = Doubles(c.x);
    ExpectValues(RollingOps::Ref(x, c.n), c.ref, 0, "ref " + std::to_string(c.n));
    ExpectValues(RollingOps::Delta(x, c.n), c.delta, 0, "delta " + std::to_string(c.n));
    ExpectValues(RollingOps::DeltaSingle(x, c.n), c.delta, 0, "single delta " + std::to_string(c.n));
  }
  // The single-precision form rounds both values to float before subtracting.
  const DoubleArray single = RollingOps::DeltaSingle(Doubles({0.1, 0.3}), 1);
  // The expected value is subtracted in float and widened afterwards. The second check proves that
  // these inputs do tell the two precisions apart; without it, a double subtraction might pass as
  // well.
  EXPECT_EQ(single[1], static_cast<double>(0.3f - 0.1f));
  EXPECT_NE(single[1], 0.3 - 0.1);
}

// ---- sum, mean, count -------------------------------------------------------------------------------

TEST(RollingOps, SumMeanCount) {
  // Row 2 sees 1, NaN, 3: the sum is 4, and the mean is 4 / 2 = 2 because NaN rows are left out of
  // the divisor. By row 5 the window of 3 holds no valid value, so sum and mean are NaN whereas
  // the count is a plain 0. With n = 0 nothing leaves, and the last valid sum stays.
  const auto x = Doubles({1, kNaN, 3, kNaN, kNaN, kNaN});
  ExpectValues(RollingOps::RollingSumMeanCore(x, 3, true), {1, 1, 2, 3, 3, kNaN});
  ExpectValues(RollingOps::RollingSumMeanCore(x, 3, false), {1, 1, 4, 3, 3, kNaN});
  ExpectValues(RollingOps::RollingSumMeanCore(x, 0, false), {1, 1, 4, 4, 4, 4});
  ExpectValues(RollingOps::RollingSumMeanCore(x, 1, true), {1, kNaN, 3, kNaN, kNaN, kNaN});
  ExpectValues(RollingOps::Count(x, 3), {1, 1, 2, 1, 1, 0});
  ExpectValues(RollingOps::Count(x, 0), {1, 1, 2, 2, 2, 2});
  ExpectValues(RollingOps::Count(Doubles({kNaN, kNaN}), 2), {0, 0});
}

// ---- variance and standard deviation ----------------------------------------------------------------

TEST(RollingOps, VarianceBasics) {
  // The divisor is the number of valid values less one, so fewer than two give NaN. Row 1 has mean
  // 2 and squared deviations 1 + 1, hence 2 / 1 = 2. Rows 2 and 3 each pair one number with the
  // NaN and have no variance.
  ExpectValues(RollingOps::RollingVarStdCore(Doubles({1, 3, kNaN, 4}), 2, false), {kNaN, 2, kNaN, kNaN});
  ExpectValues(RollingOps::RollingVarStdCore(Doubles({1, 3, 5}), 3, false), {kNaN, 2, 4});
  ExpectValues(RollingOps::RollingVarStdCore(Doubles({1, 3, 5}), 3, true), {kNaN, std::sqrt(2.0), 2});
  ExpectValues(RollingOps::RollingVarStdCore(Doubles({1, 3, 5}), 0, false), {kNaN, 2, 4});
  ExpectValues(RollingOps::RollingVarStdCore(Doubles({1, 3, 5, 4}), 1, false), {kNaN, kNaN, kNaN, kNaN});
  ExpectValues(RollingOps::RollingVarStdCore(Doubles({1, kNaN, kNaN, 4, kNaN}), 3, true),
               {kNaN, kNaN, kNaN, kNaN, kNaN});
}

// A window of equal values is exactly 0, also when the running state still carries residue of the
// varied values that have left it.
TEST(RollingOps, ConstantWindowsAreExactZeros) {
  struct Case {
    std::vector<double> x;
    int32_t n;
    // Derived from the data: in the third case the 0.1 values begin at row 3, so with a window of
    // 3 the first window made of them alone ends at row 5. In the case with a NaN, row 6 covers
    // 1e-3, NaN, 1e-3, 1e-3, which still counts as constant.
    int firstZero;  // rows from here on are constant windows
  } cases[] = {
      {{0.1, 0.1, 0.1}, 3, 1},
      {{1e8 + 1, 1e8 + 1, 1e8 + 1}, 3, 1},
      {{3.7, -12.25, 8.1, 0.1, 0.1, 0.1, 0.1, 0.1}, 3, 5},
      {{1e8 + 1, 3, -1e5, 1e8 + 1, 1e8 + 1, 1e8 + 1, 1e8 + 1}, 3, 5},
      {{5.5, -3.25, 1e-3, 0, 0, 0, 0}, 3, 5},
      {{0.3, 0.7, 0.1, 1e-3, kNaN, 1e-3, 1e-3, 1e-3}, 4, 6},
      {{17.3, 2.9, -7.3, -7.3, -7.3, -7.3, -7.3, -7.3, -7.3}, 5, 6},
  };
  for (const auto& c : cases) {
    const auto x = Doubles(c.x);
    for (bool std : {false, true}) {
      const DoubleArray y = RollingOps::RollingVarStdCore(x, c.n, std);
      for (int32_t i = c.firstZero; i < y.Size(); ++i) {
        // The negative zero is refused too, as it would mean the result came out of leftover
        // arithmetic and was not set to 0.
        EXPECT_TRUE(y[i] == 0 && !std::signbit(y[i])) << "row " << i << " of case " << c.x[0] << ": " << y[i];
      }
    }
  }
  ExpectValues(RollingOps::RollingVarStdCore(Doubles({0.1, 0.1, 0.1}), 0, true), {kNaN, 0, 0});
}

TEST(RollingOps, VarianceGuardsKeepRealSpread) {
  // A spread of 10 around 1e8 is far above the rounding floor: it survives the guard and its repair.
  const DoubleArray y = RollingOps::RollingVarStdCore(Doubles({1e8 - 10, 1e8 + 10, 1e8, 1e8 + 5}), 3, false);
  // The deviations from 1e8 are -10, 10 and 0, so the variance is 200 / 2 = 100. One row later
  // they are 10, 0 and 5 with mean 5, which gives 50 / 2 = 25. Squares of values near 1e8 are
  // about 1e16, where doubles lie 2 apart, so sums of raw squares could not reach this tolerance.
  EXPECT_NEAR(y[2], 100, 1e-6);
  EXPECT_NEAR(y[3], 25, 1e-6);
  // Values that differ only in the last bits are not a constant window.
  const double a = 0.1, b = std::nextafter(0.1, 1.0);
  const DoubleArray z = RollingOps::RollingVarStdCore(Doubles({a, b, a}), 3, false);
  EXPECT_EQ(z[2], 0);  // below the relative floor: rounding noise
  // The variance is 2e-18 / 2 = 1e-18, tiny in absolute terms but large beside the squared values
  // themselves. A fixed absolute cutoff would wrongly flatten it to 0.
  EXPECT_GT(RollingOps::RollingVarStdCore(Doubles({1e-9, 3e-9, 2e-9}), 3, false)[2], 0);
}

// Below a variance of 1e-16 only a window of equal values is 0; a run of equal values that has partly
// left the window, or a NaN between equal values, does not decide it.
TEST(RollingOps, TinyVariancesAreZeroOnlyForEqualWindows) {
  // Row 3 holds three zeros and 3e-10, with a variance of about 2.25e-20: far under the limit, yet
  // not 0. Row 6 ends in a run of 1e-10 but 3e-10 is still inside, so it stays positive. Row 7 is
  // the first window from which 3e-10 has gone, and there the result must be 0.
  const auto x = Doubles({0, 0, 0, 3e-10, 1e-10, kNaN, 1e-10, 1e-10, 2e-10});
  for (bool std : {false, true}) {
    const DoubleArray y = RollingOps::RollingVarStdCore(x, 4, std);
    for (int32_t i : {3, 4, 5, 6, 8}) EXPECT_GT(y[i], 0) << "row " << i;
    EXPECT_EQ(y[7], 0);  // 1e-10, NaN, 1e-10, 1e-10
    const DoubleArray whole = RollingOps::RollingVarStdCore(x, kHuge, std);
    for (int32_t i = 3; i < whole.Size(); ++i) EXPECT_GT(whole[i], 0) << "whole history, row " << i;
  }
}

TEST(RollingOps, MomentHelpers) {
  int32_t count = 0;
  double mean = 0, m2 = 0;
  // The state is the count, the mean and the sum of squared deviations. For 2, 4, 9 the mean is 5
  // and the deviations give 9 + 1 + 16 = 26, so the variance is 26 / 2 = 13. Taking 2 out again
  // leaves 4 and 9 around 6.5, hence 2 * 2.5 * 2.5 = 12.5.
  for (double v : {2.0, 4.0, 9.0}) RollingOps::AddMoment2(count, mean, m2, v);
  EXPECT_EQ(count, 3);
  EXPECT_DOUBLE_EQ(mean, 5);
  EXPECT_DOUBLE_EQ(m2, 26);
  EXPECT_DOUBLE_EQ(RollingOps::VarStdFromM2(count, mean, m2, false), 13);
  RollingOps::RemoveMoment2(count, mean, m2, 2);
  EXPECT_EQ(count, 2);
  EXPECT_DOUBLE_EQ(mean, 6.5);
  EXPECT_DOUBLE_EQ(m2, 12.5);
  RollingOps::RemoveMoment2(count, mean, m2, 4);
  RollingOps::RemoveMoment2(count, mean, m2, 9);
  // Emptying the state has to give exact zeros, not merely small numbers, or the rounding residue
  // of departed values would leak into whatever is added next.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(mean, 0);
  EXPECT_EQ(m2, 0);
  RollingOps::RemoveMoment2(count, mean, m2, 9);  // nothing to remove
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(std::isnan(RollingOps::VarStdFromM2(1, 3, 0, false)));

  // Both bounds are inclusive. NaN rows are skipped, and at least two valid values are needed:
  // rows 0 to 2 hold 1, 1 and pass, while rows 0 to 1 hold a single 1 and do not. Zeros of either
  // sign count as equal, and a range whose end lies before its start is not constant.
  const std::vector<double> x = {kNaN, 1, 1, 0.0, -0.0, 2};
  struct Case {
    int32_t first, last;
    bool constant;
  } cases[] = {{0, 2, true}, {1, 1, false}, {0, 1, false}, {3, 4, true}, {1, 5, false}, {2, 1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(RollingOps::IsConstantWindow(x, c.first, c.last), c.constant) << c.first << ".." << c.last;
  }
  // The recomputation replaces whatever the state held and skips the NaN in row 0, which leaves
  // two ones. The next call ends at row 6 of a six-row series, one past the last index, and must
  // throw instead of reading beyond the data.
  RollingOps::RecomputeMoment2Window(x, 0, 2, count, mean, m2);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(mean, 1);
  EXPECT_EQ(m2, 0);
  EXPECT_THROW(RollingOps::RecomputeMoment2Window(x, 0, 6, count, mean, m2), FactorError);
  EXPECT_THROW(RollingOps::VarStdFromM2Rolling(x, 3, 6, count, mean, m2, false), FactorError);
  EXPECT_EQ(RollingOps::VarStdFromM2Rolling(x, 3, 2, count, mean, m2, false), 0);
}

// ---- skewness and kurtosis --------------------------------------------------------------------------

TEST(RollingOps, SkewKurtWindowLimits) {
  const auto x = Doubles({1, 4, 2, 8, 5, 7, 1, 3});
  // Skewness needs three valid values and kurtosis four, so a shorter window can never produce
  // one, however long the series is. With the smallest sufficient window the first number appears
  // at row 2 or row 3.
  for (int32_t n : {1, 2}) {
    for (double v : RollingOps::RollingSkewPandas(x, n)) EXPECT_TRUE(std::isnan(v)) << n;
  }
  for (int32_t n : {1, 2, 3}) {
    for (double v : RollingOps::RollingKurtPandas(x, n)) EXPECT_TRUE(std::isnan(v)) << n;
  }
  const DoubleArray s3 = RollingOps::RollingSkewPandas(x, 3);
  const DoubleArray k4 = RollingOps::RollingKurtPandas(x, 4);
  EXPECT_TRUE(std::isnan(s3[1]));
  EXPECT_FALSE(std::isnan(s3[2]));
  EXPECT_TRUE(std::isnan(k4[2]));
  EXPECT_FALSE(std::isnan(k4[3]));
}

TEST(RollingOps, SkewKurtValues) {
  const auto x = Doubles({1, 2, 3, 4, 10});
  const DoubleArray s = RollingOps::RollingSkewPandas(x, 0);
  EXPECT_TRUE(std::isnan(s[0]) && std::isnan(s[1]));
  EXPECT_NEAR(s[2], 0, 1e-14);
  EXPECT_NEAR(s[3], 0, 1e-14);
  // This is the bias-corrected skewness. The mean is 4, the squared deviations sum to 50 and the
  // cubed ones to 180, so the raw value is 36 / 10^1.5 = 1.1384, and the factor sqrt(5 * 4) / 3
  // raises it to 1.6971.
  EXPECT_NEAR(s[4], 1.6970562748477143, 1e-12);
  const DoubleArray k = RollingOps::RollingKurtPandas(x, 0);
  EXPECT_TRUE(std::isnan(k[2]));
  // Kurtosis is measured as excess over the normal distribution, with bias correction: four evenly
  // spaced values give -1.2. Adding 10 gives a raw excess of -0.212, which the correction turns
  // into 4 / 6 * (6 * -0.212 + 6) = 3.152.
  EXPECT_NEAR(k[3], -1.2, 1e-12);
  EXPECT_NEAR(k[4], 3.152, 1e-12);

  // A NaN is skipped, not counted.
  const DoubleArray sn = RollingOps::RollingSkewPandas(Doubles({1, 2, kNaN, 3, 4, 10}), 0);
  const DoubleArray kn = RollingOps::RollingKurtPandas(Doubles({1, 2, kNaN, 3, 4, 10}), 0);
  EXPECT_TRUE(std::isnan(sn[2]));
  EXPECT_NEAR(sn[5], s[4], 1e-12);
  EXPECT_NEAR(kn[5], k[4], 1e-12);

  // Equal values: 0 and -3 from the run counter, which values leaving do not shorten.
  EXPECT_EQ(RollingOps::RollingSkewPandas(Doubles({5, 5, 5}), 3)[2], 0);
  EXPECT_EQ(RollingOps::RollingKurtPandas(Doubles({5, 5, 5, 5}), 4)[3], -3);
  EXPECT_EQ(RollingOps::RollingSkewPandas(Doubles({1, 2, 5, 5, 5}), 3)[4], 0);
  // The 1 ends the run of fives, so a run length left over from earlier rows must not force a 0
  // here. The window 5, 5, 1 has the real skewness -sqrt(3).
  EXPECT_NEAR(RollingOps::RollingSkewPandas(Doubles({5, 5, 5, 5, 1}), 3)[4], -1.7320508075688772, 1e-12);
  EXPECT_EQ(RollingOps::RollingKurtPandas(Doubles({9, 2, 5, 5, 5, 5}), 4)[5], -3);

  // Values that differ only by rounding noise: NaN, not a huge statistic.
  EXPECT_TRUE(std::isnan(RollingOps::RollingSkewPandas(Doubles({1, 1 + 1e-9, 1}), 3)[2]));
  EXPECT_TRUE(std::isnan(RollingOps::RollingKurtPandas(Doubles({1, 1 + 1e-9, 1, 1 - 1e-9}), 4)[3]));
  for (double v : RollingOps::RollingSkewPandas(Doubles({kNaN, kNaN, kNaN}), 0)) EXPECT_TRUE(std::isnan(v));
}

// The statistic from power sums built with the public helpers over the given (shifted) values.
double SkewOf(const std::vector<double>& w, bool kurt) {
  RollingOps::PowerSums st;
  // NaN equals nothing, so the first value added cannot be mistaken for the continuation of a run
  // of equal values.
  st.Prev = kNaN;
  for (double v : w) kurt ? RollingOps::AddKurt(st, v) : RollingOps::AddSkew(st, v);
  // The leading 4 and 3 match the fewest values for which kurtosis and skewness exist. The caller
  // compares the result exactly, so these sums must be built by the same helpers and in the same
  // order as in the kernels.
  return kurt ? RollingOps::CalcKurtPandas(4, st.Nobs, st.Same, st.S[0], st.S[1], st.S[2], st.S[3])
              : RollingOps::CalcSkewPandas(3, st.Nobs, st.Same, st.S[0], st.S[1], st.S[2]);
}

// The data are shifted by their mean rounded half away from zero, unless the minimum lies 100000
// (kurtosis: 10000) or more below the mean. Each case gives other bits under the other shift.
TEST(RollingOps, SkewKurtShift) {
  struct Case {
    std::vector<double> x;
    bool kurt;
    // What the kernel is expected to subtract before it forms powers. In the second case the
    // minimum lies 99999.33 below the mean, just short of the limit, so the rounded mean 100000 is
    // used. The means ending in .5 pin the rounding: -12345.5 must become -12346, where rounding
    // upwards gives -12345, and 2.5 must become 3, where rounding to even gives 2.
    double shift;
  } cases[] = {
      {{0, 50000, 250000}, false, 0},                      // min exactly 100000 below the mean
      {{1, 50000, 250000}, false, 100000},                 // mean 100000.33
      {{0, 5000.3, 9999.9, 24999.8}, true, 0},             // min exactly 10000 below
      {{0.5, 3000.7, 10000.1, 26999.2}, true, 10000},      // mean 10000.125
      {{0, 5000, 10001, 25003}, true, 0},                  // mean 10001, min 10001 below
      {{3, 5003, 10001, 25001}, true, 10002},              // mean 10002, min 9999 below
      {{12345.2, 12345.3, 12345.6, 12345.9}, false, 12346},  // mean 12345.5
      {{-12345.2, -12345.3, -12345.6, -12345.9}, false, -12346},
      {{2.2, 2.3, 2.6, 2.9}, true, 3},
  };
  for (const auto& c : cases) {
    std::vector<double> w;
    for (double v : c.x) w.push_back(v - c.shift);
    const DoubleArray y = c.kurt ? RollingOps::RollingKurtPandas(Doubles(c.x), 0)
                                 : RollingOps::RollingSkewPandas(Doubles(c.x), 0);
    // With window 0 the last row covers the whole series, which makes it the row that corresponds
    // to the reference over all the values.
    const double got = y[y.Size() - 1];
    EXPECT_EQ(got, SkewOf(w, c.kurt)) << c.x[1];
  }
  // A search that starts from +Inf cannot by itself tell an all-NaN input from one whose smallest
  // value really is +Inf. The next two checks keep these apart: NaN for the first, +Inf for the
  // second.
  EXPECT_EQ(RollingOps::NanMin(std::vector<double>{kNaN, 3, -1, kNaN}), -1);
  EXPECT_TRUE(std::isnan(RollingOps::NanMin(std::vector<double>{kNaN})));
  EXPECT_EQ(RollingOps::NanMin(std::vector<double>{kInf}), kInf);
  double sum = 0, comp = 0;
  // Doubles just above 1 are about 2.2e-16 apart, so adding 1e-16 rounds straight back to 1. The
  // compensation term keeps the lost part until enough has gathered to move the sum.
  for (double v : {1.0, 1e-16, 1e-16, 1e-16, 1e-16}) RollingOps::KahanAdd(sum, comp, v);
  EXPECT_NEAR(sum, 1 + 4e-16, 1e-16);  // a plain sum would stay at 1
}

// ---- extrema and positions --------------------------------------------------------------------------

TEST(RollingOps, Extrema) {
  // NaN rows take up room in the window but never win. Row 5 sees 2, NaN, NaN and answers 2 for
  // both extremes; row 6 has no number left and gives NaN.
  const auto x = Doubles({1, kNaN, 3, 2, kNaN, kNaN, kNaN});
  ExpectValues(RollingOps::RollingExtrema(x, 3, true), {1, 1, 3, 3, 3, 2, kNaN});
  ExpectValues(RollingOps::RollingExtrema(x, 3, false), {1, 1, 1, 2, 2, 2, kNaN});
  ExpectValues(RollingOps::RollingExtrema(x, 0, true), {1, 1, 3, 3, 3, 3, 3});
  ExpectValues(RollingOps::RollingExtrema(x, 0, false), {1, 1, 1, 1, 1, 1, 1});
  ExpectValues(RollingOps::RollingExtrema(x, 1, true), {1, kNaN, 3, 2, kNaN, kNaN, kNaN});
  // Equal values keep the earliest: -0 stays the maximum of a window holding it before 0.
  ExpectValues(RollingOps::RollingExtrema(Doubles({-0.0, 0.0}), 2, true), {-0.0, -0.0});
  ExpectValues(RollingOps::RollingExtrema(Doubles({-0.0, 0.0}), 0, true), {-0.0, -0.0});
  // In a falling series the maximum is the oldest value and leaves at each step once the window is
  // full, so every newer, smaller value has to be remembered as a possible successor.
  ExpectValues(RollingOps::RollingExtrema(Doubles({5, 4, 3, 2, 1, 0}), 3, true), {5, 5, 5, 4, 3, 2});
}

TEST(RollingOps, ExtremaPositions) {
  struct Case {
    std::vector<double> x;
    int32_t n;
    bool isMax;
    // Positions count from 1 at the window's first row, not at the start of the series. For {1, 3,
    // 3, 0} with n = 3, row 3 sees 3, 3, 0 and answers 1, although that value was at position 2
    // one row before. A NaN beside valid values takes the position itself, as in {5, NaN, 1}, and
    // a window without valid values gives NaN.
    std::vector<double> expected;
  } cases[] = {
      {{1, 3, 2}, 3, true, {1, 2, 2}},
      {{1, 3, 3, 0}, 3, true, {1, 2, 2, 1}},
      {{5, kNaN, 1}, 3, true, {1, 2, 2}},
      {{5, kNaN, 1}, 3, false, {1, 2, 2}},
      {{kNaN, kNaN}, 3, true, {kNaN, kNaN}},
      {{3, 1, 2}, 0, false, {1, 2, 2}},
      {{3, kNaN, 9, 1}, 0, true, {1, 2, 2, 2}},
      {{kNaN, 4, 9, 1}, 2, true, {kNaN, 1, 2, 1}},
      {{4, 4, 4, 4}, 2, false, {1, 1, 1, 1}},
      {{1, 2, 3, 4, 5}, 1, true, {1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    ExpectValues(RollingOps::RollingIdxExtrema(Doubles(c.x), c.n, c.isMax), c.expected, 0,
                 "idx n=" + std::to_string(c.n));
  }
}

// Random series for the structures that must match a plain rescan bit for bit: runs of NaN, ties,
// both zeros and both infinities, besides ordinary values.
std::vector<double> Awkward(size_t rows, uint32_t seed) {
  // A fixed seed makes a failing row reproducible with the same standard library. Another library
  // may map the engine's output to different integers, so no test should rely on particular values
  // in the series.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<double> x(rows);
  for (size_t i = 0; i < rows; ++i) {
    const int r = pick(gen);
    if (r < 3) {
      const size_t run = static_cast<size_t>(pick(gen) % 30);
      // The run moves the outer index along with its own counter. Afterwards the index is at the
      // first row behind the run, which receives a 0 below because r is still under 3. If the run
      // reached the end of the series there is no such row, and the break prevents a write past
      // the vector.
      for (size_t k = 0; k < run && i < rows; ++k, ++i) x[i] = kNaN;
      if (i == rows) break;
    }
    // Ordinary values are quarters from -3 to 2.75. With just 24 of them ties are frequent, and
    // all are exact in binary, so equality between them is not blurred by rounding.
    x[i] = r < 10 ? 0.0 : r < 17 ? -0.0 : r < 20 ? kInf : r < 23 ? -kInf : static_cast<double>(pick(gen) % 24) / 4 - 3;
  }
  return x;
}

// The extreme and its position by rescanning each window: earliest of equal values, a NaN's position
// first when the window holds one.
TEST(RollingOps, ExtremaMatchRescans) {
  const std::vector<double> x = Awkward(2000, 11);
  const auto arr = Doubles(x);
  // The lengths include a window one row short of the series, one equal to it and one beyond it.
  // From 2000 on nothing ever leaves, so those results must match the expanding case, n = 0.
  for (int32_t n : {0, 1, 2, 3, 5, 20, 64, 250, 1999, 2000, 2001, kHuge}) {
    for (bool isMax : {true, false}) {
      const DoubleArray ext = RollingOps::RollingExtrema(arr, n, isMax);
      const DoubleArray pos = RollingOps::RollingIdxExtrema(arr, n, isMax);
      for (int64_t i = 0; i < static_cast<int64_t>(x.size()); ++i) {
        const int64_t first = n == 0 ? 0 : std::max<int64_t>(0, i - n + 1);
        int64_t best = -1, firstNaN = -1;
        for (int64_t j = first; j <= i; ++j) {
          if (std::isnan(x[j])) {
            // Strict comparison keeps the earliest of equal values, and it treats 0 and -0 as
            // equal, so the sign of a zero result shows which of them came first. NaN is filtered
            // out beforehand because a NaN taken as the best so far would never be beaten.
            if (firstNaN < 0) firstNaN = j;
          } else if (best < 0 || (isMax ? x[j] > x[best] : x[j] < x[best])) {
            best = j;
          }
        }
        const double e = best < 0 ? kNaN : x[best];
        const double a = ext[static_cast<int32_t>(i)];
        ASSERT_TRUE((std::isnan(e) && std::isnan(a)) || (a == e && std::signbit(a) == std::signbit(e)))
            << "n=" << n << " max=" << isMax << " row " << i << ": " << a << " vs " << e;
        // Without a valid value there is no position, even though a NaN was found. Otherwise the
        // first NaN has priority: in a window starting at row 10 with the best value in row 11 and
        // a NaN in row 12, the answer is 12 - 10 + 1 = 3.
        const double ep = best < 0 ? kNaN : static_cast<double>((firstNaN >= 0 ? firstNaN : best) - first + 1);
        const double ap = pos[static_cast<int32_t>(i)];
        ASSERT_TRUE((std::isnan(ep) && std::isnan(ap)) || ap == ep)
            << "idx n=" << n << " max=" << isMax << " row " << i << ": " << ap << " vs " << ep;
      }
    }
  }
}

// ---- quantile, rank, deviation ----------------------------------------------------------------------

TEST(RollingOps, QuantileAndMedian) {
  const auto x = Doubles({4, 1, 3, 2});
  // Sorted, the window is 1, 2, 3, 4, and the quantile sits at position (4 - 1) * q. For q = 0.5
  // that is 1.5, halfway between 2 and 3; for 0.25 it is 0.75, which gives 1 + 0.75 = 1.75.
  EXPECT_EQ(RollingOps::Quantile(x, 4, 0.5)[3], 2.5);
  EXPECT_EQ(RollingOps::Quantile(x, 4, 0.25)[3], 1.75);
  EXPECT_EQ(RollingOps::Quantile(x, 0, 1)[3], 4);
  EXPECT_EQ(RollingOps::Quantile(x, 0, 0)[3], 1);
  ExpectValues(RollingOps::Quantile(Doubles({kNaN, 7, kNaN, kNaN}), 2, 0.5), {kNaN, 7, 7, kNaN});
  // The fraction is tested before anything else: a bad one is reported for an empty series here,
  // and ahead of the equally bad window in the last check. NaN must be refused too, which a test
  // for q < 0 or q > 1 alone would let through.
  for (double q : {1.5, -0.1, kNaN}) {
    ExpectError([&] { RollingOps::Quantile(Doubles({}), 3, q); }, ErrorKind::ArgumentOutOfRange,
                "q must be in [0, 1]. (Parameter 'q')");
  }
  ExpectError([&] { RollingOps::Quantile(x, -1, 2); }, ErrorKind::ArgumentOutOfRange,
              "q must be in [0, 1]. (Parameter 'q')");
}

TEST(RollingOps, RankAndMad) {
  // Rank is the average position among equals, divided by the number of valid values. For the last
  // row of 1, 2, 2 one value is smaller and two are equal, so the rank is (1 + 1.5) / 3. A NaN
  // current row has no rank, and zeros of both signs tie.
  ExpectValues(RollingOps::Rank(Doubles({1, 2, 2}), 3), {1, 1, 2.5 / 3});
  ExpectValues(RollingOps::Rank(Doubles({3, kNaN, 1}), 3), {1, kNaN, 0.5});
  ExpectValues(RollingOps::Rank(Doubles({-0.0, 0.0, 0.0}), 0), {1, 0.75, 2.0 / 3});
  // The mean absolute deviation from the window's own mean. Row 3 holds NaN, 3, 8 with mean 5.5,
  // so it gives 2.5; with n = 0 the values 1, 3, 8 have mean 4 and give (3 + 1 + 4) / 3. A single
  // valid value gives 0, not NaN.
  ExpectValues(RollingOps::Mad(Doubles({1, kNaN, 3, 8}), 3), {0, 0, 1, 2.5});
  ExpectValues(RollingOps::Mad(Doubles({1, kNaN, 3, 8}), 0), {0, 0, 1, 8.0 / 3});
  ExpectValues(RollingOps::Mad(Doubles({kNaN, 2}), 1), {kNaN, 0});
}

// Reference for the order statistics: the window's valid values sorted afresh (with -0 before 0,
// the order the kernels promise for equal values).
std::vector<double> SortedWindow(const std::vector<double>& x, int64_t first, int64_t last) {
  std::vector<double> w;
  for (int64_t j = first; j <= last; ++j) {
    // Dropping NaN is also what makes the sort below valid, since a NaN would break the ordering
    // the comparator must provide.
    if (!std::isnan(x[j])) w.push_back(x[j]);
  }
  // Plain < would leave zeros of opposite sign in an arbitrary order, and the sign of a quantile
  // that lands on one of them would then be undefined for the exact comparison.
  std::sort(w.begin(), w.end(), [](double a, double b) {
    return a < b || (a == b && std::signbit(a) && !std::signbit(b));
  });
  return w;
}

double QuantileOf(const std::vector<double>& w, double q) {
  if (w.empty()) return kNaN;
  if (w.size() == 1) return w[0];
  const double pos = static_cast<double>(w.size() - 1) * q;
  const double lo = std::floor(pos), hi = std::ceil(pos);
  // A whole position returns the element itself. Interpolating would compute Inf - Inf = NaN for
  // an infinite element, and would turn -0 into 0 by adding a positive zero.
  if (lo == hi) return w[static_cast<size_t>(hi)];
  return (w[static_cast<size_t>(hi)] - w[static_cast<size_t>(lo)]) * (pos - lo) + w[static_cast<size_t>(lo)];
}

// Short windows keep a sorted buffer, long and expanding ones a rank tree: both must give exactly
// what sorting every window gives, ties, infinities and signed zeros included.
TEST(RollingOps, OrderStatisticsMatchSortedWindows) {
  constexpr int64_t kRows = 1500;
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<double> x(kRows);
  for (auto& v : x) {
    const int r = pick(gen);
    // This fill has single NaN rows, both zeros, +Inf and eighths from -2 to 2.875, so ties are
    // common. The -Inf values come with the second half, which is overwritten afterwards.
    v = r < 8 ? kNaN : r < 12 ? 0.0 : r < 16 ? -0.0 : r < 20 ? kInf : static_cast<double>(pick(gen) % 40) / 8 - 2;
  }
  // The second half: NaN runs, -Inf and more ties (short windows hold runs of zeros of both signs).
  const std::vector<double> tail = Awkward(kRows / 2, 5);
  std::copy(tail.begin(), tail.end(), x.begin() + kRows / 2);
  const auto arr = Doubles(x);
  const double qs[] = {0.0, 0.3, 0.5, 1.0};
  // Neighbouring lengths such as 64, 65, 66 and 192, 193 are there to expose a mismatch where the
  // kernel changes its data structure. The largest window exceeds the 1500 rows and never drops a
  // value.
  for (int32_t n : {0, 1, 2, 5, 7, 20, 64, 65, 66, 192, 193, 250, 1000, 1025, 1400, kHuge}) {
    std::vector<DoubleArray> quantiles;
    for (double q : qs) quantiles.push_back(RollingOps::Quantile(arr, n, q));
    const DoubleArray rank = RollingOps::Rank(arr, n);
    // Sorting a window afresh is slow, so the reference is built for every third row. The kernels
    // still ran over the full series, and an error in their running state would normally persist
    // into a checked row.
    for (int64_t i = 0; i < kRows; i += 3) {
      const int64_t first = n == 0 ? 0 : std::max<int64_t>(0, i - n + 1);
      const std::vector<double> w = SortedWindow(x, first, i);
      for (size_t k = 0; k < 4; ++k) {
        const double e = QuantileOf(w, qs[k]), a = quantiles[k][static_cast<int32_t>(i)];
        ASSERT_TRUE((std::isnan(e) && std::isnan(a)) || (a == e && std::signbit(a) == std::signbit(e)))
            << "n=" << n << " q=" << qs[k] << " row " << i << ": " << a << " vs " << e;
      }
      int64_t less = 0, equal = 0;
      for (double v : w) {
        less += v < x[i];
        equal += v == x[i];
      }
      // The equal count includes the current value itself, so a unique smallest value gets rank 1,
      // not 0. If the current value is a number the window holds at least that one, which rules
      // out a division by zero.
      const double e = std::isnan(x[i]) ? kNaN : (less + (equal + 1) * 0.5) / static_cast<double>(w.size());
      const double a = rank[static_cast<int32_t>(i)];
      ASSERT_TRUE((std::isnan(e) && std::isnan(a)) || a == e) << "rank n=" << n << " row " << i;
    }
  }
}

// ---- weighted and exponential means -----------------------------------------------------------------

TEST(RollingOps, WeightedMean) {
  // The weights rise with the row and sum to 1 over the window, and the weighted terms are then
  // averaged once more over the valid count. Row 1 has weights 1/3 and 2/3, giving (1/3 + 4/3) /
  // 2. A constant series therefore does not reproduce itself: 2, 2 would give 1.
  ExpectValues(RollingOps::Wma(Doubles({1, 2, 3}), 3), {1, (1.0 / 3 * 1 + 2.0 / 3 * 2) / 2, (1.0 / 6 + 4.0 / 6 + 9.0 / 6) / 3},
               1e-15);
  // NaN rows keep their weight share; only the valid ones are averaged.
  ExpectValues(RollingOps::Wma(Doubles({1, kNaN, 3, 4}), 3), {1, 1.0 / 3, (3 * 3.0 / 6 + 1.0 / 6) / 2, (3 * 2.0 / 6 + 4 * 3.0 / 6) / 2},
               1e-15);
  // The NaN holds the weight 1/3 and the 2 holds 2/3, so the single valid term is 4/3 and is
  // divided by 1. The remaining weight is not scaled back up to 1.
  ExpectValues(RollingOps::Wma(Doubles({kNaN, 2}), 0), {kNaN, 4.0 / 3});
}

TEST(RollingOps, ExponentialMeans) {
  const auto x = Doubles({1, kNaN, 3});
  ExpectValues(RollingOps::Ema(x, 1), {1, kNaN, 3});
  // Between 0 and 1 the argument is the smoothing factor itself; from 1 on the factor is 2 / (n +
  // 1), as the next check shows. The NaN row still ages the past: row 2 weighs the 1 by 0.5 * 0.5
  // = 0.25 and the 3 by 1, which gives 3.25 / 1.25 = 2.6.
  ExpectValues(RollingOps::Ema(x, 0.5), {1, 1, 2.6});
  ExpectValues(RollingOps::Ema(x, 2.5), Values(RollingOps::EwmMean(x, 2 / 3.5, false)));
  // With the flag set, NaN rows do not age the past, so the 1 keeps the weight 0.5 and row 2
  // becomes (0.5 + 3) / 1.5.
  ExpectValues(RollingOps::EwmMean(x, 0.5, true), {1, 1, 3.5 / 1.5});
  ExpectValues(RollingOps::Ema(Doubles({kNaN, 2, 4}), 3), {kNaN, 2, (2 * 0.5 + 4) / 1.5});
  // For n = 0 the decay depends on the number of rows so far, L, as 1 - 2 / (L + 1), so the
  // weights of the whole past change with each row. Row 1 uses 1/3: (1/3 + 2) / (4/3) = 1.75. Row
  // 2 uses 1/2: (0.25 + 1 + 3) / 1.75 = 17/7.
  ExpectValues(RollingOps::Ema(Doubles({1, 2, 3}), 0), {1, 1.75, 17.0 / 7}, 1e-15);
  // A NaN keeps its share of the divisor: the 2 has weight 1/3 against a total of 4/3, so the
  // result falls to 0.5 instead of repeating 2.
  ExpectValues(RollingOps::Ema(Doubles({2, kNaN}), 0), {2, 0.5}, 1e-15);
  ExpectValues(RollingOps::Ema(Doubles({kNaN, kNaN, 5}), 0), {kNaN, kNaN, 5 / ((1 - std::pow(0.5, 3)) / 0.5)}, 1e-15);

  for (double n : {-1.0, -0.5, -kInf}) {
    ExpectError([&] { RollingOps::Ema(x, n); }, ErrorKind::ArgumentOutOfRange, "N must be >= 0. (Parameter 'n')");
  }
  // NaN and +Inf are not below 0, so they get past the first check. The second one catches them: 2
  // / (Inf + 1) is 0, which lies outside the allowed range, and NaN stays NaN.
  for (double n : {kNaN, kInf}) {
    ExpectError([&] { RollingOps::Ema(x, n); }, ErrorKind::ArgumentOutOfRange,
                "alpha must be in (0, 1]. (Parameter 'alpha')");
  }
  for (double a : {0.0, -0.1, 1.5, kNaN}) {
    ExpectError([&] { RollingOps::EwmMean(x, a, false); }, ErrorKind::ArgumentOutOfRange,
                "alpha must be in (0, 1]. (Parameter 'alpha')");
  }
}

// ---- regression, covariance, correlation ------------------------------------------------------------

TEST(RollingOps, Regression) {
  struct Case {
    std::vector<double> x;
    int32_t n;
    // The value is regressed on its row position, and a NaN row keeps its place on that axis: 1,
    // NaN, 3 rises by 2 over two rows, so the slope is 1. Fewer than two valid values give NaN,
    // which must be decided by counting them, as the last case shows.
    std::vector<double> slope;
  } cases[] = {
      {{1, 2, 4}, 3, {kNaN, 1, 1.5}},
      {{1, kNaN, 3}, 3, {kNaN, kNaN, 1}},
      {{1, 2, 4, kNaN}, 3, {kNaN, 1, 1.5, 2}},
      {{5, kNaN, 9}, 0, {kNaN, kNaN, 2}},
      {{3, 1, 4, 1, 5}, 2, {kNaN, -2, 3, -3, 4}},
      {{3, 1, 4}, 1, {kNaN, kNaN, kNaN}},
      // One value left in the window: NaN, though the running sums' residue is not exactly 0/0.
      {{0.1, 0.7, 0.3, kNaN, kNaN, 0.2}, 3, {kNaN, 0.6, 0.1, -0.4, kNaN, kNaN}},
  };
  for (const auto& c : cases) {
    ExpectValues(RollingOps::Slope(Doubles(c.x), c.n), c.slope, 1e-12, "slope n=" + std::to_string(c.n));
  }
  const auto line = Doubles({1, 3, 5, 7, 9});
  ExpectValues(RollingOps::Resi(line, 3), {kNaN, 0, 0, 0, 0}, 1e-12);
  ExpectValues(RollingOps::Resi(line, 0), {kNaN, 0, 0, 0, 0}, 1e-12);
  ExpectValues(RollingOps::Rsquare(line, 3), {kNaN, 1, 1, 1, 1}, 1e-12);
  ExpectValues(RollingOps::Rsquare(line, 0), {kNaN, 1, 1, 1, 1}, 1e-12);
  // The residual belongs to the window's last row. In row 3 the valid points 2 and 7 lie two rows
  // apart, the slope is 2.5, and the line passes through 7, leaving 0. Row 2 is NaN because its
  // own value is, although a line could be fitted.
  ExpectValues(RollingOps::Resi(Doubles({1, 2, kNaN, 7}), 3), {kNaN, 0, kNaN, 7 - (2 + 5.0 / 2 * 2)}, 1e-12);
  // A constant series has no variation to explain, so R squared would be 0 / 0 and has to be NaN,
  // not 1.
  ExpectValues(RollingOps::Rsquare(Doubles({2, 2, 2, 2}), 3), {kNaN, kNaN, kNaN, kNaN});
  // A NaN current row still has a slope and R squared from the rest of the window.
  ExpectValues(RollingOps::Rsquare(Doubles({1, 2, 4, kNaN}), 3), {kNaN, 1, 81.0 / 84, 1},
               1e-12);
}

TEST(RollingOps, CovarianceAndCorrelation) {
  // A row counts only if both sides are numbers, so row 2 is left with the single pair 2, 4 and no
  // covariance. Row 1 has deviations of 0.5 and 1 on each side of the means, giving (0.5 + 0.5) /
  // 1 = 1.
  ExpectValues(RollingOps::Cov(Doubles({1, 2, kNaN}), Doubles({2, 4, 6}), 2), {kNaN, 1, kNaN});
  ExpectValues(RollingOps::Cov(Doubles({1, 2, 4}), Doubles({2, 4, 3}), 0), {kNaN, 1, 0.5}, 1e-12);
  const auto x = Doubles({1, 4, 2, 8, 5});
  // The second series is 2 * x + 1, so the correlation is 1 wherever two pairs exist. Negating x
  // gives -1 in the same way.
  ExpectValues(RollingOps::Corr(x, Doubles({3, 9, 5, 17, 11}), 3), {kNaN, 1, 1, 1, 1}, 1e-12);
  ExpectValues(RollingOps::Corr(x, Doubles({3, 9, 5, 17, 11}), 0), {kNaN, 1, 1, 1, 1}, 1e-12);
  ExpectValues(RollingOps::Corr(x, Doubles({-1, -4, -2, -8, -5}), 2), {kNaN, -1, -1, -1, -1}, 1e-12);
  // One side constant, or varying by less than a deviation of 2e-5: NaN.
  ExpectValues(RollingOps::Corr(x, Doubles({7, 7, 7, 7, 7}), 3), {kNaN, kNaN, kNaN, kNaN, kNaN});
  ExpectValues(RollingOps::Corr(x, Doubles({7, 7 + 1e-5, 7, 7 + 1e-5, 7}), 3), {kNaN, kNaN, kNaN, kNaN, kNaN});
  // For a window that departs from 7 by d in its middle row the deviation is d / sqrt(3). With d =
  // 1e-5 that is about 5.8e-6, under the floor of 2e-5; with d = 1e-4 it is about 5.8e-5 and the
  // correlation is kept.
  EXPECT_FALSE(std::isnan(RollingOps::Corr(x, Doubles({7, 7 + 1e-4, 7, 7 + 1e-4, 7}), 3)[4]));

  // The second length, -1, shows the order of the checks: a mismatch of sizes is reported before
  // the invalid window.
  for (int32_t n : {3, -1}) {
    ExpectError([&] { RollingOps::Cov(Doubles({1, 2}), Doubles({1}), n); }, ErrorKind::InvalidArgument,
                "x and y must have same length.");
    ExpectError([&] { RollingOps::Corr(Doubles({}), Doubles({1}), n); }, ErrorKind::InvalidArgument,
                "x and y must have same length.");
  }
  ExpectError([&] { RollingOps::ExpandingCov(Doubles({1, 2}), Doubles({1})); }, ErrorKind::InvalidArgument,
              "x and y must have same length.");
}

// ---- infinities -------------------------------------------------------------------------------------

TEST(RollingOps, InfinitiesInSumAndMean) {
  struct Case {
    std::vector<double> x;
    int32_t n;
    // In the second case row 1 holds both infinities and is NaN, yet row 3 must be back at 1 + 2 =
    // 3. Subtracting an infinity from a running sum leaves NaN for good, so infinities cannot
    // simply be added and removed like other values. With n = 0 they never leave and the -Inf
    // stays.
    std::vector<double> sum, mean;
  } cases[] = {
      {{kInf, 1, 2}, 1, {kInf, 1, 2}, {kInf, 1, 2}},
      {{kInf, -kInf, 1, 2}, 2, {kInf, kNaN, -kInf, 3}, {kInf, kNaN, -kInf, 1.5}},
      {{1, kInf, kInf, 4, 5}, 2, {1, kInf, kInf, kInf, 9}, {1, kInf, kInf, kInf, 4.5}},
      {{-kInf, kNaN, 2}, 0, {-kInf, -kInf, -kInf}, {-kInf, -kInf, -kInf}},
      {{kInf, kNaN, kNaN}, 2, {kInf, kInf, kNaN}, {kInf, kInf, kNaN}},
  };
  for (const auto& c : cases) {
    const auto x = Doubles(c.x);
    ExpectValues(RollingOps::RollingSumMeanCore(x, c.n, false), c.sum, 0, "sum");
    ExpectValues(RollingOps::RollingSumMeanCore(x, c.n, true), c.mean, 0, "mean");
  }
}

// Once an infinity has left the window, every kernel gives what it gives with a NaN in its place.
TEST(RollingOps, InfinitiesLeaveNoTrace) {
  std::mt19937 gen(11);
  std::normal_distribution<double> noise(0, 1);
  std::vector<double> base(120);
  for (auto& v : base) v = 50 + noise(gen);
  for (int64_t j : {30, 31, 70}) base[j] = kNaN;
  std::vector<double> withInf = base;
  // Rows 40 and 41 carry opposite signs and meet in any window longer than 1; rows 80 and 83 do so
  // once the window is longer than 3. The NaN rows at 30, 31 and 70 stay the same in both series,
  // so the infinities are the sole difference.
  const std::vector<int64_t> infRows = {5, 40, 41, 80, 83};
  std::vector<double> signs = {1, -1, 1, 1, -1};
  for (size_t k = 0; k < infRows.size(); ++k) withInf[infRows[k]] = signs[k] * kInf;
  std::vector<double> withNaN = base;
  for (int64_t j : infRows) withNaN[j] = kNaN;

  for (const auto& k : WindowedKernels()) {
    for (int32_t n : {1, 3, 7}) {
      const DoubleArray a = k.run(Doubles(withInf), n), b = k.run(Doubles(withNaN), n);
      for (int64_t i = 0; i < 120; ++i) {
        bool inWindow = false;
        // The window ending at row i covers rows i - n + 1 to i. Near the start i - n is negative,
        // which is why signed indexes are used.
        for (int64_t j : infRows) inWindow = inWindow || (j <= i && j > i - n);
        if (inWindow) continue;
        const double av = a[static_cast<int32_t>(i)], bv = b[static_cast<int32_t>(i)];
        if (std::isnan(bv)) {
          EXPECT_TRUE(std::isnan(av)) << k.name << " n=" << n << " row " << i << ": " << av;
        } else {
          // The tolerance grows with the size of the result, since the sums here are in the
          // hundreds while other kernels return values around 1. The two inputs may also lead a
          // kernel to rebuild its state at different rows, so equal bits are not required.
          EXPECT_NEAR(av, bv, 1e-9 * std::max(1.0, std::fabs(bv))) << k.name << " n=" << n << " row " << i;
        }
      }
    }
  }
  // The pair kernels, with the infinity on one side only.
  std::vector<double> other(120);
  for (auto& v : other) v = noise(gen);
  for (int32_t n : {3, 7}) {
    for (bool corr : {false, true}) {
      const DoubleArray a = corr ? RollingOps::Corr(Doubles(other), Doubles(withInf), n)
                                 : RollingOps::Cov(Doubles(other), Doubles(withInf), n);
      const DoubleArray b = corr ? RollingOps::Corr(Doubles(other), Doubles(withNaN), n)
                                 : RollingOps::Cov(Doubles(other), Doubles(withNaN), n);
      for (int64_t i = 0; i < 120; ++i) {
        bool inWindow = false;
        for (int64_t j : infRows) inWindow = inWindow || (j <= i && j > i - n);
        // Rows where the reference itself is NaN are passed over here, unlike in the loop above,
        // where the other result had to be NaN too.
        if (inWindow || std::isnan(b[static_cast<int32_t>(i)])) continue;
        EXPECT_NEAR(a[static_cast<int32_t>(i)], b[static_cast<int32_t>(i)], 1e-9) << corr << " row " << i;
      }
    }
  }
}

TEST(RollingOps, InfinitiesWithinTheWindow) {
  // Inside the window infinities follow IEEE arithmetic.
  ExpectValues(RollingOps::RollingVarStdCore(Doubles({kInf, 1, 2, 4, 8}), 3, false), {kNaN, kNaN, kNaN, 7.0 / 3, 28.0 / 3},
               1e-12);
  // Two values, Inf and 1, give Inf with a window of 2 but NaN in the window of 3 above. The
  // outcome for such rows depends on how the kernel does its arithmetic for the window, and both
  // are pinned. The last row holds 1 and 2 and is back at 0.5.
  ExpectValues(RollingOps::RollingVarStdCore(Doubles({kInf, 1, 2}), 2, false), {kNaN, kInf, 0.5});
  ExpectValues(RollingOps::Slope(Doubles({kInf, 1, 2, 4}), 3), {kNaN, kNaN, kNaN, 1.5}, 1e-12);
  ExpectValues(RollingOps::RollingExtrema(Doubles({1, kInf, 2, 3}), 2, true), {1, kInf, kInf, 3});
  ExpectValues(RollingOps::Cov(Doubles({1, kInf, 2, 3}), Doubles({1, 2, 3, 5}), 2), {kNaN, kNaN, kNaN, 1}, 1e-12);
  // Write covariance as the sum of products less the product of the sums over the count. Here Inf
  // times -1 makes the first part -Inf and the second +Inf, so the difference is -Inf. In the
  // check above both parts are +Inf and cancel to NaN.
  ExpectValues(RollingOps::Cov(Doubles({1, kInf, 2}), Doubles({3, -1, 4}), 3), {kNaN, -kInf, -kInf});
  // A covariance beside a remaining infinity is not disturbed by one that has left (Inf - Inf).
  ExpectValues(RollingOps::Cov(Doubles({kInf, 1, kInf, 2, 3, 4}), Doubles({1, 3, -1, 4, 5, 1}), 3),
               {kNaN, kNaN, kNaN, -kInf, -kInf, -1.5}, 1e-12);
  // With smoothing factor 1 the past has weight 0, an infinite past included.
  ExpectValues(RollingOps::Ema(Doubles({kInf, 1, kNaN, -kInf, 2}), 1), {kInf, 1, kNaN, -kInf, 2});
  // Below 1 an infinity keeps a positive weight for ever.
  ExpectValues(RollingOps::Ema(Doubles({kInf, 1, 2}), 0.5), {kInf, kInf, kInf});
}

// ---- the masks of the Rsquare and Corr nodes -------------------------------------------------------

// The floor test decides most rows without the root; near the boundary it must agree exactly.
TEST(RollingOps, RootFloorMatchesTheRoot) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> spread(-1e-8, 1e-8);
  for (double m : {1.0, 2.0, 6.0, 380.0, 62250.0, 4.6e18}) {
    // The test on the root is rewritten without it: sqrt(v / m) <= c becomes a comparison of v
    // with c * c * m. Rounding can make the two disagree close to that edge, so the samples crowd
    // around it, together with 0, Inf and NaN.
    const double edge = 2e-5 * 2e-5 * m;
    std::vector<double> as = {0, edge, std::nextafter(edge, 0), std::nextafter(edge, kInf), kInf, kNaN};
    for (int k = 0; k < 2000; ++k) as.push_back(edge * (1 + spread(gen)));
    // Around the quotient whose root rounds to the constant itself.
    double a = 2e-5 * 2e-5 * m;
    // A square root halves relative differences, so several quotients just above the squared
    // constant still round to the constant itself and pass the root test. Stepping through the
    // next 50 doubles covers that strip, where comparing with the edge alone would answer no.
    for (int k = 0; k < 50; ++k) as.push_back(a = std::nextafter(a, kInf));
    for (double v : as) {
      EXPECT_EQ(rolling::RootOfQuotientAtMost(v, m, 2e-5), std::sqrt(v / m) <= 2e-5) << v << " / " << m;
    }
  }
}

// The plain recipe of the masks: the kernel, then NaN where a series' own rolling std is at most 2e-5.
DoubleArray MaskedBySpread(const DoubleArray& r, const std::vector<DoubleArray>& sds) {
  std::vector<double> out(r.begin(), r.end());
  for (const auto& sd : sds) {
    for (size_t i = 0; i < out.size(); ++i) {
      // A NaN deviation masks nothing: the row keeps what the kernel gave. The bound is inclusive,
      // so a deviation of exactly 2e-5 blanks the row.
      if (!std::isnan(sd[static_cast<int32_t>(i)]) && std::fabs(sd[static_cast<int32_t>(i)]) <= 2e-5) out[i] = kNaN;
    }
  }
  return Doubles(out);
}

TEST(RollingOps, MaskedKernelsMatchTheirRecipe) {
  // Stretches whose spread crosses the floor both ways, NaN runs and an infinity, beside a walk.
  std::mt19937_64 gen(9);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> x(3000), y(3000);
  double level = 50;
  for (size_t i = 0; i < x.size(); ++i) {
    level += u(gen);
    // Blocks of 200 rows take turns. In the first the steps are about 7e-5 wide, which for a
    // uniform draw means a deviation near 2e-5, so windows fall on both sides of the floor. The
    // second has ordinary spread and the third is constant at 1000.
    const double scale = (i / 200) % 3 == 0 ? 7e-5 * (1 + u(gen)) : (i / 200) % 3 == 1 ? 1.0 : 0;
    x[i] = (i / 150) % 7 == 3 ? kNaN : 1000 + scale * u(gen);
    // The narrow stretches of 6.8e-5 have a deviation of about 1.96e-5, again close to the floor.
    // An infinity arrives every 400 rows, so the mask also has to recover after one has left the
    // window.
    y[i] = i % 400 == 17 ? kInf : (i / 90) % 5 == 2 ? 3.25 + 6.8e-5 * u(gen) : level;
  }
  const auto xa = Doubles(x), ya = Doubles(y);
  for (int32_t n : {0, 1, 2, 3, 5, 20, 250, 2999, kHuge}) {
    // An expanding window is not masked at all, so for n = 0 the plain kernel is the reference.
    // Otherwise the combined kernel must equal the two separate passes bit for bit, whatever work
    // it shares between them.
    ExpectValues(RollingOps::RsquareMaskedNearConstant(xa, n),
                 Values(n == 0 ? RollingOps::Rsquare(xa, n)
                               : MaskedBySpread(RollingOps::Rsquare(xa, n), {RollingOps::RollingVarStdCore(xa, n, true)})),
                 0, "rsquare n=" + std::to_string(n));
    // Either side being nearly flat is enough to blank a row. Each deviation is taken over the
    // series' own valid rows, including those where the other side is NaN and the correlation has
    // no pair.
    ExpectValues(RollingOps::CorrMaskedNearConstant(xa, ya, n),
                 Values(n == 0 ? RollingOps::Corr(xa, ya, n)
                               : MaskedBySpread(RollingOps::Corr(xa, ya, n), {RollingOps::RollingVarStdCore(xa, n, true),
                                                                             RollingOps::RollingVarStdCore(ya, n, true)})),
                 0, "corr n=" + std::to_string(n));
  }
  ExpectError([&] { RollingOps::RsquareMaskedNearConstant(xa, -1); }, ErrorKind::ArgumentOutOfRange,
              "window must be >= 0. (Parameter 'window')");
  ExpectError([&] { RollingOps::CorrMaskedNearConstant(xa, Doubles({1}), 5); }, ErrorKind::InvalidArgument,
              "x and y must have same length.");
}

// Rows are computed two at a time where that saves divisions, a lone last row on its own: every row of
// a prefix must equal the row of the whole series (NaN matching NaN), whichever way it was computed.
TEST(RollingOps, RowsDependOnlyOnTheirPast) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  // Prefixes of 1 to 60 rows are compared with the full 61, so both even lengths and odd ones,
  // with their lone last row, occur for each kernel.
  constexpr size_t kLen = 61;
  auto make = [&](auto value) {
    std::vector<double> v(kLen);
    for (size_t i = 0; i < kLen; ++i) v[i] = value(i);
    return v;
  };
  // The finite values of each series lie within 0.5 of one integer, so every prefix's mean rounds to it
  // and the skewness and kurtosis shift a prefix as they shift the whole series.
  const std::vector<std::vector<double>> series = {
      make([&](size_t i) { return i % 7 == 3 ? kNaN : 20 + 0.45 * std::sin(0.4 * static_cast<double>(i)); }),
      make([&](size_t i) { return i % 5 == 1 || i % 11 == 0 ? kNaN : 0.98 * u(gen); }),
      make([&](size_t i) { return 0.4 * static_cast<double>(i / 6 % 3) - 0.4; }),  // runs of equal values
      make([&](size_t i) { return i / 12 % 2 ? 1000 + 3e-5 * u(gen) : 1000 + 0.98 * u(gen); }),
      make([&](size_t i) { return i % 13 == 4 ? kInf : i % 17 == 9 ? -kInf : 0.98 * u(gen); }),
      make([&](size_t i) { return i < 30 ? kNaN : 1e6 + 0.98 * u(gen); }),
  };
  using Pair = std::function<DoubleArray(const DoubleArray&, const DoubleArray&, int32_t)>;
  // The one-series kernels ignore the second argument, so all seven fit one loop.
  const std::vector<std::pair<const char*, Pair>> kernels = {
      {"var", [](auto& x, auto&, int32_t n) { return RollingOps::RollingVarStdCore(x, n, false); }},
      {"std", [](auto& x, auto&, int32_t n) { return RollingOps::RollingVarStdCore(x, n, true); }},
      {"skew", [](auto& x, auto&, int32_t n) { return RollingOps::RollingSkewPandas(x, n); }},
      {"kurt", [](auto& x, auto&, int32_t n) { return RollingOps::RollingKurtPandas(x, n); }},
      {"corr", [](auto& x, auto& y, int32_t n) { return RollingOps::Corr(x, y, n); }},
      {"rsquare node", [](auto& x, auto&, int32_t n) { return RollingOps::RsquareMaskedNearConstant(x, n); }},
      {"corr node", [](auto& x, auto& y, int32_t n) { return RollingOps::CorrMaskedNearConstant(x, y, n); }},
  };
  for (size_t s = 0; s < series.size(); ++s) {
    const std::vector<double>& x = series[s];
    // The partner is the next series in the list, wrapping round at the end, so the two sides have
    // different NaN rows, flat runs and infinities.
    const std::vector<double>& y = series[(s + 1) % series.size()];
    for (int32_t n : {0, 1, 2, 3, 4, 5, 250}) {
      for (const auto& [name, run] : kernels) {
        const DoubleArray whole = run(Doubles(x), Doubles(y), n);
        for (size_t len = 1; len < kLen; ++len) {
          // The prefix is copied into an array of its own, so a kernel cannot peek at later rows.
          // The comparison below is exact: a row that came out differently alone than in a pair
          // fails even in its last bit.
          const DoubleArray part = run(Doubles({x.begin(), x.begin() + len}), Doubles({y.begin(), y.begin() + len}), n);
          ExpectValues(part, {whole.begin(), whole.begin() + len}, 0,
                       std::string(name) + " series " + std::to_string(s) + " n=" + std::to_string(n) +
                           " rows " + std::to_string(len));
        }
      }
    }
  }
}

// ---- huge windows -----------------------------------------------------------------------------------

TEST(RollingOps, HugeWindowOnShortSeries) {
  // The NaN keeps its position, so the last slope uses positions 0, 1, 2, 3 and 5 with mean 2.2.
  // Their squared deviations sum to 14.8 and the products with the values to 44 - 33 = 11, which
  // gives the 11 / 14.8 expected below.
  const auto x = Doubles({1, 2, 4, 3, kNaN, 5});
  // A window longer than the series never drops a row, so it must agree with the expanding form.
  // The small tolerance allows the two forms to take different arithmetic routes.
  for (const auto& k : WindowedKernels()) ExpectValues(k.run(x, kHuge), Values(k.run(x, 0)), 1e-12, k.name);
  // Far-away coordinates would round every square of the position sums to garbage.
  ExpectValues(RollingOps::Slope(x, kHuge), {kNaN, 1, 1.5, 0.8, 0.8, 11 / 14.8}, 1e-12);
  // No tolerance here: the weights have to come from the rows actually present. Dividing by the
  // weight total of the nominal window would shrink the results to almost nothing.
  ExpectValues(RollingOps::Wma(x, kHuge), Values(RollingOps::Wma(x, 0)));
  ExpectValues(RollingOps::Count(x, kHuge), {1, 2, 3, 4, 4, 5});
}

}  // namespace
}  // namespace vantor
