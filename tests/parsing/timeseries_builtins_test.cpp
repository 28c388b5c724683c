/*
 * Window functions are compiled from text and checked by their rendered tree, by the error they
 * raise, or by the numbers they produce. Tables of cases drive most tests, with Build as the
 * common path for trees and ExpectErrors for failures. Named calls such as Mean and the generic
 * Rolling form are tested separately, because they treat windows and limits differently. The last
 * test then evaluates both forms on the same data and compares them value by value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/factor_engine.h"
#include "core/rolling_ops.h"
#include "nodes/rolling_nodes.h"
#include "parsing/expression_compiler.h"
#include "parsing/operator_factory.h"
#include "test_util.h"
#include "tree_render.h"

namespace vantor::parsing {
namespace {

using vantor::testing::Doubles;
using vantor::testing::ExpectError;
using vantor::testing::RenderTree;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string Build(const std::string& text) {
  ExpressionCompiler c(text, nullptr);
  return RenderTree(*c.Compile().Root);
}

// The last test reuses this type with a second expression in tree instead of a rendered tree.
struct Case {
  std::string text;
  std::string tree;
};

struct ErrorCase {
  std::string text;
  ErrorKind kind;
  std::string message;
};

void ExpectErrors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    // Adds the expression to the failure output, since the check itself sits in this shared loop
    // and would not show which case failed.
    SCOPED_TRACE(c.text);
    ExpectError([&] { Build(c.text); }, c.kind, c.message);
  }
}

// These short names keep each error case on one line.
constexpr ErrorKind kFormat = ErrorKind::Format;
constexpr ErrorKind kRange = ErrorKind::ArgumentOutOfRange;
constexpr ErrorKind kNotSupported = ErrorKind::NotSupported;

TEST(TimeSeriesBuiltins, EveryNameBuildsItsNode) {
  // Zero and negative windows are accepted here for most names, as in Count with 0 or Delta with
  // -2. EMA keeps its number as written, so 2.5 and -4 pass without being made integers, and a
  // quantile of 2 is not refused at this stage either.
  const std::vector<Case> cases = {
      {"Ref($c, 1)", "Ref($c,1)"},           {"Mean($c, 5.0)", "Mean($c,5)"},
      {"Sum($c, 2)", "Sum($c,2)"},           {"Std($c, 3)", "Std($c,3)"},
      {"Var($c, 3)", "Var($c,3)"},           {"Max($c, 4)", "Max($c,4)"},
      {"Min($c, 4)", "Min($c,4)"},           {"Med($c, 5)", "Med($c,5)"},
      {"Mad($c, 5)", "Mad($c,5)"},           {"Rank($c, 5)", "Rank($c,5)"},
      {"Count($c, 0)", "Count($c,0)"},       {"Delta($c, -2)", "Delta($c,-2)"},
      {"Slope($c, 6)", "Slope($c,6)"},       {"Rsquare($c, 6)", "Rsquare($c,6)"},
      {"Resi($c, 6)", "Resi($c,6)"},         {"IdxMax($c, 7)", "IdxMax($c,7)"},
      {"IdxMin($c, 7)", "IdxMin($c,7)"},     {"WMA($c, 8)", "WMA($c,8)"},
      {"Skew($c, 0)", "Skew($c,0)"},         {"Skew($c, 3)", "Skew($c,3)"},
      {"Kurt($c, 4)", "Kurt($c,4)"},         {"Kurt($c, 0)", "Kurt($c,0)"},
      {"EMA($c, 0.3)", "EMA($c,0.3)"},       {"EMA($c, 10)", "EMA($c,10)"},
      {"EMA($c, 0)", "EMA($c,0)"},           {"EMA($c, 2.5)", "EMA($c,2.5)"},
      {"EMA($c, -4)", "EMA($c,-4)"},         {"Quantile($c, 10, 0.9)", "Quantile($c,10,0.9)"},
      {"Quantile($c, 10, 2)", "Quantile($c,10,2)"},
      {"Corr($a, $b, 5)", "Corr($a,$b,5)"},  {"Cov($a + 1, $b, 0)", "Cov(Add($a,1),$b,0)"},
      {"lib.Mean($c, 5)", "Mean($c,5)"},     {"Mean(Ref($c, 1), 2)", "Mean(Ref($c,1),2)"},
      // Window literals: within 1e-12 of an integer, negated any number of times, saturated to int32.
      {"Mean($c, 5.0000000000001)", "Mean($c,5)"}, {"Mean($c, -(-5))", "Mean($c,5)"},
      {"Mean($c, (3))", "Mean($c,3)"},       {"Mean($c, -1)", "Mean($c,-1)"},
      {"Mean($c, 1e10)", "Mean($c,2147483647)"}, {"Ref($c, -1e10)", "Ref($c,-2147483648)"},
      {"Corr($a, $b, 2147483648)", "Corr($a,$b,2147483647)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Build(c.text), c.tree) << c.text;
}

TEST(TimeSeriesBuiltins, ArgumentErrors) {
  // The argument count is checked before the kinds. In the wrong-kind cases a string is reported
  // as not being an expression, while an expression that is no literal, such as 2 + 3 or True, is
  // reported as not being numeric. With the last two arguments of Rolling swapped, the error names
  // argument 1, so the window is checked before the kind.
  ExpectErrors({
      {"Mean($c)", kFormat, "Mean expects 2 arguments, got 1."},
      {"Ref($c, 1, 2)", kFormat, "Ref expects 2 arguments, got 3."},
      {"x.WMA()", kFormat, "WMA expects 2 arguments, got 0."},
      {"Skew($c)", kFormat, "Skew expects 2 arguments, got 1."},
      {"Kurt($c, 4, 1)", kFormat, "Kurt expects 2 arguments, got 3."},
      {"EMA($c)", kFormat, "EMA expects 2 arguments, got 1."},
      {"Quantile($c, 5)", kFormat, "Quantile expects 3 arguments, got 2."},
      {"Corr($a, $b)", kFormat, "Corr expects 3 arguments, got 2."},
      {"Cov($a, $b, 1, 2)", kFormat, "Cov expects 3 arguments, got 4."},
      {"Rolling($c, 5)", kFormat, "Rolling expects 3 arguments, got 2."},
      {"Mean('c', 5)", kFormat, "Argument 0 must be an expression."},
      {"Mean($c, '5')", kFormat, "Argument 1 must be an expression."},
      {"Mean($c, $n)", kFormat, "Argument 1 must be a numeric literal."},
      {"Mean($c, 2 + 3)", kFormat, "Argument 1 must be a numeric literal."},
      {"Delta($c, True)", kFormat, "Argument 1 must be a numeric literal."},
      {"EMA($c, 'x')", kFormat, "Argument 1 must be an expression."},
      {"EMA($c, $n)", kFormat, "Argument 1 must be a numeric literal."},
      {"Quantile('c', 5, 0.5)", kFormat, "Argument 0 must be an expression."},
      {"Quantile($c, 5, $q)", kFormat, "Argument 2 must be a numeric literal."},
      {"Corr($a, 'b', 5)", kFormat, "Argument 1 must be an expression."},
      {"Cov($a, $b, $n)", kFormat, "Argument 2 must be a numeric literal."},
      {"Rolling('c', 5, 'mean')", kFormat, "Argument 0 must be an expression."},
      {"Rolling($c, 'mean', 5)", kFormat, "Argument 1 must be an expression."},
      {"Rolling($c, $n, 'mean')", kFormat, "Argument 1 must be a numeric literal."},
      {"Rolling($c, 5, $k)", kFormat, "Argument 2 must be a string literal."},
      {"Rolling($c, 5, 5)", kFormat, "Argument 2 must be a string literal."},
  });
}

TEST(TimeSeriesBuiltins, WindowLiteralErrors) {
  // Both texts are the start or the whole of the window conversion's messages. Its parameter is
  // called n, whichever operator was used.
  const std::string integer = "Expected an integer window, got ";
  const std::string finite = "Window must be a finite number. (Parameter 'n')";
  // Two cases fix the order of the checks. Skew with a string and window 2 reports the window,
  // while the same string with window 3 passes the limit and then reports argument 0. A window of
  // -1e10 is first clamped to the int32 minimum, which then fails the Skew limit.
  ExpectErrors({
      {"Mean($c, 5.5)", kRange, integer + "5.5. (Parameter 'n')"},
      {"Ref($c, -0.25)", kRange, integer + "-0.25. (Parameter 'n')"},
      {"Mean($c, NaN)", kRange, finite},
      {"Delta($c, -Inf)", kRange, finite},
      {"Quantile($c, 2.5, 0.5)", kRange, integer + "2.5. (Parameter 'n')"},
      {"Corr($a, $b, Infinity)", kRange, finite},
      {"Skew($c, 4.5)", kRange, integer + "4.5. (Parameter 'n')"},
      // Skew and Kurt limits, negative windows included; checked before argument 0.
      {"Skew($c, 2)", kRange, "Skew window must be 0 or >= 3. (Parameter 'n')"},
      {"Skew('close', 2)", kRange, "Skew window must be 0 or >= 3. (Parameter 'n')"},
      {"Skew($c, -1e10)", kRange, "Skew window must be 0 or >= 3. (Parameter 'n')"},
      {"Kurt($c, 3)", kRange, "Kurt window must be 0 or >= 4. (Parameter 'n')"},
      {"Kurt($c, -1)", kRange, "Kurt window must be 0 or >= 4. (Parameter 'n')"},
      {"Skew('close', NaN)", kRange, finite},
      {"Skew('close', 3)", kFormat, "Argument 0 must be an expression."},
      {"Kurt($c, 'x')", kFormat, "Argument 1 must be an expression."},
  });
}

TEST(TimeSeriesBuiltins, GenericRolling) {
  // A number strictly between 0 and 1 selects the exponential mean whatever the kind says, which
  // is why 'nonsense' works with 0.2. Other numbers go through the integer conversion, and the
  // kind is then trimmed and compared in lower case. Thus ' Median ' with 5 becomes Med.
  const std::vector<Case> cases = {
      {"Rolling($c, 0, 'MEAN')", "Mean($c,0)"},
      {"Rolling($c, -0, 'Sum')", "Sum($c,0)"},
      {"Rolling($c, 0.2, 'nonsense')", "EMA($c,0.2)"},
      {"Rolling($c, 0.5, 'ema')", "EMA($c,0.5)"},
      {"Rolling($c, 5, ' Median ')", "Med($c,5)"},
      {"Rolling($c, 5, 'mean')", "Mean($c,5)"},
      {"Rolling($c, 5, 'sum')", "Sum($c,5)"},
      {"Rolling($c, 5, 'std')", "Std($c,5)"},
      {"Rolling($c, 5, 'var')", "Var($c,5)"},
      {"Rolling($c, 5, 'skew')", "Skew($c,5)"},
      {"Rolling($c, 5, 'kurt')", "Kurt($c,5)"},
      {"Rolling($c, 5, 'max')", "Max($c,5)"},
      {"Rolling($c, 5, 'min')", "Min($c,5)"},
      {"Rolling($c, 5, 'median')", "Med($c,5)"},
      {"Rolling($c, 5, 'count')", "Count($c,5)"},
      {"Rolling($c, 1, 'MAX')", "Max($c,1)"},             // 1 is a window, not a smoothing factor
      {"Rolling($c, 5.0000000000001, 'min')", "Min($c,5)"},
      {"Rolling($c, 2, 'skew')", "Skew($c,2)"},           // no Skew/Kurt limits on this path
      {"Rolling($c, 1, 'kurt')", "Kurt($c,1)"},
      {"Rolling($c, -3, 'mean')", "Mean($c,-3)"},         // fails when evaluated
      {"Rolling($c, 1e10, 'count')", "Count($c,2147483647)"},
      {"Rolling($c, 3, '\xE2\x84\xAAurt')", "Kurt($c,3)"},  // KELVIN SIGN lower-cases to k
      {"my.Rolling(Ref($c, 1), 4, 'Std')", "Std(Ref($c,1),4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Build(c.text), c.tree) << c.text;

  // Repeated here because the constant in the window test is local to it.
  const std::string integer = "Expected an integer window, got ";
  ExpectErrors({
      {"Rolling($c, 5, 'ema')", kNotSupported, "Rolling(..., 5, 'ema') is not supported."},
      {"Rolling($c, 0, 'Foo')", kNotSupported, "Rolling(..., 0, 'Foo') is not supported."},
      {"Rolling($c, -0, '  Foo\t')", kNotSupported, "Rolling(..., 0, 'Foo') is not supported."},
      {"Rolling($c, -2, 'wma')", kNotSupported, "Rolling(..., -2, 'wma') is not supported."},
      {"Rolling($c, 1e10, 'x')", kNotSupported, "Rolling(..., 2147483647, 'x') is not supported."},
      {"Rolling($c, 7, '')", kNotSupported, "Rolling(..., 7, '') is not supported."},
      // Invariant lower-casing keeps the dotted capital I, so this is no median.
      {"Rolling($c, 3, 'MED\xC4\xB0" "AN')", kNotSupported, "Rolling(..., 3, 'MED\xC4\xB0" "AN') is not supported."},
      {"Rolling($c, 1.5, 'mean')", kRange, integer + "1.5. (Parameter 'n')"},
      {"Rolling($c, -0.5, 'mean')", kRange, integer + "-0.5. (Parameter 'n')"},
      {"Rolling($c, NaN, 'mean')", kRange, "Window must be a finite number. (Parameter 'n')"},
      {"Rolling($c, Inf, 'nonsense')", kRange, "Window must be a finite number. (Parameter 'n')"},
  });
}

TEST(TimeSeriesBuiltins, BuildGenericRollingDirectly) {
  // One node is shared by both trees, which is possible because nodes are held by shared pointer.
  NodePtr x = std::make_shared<FieldNode>("c");
  EXPECT_EQ(RenderTree(*OperatorFactory::BuildGenericRolling(x, 0.75, "")), "EMA($c,0.75)");
  // The leading character is the ideographic space U+3000, so trimming covers Unicode spaces and
  // not just ASCII ones.
  EXPECT_EQ(RenderTree(*OperatorFactory::BuildGenericRolling(x, 4, "\u3000COUNT ")), "Count($c,4)");
  // Window and kind are both valid here, so only the null operand can cause the error.
  ExpectError([&] { OperatorFactory::BuildGenericRolling(nullptr, 3, "mean"); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'x')");
}

// The generic form evaluates exactly like the named one; its EMA branch like EMA with that factor.
TEST(TimeSeriesBuiltins, RollingKindsEvaluateLikeTheirNames) {
  // The NaN in row 2 falls inside several windows, so the comparison also covers missing values.
  // The repeated 1s, 5s and 9s give ties.
  const std::vector<double> c = {3, 1, kNaN, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7};
  auto data = std::make_shared<const FactorData>(FieldList{{"c", Doubles(c)}}, std::nullopt, Array<DateTime>());
  FactorEngine engine(nullptr);
  // Compiles and evaluates without a workspace, then copies the numbers out, so the returned
  // vector does not depend on the factor or its value object.
  auto values = [&](const std::string& text) {
    FactorValue v = engine.Compile(text)->Evaluate(data);
    return std::vector<double>(v.Doubles.begin(), v.Doubles.end());
  };
  // Equality is exact, without a tolerance, because both spellings are expected to run the same
  // calculation. NaN never equals itself, so two NaNs in the same row are accepted explicitly.
  auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
    // Must come first, as the loop indexes b by the length of a.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    return true;
  };
  // The first column is the generic form and the second its named counterpart. Windows of 0 are
  // included, and the last two pairs use fractions, whose kind has no effect on the result.
  const std::vector<Case> pairs = {
      {"Rolling($c, 4, 'mean')", "Mean($c, 4)"},     {"Rolling($c, 0, 'sum')", "Sum($c, 0)"},
      {"Rolling($c, 4, 'std')", "Std($c, 4)"},       {"Rolling($c, 0, 'var')", "Var($c, 0)"},
      {"Rolling($c, 5, 'skew')", "Skew($c, 5)"},     {"Rolling($c, 6, 'kurt')", "Kurt($c, 6)"},
      {"Rolling($c, 3, 'max')", "Max($c, 3)"},       {"Rolling($c, 3, 'min')", "Min($c, 3)"},
      {"Rolling($c, 4, 'median')", "Med($c, 4)"},    {"Rolling($c, 3, 'count')", "Count($c, 3)"},
      {"Rolling($c, 0.3, 'mean')", "EMA($c, 0.3)"},  {"Rolling($c, 0.999, 'x')", "EMA($c, 0.999)"},
  };
  for (const auto& p : pairs) EXPECT_TRUE(same(values(p.text), values(p.tree))) << p.text;
  // The EMA branch really is the exponential mean with smoothing factor a.
  DoubleArray ema = RollingOps::Ema(Doubles(c), 0.3);
  // Compares with the rolling routine called directly. Two parsed forms could agree and both be
  // wrong, which the pairs above would not reveal.
  EXPECT_TRUE(same(values("Rolling($c, 0.3, 'median')"), std::vector<double>(ema.begin(), ema.end())));
  // Skewness over fewer than three rows has no value, but the call is valid.
  std::vector<double> skew2 = values("Rolling($c, 2, 'skew')");
  // Without this, an empty result would pass the loop below without checking anything.
  ASSERT_EQ(skew2.size(), c.size());
  for (double v : skew2) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace vantor::parsing
