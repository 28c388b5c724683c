/*
 * Checks how many rows back and ahead a compiled expression declares that it reads, first against
 * fixed numbers, then in use. The second test evaluates each expression over a whole series and
 * again over sub-ranges, and matching rows must agree. A declared window that is too short would
 * show there as a large difference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/window.h"
#include "qa_test_util.h"

namespace vantor {
namespace {

using namespace testing;

TEST(QaWindowPairs, DeclaredPairs) {
  auto engine = QaEngine();
  struct Case {
    const char* expression;
    // Rows before the current one, which is not counted: a window of 4 has a lookback of 3.
    int32_t lookback;
    int32_t lookahead;
  };
  // Nested reads add up: a window of 3 over a shift of 5 reaches 2 + 5 = 7 rows back. With two
  // arguments each side takes the larger reach, so the covariance needs 3 back for $x and 1 ahead
  // for $y.
  const Case cases[] = {
      {"TSSum($x, 1)", 0, 0},
      {"TSSum(Ref($x, 5), 3)", 7, 0},
      {"TSSum($x, 1e10)", kUnbounded - 1, 0},
      {"TSCovariance($x, Ref($y, -1), 4)", 3, 1},
      {"TSPercentile($x, 0.5, 4)", 3, 0},
      // Every row reads the whole series, later rows included.
      {"TSPercentile($x, 0.5)", kUnbounded, kUnbounded},
      {"TSPctChange($x, 2)", 2, 0},
      {"TSPctChange($x, -3)", 0, 3},
      {"TSPctChange(Ref($x, -2), -1)", 0, 3},
      {"TSPctChange($x, -1e10)", 0, kUnbounded},
      {"TSSma($x, 3)", 2, 0},
      // The recursive smoothers read all history and keep what their argument reads ahead.
      {"TSSma(Ref($x, -2), 3, 1)", kUnbounded, 2},
      {"TSMacdCompat(Ref($x, -1))", kUnbounded, 1},
      {"TSRsiCompat(Ref($x, -4), 5)", kUnbounded, 4},
      {"TSBbUpper(Ref($x, -2), 3)", kUnbounded, 2},
      // A sequence's values are row positions: it and everything paired with it read all history.
      {"TSSequence(5)", kUnbounded, 0},
      {"TSCorr($x, TSSequence(5), 20)", kUnbounded, 0},
      {"TSRegBeta($x, TSSequence(3), 2)", kUnbounded, 0},
  };
  for (const Case& c : cases) {
    auto compiled = engine->Compile(c.expression);
    EXPECT_EQ(compiled->Lookback(), c.lookback) << c.expression;
    EXPECT_EQ(compiled->Lookahead(), c.lookahead) << c.expression;
  }
}

// Equal bits, or within rounding: a running state started at the slice's first row rounds differently
// from one started at row 0, but a row the declared pair leaves out changes a value grossly.
void ExpectSameRows(const std::vector<double>& range, const std::vector<double>& full, int32_t start,
                    const std::string& what) {
  for (size_t i = 0; i < range.size(); ++i) {
    // Element i of the range result belongs to row start + i of the series.
    const double a = range[i], b = full[start + i];
    if (SameBits(a, b)) continue;
    // The tolerance is 1e-9 absolute for values up to 1 and relative above that, about 5e-8 near
    // 50. A NaN or infinity on one side only is never close.
    const bool close = std::isfinite(a) && std::isfinite(b) &&
                       std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
    EXPECT_TRUE(close) << what << " row " << start + i << ": range " << a << ", full " << b;
  }
}

TEST(QaWindowPairs, RangeEvaluationReadsTheRowsItNeeds) {
  auto engine = QaEngine();
  std::vector<double> x, y, c, w;
  for (int i = 0; i < 160; ++i) {
    // The gaps in x (rows 5, 22, 39 and so on) and y (rows 7, 30, 53 and so on) never share a row
    // here, so two-argument operators meet rows with just one value missing.
    x.push_back(i % 17 == 5 ? std::nan("") : std::sin(i * 0.37) * 5 + i * 0.01);
    y.push_back(i % 23 == 7 ? std::nan("") : 50 + std::cos(i * 0.91) * 3);
    c.push_back(i % 3 == 0 ? 1.0 : 0.0);
    // Cycles through 1 to 6 and serves as the window argument of TSBbUpper($x, $w), so the window
    // changes from row to row.
    w.push_back(static_cast<double>(1 + i % 6));
  }
  const FactorDataPtr data = Columns({{"x", x}, {"y", y}, {"c", c}, {"w", w}});
  const char* expressions[] = {
      "TSSum($x, 3)", "TSMean(Ref($x, -2), 4)", "TSStd($x, 5)", "TSVar($x, 6, 0)", "TSMax($x, 4)",
      "TSMin(Ref($x, -3), 4)", "TSMedian($x, 5)", "TSRank($x, 7)", "TSSkew($x, 6)", "TSKurt($x, 8)",
      "TSMad($x, 5)", "TSZScore($x, 6)", "TSQuantile($x, 0.3, 6)", "TSPercentile($x, 0.3, 4)",
      "TSPercentile($x, 0.5)", "TSPercentile(Ref($x, -3), 0.8)", "TSCount($c > 0, 5)", "TSProd($x * 0.1 + 1, 4)",
      "TSDecayLinear($x, 6)", "TSArgMax($x, 5)", "TSLowDay(Ref($x, -1), 5)", "TSSumIf($x, 4, $c > 0)",
      "TSCovariance($x, $y, 5)", "TSCorr($x, Ref($y, -2), 6)", "TSCorr($x, TSSequence(5), 2)",
      "TSRegBeta($y, $x, 5)", "TSRegResi($y, TSSequence(4), 2)", "TSBbMiddle($x, 4)", "TSBbLower($x, 5)",
      "TSBbUpper($x, $w)", "TSBbUpper(Ref($x, -2), 3)", "TSSma($x, 4)", "TSSma(Ref($x, -2), 3, 1)",
      "TSMacdCompat(Ref($y, -1), 3, 7)", "TSRsiCompat(Ref($y, -4), 5)", "TSPctChange($x, -3)",
      "TSPctChange(Ref($x, -2), -1)", "TSPctChange($x, 4)", "TSPctChange($x, -1e10)", "TSPctChange($x, 1e10)",
      "TSSum($x, 1e10)", "TSMedian($x, 1e10)", "TSDecayLinear($x, 1e10)",
  };
  // Both ends are inclusive. The ranges cover single rows at either edge, the whole series, and
  // stretches close to the start or end, where windows run out of rows.
  const std::pair<int32_t, int32_t> ranges[] = {{0, 0}, {0, 159}, {40, 70}, {100, 159}, {159, 159}, {3, 9}, {150, 155}};
  for (const char* expression : expressions) {
    auto compiled = engine->Compile(expression);
    const std::vector<double> full = Values(compiled->Evaluate(data));
    for (const auto& [s, e] : ranges) {
      const std::vector<double> part = Values(compiled->Evaluate(data, nullptr, s, e));
      // ExpectSameRows takes its row count from the part alone, so a wrong length has to stop the
      // test here.
      ASSERT_EQ(part.size(), static_cast<size_t>(e - s + 1)) << expression;
      ExpectSameRows(part, full, s, std::string(expression) + " [" + std::to_string(s) + ", " + std::to_string(e) + "]");
    }
  }
}

}  // namespace
}  // namespace vantor
