/*
 * Checks the windowed operators in several ways: small inputs with known results, direct calls of
 * static helpers, the error texts for wrong argument counts, a slow reference that sorts every
 * window, and a time limit for enormous windows. Tests that go through the engine name their
 * columns x and y, so expressions reach them as $x and $y. Results are compared bit for bit where
 * rounding and the sign of zero matter. The tests share no data, but the last one also looks at
 * the process-wide scratch pool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/scratch_pool.h"
#include "extension/qa_pairwise_operators.h"
#include "extension/qa_rolling_operators.h"
#include "qa_test_util.h"

namespace vantor {
namespace {

using namespace testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  const char* expression;
  std::vector<double> x;
  std::vector<double> expected;
  // Left empty where the expression does not use $y.
  std::vector<double> y = {};
};

// Small inputs that show one rule each; $x and $y are the fields, $x > 0 is a condition.
TEST(QaOperatorCases, SmallInputsOneRuleEach) {
  auto engine = QaEngine();
  // Some rows worked out. TSRank row 2 sees 1, 2, 2: the tied ranks 2 and 3 average 2.5, over 3
  // values. TSCount adds its argument, so 1.5 stays 1.5 and only a condition yields a count.
  // TSPercentile without a window uses the whole series on every row: 1, 2, 4, inf has median 3.
  // TSArgMax counts from 0 at the window's start, TSHighDay from 1, and a tie takes the later row.
  // In TSSma with 3 and 1 the first value has decayed twice: (3 * 4/9 + 6) / (4/9 + 1) = 5.0769.
  const Case cases[] = {
      // Infinities are missing values for the pandas kinds, kept by the raw-value operators.
      {"TSSum($x, 3)", {2, kNaN, kInf, 5, 1}, {2, 2, 2, 5, 6}},
      {"TSSma($x, 3)", {2, kNaN, kInf, 5, 1}, {2, 2, kInf, kInf, kInf}},
      {"TSCount($x, 2)", {2, kNaN, kInf, -kInf}, {2, 2, kInf, kNaN}},
      // Window 1 rebuilds every row: a NaN row is NaN, the variance of one value NaN (ddof 1) or 0.
      {"TSSum($x, 1)", {-0.0, kNaN, 3}, {-0.0, kNaN, 3}},
      {"TSVar($x, 1)", {1, kNaN, 3}, {kNaN, kNaN, kNaN}},
      {"TSVar($x, 1, 0)", {1, kNaN, 3}, {0, kNaN, 0}},
      // ddof at or above the observation count gives NaN.
      {"TSVar($x, 3, 2)", {1, 2, 3}, {kNaN, kNaN, 2}},
      {"TSVar($x, 3, 3)", {1, 2, 3}, {kNaN, kNaN, kNaN}},
      // Runs of equal values are exact, NaN inside the run included.
      {"TSMean($x, 5)", {0.1, 0.1, kNaN, 0.1, 0.1, 0.1}, {0.1, 0.1, 0.1, 0.1, 0.1, 0.1}},
      {"TSStd($x, 5)", {0.1, 0.1, kNaN, 0.1, 0.1, 0.1}, {kNaN, 0, 0, 0, 0, 0}},
      {"TSSum($x, 5)", {0.1, 0.1, 0.1, 0.1, 0.1}, {0.1, 0.1 * 2, 0.1 * 3, 0.1 * 4, 0.1 * 5}},
      {"TSMean($x, 2)", {-0.0, -0.0, 2}, {-0.0, -0.0, 1}},
      {"TSRank($x, 3)", {1, 2, 2, kNaN}, {1, 1, (1 + 3 * 0.5) / 3, kNaN}},
      {"TSMad($x, 3)", {1, kNaN, 3, 4}, {0, kNaN, kNaN, kNaN}},
      {"TSMedian($x, 3)", {1, kNaN, 3, 4}, {1, 1, 2, 3.5}},
      {"TSSkew($x, 5)", {1, 2, 2, 2, 2}, {kNaN, kNaN, -0.7071067811865479, -1.1547005383792515, -1.4999999999999996}},
      {"TSSkew($x, 5)", {2, 2, 2}, {kNaN, kNaN, kNaN}},
      {"TSKurt($x, 4)", {1, 2, 4, kNaN}, {kNaN, kNaN, kNaN, kNaN}},
      // Equal values: 0 / 0, not an infinity.
      {"TSZScore($x, 3)", {2, 2, 2}, {kNaN, kNaN, kNaN}},
      {"TSDecayLinear($x, 3)", {1, 1, 1}, {1.0 / 6, 1.0 / 6 + 2.0 / 6, 1.0 / 6 + 2.0 / 6 + 3.0 / 6}},
      {"TSProd($x, 2)", {2, kNaN, 3, 4}, {2, kNaN, kNaN, 12}},
      {"TSArgMax($x, 3)", {1, 3, 2}, {0, 0, 1}},
      {"TSHighDay($x, 3)", {1, 3, 2}, {1, 1, 2}},
      {"TSArgMax($x, 2)", {5, 5}, {0, 1}},
      // A NaN in the window is the extreme at its first position.
      {"TSArgMin($x, 3)", {4, kNaN, 1, 2}, {0, 0, 1, 2}},
      {"TSLowDay($x, 2)", {kNaN, kNaN, 1}, {kNaN, kNaN, 2}},
      {"TSCount($x > 0, 3)", {1, -1, 1, 1}, {1, 1, 2, 2}},
      {"TSCount($x, 2)", {kNaN, kNaN, 1.5}, {kNaN, kNaN, 1.5}},
      {"TSSumIf($x, 2, $x > 0)", {1, kInf, -2}, {1, kInf, kInf}},
      {"TSPercentile($x, 0.5)", {4, kNaN, 1, kInf, 2}, {3, 3, 3, 3, 3}},
      {"TSPercentile($x, 1, 2)", {4, kNaN, 1, kInf, -kInf}, {4, 4, 1, kInf, kInf}},
      // Time index: the sequence's length is the window; a constant window correlates 0.
      // The index side in float32 lets |corr| exceed 1 by rounding.
      {"TSCorr($x, TSSequence(3), 20)", {1, 2, 4, 4, 4, 4},
       {kNaN, 1.0000000171142713, 0.9819805228678467, 0.8660254186058324, 0, 0}},
      {"TSCorr($x, $y, 3)", {1, 2, kNaN, 4}, {kNaN, 1, 1, 1}, {2, 4, 6, 8}},
      // A value missing on one side removes the row from both: fewer than 2 pairs is NaN.
      {"TSCorr($x, $y, 2)", {1, kNaN, 3, 4}, {kNaN, kNaN, kNaN, kNaN}, {2, 4, kNaN, 8}},
      // y = 1, 2, 3 then NaN is a sequence wherever it comes from, and its length is the window.
      {"TSCorr($x, $y, 2)", {3, 1, 2, 5}, {kNaN, -1.0000000171142713, -0.5000000085571357, 0.9607689392733827},
       {1, 2, 3, kNaN}},
      {"TSCorr($x, $y, 2)", {3, 1, 2, 5}, {kNaN, -1, 1, kNaN}, {1, 2, 4, kNaN}},
      {"TSRegBeta($x, TSSequence(3), 10)", {1, 2, 3}, {kNaN, kNaN, 1}},
      {"TSRegResi($x, TSSequence(3), 10)", {1, 2, 3}, {kNaN, kNaN, 0}},
      {"TSRegBeta($x, $y, 3)", {1, 2, 3}, {kNaN, kNaN, 2.0 * 2.0 / 5.0}, {2, 2, 2}},
      {"TSRegResi($x, $y, 2)", {1, kNaN, 3}, {kNaN, kNaN, kNaN}, {1, 5, kNaN}},
      {"TSBbUpper($x, 3)", {1, 2, 3}, {kNaN, 1.5 + std::sqrt(0.5), 3}},
      {"TSBbMiddle($x, 0)", {1, kInf, 3}, {1, kNaN, 3}},
      {"TSBbLower($x, 2.9)", {1, 2, 4}, {kNaN, 1.5 - std::sqrt(0.5), 3 - std::sqrt(2.0)}},
      // Windows per row: 0.5 and -1e300 are one row, 1e300 all rows so far; NaN and infinity give NaN.
      {"TSBbMiddle($x, $y)", {1, 2, 4, 8, 16}, {1, 2, 7.0 / 3, kNaN, kNaN}, {0.5, -1e300, 1e300, kNaN, kInf}},
      {"TSBbUpper($x, $y)", {1, 2, 4, 8}, {kNaN, kNaN, 3.8608585649852802, kNaN}, {0.5, -1e300, 1e300, -kInf}},
      // A NaN row decays the weight once and adds none.
      {"TSSma($x, 3, 1)", {3, kNaN, 6}, {3, 3, 5.076923076923077}},
      {"TSSma($x, 2, 2)", {3, kNaN, kNaN, 6, kNaN}, {3, 3, 3, 6, 6}},
      {"TSMacdCompat($x)", {3, 4, 5}, {0, 0.022435897435897356, 0.059597726726894784}},
      {"TSRsiCompat($x, 3)", {1, 2, 3, 5}, {kNaN, 100, 100, 100}},
      {"TSRsiCompat($x, 3)", {5, 3, 2, 1}, {kNaN, 0, 0, 0}},
      {"TSRsiCompat($x, 3)", {2, 2, 2}, {kNaN, kNaN, kNaN}},
      {"TSRsiCompat($x, 3)", {}, {}},
  };
  for (const Case& c : cases) {
    // Both columns need the same length, so an unused y becomes zeros, one for each row of x. For
    // the empty x it stays empty, which tests a series without rows.
    std::vector<double> y = c.y.empty() ? std::vector<double>(c.x.size(), 0.0) : c.y;
    const FactorDataPtr data = Columns({{"x", c.x}, {"y", y}});
    ExpectSameBits(Eval(*engine, c.expression, data), c.expected, c.expression);
  }
}

TEST(QaOperatorCases, TimeIndexPathIsTheCorrelationWithOneToLen) {
  const std::vector<double> x = {3, 1, 2, 5}, index = {1, 2, 3, 4};
  // By hand: the deviations of x are 0.25, -1.75, -0.75, 2.25 and those of the index -1.5, -0.5,
  // 0.5, 1.5. Their products sum to 3.5 and their squares to 8.75 and 5, so the result is 3.5 /
  // sqrt(43.75), about 0.52915.
  EXPECT_EQ(QaTsCorrOperator::CorrelationLikeQaSequencePath(x, index), 0.5291502544438251);
  // The braces pass a pointer and a length, here a view of the first row alone. One pair has no
  // spread, and the result is NaN.
  EXPECT_TRUE(std::isnan(QaTsCorrOperator::CorrelationLikeQaSequencePath({x.data(), 1}, {index.data(), 1})));
  const std::vector<double> withNaN = {kNaN, 1.0}, constant = {7.0, 7.0};
  // A NaN in the window makes the whole result NaN; the row is not dropped.
  EXPECT_TRUE(std::isnan(QaTsCorrOperator::CorrelationLikeQaSequencePath(withNaN, {index.data(), 2})));
  // A constant window gives 0 here, although its zero spread would make the plain formula 0 / 0.
  EXPECT_EQ(QaTsCorrOperator::CorrelationLikeQaSequencePath(constant, {index.data(), 2}), 0.0);
  ExpectError([&] { QaTsCorrOperator::CorrelationLikeQaSequencePath(x, {index.data(), 3}); },
              ErrorKind::InvalidArgument, "x/y window lengths must match.");
}

TEST(QaOperatorCases, StaticBollingerWindow) {
  // Starts at a value that none of the accepted windows below produces, so the checks on w show
  // that the call wrote it.
  int32_t w = -1;
  // A window column counts as static when all its rows hold practically one finite value. The
  // value is cut toward zero, so 3.9 becomes 3, and beyond the int32 range it stops at the nearest
  // limit.
  EXPECT_TRUE(QaBollingerOperator::TryGetStaticWindow(FactorSeries::Scalar(3.9, 4), 4, w));
  EXPECT_EQ(w, 3);
  EXPECT_TRUE(QaBollingerOperator::TryGetStaticWindow(FactorSeries::Scalar(1e300, 4), 4, w));
  EXPECT_EQ(w, 2147483647);
  EXPECT_TRUE(QaBollingerOperator::TryGetStaticWindow(FactorSeries::Scalar(-1e300, 4), 4, w));
  // The lowest int32 is written as a difference because 2147483648 on its own does not fit an int.
  EXPECT_EQ(w, -2147483647 - 1);
  // A difference of 1e-13 between rows still counts as the same window, while 3 against 3.1 does
  // not.
  EXPECT_TRUE(QaBollingerOperator::TryGetStaticWindow(FactorSeries::From(Doubles({3, 3 + 1e-13})), 2, w));
  EXPECT_FALSE(QaBollingerOperator::TryGetStaticWindow(FactorSeries::From(Doubles({3, 3.1})), 2, w));
  // NaN and infinity are no window, and with zero rows there is no value to take one from; each of
  // these returns false.
  EXPECT_FALSE(QaBollingerOperator::TryGetStaticWindow(FactorSeries::From(Doubles({3, kNaN})), 2, w));
  EXPECT_FALSE(QaBollingerOperator::TryGetStaticWindow(FactorSeries::Scalar(kInf, 2), 2, w));
  EXPECT_FALSE(QaBollingerOperator::TryGetStaticWindow(FactorSeries::Scalar(3.0, 0), 0, w));
}

TEST(QaOperatorCases, ArgumentCountsAtEvaluation) {
  const FactorDataPtr data = Columns({{"x", {1, 2}}});
  // The operators are called directly, without the engine, so the refusal has to come from
  // Evaluate itself.
  const FactorOperatorContext context(data, nullptr);
  const FactorSeries x = FactorSeries::From(Doubles({1, 2}));
  // Four is too many even for TSMacdCompat, which takes up to three. Every argument matches the
  // two rows of the data, so the count is the only thing wrong.
  const std::vector<FactorSeries> none, one{x}, two{x, x}, four{x, x, x, x};
  struct Case {
    FactorOperatorPtr op;
    // Points at one of the vectors above, which therefore have to outlive the table.
    const std::vector<FactorSeries>* args;
    const char* message;
  };
  const Case cases[] = {
      {std::make_shared<QaTsRollingOperator>(3, QaTsRollingKind::Median), &none,
       "Median expects at least 1 expression argument."},
      {std::make_shared<QaTsZscoreOperator>(3), &four, "TSZScore expects 1 or 2 expression args: TSZScore(x[, p])."},
      {std::make_shared<QaTsQuantileOperator>(0.5, 3), &none, "TSQuantile expects at least 1 expression argument."},
      {std::make_shared<QaPercentileOperator>(0.5, std::nullopt), &one,
       "TSPercentile expects 2 or 3 expression args: TSPercentile(x, q[, p])."},
      {std::make_shared<QaCountOperator>(3), &four, "COUNT expects 1 or 2 expression args: COUNT(cond[, p])."},
      {std::make_shared<QaRollingProductOperator>(3), &one, "TSProd expects 2 expression arguments: TSProd(x, p)."},
      {std::make_shared<QaDecayLinearOperator>(3), &one,
       "TSDecayLinear expects 2 expression arguments: TSDecayLinear(x, p)."},
      {std::make_shared<QaTsArgExtremeOperator>(3, true, false), &one,
       "TSArgMax/TSArgMin/TSHighDay/TSLowDay expects 2 expression arguments: F(x, p)."},
      {std::make_shared<QaSumIfOperator>(3), &two, "TSSumIf expects 3 expression arguments: TSSumIf(x, p, cond)."},
      {std::make_shared<QaTsCorrOperator>(3), &one, "TSCorr expects 2 or 3 expression args: TSCorr(x, y[, p])."},
      {std::make_shared<QaRollingCovOperator>(3), &two,
       "TSCovariance expects 3 expression arguments: TSCovariance(x, y, p)."},
      {std::make_shared<QaRollingRegressionOperator>(3, true), &two,
       "TSRegBeta/TSRegResi expects 3 expression arguments: F(y, x, p)."},
      {std::make_shared<QaBollingerOperator>(1), &one,
       "TSBbMiddle/TSBbUpper/TSBbLower expects 2 expression arguments: TSBb*(x, window)."},
      {std::make_shared<QaSmaOperator>(0.5), &one, "TSSma expects 2 or 3 expression args: TSSma(x, m[, n])."},
      {std::make_shared<QaMacdOperator>(2, 3), &four,
       "TSMacdCompat expects 1 to 3 expression args: TSMacdCompat(price[, short, long])."},
      {std::make_shared<QaRsiOperator>(3), &none,
       "TSRsiCompat expects 1 or 2 expression args: TSRsiCompat(price[, window])."},
  };
  for (const Case& c : cases)
    ExpectError([&] { c.op->Evaluate(context, *c.args); }, ErrorKind::Format, c.message);
}

// Takes a copy because it sorts. The input must not be empty, or h would be -0.5 and the index
// negative, and must hold no NaN, which std::sort cannot order.
double MedianBySort(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The middle position may fall between two values: for 4 values h is 1.5 and the result lies
  // halfway between v[1] and v[2], while for 5 values h is 2 and v[2] is returned unchanged.
  const double h = (static_cast<double>(v.size()) - 1.0) * 0.5;
  const size_t lo = static_cast<size_t>(std::floor(h)), hi = static_cast<size_t>(std::ceil(h));
  return lo == hi ? v[hi] : v[lo] + (v[hi] - v[lo]) * (h - static_cast<double>(lo));
}

// The running median absolute deviation against sorting every window afresh: ties, runs, both zeros,
// NaN runs that clear again, windows from 1 to beyond the series.
TEST(QaOperatorCases, MadMatchesSortingEveryWindow) {
  auto engine = QaEngine();
  std::vector<double> x;
  // A fixed start makes the series the same on every run and platform, unlike the standard
  // library's distributions. Unsigned arithmetic wraps modulo 2^64, which the recurrence relies
  // on.
  uint64_t state = 12345;
  for (int i = 0; i < 600; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top six bits give r from 0 to 63.
    const int r = static_cast<int>(state >> 58);
    // r below 3 gives NaN. From 3 to 7 it gives a zero, negative for odd r. From 8 to 19 it gives
    // 2, 3 or 4, which produces many ties. The rest spread from -4.44 to 11.47 in steps of 0.37.
    x.push_back(r < 3 ? kNaN : r < 8 ? 0.0 * (r % 2 ? -1 : 1) : r < 20 ? std::floor(r / 4.0) : (r - 32) * 0.37);
  }
  const FactorDataPtr data = Columns({{"x", x}});
  for (const char* w : {"1", "2", "3", "4", "5", "8", "20", "1e10"}) {
    // std::stoll would stop at the e and read 1e10 as 1, so the value the engine limits it to is
    // set by hand.
    const int64_t window = std::string(w) == "1e10" ? 2147483647 : std::stoll(w);
    std::vector<double> expected;
    for (int64_t i = 0; i < static_cast<int64_t>(x.size()); ++i) {
      // Near the start the window is cut to the rows that exist: with a window of 5, row 2 uses
      // rows 0 to 2.
      const int64_t first = std::max<int64_t>(0, i - window + 1);
      std::vector<double> win(x.begin() + first, x.begin() + i + 1);
      // Has to come before the sort, which cannot order NaN. Only rows whose window still holds
      // the NaN are blank, so results return once it has left.
      if (std::any_of(win.begin(), win.end(), [](double v) { return std::isnan(v); })) {
        expected.push_back(kNaN);
        continue;
      }
      const double med = MedianBySort(win);
      // The deviations replace the values in place, which is fine because med is already known and
      // win is built afresh for each row.
      for (double& v : win) v = std::fabs(v - med);
      expected.push_back(MedianBySort(win));
    }
    ExpectSameBits(Eval(*engine, std::string("TSMad($x, ") + w + ")", data), expected, w);
  }
}

// A window literal of 1e10 is 2147483647 rows: compiling costs nothing and evaluating costs what
// the rows cost, for every operator with a window.
TEST(QaOperatorCases, HugeWindowsCostWhatTheRowsCost) {
  auto engine = QaEngine();
  std::vector<double> x, y;
  for (int i = 0; i < 3000; ++i) {
    x.push_back(std::sin(i * 0.1));
    // Every 11th row of y, row 0 included, is missing, so operators that read both columns also
    // meet incomplete pairs under a huge window.
    y.push_back(i % 11 == 0 ? kNaN : std::cos(i * 0.3));
  }
  const FactorDataPtr data = Columns({{"x", x}, {"y", y}});
  // The window of TSBbLower is computed and not a literal: $x * 0 + 1e300 is 1e300 on every row,
  // far above int32.
  const char* expressions[] = {
      "TSSum($x, 1e10)", "TSStd($x, 1e10)", "TSMax($x, 1e10)", "TSMedian($x, 1e10)", "TSRank($x, 1e10)",
      "TSSkew($x, 1e10)", "TSMad($x, 1e10)", "TSZScore($x, 1e10)", "TSQuantile($x, 0.2, 1e10)",
      "TSPercentile($x, 0.2, 1e10)", "TSCount($x, 1e10)", "TSProd($x, 1e10)", "TSDecayLinear($x, 1e10)",
      "TSArgMin($x, 1e10)", "TSSumIf($x, 1e10, $y > 0)", "TSCovariance($x, $y, 1e10)", "TSCorr($x, $y, 1e10)",
      "TSRegBeta($x, $y, 1e10)", "TSBbUpper($x, 1e10)", "TSBbLower($x, $x * 0 + 1e300)", "TSSma($x, 1e10)",
      "TSMacdCompat($x, 1e10, 1e10)", "TSRsiCompat($x, 1e10)", "TSSequence(1e10)",
  };
  // The clock starts after the data is built. Each Eval takes the expression as text, so compiling
  // is timed together with evaluating.
  const auto begin = std::chrono::steady_clock::now();
  for (const char* e : expressions) {
    const std::vector<double> v = Eval(*engine, e, data);
    // Only the number of rows is checked here, because this test is about cost and not about
    // values.
    EXPECT_EQ(v.size(), x.size()) << e;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // About 0.2 s in a sanitizer build; a loop or a buffer over the window would take far longer.
  EXPECT_LT(seconds, 20.0);
  // Every buffer borrowed from the shared pool must be back by now. A count above 0 would mean
  // that an evaluation kept one.
  EXPECT_EQ(ScratchPool<double>::Shared().Outstanding(), 0u);
}

}  // namespace
}  // namespace vantor
