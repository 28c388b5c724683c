/*
 * Checks rolling-window nodes on three counts: the window a formula declares, the numbers it gives
 * and the errors it raises. One shared engine compiles each formula string, the root runs over a
 * small in-memory panel, and its series is compared bit for bit with the RollingOps kernel called
 * directly on the same column. Where a node does more than its kernel, by masking flat windows or
 * carrying a single-precision mark, the test builds the expected values itself. The last test
 * joins both halves: sub-ranges agree with a full run only if the declared lookback and lookahead
 * are large enough.
 */
#include "nodes/rolling_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/factor_engine.h"
#include "core/rolling_ops.h"
#include "nodes/elementwise_nodes.h"
#include "nodes/test_nodes.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::Doubles;
using testing::ExpectError;
using testing::FixedNode;
using testing::SameBits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both columns have 24 rows, as they share one panel, and one missing value each: row 2 here, row
// 8 in kB. The gaps fall on different rows, so two-operand nodes also meet rows where only one
// side is present.
const std::vector<double> kA = {3, 1, kNaN, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6};
const std::vector<double> kB = {2, 7, 1, 8, 2, 8, 1, 8, kNaN, 2, 8, 4, 5, 9, 0, 4, 5, 2, 3, 5, 3, 6, 0, 2};

// The date array stays empty: these tests address rows by position alone.
FactorDataPtr Panel(FieldList fields) {
  return std::make_shared<const FactorData>(fields, std::nullopt, Array<DateTime>());
}

FactorDataPtr AB() { return Panel({{"a", Doubles(kA)}, {"b", Doubles(kB)}}); }

// Created on first use and kept for the whole run. State that must not carry over between
// evaluations lives in the EvalContext instead.
FactorEngine& Engine() {
  static FactorEngine engine(nullptr);
  return engine;
}

// The root's series in a fresh context (precision marks included, which FactorValue drops).
Series EvalSeries(const std::string& text, const FactorDataPtr& data, bool float32 = false) {
  // f holds the tree that Root() refers to, so it has to stay in scope until Evaluate returns. The
  // context is sized from the node count because results are cached by node Id.
  CompiledFactorPtr f = Engine().Compile(text);
  EvalContext context(data, nullptr, f->NodeCount(), float32);
  return f->Root().Evaluate(context);
}

// The EXPECT checks report a boolean or scalar series without stopping, so the copy still runs and
// the caller may then fail on length as well.
std::vector<double> Values(const Series& s) {
  EXPECT_EQ(s.Kind, SeriesKind::Double);
  EXPECT_FALSE(s.IsScalar);
  return std::vector<double>(s.Doubles.begin(), s.Doubles.end());
}

// A bitwise match lets a NaN row equal a NaN row, which == would never allow, and gives no slack
// for rounding. ASSERT_EQ leaves only this helper: on a wrong length it skips the loop, which
// could otherwise index past the end of want, and the calling test goes on.
void ExpectSameValues(const std::vector<double>& got, const DoubleArray& want, const std::string& what) {
  ASSERT_EQ(got.size(), static_cast<size_t>(want.Size())) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(SameBits(got[i], want[static_cast<int32_t>(i)])) << what << " row " << i << ": " << got[i]
                                                                  << " vs " << want[static_cast<int32_t>(i)];
}

// ---- Construction and fields ----

TEST(RollingNodes, ConstructorsRejectMissingOperands) {
  NodePtr x = std::make_shared<FieldNode>("a");
  const std::string null = "Value cannot be null. (Parameter '";
  // The two-operand nodes check the left side first: Corr with both operands null still names x.
  // The y message appears only once x is valid, as the two checks after the loop show.
  const std::vector<std::function<void()>> xs = {
      [] { RefNode(nullptr, 1); },          [] { MeanNode(nullptr, 1); },     [] { DeltaNode(nullptr, 1); },
      [] { RsquareNode(nullptr, 1); },      [] { WmaNode(nullptr, 1); },      [] { QuantileNode(nullptr, 1, 0.5); },
      [] { EmaNode(nullptr, 0.5); },        [] { CorrNode(nullptr, nullptr, 1); },
      [&] { CovNode(nullptr, x, 1); },
  };
  for (const auto& make : xs) ExpectError(make, ErrorKind::ArgumentNull, null + "x')");
  ExpectError([&] { CorrNode(x, nullptr, 1); }, ErrorKind::ArgumentNull, null + "y')");
  ExpectError([&] { CovNode(x, nullptr, 1); }, ErrorKind::ArgumentNull, null + "y')");

  // Any window is stored as given; the kernels judge it at evaluation.
  MeanNode mean(x, -7);
  // A node built by hand rather than by Compile has Id -1.
  EXPECT_EQ(mean.Id, -1);
  EXPECT_EQ(mean.N(), -7);
  // A q of 2.5 lies outside [0, 1] and is still stored; like a bad window, it is refused only when
  // a series is evaluated.
  EXPECT_EQ(QuantileNode(x, 3, 2.5).Q(), 2.5);
  // N is a floating-point number for EMA, since a value below 1 acts as a smoothing factor and not
  // as a row count.
  EXPECT_EQ(EmaNode(x, -0.25).N(), -0.25);
}

TEST(RollingNodes, FieldsComeFromTheOperandsInOrder) {
  // The leading $ belongs to the formula syntax and is dropped from the field name, while the case
  // of "B" is kept.
  auto a = std::make_shared<FieldNode>("$a");
  auto b = std::make_shared<FieldNode>("B");
  CaseInsensitiveSet fields;
  // Corr visits its left operand first, so B comes before a even though a sits deeper, inside the
  // Mean.
  CorrNode(b, std::make_shared<MeanNode>(a, 3), 5).CollectFields(fields);
  EXPECT_EQ(fields.Items(), (std::vector<std::string>{"B", "a"}));
  CaseInsensitiveSet one;
  EmaNode(std::make_shared<RefNode>(a, 2), 0.5).CollectFields(one);
  EXPECT_EQ(one.Items(), (std::vector<std::string>{"a"}));
}

// ---- Window pairs ----

TEST(RollingNodes, WindowPairs) {
  constexpr int32_t kMax = kUnbounded;
  // One formula and the rows before and after the current one that it must declare.
  struct Case {
    std::string text;
    WindowPair pair;
  };
  // A window of N rows adds N - 1 to the operand's lookback and leaves its lookahead alone:
  // Mean(Ref($a, -2), 5) gives {4, 2}. Sums that pass the int32 range stop at kMax instead of
  // wrapping, as with 5 + 2147483646. A window of 0 adds nothing for the one-operand statistics
  // but makes Corr and Cov unbounded. For EMA, N below 1 needs a long history (18 rows at 0.5, 130
  // at 0.1), while from 1 up it counts rows, so 10 gives 9 and 2.5 gives 1.
  std::vector<Case> cases = {
      {"Ref($a, 5)", {5, 0}},
      {"Ref($a, -5)", {0, 5}},
      {"Ref(Ref($a, 3), 0)", {3, 0}},
      // Delta reads the row N back, like Ref (not N - 1 like a rolling window).
      {"Delta($a, 5)", {5, 0}},
      {"Delta($a, 1)", {1, 0}},
      {"Delta($a, -5)", {0, 5}},
      {"Delta(Ref($a, -2), 0)", {0, 2}},
      {"Ref($a, 2147483647)", {kMax, 0}},
      {"Ref($a, -1e10)", {0, kMax}},
      {"Delta($a, -1e10)", {0, kMax}},
      {"Mean(Ref($a, -2), 5)", {4, 2}},
      {"Mean(Ref($a, 2), 1)", {2, 0}},
      {"Mean($a, 0)", {0, 0}},
      {"Sum(Ref($a, 3), 0)", {3, 0}},
      {"Mean(Ref($a, 3), -10)", {3, 0}},
      {"Mean($a, 2147483647)", {2147483646, 0}},
      {"Mean(Ref($a, 5), 2147483647)", {kMax, 0}},
      {"Max(Ref($a, 2147483647), 5)", {kMax, 0}},
      {"Quantile($a, 5, 0.5)", {4, 0}},
      {"EMA($a, 0.5)", {18, 0}},
      {"EMA($a, 0.1)", {130, 0}},
      {"EMA($a, 10)", {9, 0}},
      {"EMA($a, 2.5)", {1, 0}},
      {"EMA(Ref($a, 2), 0)", {2, 0}},
      {"EMA($a, -3)", {0, 0}},
      {"Rolling($a, 0.5, 'mean')", {18, 0}},
      {"Rolling($a, 5, 'max')", {4, 0}},
      {"Rolling(Ref($a, 1), 0, 'sum')", {1, 0}},
      {"Corr(Ref($a, 2), Ref($b, -1), 10)", {11, 1}},
      {"Cov($a, Ref($b, 4), 3)", {6, 0}},
      {"Corr($a, $b, 0)", {kMax, 0}},
      {"Cov(Ref($a, -1), $b, 0)", {kMax, 1}},
      {"Cov(Ref($a, 2147483647), $b, 3)", {kMax, 0}},
  };
  // These one-operand statistics share the same rule, so two formulas are generated for each: a
  // window of 5 reaches 4 rows back, and a window of 0 passes the operand's lookahead of 3 through
  // unchanged.
  for (const char* name : {"Mean", "Sum", "Std", "Var", "Skew", "Kurt", "Max", "Min", "Med", "Mad", "Rank", "Count",
                           "Slope", "Rsquare", "Resi", "IdxMax", "IdxMin", "WMA"}) {
    cases.push_back({std::string(name) + "($a, 5)", {4, 0}});
    cases.push_back({std::string(name) + "(Ref($a, -3), 0)", {0, 3}});
  }
  // The pair is read from the compiled factor alone; no data is needed.
  for (const auto& c : cases) {
    CompiledFactorPtr f = Engine().Compile(c.text);
    EXPECT_EQ(f->Lookback(), c.pair.Lookback) << c.text;
    EXPECT_EQ(f->Lookahead(), c.pair.Lookahead) << c.text;
  }
  // The pair classes take the maximum of both operands' pairs, left first.
  auto l = std::make_shared<FixedNode>(Series{}, WindowPair{2, 1});
  auto r = std::make_shared<FixedNode>(Series{}, WindowPair{4, 0});
  // Back: max(2, 4) + 10 - 1 = 13. Ahead: max(1, 0) = 1. The maximum is taken per side, so the two
  // numbers come from different operands here.
  EXPECT_EQ(CovNode(l, r, 10).GetExtendedWindowSize(), (WindowPair{13, 1}));
  EXPECT_EQ(CorrNode(r, l, 0).GetExtendedWindowSize(), (WindowPair{kMax, 1}));
}

// ---- Each node runs its own kernel ----

TEST(RollingNodes, EachNodeCallsItsKernel) {
  using K = std::function<DoubleArray(const DoubleArray&, const DoubleArray&)>;
  // The kernel receives columns a and b in that order; one-operand cases ignore the second.
  struct Case {
    std::string text;
    K kernel;
  };
  // Neighbouring cases differ only in a flag or a constant, such as the true and false that
  // separate Mean from Sum or Max from Min, so a node wired to its sibling's flag fails here. Med
  // has no kernel of its own and must equal Quantile at 0.5. The last case names $b first and
  // swaps the kernel's arguments to match, which catches a node that mixes up its operands.
  const std::vector<Case> cases = {
      {"Ref($a, 2)", [](auto& v, auto&) { return RollingOps::Ref(v, 2); }},
      {"Ref($a, -2)", [](auto& v, auto&) { return RollingOps::Ref(v, -2); }},
      {"Mean($a, 3)", [](auto& v, auto&) { return RollingOps::RollingSumMeanCore(v, 3, true); }},
      {"Sum($a, 3)", [](auto& v, auto&) { return RollingOps::RollingSumMeanCore(v, 3, false); }},
      {"Std($a, 4)", [](auto& v, auto&) { return RollingOps::RollingVarStdCore(v, 4, true); }},
      {"Var($a, 4)", [](auto& v, auto&) { return RollingOps::RollingVarStdCore(v, 4, false); }},
      {"Skew($a, 5)", [](auto& v, auto&) { return RollingOps::RollingSkewPandas(v, 5); }},
      {"Kurt($a, 6)", [](auto& v, auto&) { return RollingOps::RollingKurtPandas(v, 6); }},
      {"Max($a, 3)", [](auto& v, auto&) { return RollingOps::RollingExtrema(v, 3, true); }},
      {"Min($a, 3)", [](auto& v, auto&) { return RollingOps::RollingExtrema(v, 3, false); }},
      {"IdxMax($a, 4)", [](auto& v, auto&) { return RollingOps::RollingIdxExtrema(v, 4, true); }},
      {"IdxMin($a, 4)", [](auto& v, auto&) { return RollingOps::RollingIdxExtrema(v, 4, false); }},
      {"Quantile($a, 5, 0.3)", [](auto& v, auto&) { return RollingOps::Quantile(v, 5, 0.3); }},
      {"Med($a, 4)", [](auto& v, auto&) { return RollingOps::Quantile(v, 4, 0.5); }},
      {"Mad($a, 4)", [](auto& v, auto&) { return RollingOps::Mad(v, 4); }},
      {"Rank($a, 5)", [](auto& v, auto&) { return RollingOps::Rank(v, 5); }},
      {"Count($a, 3)", [](auto& v, auto&) { return RollingOps::Count(v, 3); }},
      {"Delta($a, 3)", [](auto& v, auto&) { return RollingOps::Delta(v, 3); }},
      {"Slope($a, 5)", [](auto& v, auto&) { return RollingOps::Slope(v, 5); }},
      {"Rsquare($a, 5)", [](auto& v, auto&) { return RollingOps::Rsquare(v, 5); }},
      {"Resi($a, 5)", [](auto& v, auto&) { return RollingOps::Resi(v, 5); }},
      {"WMA($a, 4)", [](auto& v, auto&) { return RollingOps::Wma(v, 4); }},
      {"EMA($a, 4)", [](auto& v, auto&) { return RollingOps::Ema(v, 4); }},
      {"EMA($a, 0.3)", [](auto& v, auto&) { return RollingOps::Ema(v, 0.3); }},
      {"EMA($a, 0)", [](auto& v, auto&) { return RollingOps::Ema(v, 0); }},
      {"Corr($a, $b, 5)", [](auto& v, auto& w) { return RollingOps::Corr(v, w, 5); }},
      {"Cov($a, $b, 5)", [](auto& v, auto& w) { return RollingOps::Cov(v, w, 5); }},
      {"Corr($b, $a, 0)", [](auto& v, auto& w) { return RollingOps::Corr(w, v, 0); }},
  };
  FactorDataPtr data = AB();
  const DoubleArray& a = data->GetField("a");
  const DoubleArray& b = data->GetField("b");
  for (const auto& c : cases) {
    Series s = EvalSeries(c.text, data);
    EXPECT_EQ(s.Precision, SeriesPrecision::Float64) << c.text;
    EXPECT_FALSE(s.Doubles.SameAs(a)) << c.text;  // the kernel's output, never the operand's array
    ExpectSameValues(Values(s), c.kernel(a, b), c.text);
  }
}

TEST(RollingNodes, BoolAndScalarOperandsAreExpandedToNumbers) {
  FactorDataPtr data = AB();
  const size_t n = kA.size();
  // A constant has no rows of its own, so it is repeated over the panel's 24 rows before the
  // kernel runs; Values also checks that the result is no longer a scalar.
  EXPECT_EQ(Values(EvalSeries("Mean(True, 3)", data)), std::vector<double>(n, 1.0));
  EXPECT_EQ(Values(EvalSeries("Mean(2, 3)", data)), std::vector<double>(n, 2.0));
  std::vector<double> counts(n);
  // With window 0 the count grows by one per row: 1, 2, up to 24.
  for (size_t i = 0; i < n; ++i) counts[i] = static_cast<double>(i + 1);
  EXPECT_EQ(Values(EvalSeries("Count(1, 0)", data)), counts);
  // False is 0.0, not missing: the cumulative sum counts rows where a > 4.
  std::vector<double> above(n);
  double run = 0;
  // The right-hand += runs first, so each row stores the total that includes itself. Rows 0 to 4
  // stay at 0, as 4 is not above 4 and the NaN at row 2 compares false; rows 5 and 6, holding 5
  // and 9, bring it to 1 and 2.
  for (size_t i = 0; i < n; ++i) above[i] = run += kA[i] > 4 ? 1.0 : 0.0;
  EXPECT_EQ(Values(EvalSeries("Sum($a > 4, 0)", data)), above);
  Series ref = EvalSeries("Ref($a > 4, 1)", data, true);
  EXPECT_TRUE(std::isnan(ref.Doubles[0]));
  // Row 6 shows row 5 (5 > 4), row 7 shows row 6 (9 > 4) and row 8 shows row 7 (2, so false).
  EXPECT_EQ(ref.Doubles[6], 1.0);
  EXPECT_EQ(ref.Doubles[7], 1.0);
  EXPECT_EQ(ref.Doubles[8], 0.0);
  EXPECT_EQ(ref.Precision, SeriesPrecision::Float64);  // a boolean operand carries no single-precision mark
}

// ---- Single precision ----

TEST(RollingNodes, RefAndDeltaKeepTheSinglePrecisionMark) {
  // The two large values are there to separate the precisions. Floats near 1e8 lie 8 apart, so 1e8
  // + 1 and 1e8 + 3.5 both round to 1e8 and differ by 0 in single precision, but by 2.5 in double.
  const std::vector<double> x = {0.1, 0.3, 0.7, kNaN, 1e8 + 1, 1e8 + 3.5};
  FactorDataPtr data = Panel({{"x", Doubles(x)}});
  // Each operand is rounded to float before the subtraction. Subtracting as doubles and rounding
  // the result afterwards would give other bits.
  auto single = [](double a, double b) { return static_cast<double>(static_cast<float>(a) - static_cast<float>(b)); };

  Series ref = EvalSeries("Ref($x, 1)", data, true);
  EXPECT_EQ(ref.Precision, SeriesPrecision::Float32);
  EXPECT_EQ(ref.Doubles[1], 0.1);  // moved, not rounded
  EXPECT_EQ(EvalSeries("Ref($x, 1)", data, false).Precision, SeriesPrecision::Float64);
  // A numeric literal takes the mark from the context flag, just as a column does.
  EXPECT_EQ(EvalSeries("Ref(1.5, 2)", data, true).Precision, SeriesPrecision::Float32);
  // Mean returns Float64, so the Ref above it has no mark to pass on even with the flag set.
  EXPECT_EQ(EvalSeries("Ref(Mean($x, 2), 1)", data, true).Precision, SeriesPrecision::Float64);

  struct Case {
    std::string text;
    std::vector<double> want;
  };
  // Delta with 0 subtracts the first row, so row 0 gives 0 and row 2 gives 0.7 - 0.1. A negative N
  // subtracts a later row: with -2, row 0 is 0.1 - 0.7 and the last two rows have no partner, so
  // they are NaN. A shift longer than the column leaves NaN everywhere and still keeps the mark.
  const std::vector<Case> cases = {
      {"Delta($x, 1)", {kNaN, single(0.3, 0.1), single(0.7, 0.3), kNaN, kNaN, single(1e8 + 3.5, 1e8 + 1)}},
      {"Delta($x, 0)", {0, single(0.3, 0.1), single(0.7, 0.1), kNaN, single(1e8 + 1, 0.1), single(1e8 + 3.5, 0.1)}},
      {"Delta($x, -2)", {single(0.1, 0.7), single(0.3, kNaN), single(0.7, 1e8 + 1), single(kNaN, 1e8 + 3.5), kNaN, kNaN}},
      {"Delta($x, 2147483647)", std::vector<double>(6, kNaN)},
      {"Delta($x, -1e10)", std::vector<double>(6, kNaN)},
      // Ref passes the mark on, so the difference of a shifted column is still single precision.
      {"Delta(Ref($x, 1), 1)", {kNaN, kNaN, single(0.3, 0.1), single(0.7, 0.3), kNaN, kNaN}},
  };
  for (const auto& c : cases) {
    Series s = EvalSeries(c.text, data, true);
    EXPECT_EQ(s.Precision, SeriesPrecision::Float32) << c.text;
    ExpectSameValues(Values(s), Doubles(c.want), c.text);
  }
  EXPECT_NE(single(0.3, 0.1), 0.3 - 0.1);  // the fixture tells the two precisions apart

  // Without the flag, or over a boolean, the difference is float64.
  Series d = EvalSeries("Delta($x, 1)", data, false);
  EXPECT_EQ(d.Precision, SeriesPrecision::Float64);
  // The plain double difference, which the check above has shown to differ from the
  // single-precision one.
  EXPECT_EQ(d.Doubles[1], 0.3 - 0.1);
  EXPECT_EQ(EvalSeries("Delta($x > 0.2, 1)", data, true).Precision, SeriesPrecision::Float64);

  // Every other statistic computes in float64 and returns Float64.
  Series mean = EvalSeries("Mean($x, 2)", data, true);
  EXPECT_EQ(mean.Precision, SeriesPrecision::Float64);
  ExpectSameValues(Values(mean), RollingOps::RollingSumMeanCore(Doubles(x), 2, true), "Mean($x, 2)");
  for (const char* text : {"Sum($x, 2)", "EMA($x, 2)", "Corr($x, $x, 3)", "Quantile($x, 2, 0.5)", "Max($x, 2)"})
    EXPECT_EQ(EvalSeries(text, data, true).Precision, SeriesPrecision::Float64) << text;
}

// ---- Masks ----

TEST(RollingNodes, RsquareMasksNearlyConstantWindows) {
  // Rows 0..5 climb by 1e-6 (a perfect, tiny line); then the series moves.
  const std::vector<double> x = {1, 1 + 1e-6, 1 + 2e-6, 1 + 3e-6, 1 + 4e-6, 1 + 5e-6, 3, 7, 2, 9, kNaN, 4};
  FactorDataPtr data = Panel({{"x", Doubles(x)}});
  const DoubleArray v = Doubles(x);
  const DoubleArray kernel = RollingOps::Rsquare(v, 5);
  // This is the deviation the node's mask looks at. Five values that climb by 1e-6 have one of
  // about 1.6e-6, far below the limit of 2e-5.
  const DoubleArray sd = RollingOps::RollingVarStdCore(v, 5, true);
  for (int32_t i = 1; i <= 5; ++i) ASSERT_TRUE(std::isfinite(kernel[i])) << i;  // the kernel alone gives numbers

  std::vector<double> got = Values(EvalSeries("Rsquare($x, 5)", data));
  ASSERT_EQ(got.size(), x.size());
  for (int32_t i = 0; i < static_cast<int32_t>(x.size()); ++i) {
    // The limit itself counts as flat. A NaN deviation, as at row 0 with its single value, does
    // not mask, so the kernel's own result stands there.
    const bool masked = !std::isnan(sd[i]) && std::fabs(sd[i]) <= 2e-5;
    // Pins the fixture: rows 1 to 5 are masked and the others are not, so the next check really
    // runs both branches. Row 6 is the first whose window holds the jump to 3.
    EXPECT_EQ(masked, i >= 1 && i <= 5) << i;
    EXPECT_TRUE(SameBits(got[static_cast<size_t>(i)], masked ? kNaN : kernel[i])) << i;
  }
  // Expanding R squared is not masked.
  ExpectSameValues(Values(EvalSeries("Rsquare($x, 0)", data)), RollingOps::Rsquare(v, 0), "Rsquare($x, 0)");
}

TEST(RollingNodes, CorrMasksEitherSeriesNearlyConstantOverItsOwnValues) {
  // Over rows 0..4, x alone has a standard deviation of 1.8e-5; its two values paired with y (rows 3
  // and 4) have 2.8e-5, above the kernel's floor, so the kernel alone gives a correlation of 1.
  const std::vector<double> x = {0, 0, 0, 0, 4e-5, 1, 3, 2, 5, 4};
  // The three missing values leave only rows 3 and 4 paired in the first window. Two points lie on
  // a line, hence the correlation of 1.
  const std::vector<double> y = {kNaN, kNaN, kNaN, 1, 2, 7, 1, 8, 2, 8};
  FactorDataPtr data = Panel({{"x", Doubles(x)}, {"y", Doubles(y)}});
  const DoubleArray v = Doubles(x), w = Doubles(y);
  const DoubleArray kernel = RollingOps::Corr(v, w, 5);
  ASSERT_DOUBLE_EQ(kernel[4], 1.0);

  // Swapping the operands puts the flat series on each side in turn, so a node that tested only
  // one of them would fail for one of the two texts.
  for (const char* text : {"Corr($x, $y, 5)", "Corr($y, $x, 5)"}) {
    std::vector<double> got = Values(EvalSeries(text, data));
    EXPECT_TRUE(std::isnan(got[4])) << text;
    // From row 5 on x moves: the kernel's values stand.
    for (int32_t i = 5; i < 10; ++i) EXPECT_TRUE(SameBits(got[static_cast<size_t>(i)], kernel[i])) << text << i;
  }
  // Expanding correlation keeps only the paired floor.
  std::vector<double> expanding = Values(EvalSeries("Corr($x, $y, 0)", data));
  ExpectSameValues(expanding, RollingOps::Corr(v, w, 0), "Corr($x, $y, 0)");
  // Row 4 has seen the same five rows as the window of 5 above, yet keeps its 1.0, so the
  // difference comes from the mask and not from the data.
  EXPECT_DOUBLE_EQ(expanding[4], 1.0);
  // Covariance is never masked.
  ExpectSameValues(Values(EvalSeries("Cov($x, $y, 5)", data)), RollingOps::Cov(v, w, 5), "Cov($x, $y, 5)");
}

// ---- Failures at evaluation ----

TEST(RollingNodes, KernelErrorsSurfaceAtEvaluation) {
  FactorDataPtr data = AB();
  const std::string window = "window must be >= 0. (Parameter 'window')";
  std::vector<std::string> negative = {"Quantile($a, -1, 0.5)", "Corr($a, $b, -1)", "Cov($a, $b, -1)",
                                       "Rolling($a, -3, 'median')", "Rolling($a, -1, 'skew')"};
  for (const char* name : {"Mean", "Sum", "Std", "Var", "Max", "Min", "Med", "Mad", "Rank", "Count", "Slope",
                           "Rsquare", "Resi", "IdxMax", "IdxMin", "WMA"})
    negative.push_back(std::string(name) + "($a, -1)");
  // Compile stays outside the lambda given to ExpectError, so an error raised while compiling
  // fails the test instead of passing for the expected one.
  for (const auto& text : negative) {
    CompiledFactorPtr f = Engine().Compile(text);  // compiles: the window is judged when evaluated
    ExpectError([&] { f->Evaluate(data); }, ErrorKind::ArgumentOutOfRange, window);
  }
  ExpectError([&] { EvalSeries("Quantile($a, 10, 2)", data); }, ErrorKind::ArgumentOutOfRange,
              "q must be in [0, 1]. (Parameter 'q')");
  ExpectError([&] { EvalSeries("EMA($a, -1)", data); }, ErrorKind::ArgumentOutOfRange,
              "N must be >= 0. (Parameter 'n')");
  // NaN is not reported as a negative N, as -1 is; it gets as far as the alpha check and is
  // refused there.
  ExpectError([&] { EvalSeries("EMA($a, NaN)", data); }, ErrorKind::ArgumentOutOfRange,
              "alpha must be in (0, 1]. (Parameter 'alpha')");

  // Shifts accept negative windows: they look ahead.
  EXPECT_EQ(Values(EvalSeries("Ref($a, -1)", data))[0], 1.0);
  // Row 0 minus the next row: 3 - 1 = 2.
  EXPECT_EQ(Values(EvalSeries("Delta($a, -1)", data))[0], 2.0);
  // An empty series never reaches the window check.
  FactorDataPtr empty = Panel({{"a", Doubles({})}});
  EXPECT_EQ(EvalSeries("Mean($a, -1)", empty).Doubles.Size(), 0);
}

TEST(RollingNodes, AFailedEvaluationCachesNothing) {
  FactorDataPtr data = AB();
  // Abs gives the root an operand that succeeds and has a cache slot of its own, so the two
  // outcomes can be told apart.
  CompiledFactorPtr f = Engine().Compile("Mean(Abs($a), -1)");
  EvalContext context(data, nullptr, f->NodeCount(), false);
  const Node& root = f->Root();
  // Both attempts use the same context. A half-finished result stored by the first would make the
  // second return it instead of raising the error again.
  for (int attempt = 0; attempt < 2; ++attempt)
    ExpectError([&] { root.Evaluate(context); }, ErrorKind::ArgumentOutOfRange,
                "window must be >= 0. (Parameter 'window')");
  EXPECT_EQ(context.TryGetCached(root.Id), nullptr);
  // The reference form of dynamic_cast throws if the root is not a MeanNode, so a changed tree
  // shows up here and not as a null pointer later.
  const auto& operand = dynamic_cast<const MeanNode&>(root).X();
  EXPECT_NE(context.TryGetCached(operand->Id), nullptr);  // the operand's own result stays
}

// ---- Range evaluation on a slice of the declared size ----

TEST(RollingNodes, RangeEvaluationHonoursTheDeclaredWindow) {
  // Nested formulas test that the windows add up: Std(Delta($a, 2), 4) needs 3 + 2 = 5 earlier
  // rows. Corr($a, $b, 0) is the one expanding case, as its unbounded lookback makes the slice
  // start at row 0; Mean($a, 0) declares no lookback at all. When adding a formula, check first
  // that its declared pair covers the rows it reads.
  const std::vector<std::string> texts = {
      "Ref($a, 3)",         "Ref($a, -2)",           "Delta($a, 3)",          "Delta($a, -2)",
      "Delta($a, 1)",       "Mean($a, 5)",           "Sum($a, 4)",            "Std($a, 5)",
      "Var($a, 3)",         "Skew($a, 5)",           "Kurt($a, 6)",           "Max($a, 4)",
      "Min($a, 4)",         "IdxMax($a, 5)",         "IdxMin($a, 5)",         "Quantile($a, 5, 0.25)",
      "Med($a, 4)",         "Mad($a, 5)",            "Rank($a, 5)",           "Count(Ref($a, 1), 3)",
      "Slope($a, 5)",       "Rsquare($a, 5)",        "Resi($a, 5)",           "WMA($a, 4)",
      "Corr($a, $b, 5)",    "Cov($a, $b, 4)",        "Corr($a, $b, 0)",       "Mean(Ref($a, -2), 3)",
      "Std(Delta($a, 2), 4)", "Cov(Ref($a, 2), Ref($b, -1), 3)", "Rolling($a, 4, 'median')",
  };
  FactorDataPtr data = AB();
  const int32_t rows = data->Length();
  for (const auto& text : texts) {
    CompiledFactorPtr f = Engine().Compile(text);
    FactorValue full = f->Evaluate(data);
    // The ranges cover an inner stretch, one whose lookback is cut off at row 0, one whose
    // lookahead is cut off at the last row, and one that starts at row 0.
    for (auto [s, e] : {std::pair{8, 14}, std::pair{2, 6}, std::pair{12, rows - 1}, std::pair{0, 3}}) {
      FactorValue part = f->Evaluate(data, nullptr, s, e);
      // The extra rows read for the window must be trimmed from the result. The assert also guards
      // the indexing below.
      ASSERT_EQ(part.Doubles.Size(), e - s + 1) << text;
      for (int32_t i = s; i <= e; ++i) {
        // part starts at row s, hence i - s. NaN needs a branch of its own because EXPECT_NEAR
        // fails on it; for the rest, the tolerance grows with the value and stays at least 1e-9
        // near zero.
        const double want = full.Doubles[i], got = part.Doubles[i - s];
        // Running sums restart on the slice, so only the last bits may differ.
        if (std::isnan(want) || std::isnan(got))
          EXPECT_TRUE(std::isnan(want) && std::isnan(got)) << text << " row " << i << " of " << s << ".." << e;
        else
          EXPECT_NEAR(got, want, 1e-9 * (1 + std::fabs(want))) << text << " row " << i << " of " << s << ".." << e;
      }
    }
  }
}

}  // namespace
}  // namespace vantor
