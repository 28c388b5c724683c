/*
 * Checks the default rolling operators from four sides: small cases worked out by hand, random
 * data against a direct rescan of each window, stored fixtures, and the rules for look-back,
 * argument counts and factory input. The operators are mostly constructed directly with a window
 * and run through Eval, which turns plain vectors into argument series and back, and ExpectSame
 * then compares bits. The rescans lean on the NivexRollingMath helpers, which therefore have tests
 * of their own at the top. Compiled expressions appear only where the look-back of a whole
 * expression matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/factor_engine.h"
#include "extension/default_rolling_operators.h"
#include "extension/factor_extension_registry.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::ExpectError;
using Values = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// The column of zeros only fixes the number of rows; the values under test arrive as arguments,
// not through this data.
FactorOperatorContext ContextOf(int32_t rows) {
  auto data = std::make_shared<const FactorData>(FieldList{{"x", DoubleArray::Filled(rows, 0)}}, std::nullopt,
                                                 Array<DateTime>());
  return FactorOperatorContext(data, nullptr);
}

// Evaluates over the rows of the first series; the window literal arrives as a constant series, as
// the custom-operator node passes it.
Values Eval(const IFactorOperator& op, const std::vector<Values>& series, std::vector<double> constants) {
  // at(0) makes a call without any series throw. All series of a case are expected to be as long
  // as the first.
  const int32_t rows = static_cast<int32_t>(series.at(0).size());
  std::vector<FactorSeries> args;
  // Series go in first and constants after them, matching signatures such as Vwap(price, volume,
  // window); swapping the two loops would put the window where the operator expects data.
  for (const Values& s : series) args.push_back(FactorSeries::From(DoubleArray::FromVector(s)));
  for (double c : constants) args.push_back(FactorSeries::Scalar(c, rows));
  const FactorSeries r = op.Evaluate(ContextOf(rows), args);
  EXPECT_EQ(r.Length(), rows);
  const DoubleArray& d = r.Doubles();
  return Values(d.begin(), d.end());
}

// Bit for bit, any NaN matching any NaN.
void ExpectSame(const Values& actual, const Values& expected, const std::string& what) {
  // Leaves this helper on a length mismatch, before the loop could index past the end of actual.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Comparing bits keeps -0 and +0 apart, which == would not. NaN is tested separately because
    // its payload bits and sign may differ between two equally valid results.
    const bool same = std::isnan(expected[i]) ? std::isnan(actual[i])
                                              : std::bit_cast<uint64_t>(actual[i]) == std::bit_cast<uint64_t>(expected[i]);
    EXPECT_TRUE(same) << what << " row " << i << ": " << actual[i] << " != " << expected[i];
  }
}

using OperatorOf = std::function<FactorOperatorPtr(int32_t window)>;

// Turns a class whose constructor takes just a window into a uniform factory, so operators of
// different types fit in one table. QuantileDiffOperator also needs q and is therefore wrapped by
// hand where it is used.
template <class Op>
OperatorOf Make() {
  return [](int32_t w) { return std::make_shared<Op>(w); };
}

// The rank position is p = q * (count - 1), and a fractional p blends the two neighbours. For
// count 4 and q 0.25, p is 0.75, which lies three quarters of the way from 1 to 2.
TEST(NivexRollingMath, QuantileInterpolatesBetweenClosestRanks) {
  const Values sorted = {1, 2, 4, 8};
  // The count argument, not the size of the buffer, says how many leading values take part; with
  // none of them there is no quantile.
  EXPECT_TRUE(std::isnan(NivexRollingMath::QuantileFromSortedBuffer(sorted, 0, 0.5)));
  // A single value is its own quantile whatever q is.
  EXPECT_EQ(NivexRollingMath::QuantileFromSortedBuffer(sorted, 1, 0.9), 1);
  EXPECT_EQ(NivexRollingMath::QuantileFromSortedBuffer(sorted, 3, 0.5), 2);     // p = 1, an exact rank
  EXPECT_EQ(NivexRollingMath::QuantileFromSortedBuffer(sorted, 4, 0.5), 3);     // 2 + (4 - 2) * 0.5
  EXPECT_EQ(NivexRollingMath::QuantileFromSortedBuffer(sorted, 4, 0.25), 1.75);  // 1 + 1 * 0.75
  EXPECT_EQ(NivexRollingMath::QuantileFromSortedBuffer(sorted, 4, 1), 8);
  EXPECT_EQ(NivexRollingMath::QuantileFromSortedBuffer(sorted, 4, 0), 1);
}

// The rank is that of the value at end within its window, counted from 1. In x the last 2 has one
// smaller value and shares ranks 2 and 3 with the other 2, hence 2.5; in y the last 1 is the
// smallest.
TEST(NivexRollingMath, RankPairAveragesTies) {
  const Values x = {1, 2, 2}, y = {3, 2, 1};
  double rx = 0, ry = 0;
  ASSERT_TRUE(NivexRollingMath::TryComputeRankPair(x, y, 2, 3, rx, ry));
  EXPECT_EQ(rx, 2.5);
  EXPECT_EQ(ry, 1);
  // -0 and +0 tie.
  ASSERT_TRUE(NivexRollingMath::TryComputeRankPair(Values{-0.0, 1, 0.0}, y, 2, 3, rx, ry));
  // The two zeros share ranks 1 and 2 even though their signs differ.
  EXPECT_EQ(rx, 1.5);
  const struct {
    Values x, y;
    // end is the index of the current row and window the number of rows up to and including it, so
    // end 1 with window 3 lacks a row.
    int64_t end, window;
  } refused[] = {
      {x, y, 1, 3},                 // incomplete
      {{1, 2, kNaN}, y, 2, 3},      // the current value is NaN
      {x, {3, kNaN, 1}, 2, 3},      // a NaN inside the other series' window
      {{kNaN, 2, 2}, y, 2, 2},      // a NaN that has left the window does not count
  };
  for (size_t k = 0; k < std::size(refused); ++k) {
    const bool ok = NivexRollingMath::TryComputeRankPair(refused[k].x, refused[k].y, refused[k].end,
                                                         refused[k].window, rx, ry);
    // The entry at index 3 is the one that must succeed: its NaN sits in row 0, while a window of
    // 2 ending at row 2 covers only rows 1 and 2. Inserting an entry before it means changing this
    // index.
    EXPECT_EQ(ok, k == 3) << k;
    if (!ok) {
      // A refusal has to overwrite the outputs. Before the first refused call rx still holds 1.5
      // from the check above, so leaving it untouched would show here.
      EXPECT_TRUE(std::isnan(rx) && std::isnan(ry)) << k;
    }
  }
}

struct Case {
  const char* name;
  OperatorOf make;
  // Used twice: for the constructor and, as a double, for the constant argument that follows the
  // series.
  int32_t window;
  std::vector<Values> series;
  Values expected;
};

Values Constant(size_t n, double v) { return Values(n, v); }

// Walks through the edge cases of the individual rules: ties, signed zeros, NaN entering and
// leaving the window, infinities, zero denominators and windows of one row.
TEST(DefaultRollingOperators, CasesOfTheRules) {
  const auto sub = Make<TsRankSubOperator>(), div = Make<TsRankDivOperator>(), vwap = Make<VwapOperator>(),
             iv = Make<IvOperator>(), snr = Make<SnrOperator>(), gap = Make<RollingGapOperator>(),
             ac = Make<AutoCorrOperator>(), xy = Make<XyRsquareOperator>(), bias = Make<BiasOperator>(),
             mar = Make<MarOperator>(), zs = Make<ZScoreOperator>();
  // Fixes q in the closure so that the result still takes only a window, like the factories from
  // Make.
  const auto qd = [](double q) {
    return OperatorOf([q](int32_t w) { return std::make_shared<QuantileDiffOperator>(q, w); });
  };
  const double n = kNaN;
  // Some values traced, rows counted from 0. In vwap row 1 is (1 * 1 + 2 * 3) / (1 + 3) = 7 / 4.
  // In snr row 3 the differences -1 and 2 sum to 1 and their magnitudes to 3, giving 1 / 3. In
  // quantile diff median the medians of rows 2 and 3 are 3 and 5, so the first result, 2, appears
  // only at row 3. In mar row 3 the returns 1 and -0.5 are each multiplied by the sign of the row
  // before, 1 and 1, and sum to 0.5.
  const Case cases[] = {
      {"rank sub ties", sub, 3, {{1, 2, 2}, {3, 2, 1}}, {n, n, 1.5}},
      {"rank div ties", div, 3, {{1, 2, 2}, {3, 2, 1}}, {n, n, 2.5}},
      {"rank sub -0 ties +0", sub, 3, {{-0.0, 1, 0.0}, {5, 5, 5}}, {n, n, -0.5}},
      {"rank sub NaN until it leaves", sub, 2, {{1, 2, 3, 4, 5}, {1, n, 1, 2, 3}}, {n, n, n, 0, 0}},
      {"rank sub w = 1", sub, 1, {{3, n, 1}, {2, 2, 2}}, {0, n, 0}},
      {"rank div infinities rank", div, 2, {{kInf, 1, -kInf}, {1, 2, 3}}, {n, 0.5, 0.5}},
      {"vwap", vwap, 2, {{1, 2, 3, 4}, {1, 3, 1, 1}}, {n, 7.0 / 4, 9.0 / 4, 3.5}},
      {"vwap infinite volume", vwap, 2, {{1, 2, 3, 4}, {1, kInf, 1, 1}}, {n, n, n, 3.5}},
      {"vwap zero price times infinity", vwap, 2, {{0, 2, 3}, {kInf, 1, 1}}, {n, n, 2.5}},
      {"vwap volumes summing to 0", vwap, 2, {{1, 2, 3}, {0, 0, 1}}, {n, n, 3}},
      {"vwap NaN price", vwap, 2, {{1, n, 3, 4}, {1, 1, 1, 1}}, {n, n, n, 3.5}},
      {"vwap w = 1", vwap, 1, {{1, 2}, {2, 0}}, {1, n}},
      {"iv w = 1", iv, 1, {{1, 2, 3}}, {n, n, n}},
      // 0.1 has an inexact mean; equal values still have no spread.
      {"iv equal window", iv, 3, {{0.1, 0.1, 0.1, 0.1}}, {n, n, n, n}},
      {"iv NaN", iv, 2, {{1, n, 3, 5}}, {n, n, n, 4 / std::sqrt(2.0)}},
      {"quantile diff median", qd(0.5), 3, {{1, 5, 3, 9}}, {n, n, n, 2}},
      {"quantile diff minimum", qd(0), 3, {{1, 5, 3, 9}}, {n, n, n, 2}},
      {"quantile diff maximum", qd(1), 3, {{1, 5, 3, 9}}, {n, n, n, 4}},
      {"quantile diff NaN", qd(0.5), 1, {{1, n, 3, 4}}, {n, n, n, 1}},
      {"snr", snr, 2, {{1, 2, 1, 3}}, {n, n, 0, 1.0 / 3}},
      {"snr flat", snr, 2, {{1, 1, 1, 2}}, {n, n, n, 1}},
      {"snr NaN difference", snr, 1, {{1, n, 3, 4}}, {n, n, n, 1}},
      {"gap NaN", gap, 2, {{1, n, 3, 5, 2}}, {n, n, n, 2, 3}},
      {"gap infinity enters and leaves", gap, 2, {{1, kInf, 2, 3}}, {n, kInf, kInf, 1}},
      {"gap both infinities", gap, 2, {{kInf, kInf, -kInf}}, {n, n, kInf}},
      {"gap w = 1", gap, 1, {{4, n, -kInf}}, {0, n, n}},
      {"autocorr w = 2", ac, 2, {{1, 2, 4, 8}}, {n, n, n, n}},
      {"autocorr line", ac, 4, {{1, 2, 3, 4, 5}}, {n, n, n, 1, 1}},
      {"autocorr alternating", ac, 3, {{1, 2, 1, 2}}, {n, n, -1, -1}},
      {"autocorr equal values", ac, 4, {Constant(6, 0.1)}, Constant(6, n)},
      // The lagged side (rows 1 .. 3) is constant while the leading side is not.
      {"autocorr equal lagged side", ac, 4, {{7, 0.1, 0.1, 0.1, 0.2}}, {n, n, n, n, n}},
      {"xy rsquare", xy, 3, {{1, 2, 3, 4}, {3, 2, 1, 2}}, {n, n, 1, 0}},
      {"xy rsquare equal side", xy, 3, {{1, 2, 3}, {0.1, 0.1, 0.1}}, {n, n, n}},
      {"xy rsquare NaN", xy, 2, {{1, 2, 3}, {n, 5, 4}}, {n, n, 1}},
      {"bias", bias, 2, {{1, 3, n, 4, 4}}, {n, 0.5, n, n, 0}},
      {"bias +infinity only", bias, 2, {{1, kInf, 2, 3}}, {n, n, n, 0.2}},
      {"bias both infinities", bias, 2, {{kInf, -kInf, 1}}, {n, n, n}},
      {"bias zero mean", bias, 2, {{1, -1, 2}}, {n, n, 3}},
      // r = [NaN, 1, 1, -0.5]; signs [-1 (no mean), 1, 1, -1].
      {"mar", mar, 2, {{1, 2, 4, 2}}, {n, n, 0, 0.5}},
      {"mar NaN return", mar, 1, {{1, 2, n, 4, 8}}, {n, -1, n, n, -1}},
      {"zscore expanding", zs, 0, {{1, 2, 3}}, {n, 0.5 / std::sqrt(0.5), 1}},
      {"zscore NaN", zs, 2, {{1, n, 3, 4}}, {n, n, n, 0.5 / std::sqrt(0.5)}},
      // A square that overflows leaves: the sums start afresh, so the next rows are as if it never was.
      {"zscore huge value leaves", zs, 2, {{1e200, 1, 2, 3}}, {n, n, 0.5 / std::sqrt(0.5), 0.5 / std::sqrt(0.5)}},
      {"zscore infinity leaves", zs, 2, {{-kInf, kInf, 2, 3}}, {n, n, n, 0.5 / std::sqrt(0.5)}},
      {"zscore infinities leave one by one", zs, 3, {{kInf, 1e200, kInf, 1, 2, 3}}, {n, n, n, n, n, 1}},
  };
  for (const Case& c : cases) {
    // A new operator for each case, so no result can depend on an earlier one.
    const FactorOperatorPtr op = c.make(c.window);
    ExpectSame(Eval(*op, c.series, {static_cast<double>(c.window)}), c.expected, c.name);
  }
}

// With 8 rows, none of these windows is ever complete. 9 is the smallest such window, while the
// other two strain the index arithmetic: 2 * (1 << 30) is 2^31, one more than int32 can hold, and
// adding a row index to kMax overflows as well.
TEST(DefaultRollingOperators, HugeWindowsAreAllNaN) {
  const Values x = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    const char* name;
    OperatorOf make;
    // How many input series the operator takes; the same x is passed for each of them.
    size_t series;
  } ops[] = {
      {"sub", Make<TsRankSubOperator>(), 2}, {"div", Make<TsRankDivOperator>(), 2}, {"vwap", Make<VwapOperator>(), 2},
      {"iv", Make<IvOperator>(), 1},         {"snr", Make<SnrOperator>(), 1},       {"gap", Make<RollingGapOperator>(), 1},
      {"ac", Make<AutoCorrOperator>(), 1},   {"xy", Make<XyRsquareOperator>(), 2},  {"bias", Make<BiasOperator>(), 1},
      {"mar", Make<MarOperator>(), 1},
      {"qd", [](int32_t w) { return std::make_shared<QuantileDiffOperator>(0.5, w); }, 1},
  };
  for (const auto& o : ops) {
    for (int32_t w : {kMax, 9, 1 << 30}) {
      const FactorOperatorPtr op = o.make(w);
      ExpectSame(Eval(*op, std::vector<Values>(o.series, x), {static_cast<double>(w)}), Constant(x.size(), kNaN), o.name);
    }
  }
  // The default z-score is produced from the second value on: a window beyond the rows is expanding.
  ZScoreOperator huge(kMax), expanding(0);
  // Both calls get the same constant 0, so the two operators differ only in the window given to
  // the constructor.
  ExpectSame(Eval(huge, {x}, {0}), Eval(expanding, {x}, {0}), "zscore");
  // Empty instruments give empty results.
  for (const auto& o : ops) EXPECT_TRUE(Eval(*o.make(3), std::vector<Values>(o.series), {3}).empty()) << o.name;
  // One series without values, not an empty list of series: Eval needs a first series to take the
  // row count from.
  EXPECT_TRUE(Eval(expanding, {Values{}}, {0}).empty());
}

// Booleans read as 1 and 0, a scalar stands for every row, and an array shorter than the rows is refused
// rather than read past its end.
TEST(DefaultRollingOperators, ArgumentsOfEveryKind) {
  const std::vector<FactorSeries> flags = {FactorSeries::From(testing::Bools({true, false, false, true})),
                                           FactorSeries::Scalar(2.0, 4)};
  // The largest minus the smallest flag in two rows: 1 - 0 at row 1, 0 - 0 at row 2 and 1 - 0 at
  // row 3. Row 0 has no complete window.
  const FactorSeries gap = RollingGapOperator(2).Evaluate(ContextOf(4), flags);
  ExpectSame(Values(gap.Doubles().begin(), gap.Doubles().end()), {kNaN, 1, 0, 1}, "bool");
  // A constant price makes the weighted mean that same price whatever the volumes are: at row 1,
  // (1.5 * 1 + 1.5 * 2) / 3 = 1.5.
  const std::vector<FactorSeries> scalarPrice = {FactorSeries::Scalar(1.5, 3),
                                                 FactorSeries::From(testing::Doubles({1, 2, 3})),
                                                 FactorSeries::Scalar(2.0, 3)};
  const FactorSeries vwap = VwapOperator(2).Evaluate(ContextOf(3), scalarPrice);
  ExpectSame(Values(vwap.Doubles().begin(), vwap.Doubles().end()), {kNaN, 1.5, 1.5}, "scalar");
  // Two values against a context of three rows; the constant window does cover all three.
  const std::vector<FactorSeries> shortArg = {FactorSeries::From(testing::Doubles({1, 2})), FactorSeries::Scalar(2.0, 3)};
  ExpectError([&] { IvOperator(2).Evaluate(ContextOf(3), shortArg); }, ErrorKind::ArgumentOutOfRange,
              "Index was out of range. Must be non-negative and less than the size of the collection.");
}

// The ordered windows (a sorted buffer for short windows, a rank tree for long ones) against a rescan
// of every window: ties, -0 and +0, NaN runs and infinities.
TEST(DefaultRollingOperators, OrderedWindowsMatchRescans) {
  // The standard fixes the sequence of this generator for a given seed, and the code takes
  // remainders instead of using the library's distributions, whose output may differ between
  // implementations. The data is therefore the same everywhere.
  std::mt19937_64 rng(11);
  const int32_t rows = 2600;
  Values x(rows), y(rows);
  for (int32_t i = 0; i < rows; ++i) {
    // Only nine values, -2 to 2 in steps of 0.5, so even short windows contain ties. y has just
    // five values for the same reason.
    x[i] = static_cast<double>(static_cast<int>(rng() % 9) - 4) * 0.5;
    y[i] = static_cast<double>(rng() % 5);
    // Turns about half of the zeros into -0, so both signs meet in one window and have to tie.
    if (x[i] == 0 && rng() % 2) x[i] = -0.0;
    if (rng() % 97 == 0) y[i] = kNaN;
    if (rng() % 211 == 0) x[i] = rng() % 2 ? kInf : -kInf;
  }
  // A run of NaN rather than a single one, so several have to leave before a window is valid
  // again. For w = 1030 the windows that miss the run end at rows 1029 to 1199 and from row 2233
  // on, since 1204 + 1030 - 1 = 2233.
  for (int32_t i = 1200; i < 1204; ++i) x[i] = kNaN;
  for (int32_t w : {1, 2, 7, 1030, 1500}) {
    TsRankSubOperator sub(w);
    TsRankDivOperator div(w);
    RollingGapOperator gap(w);
    const Values s = Eval(sub, {x, y}, {1.0 * w}), d = Eval(div, {x, y}, {1.0 * w}), g = Eval(gap, {x}, {1.0 * w});
    Values es(rows), ed(rows), eg(rows);
    for (int32_t i = 0; i < rows; ++i) {
      double rx, ry;
      // The reference ranks the current row from scratch in each window, using the helper that
      // RankPairAveragesTies pins with known numbers.
      const bool ok = NivexRollingMath::TryComputeRankPair(x, y, i, w, rx, ry);
      es[i] = ok ? rx - ry : kNaN;
      ed[i] = ok ? rx / ry : kNaN;
      // Rows with an incomplete window or a NaN in it keep this value.
      eg[i] = kNaN;
      if (i - w + 1 < 0) continue;
      const auto first = x.begin() + (i - w + 1), last = x.begin() + i + 1;
      // NaN has to be ruled out first: comparisons with it are false, so the largest and smallest
      // element found would depend on where the NaN stands.
      if (std::none_of(first, last, [](double v) { return std::isnan(v); }))
        eg[i] = *std::max_element(first, last) - *std::min_element(first, last);
    }
    ExpectSame(s, es, "rank sub " + std::to_string(w));
    ExpectSame(d, ed, "rank div " + std::to_string(w));
    ExpectSame(g, eg, "gap " + std::to_string(w));
    // 0 and 1 pick the smallest and largest value of the window, while 0.3 and 0.5 can fall
    // between two ranks.
    for (double q : {0.0, 0.3, 0.5, 1.0}) {
      QuantileDiffOperator qd(q, w);
      // Both start as NaN, so a difference whose earlier quantile was skipped or does not exist
      // comes out as NaN without a special case.
      Values expected(rows, kNaN), quantiles(rows, kNaN);
      for (int32_t i = w - 1; i < rows; ++i) {
        // A copy, because the sort below must not reorder x itself.
        Values win(x.begin() + (i - w + 1), x.begin() + i + 1);
        // Skipping here also protects the sort: NaN breaks the strict weak ordering that std::sort
        // requires, and the behaviour would be undefined.
        if (std::any_of(win.begin(), win.end(), [](double v) { return std::isnan(v); })) continue;
        std::sort(win.begin(), win.end());
        quantiles[i] = NivexRollingMath::QuantileFromSortedBuffer(win, w, q);
        // The guard matters for w = 1, where the loop starts at row 0 and there is no earlier row.
        // For larger windows the first difference that can be a number is at row w.
        if (i > 0) expected[i] = quantiles[i] - quantiles[i - 1];
      }
      // Numerically equal: a full sort orders -0 and +0 arbitrarily, which only the zero's sign shows.
      const Values actual = Eval(qd, {x}, {1.0 * w, q});
      // NaN needs its own branch because EXPECT_EQ on two NaN values fails.
      for (int32_t i = 0; i < rows; ++i) {
        if (std::isnan(expected[i]))
          EXPECT_TRUE(std::isnan(actual[i])) << w << " " << q << " row " << i;
        else
          EXPECT_EQ(actual[i], expected[i]) << w << " " << q << " row " << i;
      }
    }
  }
}

// ---- fixtures of tests/data/extension (gen_default_rolling.py): our rule transcribed operation by
// operation, checked there against pandas.

using Table = std::map<std::string, Values>;

// Reads a comma-separated table into columns keyed by header name. The map sorts its keys, so a
// caller who needs the columns in file order asks for them through order.
Table ReadCsv(const std::string& file, std::vector<std::string>* order = nullptr) {
  std::ifstream in(std::string(VN_TEST_DATA_DIR) + "/extension/" + file);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a table.
  EXPECT_TRUE(in.good()) << "missing fixture " << file;
  Table t;
  std::vector<std::string> names;
  std::string line;
  // A missing or empty file ends here with an empty table and leaves order untouched;
  // MatchFixtures then stops at its check on names.
  if (!std::getline(in, line)) return t;
  std::stringstream header(line);
  for (std::string name; std::getline(header, name, ',');) names.push_back(name);
  while (std::getline(in, line)) {
    std::stringstream row(line);
    size_t k = 0;
    // Cells beyond the header's columns are dropped. strtod understands nan and inf but turns an
    // empty or non-numeric cell into 0, so the fixtures must spell NaN out.
    for (std::string cell; std::getline(row, cell, ',') && k < names.size(); ++k)
      t[names[k]].push_back(std::strtod(cell.c_str(), nullptr));
  }
  if (order) *order = names;
  return t;
}

// The comparison is bit for bit, so the numbers in the CSV files need enough digits to read back
// as the same double.
TEST(DefaultRollingOperators, MatchFixtures) {
  const Table in = ReadCsv("rolling_inputs.csv");
  std::vector<std::string> names;
  const Table expected = ReadCsv("rolling_expected.csv", &names);
  ASSERT_FALSE(names.empty());
  // at() throws if an input column is missing, which fails the test instead of comparing against
  // an empty series.
  const Values &x = in.at("x"), &y = in.at("y"), &price = in.at("price"), &volume = in.at("volume");
  struct Family {
    OperatorOf make;
    std::vector<Values> series;
    std::vector<double> extra;  // constants after the window
  };
  // Keys are column names without their window. quantile_diff passes only the window, while
  // quantile_diff30 passes q as a third argument too, so both accepted argument counts are
  // exercised.
  const std::map<std::string, Family> families = {
      {"rank_sub", {Make<TsRankSubOperator>(), {x, y}, {}}},
      {"rank_div", {Make<TsRankDivOperator>(), {x, y}, {}}},
      {"iv", {Make<IvOperator>(), {x}, {}}},
      {"quantile_diff", {[](int32_t w) { return std::make_shared<QuantileDiffOperator>(0.5, w); }, {x}, {}}},
      {"quantile_diff30", {[](int32_t w) { return std::make_shared<QuantileDiffOperator>(0.3, w); }, {x}, {0.3}}},
      {"snr", {Make<SnrOperator>(), {x}, {}}},
      {"rolling_gap", {Make<RollingGapOperator>(), {x}, {}}},
      {"auto_corr", {Make<AutoCorrOperator>(), {x}, {}}},
      {"xy_rsquare", {Make<XyRsquareOperator>(), {x, y}, {}}},
      {"bias", {Make<BiasOperator>(), {x}, {}}},
      {"vwap", {Make<VwapOperator>(), {price, volume}, {}}},
      {"mar", {Make<MarOperator>(), {x}, {}}},
      {"zscore", {Make<ZScoreOperator>(), {x}, {}}},
  };
  int checked = 0;
  for (const std::string& column : names) {
    // Cuts at the last underscore because family names contain underscores themselves: rank_sub_5
    // would give the family rank_sub and the window 5.
    const size_t cut = column.rfind('_');
    // An unknown family throws here, so a new fixture column cannot go unnoticed; it needs an
    // entry in families.
    const Family& f = families.at(column.substr(0, cut));
    const int32_t w = std::stoi(column.substr(cut + 1));
    std::vector<double> constants = {static_cast<double>(w)};
    constants.insert(constants.end(), f.extra.begin(), f.extra.end());
    ExpectSame(Eval(*f.make(w), f.series, constants), expected.at(column), column);
    ++checked;
  }
  // Guards against fixtures that lost columns, which the loop alone would accept. Adding or
  // removing columns means updating this number.
  EXPECT_EQ(checked, 66);
}

// Evaluate checks the count itself, and the message has to show the signature in full.
TEST(DefaultRollingOperators, EvaluateChecksTheArgumentCount) {
  const std::pair<FactorOperatorPtr, const char*> cases[] = {
      {std::make_shared<TsRankSubOperator>(2), "TsRankSub expects 3 expression arguments: TsRankSub(x, y, window)."},
      {std::make_shared<TsRankDivOperator>(2), "TsRankDiv expects 3 expression arguments: TsRankDiv(x, y, window)."},
      {std::make_shared<VwapOperator>(2), "Vwap expects 3 expression arguments: Vwap(price, volume, window)."},
      {std::make_shared<IvOperator>(2), "Iv expects 2 expression arguments: Iv(x, window)."},
      {std::make_shared<QuantileDiffOperator>(0.5, 2),
       "QuantileDiff expects 2 or 3 expression args: QuantileDiff(x, window[, q])."},
      {std::make_shared<SnrOperator>(2), "Snr expects 2 expression arguments: Snr(x, window)."},
      {std::make_shared<RollingGapOperator>(2), "RollingGap expects 2 expression arguments: RollingGap(x, window)."},
      {std::make_shared<AutoCorrOperator>(2), "AutoCorr expects 2 expression arguments: AutoCorr(x, window)."},
      {std::make_shared<XyRsquareOperator>(2), "XyRsquare expects 3 expression arguments: XyRsquare(x, y, window)."},
      {std::make_shared<BiasOperator>(2), "Bias expects 2 expression arguments: Bias(x, window)."},
      {std::make_shared<MarOperator>(2), "Mar expects 2 expression arguments: Mar(x, window)."},
      {std::make_shared<ZScoreOperator>(2), "ZScore expects 2 expression arguments: ZScore(x, N)."},
  };
  const FactorSeries s = FactorSeries::Scalar(1.0, 3);
  // One and four are wrong counts for all operators in the table, whose signatures take two or
  // three arguments.
  const std::vector<FactorSeries> one(1, s), four(4, s);
  for (const auto& [op, text] : cases) {
    ExpectError([&] { op->Evaluate(ContextOf(3), one); }, ErrorKind::Format, text);
    ExpectError([&] { op->Evaluate(ContextOf(3), four); }, ErrorKind::Format, text);
  }
  // Three arguments pass the quantile difference, two and three the pairwise ones only as stated.
  EXPECT_EQ(std::make_shared<QuantileDiffOperator>(0.5, 2)->Evaluate(ContextOf(3), {four.data(), 3}).Length(), 3);
  // Uses only the first two of the four series: enough for the single-input operators, but one
  // short for a pairwise one.
  ExpectError([&] { TsRankSubOperator(2).Evaluate(ContextOf(3), {four.data(), 2}); }, ErrorKind::Format,
              "TsRankSub expects 3 expression arguments: TsRankSub(x, y, window).");
}

TEST(DefaultRollingOperators, WindowRule) {
  // The pairs are look-back and look-ahead. Most operators below first take the larger of each, 5
  // and 2, and then extend the look-back.
  const std::vector<WindowPair> args = {{3, 0}, {5, 2}};
  const struct {
    FactorOperatorPtr op;
    WindowPair expected;
  } cases[] = {
      {std::make_shared<TsRankSubOperator>(4), {8, 2}},
      {std::make_shared<TsRankDivOperator>(1), {5, 2}},
      {std::make_shared<VwapOperator>(4), {8, 2}},
      {std::make_shared<IvOperator>(4), {8, 2}},
      {std::make_shared<RollingGapOperator>(4), {8, 2}},
      {std::make_shared<AutoCorrOperator>(4), {8, 2}},
      {std::make_shared<XyRsquareOperator>(4), {8, 2}},
      {std::make_shared<BiasOperator>(4), {8, 2}},
      {std::make_shared<QuantileDiffOperator>(0.5, 4), {9, 2}},
      {std::make_shared<SnrOperator>(4), {9, 2}},
      {std::make_shared<MarOperator>(4), {13, 2}},
      // The doubling saturates before it extends.
      {std::make_shared<MarOperator>(1 << 30), {kMax, 2}},
      {std::make_shared<MarOperator>(kMax), {kMax, 2}},
      {std::make_shared<IvOperator>(kMax), {kMax, 2}},
      // Only the first argument's pair counts for the default z-score.
      {std::make_shared<ZScoreOperator>(4), {6, 0}},
      {std::make_shared<ZScoreOperator>(0), {3, 0}},
      {std::make_shared<ZScoreOperator>(kMax), {kMax, 0}},
  };
  for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(cases[k].op->GetExtendedWindowSize(args), cases[k].expected) << k;
  // Without arguments the z-score adds nothing, although its window is 5, while Iv starts from
  // zero and still adds 5 - 1 = 4.
  EXPECT_EQ(ZScoreOperator(5).GetExtendedWindowSize({}), (WindowPair{0, 0}));
  EXPECT_EQ(IvOperator(5).GetExtendedWindowSize({}), (WindowPair{4, 0}));
}

// The look-back of compiled expressions: literals up to 1e10 saturate to int32 max.
TEST(DefaultRollingOperators, CompiledLookback) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  FactorExtensionRegistry::RegisterDefaults(registry);
  FactorEngine engine(registry);
  // Saturation comes before the window rule: 1e10 becomes kMax and TSIv then subtracts one, while
  // the doubling in TSMar hits the limit again. Nested look-backs add up, 3 + 5 = 8 for
  // TSQuantileDiff over Ref. A literal within rounding distance of 2 counts as a window of 2, so
  // it looks back 1 row.
  const std::pair<const char*, int32_t> cases[] = {
      {"TSIv($close, 1e10)", kMax - 1},     {"TSIv($close, 20)", 19},
      {"TSMar($close, 5)", 10},             {"TSMar($close, 1073741824)", kMax},
      {"TSMar($close, 1e10)", kMax},        {"TSQuantileDiff(Ref($close, 3), 5)", 8},
      {"TSSnr($close, 5)", 5},              {"TSRankSub($close, $open, 2.0000000000001)", 1},
  };
  for (const auto& [text, lookback] : cases) EXPECT_EQ(engine.Compile(text)->Lookback(), lookback) << text;
}

// Fills in the create context by hand and changes it step by step, so the order of the checks
// matters: each one inherits what the earlier ones left in c.
TEST(DefaultRollingOperators, ZScoreFactory) {
  FactorOperatorCreateContext c;
  c.Name = "TSZScore";
  c.ExprCount = 2;
  FactorOperatorCreateArg x, n;
  x.ExprIndex = 0;
  // The second argument is both an expression and a numeric literal; the factory takes the window
  // from ConstNumber while IsConstNumber is set.
  n.ArgIndex = 1;
  n.ExprIndex = 1;
  n.IsConstNumber = true;
  c.Args = {x, n};
  for (double v : {0.0, 5.0, 1e10}) {
    c.Args[1].ConstNumber = v;
    const auto op = std::dynamic_pointer_cast<const ZScoreOperator>(FactorExtensionRegistry::ZScoreFactory(c));
    ASSERT_NE(op, nullptr);
    // 1e10 does not fit in int32 and casting it would be undefined, so the conditional sends it to
    // kMax and casts only the small values.
    EXPECT_EQ(op->Window(), v == 1e10 ? kMax : static_cast<int32_t>(v));
  }
  // 0 passed above as the expanding form, so -1 is the first integer to be refused.
  c.Args[1].ConstNumber = -1;
  ExpectError([&] { FactorExtensionRegistry::ZScoreFactory(c); }, ErrorKind::ArgumentOutOfRange,
              "ZScore window must be >= 0. (Parameter 'n')");
  c.Args[1].ConstNumber = 1.5;
  ExpectError([&] { FactorExtensionRegistry::ZScoreFactory(c); }, ErrorKind::ArgumentOutOfRange,
              "Expected an integer, got 1.5. (Parameter 'v')");
  // ConstNumber is still 1.5 here, yet the error is about the missing literal: the flag is checked
  // before the value.
  c.Args[1].IsConstNumber = false;
  ExpectError([&] { FactorExtensionRegistry::ZScoreFactory(c); }, ErrorKind::Format,
              "TSZScore argument 1 must be a numeric literal.");
  // The argument list and ExprCount shrink together. The count error must win over the missing
  // literal, since argument 1 no longer exists.
  c.Args.pop_back();
  c.ExprCount = 1;
  ExpectError([&] { FactorExtensionRegistry::ZScoreFactory(c); }, ErrorKind::Format,
              "TSZScore expects 2 expression args and 0 string args, got 1 expr and 0 string.");
}

}  // namespace
}  // namespace vantor
