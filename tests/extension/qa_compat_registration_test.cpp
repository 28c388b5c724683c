#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "extension/qa_elementwise_operators.h"
#include "extension/qa_pairwise_operators.h"
#include "extension/qa_rolling_operators.h"
#include "qa_test_util.h"

namespace vantor {
namespace {

using namespace testing;

// A call of expression arguments: a number is a numeric literal, NaN stands for a non-literal operand.
FactorOperatorCreateContext Call(const char* name, std::vector<double> args) {
  FactorOperatorCreateContext c;
  c.Name = name;
  for (double a : args) {
    FactorOperatorCreateArg arg;
    arg.ArgIndex = static_cast<int32_t>(c.Args.size());
    arg.ExprIndex = c.ExprCount++;
    arg.IsConstNumber = !std::isnan(a);
    arg.ConstNumber = a;
    c.Args.push_back(arg);
  }
  return c;
}

constexpr double kExpr = std::numeric_limits<double>::quiet_NaN();

FactorOperatorPtr Build(const FactorOperatorRegistry& registry, const char* name, std::vector<double> args) {
  FactorOperatorFactory factory;
  EXPECT_TRUE(registry.TryGet(name, factory)) << name;
  return factory(Call(name, std::move(args)));
}

TEST(QaCompatRegistration, TheGroupComesLastSoItsZScoreAndInvAreInForce) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  FactorExtensionRegistry::RegisterQaCompatDefaults(registry);
  EXPECT_EQ(registry->Version(), 43);
  FactorExtensionRegistry::RegisterDefaults(registry);
  EXPECT_EQ(registry->Version(), 43 + 72);
  EXPECT_NE(dynamic_cast<const QaTsZscoreOperator*>(Build(*registry, "TSZScore", {kExpr}).get()), nullptr);
  EXPECT_NE(dynamic_cast<const QaInvOperator*>(Build(*registry, "CSInv", {kExpr}).get()), nullptr);
  // Registering into another registry, on another thread or not, builds the same operators.
  auto other = std::make_shared<FactorOperatorRegistry>();
  FactorExtensionRegistry::RegisterDefaults(other);
  auto op = Build(*other, "TSVar", {kExpr, 7, 0});
  auto* var = dynamic_cast<const QaTsRollingOperator*>(op.get());
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->Window, 7);
  EXPECT_EQ(var->Kind, QaTsRollingKind::Var);
  EXPECT_EQ(var->Ddof, 0);
}

TEST(QaCompatRegistration, ConstantParametersReachTheOperators) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  FactorExtensionRegistry::RegisterDefaults(registry);
  struct QuantileCase {
    std::vector<double> args;
    double q;
    int32_t p;
  };
  const QuantileCase quantiles[] = {
      {{kExpr, 0.3}, 0.3, 5},       {{kExpr, 10}, 0.5, 10},       {{kExpr, 1}, 0.5, 1},
      {{kExpr, 0.9, 10}, 0.9, 10},  {{kExpr, 10, 0.9}, 0.9, 10},  {{kExpr, 2.5, 0.5}, 0.5, 2},
      {{kExpr, 3.5, 1}, 1, 4},      {{kExpr, 0.25, 1e10}, 0.25, 2147483647},
  };
  for (const QuantileCase& c : quantiles) {
    auto op = Build(*registry, "TSQuantile", c.args);
    auto* q = dynamic_cast<const QaTsQuantileOperator*>(op.get());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Quantile, c.q) << c.args[1];
    EXPECT_EQ(q->Window, c.p) << c.args[1];
  }
  auto sma = Build(*registry, "TSSma", {kExpr, -3, -1});
  auto* s = dynamic_cast<const QaSmaOperator*>(sma.get());
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->Window.has_value());
  EXPECT_EQ(*s->Alpha, 1.0 / 3.0);
  sma = Build(*registry, "TSSma", {kExpr, 4});
  EXPECT_EQ(*dynamic_cast<const QaSmaOperator*>(sma.get())->Window, 4);
  auto macd = Build(*registry, "TSMacdCompat", {kExpr, 30, 10});
  EXPECT_EQ(dynamic_cast<const QaMacdOperator*>(macd.get())->ShortSpan, 30);
  EXPECT_EQ(dynamic_cast<const QaMacdOperator*>(macd.get())->LongSpan, 10);
  auto pct = Build(*registry, "TSPctChange", {kExpr, -1e10});
  EXPECT_EQ(dynamic_cast<const QaTsPctChangeOperator*>(pct.get())->Periods(), -2147483647 - 1);
  auto percentile = Build(*registry, "TSPercentile", {kExpr, 0.5});
  EXPECT_FALSE(dynamic_cast<const QaPercentileOperator*>(percentile.get())->Window.has_value());
  auto arg = Build(*registry, "TSLowDay", {kExpr, 3});
  auto* a = dynamic_cast<const QaTsArgExtremeOperator*>(arg.get());
  EXPECT_FALSE(a->IsMax);
  EXPECT_TRUE(a->OneBased);
  auto maxN = Build(*registry, "CSMaxN", {kExpr, kExpr, kExpr});
  EXPECT_EQ(dynamic_cast<const QaNaryMinMaxOperator*>(maxN.get())->Arity(), 3);
  EXPECT_EQ(dynamic_cast<const QaSequenceOperator*>(Build(*registry, "TSSequence", {7}).get())->Length(), 7);
  EXPECT_TRUE(dynamic_cast<const QaRollingRegressionOperator*>(Build(*registry, "TSRegResi", {kExpr, kExpr, 3}).get())
                  ->IsResidual);
  EXPECT_EQ(dynamic_cast<const QaBollingerOperator*>(Build(*registry, "TSBbLower", {kExpr, kExpr}).get())->Band, 2);
}

// Defaults, the argument orders of TSQuantile and the accepted odd forms, by their results.
TEST(QaCompatRegistration, DefaultsAndEquivalentForms) {
  auto engine = QaEngine();
  std::vector<double> x, y;
  for (int i = 0; i < 60; ++i) {
    x.push_back(std::sin(i * 0.7) * 10 + (i % 7 == 3 ? std::nan("") : 0.0));
    y.push_back(100 + i * 0.5 + std::cos(i * 1.3));
  }
  const FactorDataPtr data = Columns({{"x", x}, {"y", y}});
  const std::pair<const char*, const char*> same[] = {
      {"TSSum($x)", "TSSum($x, 5)"},
      {"TSSumAcc($x)", "TSSum($x, 10)"},
      {"TSMean($x)", "TSMean($x, 5)"},
      {"TSStd($x)", "TSStd($x, 20)"},
      {"TSVar($x)", "TSVar($x, 5, 1)"},
      {"TSZScore($x)", "TSZScore($x, 20)"},
      {"TSCount($x)", "TSCount($x, 20)"},
      {"TSMax($x)", "TSMax($x, 5)"},
      {"TSMad($x)", "TSMad($x, 5)"},
      {"TSCorr($x, $y)", "TSCorr($x, $y, 5)"},
      {"TSQuantile($x, 0.3)", "TSQuantile($x, 0.3, 5)"},
      {"TSQuantile($x, 10)", "TSMedian($x, 10)"},
      {"TSQuantile($x, 1)", "TSMedian($x, 1)"},
      {"TSQuantile($x, 0.9, 10)", "TSQuantile($x, 10, 0.9)"},
      {"TSQuantile($x, 2.5, 0.5)", "TSMedian($x, 2)"},
      {"TSSma($x, -3, -1)", "TSSma($x, 3, 1)"},
      {"TSMacdCompat($y)", "TSMacdCompat($y, 12, 26)"},
      {"TSMacdCompat($y, 30, 10)", "0 - TSMacdCompat($y, 10, 30)"},
      {"TSRsiCompat($y)", "TSRsiCompat($y, 14)"},
      {"TSPctChange($y, -1)", "($y - Ref($y, -1)) / Ref($y, -1)"},
  };
  for (const auto& [a, b] : same) ExpectSameBits(Eval(*engine, a, data), Eval(*engine, b, data), a);
}

TEST(QaCompatRegistration, ArgumentFailuresWordTheCall) {
  auto engine = QaEngine();
  const ErrorKind format = ErrorKind::Format, range = ErrorKind::ArgumentOutOfRange;
  struct Case {
    const char* expression;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"TSSum($x, 0)", range, "p must be > 0. (Parameter 'p')"},
      {"TSSum($x, 2.5)", range, "Expected an integer, got 2.5. (Parameter 'v')"},
      {"TSSum($x, $y)", format, "TSSum argument 1 must be a numeric literal."},
      {"TSSum($x, 5, 1)", format, "TSSum expects 1 or 2 expression args: TSSum(x[, p])."},
      {"TSSum($x, 'a')", format, "TSSum expects 1 or 2 expression args: TSSum(x[, p])."},
      {"TSSumAcc($x, 1, 2)", format, "TSSumAcc expects 1 or 2 expression args: TSSumAcc(x[, p])."},
      {"TSMean($x, -1)", range, "p must be > 0. (Parameter 'p')"},
      {"TSStd($x, 2, 3)", format, "TSStd expects 1 or 2 expression args: TSStd(x[, p])."},
      {"TSMad($x, 1, 2)", format, "TSMad expects 1 or 2 expression args: TSMad(x[, p])."},
      {"TSRank($x, 1, 2)", format, "TSRank expects 1 or 2 expression args: TSRank(x[, p])."},
      {"TSVar($x, 5, -1)", range, "ddof must be >= 0. (Parameter 'ddof')"},
      {"TSVar($x, 5, 0.5)", range, "Expected an integer, got 0.5. (Parameter 'v')"},
      {"TSVar($x, 5, 1, 2)", format, "TSVar expects 1 to 3 expression args: TSVar(x[, p[, ddof]])."},
      {"TSZScore($x, 0)", range, "p must be > 0. (Parameter 'p')"},
      {"TSZScore($x, 1, 2)", format, "TSZScore expects 1 or 2 expression args: TSZScore(x[, p])."},
      {"TSCount($x, 3, 1)", format, "TSCount expects 1 or 2 expression args: TSCount(cond[, p])."},
      {"TSCount($x, 0)", range, "p must be > 0. (Parameter 'p')"},
      {"TSCorr($x)", format, "TSCorr expects 2 or 3 expression args: TSCorr(x, y[, p])."},
      {"TSCorr($x, $y, 0)", range, "p must be > 0. (Parameter 'p')"},
      {"TSQuantile($x)", format, "TSQuantile expects 2 or 3 expression args: TSQuantile(x, p_or_q[, q_or_p])."},
      {"TSQuantile($x, 0)", range, "p must be > 0. (Parameter 'p')"},
      {"TSQuantile($x, 2.5)", range, "Expected an integer, got 2.5. (Parameter 'v')"},
      {"TSQuantile($x, 0.5, 1)", range, "p must be > 0. (Parameter 'p')"},
      {"TSQuantile($x, 5, 1.5)", range, "q must be in [0, 1]. (Parameter 'q')"},
      {"TSQuantile($x, -2, 7)", range, "p must be > 0. (Parameter 'p')"},
      {"TSPercentile($x, 1.5)", range, "q must be in [0, 1]. (Parameter 'q')"},
      {"TSPercentile($x, -0.1, 3)", range, "q must be in [0, 1]. (Parameter 'q')"},
      {"TSPercentile($x, 0.5, 0)", range, "p must be > 0. (Parameter 'p')"},
      {"TSPercentile($x)", format, "TSPercentile expects 2 or 3 expression args: TSPercentile(x, q[, p])."},
      {"TSSma($x, 0, 1)", range, "m must be non-zero. (Parameter 'm2')"},
      {"TSSma($x, 1, 3)", range, "n/m must be in (0, 1]. (Parameter 'alpha')"},
      {"TSSma($x, 3, 0)", range, "n/m must be in (0, 1]. (Parameter 'alpha')"},
      {"TSSma($x, 3, -1)", range, "n/m must be in (0, 1]. (Parameter 'alpha')"},
      {"TSSma($x, 0)", range, "m must be > 0. (Parameter 'm')"},
      {"TSSma($x, 2.5)", range, "Expected an integer, got 2.5. (Parameter 'v')"},
      {"TSSma($x)", format, "TSSma expects 2 or 3 expression args: TSSma(x, m[, n])."},
      {"TSMacdCompat($x, 0)", range, "short_window must be > 0. (Parameter 'short_window')"},
      {"TSMacdCompat($x, 12, -1)", range, "long_window must be > 0. (Parameter 'long_window')"},
      {"TSMacdCompat($x, 1, 2, 3)", format,
       "TSMacdCompat expects 1 to 3 expression args: TSMacdCompat(price[, short, long])."},
      {"TSRsiCompat($x, 0)", range, "window must be > 0. (Parameter 'window')"},
      {"TSRsiCompat($x, 1, 2)", format, "TSRsiCompat expects 1 or 2 expression args: TSRsiCompat(price[, window])."},
      {"TSSequence(0)", range, "n must be > 0. (Parameter 'n')"},
      {"TSSequence($x)", format, "TSSequence argument 0 must be a numeric literal."},
      {"TSSequence(3, 4)", format, "TSSequence expects 1 expression args and 0 string args, got 2 expr and 0 string."},
      {"CSMaxN($x)", format, "CSMaxN expects 2 or 3 expression args."},
      {"CSMaxN($x, $y, $x, $y)", format, "CSMaxN expects 2 or 3 expression args."},
      {"CSMinN($x, 'a')", format, "CSMinN expects 2 or 3 expression args."},
      {"CSSqrt($x, 'a')", format, "CSSqrt expects 1 expression args and 0 string args, got 1 expr and 1 string."},
      {"CSPow($x)", format, "CSPow expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      {"TSPctChange($x, 1.5)", range, "Expected an integer, got 1.5. (Parameter 'v')"},
      {"TSPctChange($x, $y)", format, "TSPctChange argument 1 must be a numeric literal."},
      {"TSArgMax($x)", format, "TSArgMax expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      {"TSHighDay($x, 0)", range, "p must be > 0. (Parameter 'p')"},
      {"TSProd($x, -1)", range, "p must be > 0. (Parameter 'p')"},
      {"TSDecayLinear($x, 0)", range, "p must be > 0. (Parameter 'p')"},
      {"TSSumIf($x, 0, $y)", range, "p must be > 0. (Parameter 'p')"},
      {"TSSumIf($x, 3)", format, "TSSumIf expects 3 expression args and 0 string args, got 2 expr and 0 string."},
      {"TSFilter($x)", format, "TSFilter expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      {"TSCovariance($x, $y, 0)", range, "p must be > 0. (Parameter 'p')"},
      {"TSRegBeta($y, $x)", format, "TSRegBeta expects 3 expression args and 0 string args, got 2 expr and 0 string."},
      {"TSRegResi($y, $x, 1.5)", range, "Expected an integer, got 1.5. (Parameter 'v')"},
      {"TSBbUpper($x)", format, "TSBbUpper expects 2 expression args and 0 string args, got 1 expr and 0 string."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    ExpectError([&] { engine->Compile(c.expression); }, c.kind, c.message);
  }
}

}  // namespace
}  // namespace vantor
