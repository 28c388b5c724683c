/*
 * Checks the path from a call by name to a configured operator at two levels. The lower one builds
 * a create context by hand, fetches the factory from a registry and inspects the fields of the
 * concrete operator. The upper one lets the engine compile expression text, and compares either
 * the results of equivalent spellings or the errors of the shared failure table. Registration has
 * to come before any lookup, and the tests fill registries of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "extension/qa_elementwise_operators.h"
#include "extension/qa_pairwise_operators.h"
#include "extension/qa_rolling_operators.h"
#include "qa_call_failures.h"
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
    // Taken before the push, so it equals the position the argument is about to get. ExprIndex
    // runs in parallel here, since no string arguments are ever added.
    arg.ArgIndex = static_cast<int32_t>(c.Args.size());
    arg.ExprIndex = c.ExprCount++;
    arg.IsConstNumber = !std::isnan(a);
    arg.ConstNumber = a;
    c.Args.push_back(arg);
  }
  return c;
}

// Call recognises a non-literal operand by NaN alone, so this helper cannot express a literal NaN
// argument. That case is covered through expression text in the failure table.
constexpr double kExpr = std::numeric_limits<double>::quiet_NaN();

// Goes straight to the factory without the parser or engine, so a test sees how the arguments are
// read and nothing else.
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
  // The full set is registered on top of the 43 already present and still adds 126, so names that
  // were taken raise the version again. Both numbers need updating when the set of registrations
  // changes.
  EXPECT_EQ(registry->Version(), 43 + 126);
  EXPECT_NE(dynamic_cast<const QaTsZscoreOperator*>(Build(*registry, "TSZScore", {kExpr}).get()), nullptr);
  EXPECT_NE(dynamic_cast<const QaInvOperator*>(Build(*registry, "CSInv", {kExpr}).get()), nullptr);
  // Registering into another registry, on another thread or not, builds the same operators.
  auto other = std::make_shared<FactorOperatorRegistry>();
  FactorExtensionRegistry::RegisterDefaults(other);
  // The operator is kept in a variable because the pointer cast from it is read several times
  // below. The casts above are only compared with null within the statement that owns the
  // operator.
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
  // A lone number in (0, 1) is the quantile with window 5; 1 and above is a window with q = 0.5,
  // so 1 means window 1. Of two numbers, the second is q if it lies in [0, 1], otherwise the first
  // is. The window is then rounded half to even, 2.5 to 2 and 3.5 to 4, and 1e10 is capped at the
  // largest int32.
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
  // With two numbers alpha is n / m = -1 / -3, so matching signs cancel and no window is set. With
  // one number, as below, it is the window that is set.
  EXPECT_EQ(*s->Alpha, 1.0 / 3.0);
  sma = Build(*registry, "TSSma", {kExpr, 4});
  EXPECT_EQ(*dynamic_cast<const QaSmaOperator*>(sma.get())->Window, 4);
  auto macd = Build(*registry, "TSMacdCompat", {kExpr, 30, 10});
  // The spans stay in the order given, even when the short one is longer. The result is then the
  // negated MACD, which the test of equivalent forms relies on.
  EXPECT_EQ(dynamic_cast<const QaMacdOperator*>(macd.get())->ShortSpan, 30);
  EXPECT_EQ(dynamic_cast<const QaMacdOperator*>(macd.get())->LongSpan, 10);
  auto pct = Build(*registry, "TSPctChange", {kExpr, -1e10});
  // Capped at the smallest int32. It is written as a subtraction because 2147483648 does not fit
  // in an int before the minus sign is applied.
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
    // Every seventh row of x, starting at row 3, is missing, so the forms must also agree on how
    // they treat NaN. The y column is complete.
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
  // Bits are compared, so both spellings have to reach the same computation, not merely close
  // results.
  for (const auto& [a, b] : same) ExpectSameBits(Eval(*engine, a, data), Eval(*engine, b, data), a);
}

TEST(QaCompatRegistration, ArgumentFailuresWordTheCall) {
  auto engine = QaEngine();
  for (const QaCallFailure& c : kQaCallFailures) {
    SCOPED_TRACE(c.expression);
    // Only Compile runs, with no data given, so an error that waited until evaluation would fail
    // the test.
    ExpectError([&] { engine->Compile(c.expression); }, c.format ? ErrorKind::Format : ErrorKind::ArgumentOutOfRange,
                c.message);
  }
}

}  // namespace
}  // namespace vantor
