/*
 * Binds operator names to factories that turn a parsed call into a ready operator object.
 * RegisterQaCompatDefaults hands a table of names and function pointers to the registry. When a
 * factory is called with a creation context, it first checks the number of arguments, then reads
 * constant parameters by position and passes them to the constructor of a shared operator. Index 0
 * is the first expression argument, so most windows sit at index 1 or 2. Errors in arity or in a
 * constant are thrown here, before an operator exists, and the factories keep no state between
 * calls.
 */
#include <cmath>
#include <memory>
#include <string>

#include "core/errors.h"
#include "extension/factor_extension_registry.h"
#include "extension/qa_elementwise_operators.h"
#include "extension/qa_pairwise_operators.h"
#include "extension/qa_rolling_operators.h"

namespace vantor {

namespace {

using R = FactorExtensionRegistry;

// The factory's own range check: no string argument and min..max expression arguments.
void RequireRange(const FactorOperatorCreateContext& c, int32_t min, int32_t max, const std::string& message) {
  // Callers go on to read arguments by index, so this test has to come before those reads. Both
  // bounds are inclusive: with min 2 and max 3, calls with 2 or 3 expressions pass, while 1, 4 or
  // any string argument throws.
  if (c.StringCount != 0 || c.ExprCount < min || c.ExprCount > max) throw FormatError(message);
}

// "<name> expects 1 or 2 expression args: <name>(x[, p])."
void RequireOneOrTwo(const FactorOperatorCreateContext& c, const char* name) {
  // Index 1 may be absent after this check, so callers read it through ReadOptionalPositiveInt
  // with a default.
  RequireRange(c, 1, 2, std::string(name) + " expects 1 or 2 expression args: " + name + "(x[, p]).");
}

// Rounded half to even and saturated to int32, as integer constants are, but without the integer test.
int32_t RoundToInt32(double v) {
  // With the default rounding mode 2.5 becomes 2 and 3.5 becomes 4, so a window given as 2.5
  // covers 2 rows.
  const double r = std::nearbyint(v);
  // The limits are tested before the cast because converting a double outside the int32 range is
  // undefined behaviour. Both limits are exactly representable as doubles, so the comparisons lose
  // nothing.
  if (r >= 2147483647.0) return 2147483647;
  // The minimum is written as a subtraction because 2147483648 does not fit in a 32-bit int, so
  // its negation would start from a wider type.
  if (r <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(r);
}

// Shared body of the rolling factories that differ only in name, default window and kind. The name
// is used only in the arity message; the kind selects the aggregation.
FactorOperatorPtr Rolling(const FactorOperatorCreateContext& c, const char* name, int32_t defaultWindow,
                          QaTsRollingKind kind) {
  RequireOneOrTwo(c, name);
  const int32_t p = R::ReadOptionalPositiveInt(c, 1, defaultWindow, "p");
  // The last argument is the ddof, fixed at 1 for everything built here. TSVar builds its operator
  // itself because it lets the caller choose that value.
  return std::make_shared<QaTsRollingOperator>(p, kind, 1);
}

// Two flags cover four operators: isMax picks the extreme, and oneBased separates TSHighDay and
// TSLowDay from TSArgMax and TSArgMin. The window has no default, so exactly two expressions are
// needed.
FactorOperatorPtr ArgExtreme(const FactorOperatorCreateContext& c, bool isMax, bool oneBased) {
  R::Require(c, 2, 0);
  return std::make_shared<QaTsArgExtremeOperator>(R::RequirePositiveInt(c, 1, "p"), isMax, oneBased);
}

// TSRegBeta and TSRegResi share this path and differ only in isResidual. The two series come
// first, so the window is the constant at index 2.
FactorOperatorPtr Regression(const FactorOperatorCreateContext& c, bool isResidual) {
  R::Require(c, 3, 0);
  return std::make_shared<QaRollingRegressionOperator>(R::RequirePositiveInt(c, 2, "p"), isResidual);
}

// The band code is 0 for TSBbMiddle, 1 for TSBbUpper and 2 for TSBbLower. The second expression is
// counted here but not read as a constant; the constructor receives the band alone.
FactorOperatorPtr Bollinger(const FactorOperatorCreateContext& c, int32_t band) {
  R::Require(c, 2, 0);
  return std::make_shared<QaBollingerOperator>(band);
}

}  // namespace

// A null registry is refused before the first entry is added. To add an operator, write a factory
// with the signature used in the table and give it a row. Several arity messages spell the
// operator name in their own literals, so renaming an entry means changing those as well.
void FactorExtensionRegistry::RegisterQaCompatDefaults(const FactorOperatorRegistryPtr& registry) {
  if (!registry) throw ArgumentNullError("registry");
  static constexpr struct {
    const char* name;
    FactorOperatorPtr (*factory)(const FactorOperatorCreateContext&);
  } kQaCompat[] = {
      {"CSSqrt", &SqrtFactory},
      {"CSFloor", &FloorFactory},
      {"CSPow", &PowFactory},
      {"CSLog1P", &LogFactoryCompat},
      {"CSInv", &InvFactoryCompat},
      {"CSMaxN", &MaxFactoryCompat},
      {"CSMinN", &MinFactoryCompat},
      {"TSSequence", &SequenceFactory},
      {"TSCount", &CountFactoryCompat},
      {"TSSumAcc", &SumAcFactoryCompat},
      {"TSZScore", &TsZScoreFactoryCompat},
      {"TSSum", &TsSumFactoryCompat},
      {"TSMean", &TsMeanFactoryCompat},
      {"TSStd", &TsStdFactoryCompat},
      {"TSVar", &TsVarFactoryCompat},
      {"TSMax", &TsMaxFactoryCompat},
      {"TSMin", &TsMinFactoryCompat},
      {"TSMedian", &TsMedianFactoryCompat},
      {"TSRank", &TsRankFactoryCompat},
      {"TSSkew", &TsSkewFactoryCompat},
      {"TSKurt", &TsKurtFactoryCompat},
      {"TSMad", &TsMadFactoryCompat},
      {"TSCorr", &TsCorrFactoryCompat},
      {"TSQuantile", &TsQuantileFactoryCompat},
      {"TSPctChange", &TsPctChangeFactory},
      {"TSArgMax", &TsArgMaxFactory},
      {"TSArgMin", &TsArgMinFactory},
      {"TSHighDay", &HighDayFactory},
      {"TSLowDay", &LowDayFactory},
      {"TSProd", &ProdFactory},
      {"TSDecayLinear", &DecayLinearFactory},
      {"TSSumIf", &SumIfFactory},
      {"TSFilter", &FilterFactory},
      {"TSCovariance", &TsCovarianceFactory},
      {"TSRegBeta", &RegBetaFactory},
      {"TSRegResi", &RegResiFactory},
      {"TSBbMiddle", &BbMiddleFactory},
      {"TSBbUpper", &BbUpperFactory},
      {"TSBbLower", &BbLowerFactory},
      {"TSPercentile", &PercentileFactory},
      {"TSSma", &SmaFactory},
      {"TSMacdCompat", &MacdFactory},
      {"TSRsiCompat", &RsiFactory},
  };
  // Plain function pointers hold no state: registries on many threads at once share nothing mutable.
  for (const auto& d : kQaCompat) registry->Register(d.name, d.factory);
}

FactorOperatorPtr FactorExtensionRegistry::SqrtFactory(const FactorOperatorCreateContext& c) {
  Require(c, 1, 0);
  return std::make_shared<QaSqrtOperator>();
}

FactorOperatorPtr FactorExtensionRegistry::FloorFactory(const FactorOperatorCreateContext& c) {
  Require(c, 1, 0);
  return std::make_shared<QaFloorOperator>();
}

FactorOperatorPtr FactorExtensionRegistry::PowFactory(const FactorOperatorCreateContext& c) {
  Require(c, 2, 0);
  return std::make_shared<QaPowOperator>();
}

FactorOperatorPtr FactorExtensionRegistry::LogFactoryCompat(const FactorOperatorCreateContext& c) {
  Require(c, 1, 0);
  return std::make_shared<QaLog1pOperator>();
}

FactorOperatorPtr FactorExtensionRegistry::InvFactoryCompat(const FactorOperatorCreateContext& c) {
  Require(c, 1, 0);
  return std::make_shared<QaInvOperator>();
}

// The actual argument count becomes the operator's arity, and its Evaluate later insists on
// exactly that many series. A two-argument operator therefore cannot be evaluated with three.
FactorOperatorPtr FactorExtensionRegistry::MaxFactoryCompat(const FactorOperatorCreateContext& c) {
  RequireRange(c, 2, 3, "CSMaxN expects 2 or 3 expression args.");
  return std::make_shared<QaNaryMinMaxOperator>(c.ExprCount, true);
}

FactorOperatorPtr FactorExtensionRegistry::MinFactoryCompat(const FactorOperatorCreateContext& c) {
  RequireRange(c, 2, 3, "CSMinN expects 2 or 3 expression args.");
  return std::make_shared<QaNaryMinMaxOperator>(c.ExprCount, false);
}

// The only argument is the constant length itself, hence index 0; there is no input series.
FactorOperatorPtr FactorExtensionRegistry::SequenceFactory(const FactorOperatorCreateContext& c) {
  Require(c, 1, 0);
  return std::make_shared<QaSequenceOperator>(RequirePositiveInt(c, 0, "n"));
}

// Without p the window is 20 rows, so TSCount(cond) equals TSCount(cond, 20).
FactorOperatorPtr FactorExtensionRegistry::CountFactoryCompat(const FactorOperatorCreateContext& c) {
  RequireRange(c, 1, 2, "TSCount expects 1 or 2 expression args: TSCount(cond[, p]).");
  return std::make_shared<QaCountOperator>(ReadOptionalPositiveInt(c, 1, 20, "p"));
}

// Builds the same operator kind as TSSum and differs only in the default window: TSSumAcc(x)
// equals TSSum(x, 10), while TSSum(x) covers 5 rows.
FactorOperatorPtr FactorExtensionRegistry::SumAcFactoryCompat(const FactorOperatorCreateContext& c) {
  return Rolling(c, "TSSumAcc", 10, QaTsRollingKind::Sum);
}

// Has the arity rule of the Rolling helper but builds its own operator class, so it cannot go
// through that helper.
FactorOperatorPtr FactorExtensionRegistry::TsZScoreFactoryCompat(const FactorOperatorCreateContext& c) {
  RequireOneOrTwo(c, "TSZScore");
  return std::make_shared<QaTsZscoreOperator>(ReadOptionalPositiveInt(c, 1, 20, "p"));
}

FactorOperatorPtr FactorExtensionRegistry::TsSumFactoryCompat(const FactorOperatorCreateContext& c) {
  return Rolling(c, "TSSum", 5, QaTsRollingKind::Sum);
}

FactorOperatorPtr FactorExtensionRegistry::TsMeanFactoryCompat(const FactorOperatorCreateContext& c) {
  return Rolling(c, "TSMean", 5, QaTsRollingKind::Mean);
}

FactorOperatorPtr FactorExtensionRegistry::TsStdFactoryCompat(const FactorOperatorCreateContext& c) {
  return Rolling(c, "TSStd", 20, QaTsRollingKind::Std);
}

// The ddof is positional, so it can be given only together with p: TSVar(x, 10, 0) has window 10
// and ddof 0, while TSVar(x) has window 5 and ddof 1.
FactorOperatorPtr FactorExtensionRegistry::TsVarFactoryCompat(const FactorOperatorCreateContext& c) {
  RequireRange(c, 1, 3, "TSVar expects 1 to 3 expression args: TSVar(x[, p[, ddof]]).");
  const int32_t p = ReadOptionalPositiveInt(c, 1, 5, "p");
  int32_t ddof = 1;
  if (c.ExprCount > 2) {
    ddof = RequireConstInt(c, 2);
    // Zero is a valid ddof, which is why this is a separate check for negatives and not a
    // positive-integer read.
    if (ddof < 0) throw ArgumentOutOfRangeError("ddof", "ddof must be >= 0.");
  }
  return std::make_shared<QaTsRollingOperator>(p, QaTsRollingKind::Var, ddof);
}

FactorOperatorPtr FactorExtensionRegistry::TsMaxFactoryCompat(const FactorOperatorCreateContext& c) {
  return Rolling(c, "TSMax", 5, QaTsRollingKind::Max);
}

FactorOperatorPtr FactorExtensionRegistry::TsMinFactoryCompat(const FactorOperatorCreateContext& c) {
  return Rolling(c, "TSMin", 5, QaTsRollingKind::Min);
}

FactorOperatorPtr FactorExtensionRegistry::TsMedianFactoryCompat(const FactorOperatorCreateContext& c) {
  return Rolling(c, "TSMedian", 5, QaTsRollingKind::Median);
}

FactorOperatorPtr FactorExtensionRegistry::TsRankFactoryCompat(const FactorOperatorCreateContext& c) {
  return Rolling(c, "TSRank", 5, QaTsRollingKind::Rank);
}

FactorOperatorPtr FactorExtensionRegistry::TsSkewFactoryCompat(const FactorOperatorCreateContext& c) {
  return Rolling(c, "TSSkew", 5, QaTsRollingKind::Skew);
}

FactorOperatorPtr FactorExtensionRegistry::TsKurtFactoryCompat(const FactorOperatorCreateContext& c) {
  return Rolling(c, "TSKurt", 5, QaTsRollingKind::Kurt);
}

FactorOperatorPtr FactorExtensionRegistry::TsMadFactoryCompat(const FactorOperatorCreateContext& c) {
  return Rolling(c, "TSMad", 5, QaTsRollingKind::Mad);
}

// Two series come first, so the optional window is at index 2 and the minimum arity is 2.
FactorOperatorPtr FactorExtensionRegistry::TsCorrFactoryCompat(const FactorOperatorCreateContext& c) {
  RequireRange(c, 2, 3, "TSCorr expects 2 or 3 expression args: TSCorr(x, y[, p]).");
  return std::make_shared<QaTsCorrOperator>(ReadOptionalPositiveInt(c, 2, 5, "p"));
}

// One number: a quantile strictly inside (0, 1) over 5 rows, else an integer window for the median.
// Two: (q, p) when the first is strictly inside (0, 1) and the second above 1, else (p, q); the
// window is rounded, not required to be an integer.
FactorOperatorPtr FactorExtensionRegistry::TsQuantileFactoryCompat(const FactorOperatorCreateContext& c) {
  RequireRange(c, 2, 3, "TSQuantile expects 2 or 3 expression args: TSQuantile(x, p_or_q[, q_or_p]).");
  double q = 0.5;
  int32_t p = 5;
  if (c.ExprCount == 2) {
    const double a = RequireConstDouble(c, 1);
    // Both ends are excluded, so 0.25 is a quantile over 5 rows, while 1 is read as a window of
    // one row with q left at 0.5.
    if (a > 0 && a < 1) {
      q = a;
    } else {
      p = RequirePositiveInt(c, 1, "p");
    }
  } else {
    const double a = RequireConstDouble(c, 1);
    const double b = RequireConstDouble(c, 2);
    // Accepts both argument orders: (0.3, 10) and (10, 0.3) both give q 0.3 and p 10. The test on
    // b settles the rest: (0.7, 1) is not taken as (q, p), so p is 0.7 rounded to 1 and q is 1.
    if (a > 0 && a < 1 && b > 1) {
      q = a;
      p = RoundToInt32(b);
    } else {
      p = RoundToInt32(a);
      q = b;
    }
    // Checked after rounding, so a window of 0.4 becomes 0 and is refused. In this branch p comes
    // from a double and has had no positive-integer check.
    if (p <= 0) throw ArgumentOutOfRangeError("p", "p must be > 0.");
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. Here 0 and 1 are allowed, unlike in the test that recognises the order.
    if (!(q >= 0 && q <= 1)) throw ArgumentOutOfRangeError("q", "q must be in [0, 1].");
  }
  return std::make_shared<QaTsQuantileOperator>(q, p);
}

// The period is read as a plain integer, not a positive one, because the operator gives negative
// periods a meaning: they compare with a later row.
FactorOperatorPtr FactorExtensionRegistry::TsPctChangeFactory(const FactorOperatorCreateContext& c) {
  Require(c, 2, 0);
  return std::make_shared<QaTsPctChangeOperator>(RequireConstInt(c, 1));
}

FactorOperatorPtr FactorExtensionRegistry::TsArgMaxFactory(const FactorOperatorCreateContext& c) {
  return ArgExtreme(c, true, false);
}

FactorOperatorPtr FactorExtensionRegistry::TsArgMinFactory(const FactorOperatorCreateContext& c) {
  return ArgExtreme(c, false, false);
}

FactorOperatorPtr FactorExtensionRegistry::HighDayFactory(const FactorOperatorCreateContext& c) {
  return ArgExtreme(c, true, true);
}

FactorOperatorPtr FactorExtensionRegistry::LowDayFactory(const FactorOperatorCreateContext& c) {
  return ArgExtreme(c, false, true);
}

FactorOperatorPtr FactorExtensionRegistry::ProdFactory(const FactorOperatorCreateContext& c) {
  Require(c, 2, 0);
  return std::make_shared<QaRollingProductOperator>(RequirePositiveInt(c, 1, "p"));
}

FactorOperatorPtr FactorExtensionRegistry::DecayLinearFactory(const FactorOperatorCreateContext& c) {
  Require(c, 2, 0);
  return std::make_shared<QaDecayLinearOperator>(RequirePositiveInt(c, 1, "p"));
}

// The window is the middle argument, index 1, unlike TSCovariance and the regressions, where it
// comes last at index 2.
FactorOperatorPtr FactorExtensionRegistry::SumIfFactory(const FactorOperatorCreateContext& c) {
  Require(c, 3, 0);
  return std::make_shared<QaSumIfOperator>(RequirePositiveInt(c, 1, "p"));
}

FactorOperatorPtr FactorExtensionRegistry::FilterFactory(const FactorOperatorCreateContext& c) {
  Require(c, 2, 0);
  return std::make_shared<QaFilterOperator>();
}

FactorOperatorPtr FactorExtensionRegistry::TsCovarianceFactory(const FactorOperatorCreateContext& c) {
  Require(c, 3, 0);
  return std::make_shared<QaRollingCovOperator>(RequirePositiveInt(c, 2, "p"));
}

FactorOperatorPtr FactorExtensionRegistry::RegBetaFactory(const FactorOperatorCreateContext& c) {
  return Regression(c, false);
}

FactorOperatorPtr FactorExtensionRegistry::RegResiFactory(const FactorOperatorCreateContext& c) {
  return Regression(c, true);
}

FactorOperatorPtr FactorExtensionRegistry::BbMiddleFactory(const FactorOperatorCreateContext& c) {
  return Bollinger(c, 0);
}

FactorOperatorPtr FactorExtensionRegistry::BbUpperFactory(const FactorOperatorCreateContext& c) {
  return Bollinger(c, 1);
}

FactorOperatorPtr FactorExtensionRegistry::BbLowerFactory(const FactorOperatorCreateContext& c) {
  return Bollinger(c, 2);
}

FactorOperatorPtr FactorExtensionRegistry::PercentileFactory(const FactorOperatorCreateContext& c) {
  RequireRange(c, 2, 3, "TSPercentile expects 2 or 3 expression args: TSPercentile(x, q[, p]).");
  const double q = RequireConstDouble(c, 1);
  if (!(q >= 0 && q <= 1)) throw ArgumentOutOfRangeError("q", "q must be in [0, 1].");
  // Left empty when the third argument is absent, so the operator can tell an omitted window from
  // a given one; no default is substituted here.
  std::optional<int32_t> p;
  if (c.ExprCount > 2) p = RequirePositiveInt(c, 2, "p");
  return std::make_shared<QaPercentileOperator>(q, p);
}

// TSSma(x, m): a window of m rows; TSSma(x, m, n): the exponentially weighted mean with alpha n / m.
FactorOperatorPtr FactorExtensionRegistry::SmaFactory(const FactorOperatorCreateContext& c) {
  RequireRange(c, 2, 3, "TSSma expects 2 or 3 expression args: TSSma(x, m[, n]).");
  // This call passes an int32_t and the one at the end a double. Keep the types distinct, since
  // they tell a window from an alpha.
  if (c.ExprCount == 2) return std::make_shared<QaSmaOperator>(RequirePositiveInt(c, 1, "m"));
  const double m = RequireConstDouble(c, 1);
  const double n = RequireConstDouble(c, 2);
  // Tested before the division, so that a zero m is reported as such and not as an alpha out of
  // range.
  if (m == 0) throw ArgumentOutOfRangeError("m2", "m must be non-zero.");
  const double alpha = n / m;
  // TSSma(x, 3, 1) gives alpha 1/3, and m equal to n gives 1, which is allowed. Only the ratio is
  // limited, so m and n need not be integers, and the negated form refuses NaN as well.
  if (!(alpha > 0 && alpha <= 1)) throw ArgumentOutOfRangeError("alpha", "n/m must be in (0, 1].");
  return std::make_shared<QaSmaOperator>(alpha);
}

// The spans default independently: TSMacdCompat(price, 5) uses 5 and 26, and TSMacdCompat(price)
// uses 12 and 26.
FactorOperatorPtr FactorExtensionRegistry::MacdFactory(const FactorOperatorCreateContext& c) {
  RequireRange(c, 1, 3, "TSMacdCompat expects 1 to 3 expression args: TSMacdCompat(price[, short, long]).");
  const int32_t shortSpan = ReadOptionalPositiveInt(c, 1, 12, "short_window");
  const int32_t longSpan = ReadOptionalPositiveInt(c, 2, 26, "long_window");
  return std::make_shared<QaMacdOperator>(shortSpan, longSpan);
}

// TSRsiCompat(price) uses a window of 14.
FactorOperatorPtr FactorExtensionRegistry::RsiFactory(const FactorOperatorCreateContext& c) {
  RequireRange(c, 1, 2, "TSRsiCompat expects 1 or 2 expression args: TSRsiCompat(price[, window]).");
  return std::make_shared<QaRsiOperator>(ReadOptionalPositiveInt(c, 1, 14, "window"));
}

}  // namespace vantor
