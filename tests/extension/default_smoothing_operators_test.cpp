/*
 * Evaluates smoothing operators from expression text and compares the rows with fixture columns,
 * hand-worked values or a brute-force recount. Other tests compile the text to read its look-back
 * and look-ahead, or build operators directly to reach their argument count checks. The last tests
 * skip the parser: CallOf lays out a creation context, and Built hands it to the factory
 * registered under a name. For the windowed operators, a row is NaN until its window is full, and
 * NaN again while a NaN lies inside it.
 */
#include "extension/default_smoothing_operators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "default_operator_test_util.h"

namespace vantor {
namespace {

using namespace vantor::testing;

// Cells split on bare commas, with no quoting. strtod reads "nan" and "inf", but turns an empty
// cell into 0, so a missing value has to be spelled out in the fixture.
std::map<std::string, std::vector<double>> ReadCsv(const std::string& file) {
  std::ifstream in(std::string(VN_TEST_DATA_DIR) + "/extension/" + file);
  // ASSERT_TRUE needs a void function, so this only records the failure. A missing file then
  // yields an empty map, which the caller has to check.
  EXPECT_TRUE(in.good()) << "missing fixture " << file;
  std::vector<std::string> names;
  std::map<std::string, std::vector<double>> columns;
  std::string line;
  if (!std::getline(in, line)) return columns;
  std::stringstream header(line);
  for (std::string name; std::getline(header, name, ',');) names.push_back(name);
  while (std::getline(in, line)) {
    std::stringstream row(line);
    std::string cell;
    for (const std::string& name : names) {
      std::getline(row, cell, ',');
      columns[name].push_back(std::strtod(cell.c_str(), nullptr));
    }
  }
  return columns;
}

// Columns are named <operator>_<series>_<parameters...>: the expression is the operator over $<series>.
TEST(DefaultSmoothing, AgainstPandasAndNumpy) {
  const auto inputs = ReadCsv("smoothing_inputs.csv");
  const auto expected = ReadCsv("smoothing.csv");
  ASSERT_FALSE(expected.empty());
  std::vector<std::pair<std::string, std::vector<double>>> fields(inputs.begin(), inputs.end());
  FactorDataPtr data = DataOf(fields);
  // The tolerance belongs to the operator, not the column. Argmax gets 0 because its rows are
  // whole offsets with nothing to round.
  const std::map<std::string, std::pair<std::string, double>> operators = {
      // pandas sums its windows with compensation, polyfit solves by least squares: both round elsewhere.
      {"doublesma", {"TSDoubleSma", 1e-12}},
      {"kdjj", {"TSKdjJ", 1e-12}},
      {"argmax", {"TSRollingArgMax", 0}},
      {"deriv2", {"TSDeriv2", 1e-9}},
  };
  int checked = 0;
  for (const auto& [column, values] : expected) {
    std::vector<std::string> parts;
    std::stringstream name(column);
    // "doublesma_x_3_5" splits into four parts and becomes "TSDoubleSma($x, 3, 5)". A series name
    // therefore cannot contain an underscore itself.
    for (std::string part; std::getline(name, part, '_');) parts.push_back(part);
    ASSERT_GE(parts.size(), 3u) << column;
    // An unknown prefix makes at() throw, so a new fixture column fails the test until its
    // operator is added to the table.
    const auto& [op, tolerance] = operators.at(parts[0]);
    std::string text = op + "($" + parts[1];
    for (size_t k = 2; k < parts.size(); ++k) text += ", " + parts[k];
    text += ")";
    ExpectNear(Eval(text, data), values, tolerance, text);
    ++checked;
  }
  // Pins the number of fixture columns, so a truncated file cannot pass by checking less. Adding a
  // column means raising this count.
  EXPECT_EQ(checked, 35);
}

TEST(DefaultSmoothing, RowValues) {
  struct Case {
    const char* text;
    std::vector<double> x;
    std::vector<double> expected;
  };
  // Worked rows: DoubleSma(1, 2) on 1, 3, 4 gives 3 - 2 = 1, then 4 - 3.5 = 0.5. KdjJ on the
  // window {2, 1} sits at the low, so RSV is 0, while the flat {1, 1} has no range and gives NaN.
  // ArgMax counts from the window start and keeps the earliest tie: {1, 3, 3} gives 1. Mode also
  // settles ties by first occurrence, so {2, 1, 1, 2} gives 2. Deriv2 returns the coefficient of
  // t^2, not the second derivative, hence 1 for 5, 6, 9.
  const std::vector<Case> cases = {
      {"TSDoubleSma($x, 3, 3)", {1, 5, 2, 8, kNaN, 3, 4, 6, 7}, {kNaN, kNaN, 0, 0, kNaN, kNaN, kNaN, 0, 0}},
      {"TSDoubleSma($x, 1, 2)", {1, 3, 4, 10}, {kNaN, 1, 0.5, 3}},
      // An infinity enters and leaves: the counts keep the finite sum clean.
      {"TSDoubleSma($x, 1, 2)", {1, kInf, 3, 5}, {kNaN, kNaN, -kInf, 1}},
      {"TSDoubleSma($x, 1, 3)", {1, kInf, -kInf, 3, 5, 7}, {kNaN, kNaN, kNaN, kNaN, kInf, 2}},
      {"TSDoubleSma($x, 2, 1)", {2, 4}, {kNaN, -1}},
      {"TSKdjJ($x, 3, 1)", {7, 7, 7, 7, 7}, {kNaN, kNaN, kNaN, kNaN, kNaN}},
      // com = 0: K = D = RSV, NaN included.
      {"TSKdjJ($x, 2, 0)", {1, 2, 1, 1, 3, kNaN, 4, 6}, {kNaN, 1, 0, kNaN, 1, kNaN, kNaN, 1}},
      {"TSKdjJ($x, 2, 0)", {1, kInf, 2, 3, 1}, {kNaN, kNaN, 0, 1, 0}},
      {"TSKdjJ($x, 1, 2)", {1, 2, 3}, {kNaN, kNaN, kNaN}},
      {"TSRollingArgMax($x, 3)", {1, 3, 3, 2}, {kNaN, kNaN, 1, 0}},
      {"TSRollingArgMax($x, 3)", {-0.0, 0.0, -0.0, 0.0}, {kNaN, kNaN, 0, 0}},
      {"TSRollingArgMax($x, 2)", {1, kInf, 2, 3, 4, -kInf, -kInf}, {kNaN, 1, 0, 1, 1, 0, 0}},
      {"TSRollingArgMax($x, 2)", {1, kNaN, 2, 3}, {kNaN, kNaN, kNaN, 1}},
      {"TSRollingArgMax($x, 1)", {5, kNaN, -1}, {0, kNaN, 0}},
      {"TSMode($x, 4)", {2, 1, 1, 2}, {kNaN, kNaN, kNaN, 2}},
      // -0 and +0 count as one value; the row carries the bits of its first occurrence in the window.
      {"TSMode($x, 3)", {0.0, -0.0, -0.0, 1}, {kNaN, kNaN, 0.0, -0.0}},
      {"TSMode($x, 4)", {-0.0, 5, 0.0, 5}, {kNaN, kNaN, kNaN, -0.0}},
      {"TSMode($x, 3)", {kInf, kInf, 1, -kInf, -kInf, -kInf}, {kNaN, kNaN, kInf, kInf, -kInf, -kInf}},
      {"TSMode($x, 2)", {1, kNaN, 1, 1, 2}, {kNaN, kNaN, kNaN, 1, 1}},
      {"TSMode($x, 1)", {3, kNaN, -0.0}, {3, kNaN, -0.0}},
      {"TSMode($x > 0, 3)", {1, -1, 2, -3}, {kNaN, kNaN, 1, 0}},
      // y = t^2 + 5 over the window.
      {"TSDeriv2($x, 3)", {5, 6, 9, 14}, {kNaN, kNaN, 1, 1}},
      {"TSDeriv2($x, 4)", {1, 2, kNaN, 4, 5, 6, 7, 8}, {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 0, 0}},
      {"TSDeriv2($x, 2)", {1, 4, 9}, {kNaN, kNaN, kNaN}},
      {"TSDeriv2($x, 1)", {1, 4, 9}, {kNaN, kNaN, kNaN}},
  };
  for (const Case& c : cases) ExpectSame(Eval(c.text, c.x), c.expected, c.text);
}

TEST(DefaultSmoothing, UltimateSmooth) {
  const std::vector<double> x = {3, 1, 4, 1, 5, 9, 2, 6};
  // The recursion needs earlier rows, so rows 0 to 3 pass the input through and row 4 is the first
  // computed one.
  const std::vector<double> y = Eval("TSUltimateSmooth($x, 10)", x);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(SameValue(y[i], x[i]));
  // The coefficients are the products as float64 rounds them; the cosine reads its quotient as radians.
  const double a = std::exp(-1.414 * 3.141592653589793 / 10), c2 = (a + a) * std::cos(1.414 * 180 / 10);
  const double c3 = -a * a, c1 = (c2 + 1 - c3) * 0.25;
  // The terms in order are x[4] = 5, x[3] = 1, x[2] = 4, then the earlier outputs y[3] = 1 and
  // y[2] = 4. The grouping matters, because the next check compares for exact equality and another
  // order of additions may round differently.
  const double row4 = ((5 * (1 - c1) + 1 * (c1 + c1 - c2)) - 4 * (c1 + c3) + 1 * c2) + 4 * c3;
  EXPECT_EQ(y[4], row4);
  // Constant in, constant out up to rounding: the weights sum to 1.
  for (double v : Eval("TSUltimateSmooth($x, 0.5)", std::vector<double>(50, 2.5))) EXPECT_NEAR(v, 2.5, 1e-9);
  // Row 4 reads back no further than row 2. A NaN at row 1 therefore shows only in its own row,
  // while one at row 2 enters row 4 and then feeds back through the previous outputs into every
  // later row. Row 3 is still a plain copy, so it stays finite.
  std::vector<double> nanAt1 = x, nanAt2 = x;
  nanAt1[1] = kNaN;
  nanAt2[2] = kNaN;
  const std::vector<double> r1 = Eval("TSUltimateSmooth($x, 10)", nanAt1), r2 = Eval("TSUltimateSmooth($x, 10)", nanAt2);
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(std::isnan(r1[i]), i == 1) << i;
    EXPECT_EQ(std::isnan(r2[i]), i == 2 || i >= 4) << i;
  }
}

// The incremental counts against a plain recount of every window, on windows full of ties and signed zeros.
TEST(DefaultSmoothing, ModeMatchesARecount) {
  // The fixed seed makes a failing series repeatable.
  std::mt19937 gen(7);
  std::vector<double> x(600);
  const double pool[] = {-0.0, 0.0, 1, 2, 3, -1, kInf, kNaN};
  // NaN is last in the pool and can be drawn only when the modulus is 8, about one value in 40. A
  // higher share would leave hardly any long window free of NaN, and the recount would have
  // nothing to compare.
  for (double& v : x) v = pool[gen() % (gen() % 5 == 0 ? 8 : 7)];
  for (int32_t w : {1, 2, 3, 7, 50, 200}) {
    std::vector<double> expected(x.size(), kNaN);
    // Starting at w - 1 keeps i + 1 - w from going below zero in unsigned arithmetic: with w = 3
    // the first window is rows 0 to 2.
    for (size_t i = w - 1; i < x.size(); ++i) {
      // The map orders by less-than, so -0.0 and 0.0 share one key and are counted together.
      std::map<double, int> counts;
      bool nan = false;
      for (size_t j = i + 1 - w; j <= i; ++j) {
        nan |= std::isnan(x[j]);
        // NaN must stay out of the map: it compares false with everything, which breaks the
        // ordering the keys rely on.
        if (!nan) ++counts[x[j]];
      }
      if (nan) continue;
      int best = 0;
      // Walking the window in row order with a strict comparison keeps the earliest value on a
      // tie. Storing x[j] keeps the sign of a zero as it first occurred.
      for (size_t j = i + 1 - w; j <= i; ++j)
        if (counts[x[j]] > best) {
          best = counts[x[j]];
          expected[i] = x[j];
        }
    }
    ExpectSame(Eval("TSMode($x, " + std::to_string(w) + ")", x), expected, "w=" + std::to_string(w));
  }
}

TEST(DefaultSmoothing, QuadraticLeadingCoeff) {
  const std::vector<double> y = {2, 3, 7, 4, 8, 1};
  // The arguments are the series, the last row of the window and its length. Two points do not
  // determine a parabola, so the result is NaN.
  EXPECT_TRUE(std::isnan(NivexAdvancedMath::QuadraticLeadingCoeff(y, 5, 2)));
  EXPECT_EQ(NivexAdvancedMath::QuadraticLeadingCoeff(std::vector<double>{5, 6, 9}, 2, 3), 1);
  // The rows must equal the direct call exactly, so the operator and the helper have to share the
  // same arithmetic. The loop starts at 3, the first row with four values.
  const std::vector<double> rows = Eval("TSDeriv2($x, 4)", y);
  for (int64_t end = 3; end < 6; ++end)
    EXPECT_EQ(rows[static_cast<size_t>(end)], NivexAdvancedMath::QuadraticLeadingCoeff(y, end, 4)) << end;
}

TEST(DefaultSmoothing, Windows) {
  // A window of w adds w - 1 rows to the look-back of its argument: Ref by 1 under DoubleSma(7, 3)
  // gives 1 + 6 = 7, the longer window deciding. A negative Ref becomes look-ahead. The recursive
  // operators depend on all earlier rows and are unbounded. 1e10 is first clamped to 2147483647,
  // which gives 2147483646 on a plain series.
  const std::pair<const char*, WindowPair> cases[] = {
      {"TSUltimateSmooth($x, 3)", {kUnbounded, 0}},
      {"TSKdjJ(Ref($x, -3), 9, 2)", {kUnbounded, 3}},
      {"TSDoubleSma($x, 3, 7)", {6, 0}},
      {"TSDoubleSma(Ref($x, 1), 7, 3)", {7, 0}},
      {"TSRollingArgMax($x, 5)", {4, 0}},
      {"TSMode(Ref($x, 2), 4)", {5, 0}},
      {"TSDeriv2(Ref($x, -1), 1)", {0, 1}},
      {"TSDeriv2($x, 1e10)", {2147483646, 0}},
      // The addition saturates: the look-back cannot wrap.
      {"TSMode(Ref($x, 5), 1e10)", {kUnbounded, 0}},
      {"TSDoubleSma(Ref($x, 5), 1, 1e10)", {kUnbounded, 0}},
  };
  for (const auto& [text, pair] : cases) {
    CompiledFactorPtr c = DefaultEngine().Compile(text);
    EXPECT_EQ(c->Lookback(), pair.Lookback) << text;
    EXPECT_EQ(c->Lookahead(), pair.Lookahead) << text;
  }
}

// A window longer than the series costs nothing and leaves every row NaN.
TEST(DefaultSmoothing, HugeWindowsAreCheapAndNaN) {
  // The series has no NaN of its own, so a NaN row can come only from the window length. 2001 is
  // the shortest window that never fills.
  std::vector<double> x(2000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<double>(i));
  const auto start = std::chrono::steady_clock::now();
  for (const char* text : {"TSDoubleSma($x, 1e10, 5)", "TSDoubleSma($x, 5, 2001)", "TSKdjJ($x, 1e10, 1)",
                           "TSRollingArgMax($x, 1e10)", "TSMode($x, 1e10)", "TSDeriv2($x, 1e10)", "TSDeriv2($x, 2001)"})
    for (double v : Eval(text, x)) ASSERT_TRUE(std::isnan(v)) << text;
  // The limit covers all seven expressions together. Work or memory proportional to a window of
  // two billion rows would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The window of exactly the series: one row.
  const std::vector<double> full = Eval("TSRollingArgMax($x, 2000)", x);
  EXPECT_TRUE(std::isnan(full[1998]));
  EXPECT_FALSE(std::isnan(full[1999]));
}

TEST(DefaultSmoothing, EmptyInstrument) {
  for (const char* text : {"TSUltimateSmooth($x, 3)", "TSDoubleSma($x, 1, 2)", "TSKdjJ($x, 2, 1)",
                           "TSRollingArgMax($x, 2)", "TSMode($x, 2)", "TSDeriv2($x, 3)"})
    EXPECT_TRUE(Eval(text, std::vector<double>{}).empty()) << text;
}

TEST(DefaultSmoothing, EvaluateCountChecks) {
  FactorDataPtr data = DataOf({{"x", {1}}});
  // Each case passes a prefix of this vector, so no count may exceed 4.
  const std::vector<FactorSeries> four(4, FactorSeries::Scalar(1.0, 1));
  struct Case {
    std::shared_ptr<const IFactorOperator> op;
    size_t count;
    const char* message;
  };
  // Direct construction bypasses the factories and leaves Evaluate to reject the count. The
  // expected number includes the parameters as well as x, and the messages use names without the
  // TS prefix.
  const std::vector<Case> cases = {
      {std::make_shared<UltimateSmoothOperator>(3), 1,
       "UltimateSmooth expects 2 expression arguments: UltimateSmooth(x, period)."},
      {std::make_shared<DoubleSmaOperator>(1, 2), 2, "DoubleSma expects 3 expression arguments: DoubleSma(x, fast, slow)."},
      {std::make_shared<KdjJOperator>(1, 2), 4, "KdjJ expects 3 expression arguments: KdjJ(x, slowWindow, com)."},
      {std::make_shared<RollingArgMaxOperator>(2), 3,
       "RollingArgMax expects 2 expression arguments: RollingArgMax(x, window)."},
      {std::make_shared<ModeOperator>(2), 1, "Mode expects 2 expression arguments: Mode(x, window)."},
      {std::make_shared<Deriv2Operator>(3), 0, "Deriv2 expects 2 expression arguments: Deriv2(x, window)."},
  };
  for (const Case& c : cases)
    ExpectError([&] { c.op->Evaluate(FactorOperatorContext(data, nullptr), std::span(four.data(), c.count)); },
                ErrorKind::Format, c.message);
}

}  // namespace
}  // namespace vantor

namespace vantor {
namespace {

using namespace vantor::testing;

// A call with an expression first, then numeric literals.
FactorOperatorCreateContext CallOf(const char* name, std::vector<double> literals) {
  FactorOperatorCreateContext c;
  c.Name = name;
  c.Args.resize(literals.size() + 1);
  for (size_t k = 0; k < c.Args.size(); ++k) {
    // Both indexes agree because the call has no string arguments. Slot 0 stays a non-literal
    // expression, and literal k - 1 lands in slot k.
    c.Args[k].ArgIndex = c.Args[k].ExprIndex = static_cast<int32_t>(k);
    if (k > 0) {
      c.Args[k].IsConstNumber = true;
      c.Args[k].ConstNumber = literals[k - 1];
    }
  }
  // Literals count as expressions too, so a call with two literals reports 3.
  c.ExprCount = static_cast<int32_t>(c.Args.size());
  return c;
}

// The operator the registered name builds, or null when it is of another class.
template <class Op>
std::shared_ptr<const Op> Built(const char* name, std::vector<double> literals) {
  // A fresh registry for each call keeps the tests independent of registrations made elsewhere.
  auto registry = std::make_shared<FactorOperatorRegistry>();
  FactorExtensionRegistry::RegisterDefaults(registry);
  FactorOperatorFactory factory;
  if (!registry->TryGet(name, factory)) return nullptr;
  return std::dynamic_pointer_cast<const Op>(factory(CallOf(name, std::move(literals))));
}

// Each name builds its class with the literals where its checks read them.
TEST(DefaultSmoothing, FactoriesStoreTheirLiterals) {
  // The values show what the factories accept unchanged: a fractional period, a fast window longer
  // than the slow one, and a com of 0. Window literals become integers, so 2.0000000000001 is
  // stored as 2 and 1e10 as 2147483647.
  const auto smooth = Built<UltimateSmoothOperator>("TSUltimateSmooth", {0.5});
  const auto sma = Built<DoubleSmaOperator>("TSDoubleSma", {20, 5});
  const auto kdj = Built<KdjJOperator>("TSKdjJ", {9, 0});
  const auto mode = Built<ModeOperator>("TSMode", {2.0000000000001});
  const auto argmax = Built<RollingArgMaxOperator>("TSRollingArgMax", {1e10});
  const auto deriv2 = Built<Deriv2Operator>("TSDeriv2", {4});
  // A null here means an unregistered name or another class. The test has to stop before the
  // pointers are dereferenced.
  ASSERT_TRUE(smooth && sma && kdj && mode && argmax && deriv2);
  EXPECT_EQ(smooth->Period(), 0.5);
  EXPECT_EQ(sma->Fast(), 20);
  EXPECT_EQ(sma->Slow(), 5);
  EXPECT_EQ(kdj->SlowWindow(), 9);
  EXPECT_EQ(kdj->Com(), 0);
  EXPECT_EQ(mode->Window(), 2);
  EXPECT_EQ(argmax->Window(), 2147483647);
  EXPECT_EQ(deriv2->Window(), 4);
}

}  // namespace
}  // namespace vantor
