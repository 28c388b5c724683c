/*
 * Pins the row-by-row operators of the default extension set: clip, fill, the unary math
 * functions, the field reader, the two returns over one row and the inverse. Where an expression
 * text is enough, a test compiles it through the shared engine, so parsing, construction and
 * evaluation are checked in one go. The remaining tests construct an operator or call a factory
 * directly, to reach argument counts and array lengths handed straight to Evaluate. Results are
 * compared to the last bit, and error cases name both the error kind and the message text.
 */
#include "extension/default_elementwise_operators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "default_operator_test_util.h"

namespace vantor {
namespace {

using namespace vantor::testing;

// std::exp is not a portable constant expression, hence const and not constexpr. A step from 1 to
// kE has the quotient kE, whose logarithm the first TSLogRet case expects to be exactly 1.
const double kE = std::exp(1.0);

// The comparison has no tolerance, so inexact expectations such as std::sin(1.0) are computed at
// run time instead of being typed as rounded decimals.
TEST(DefaultElementwise, RowValues) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::vector<double>>> fields;
    std::vector<double> expected;
  };
  // The returns follow plain floating-point division. In the second TSPctSigmoid case, counting
  // rows from 0, row 1 is 1 / 0, so the return is +inf and the sigmoid 1; row 2 is -1 / 1 - 1 =
  // -2, giving 1 / (e^2 + 1); row 4 is 0 / 0 and stays NaN; row 5 is -1 / 0, so -inf and 0.
  const std::vector<Case> cases = {
      // lo > hi: below lo gives lo, anything else above hi gives hi.
      {"CSClip($x, 5, 3)", {{"x", {4, 6, 2, 5, 3}}}, {5, 3, 5, 3, 5}},
      {"CSClip($x, -1, 1)", {{"x", {-kInf, kInf, 0.5, -0.0, kNaN}}}, {-1, 1, 0.5, -0.0, kNaN}},
      // Any NaN among the three is NaN, even a NaN upper bound beside a value below the lower one.
      {"CSClip($x, $lo, $hi)",
       {{"x", {-1, 2, kNaN, 5, 10}}, {"lo", {0, kNaN, 0, 0, 0}}, {"hi", {kNaN, 5, 5, 3, 20}}},
       {kNaN, kNaN, kNaN, 3, 10}},
      {"CSClip($x, NaN, 1)", {{"x", {0, 2}}}, {kNaN, kNaN}},
      {"CSFillNa($x, 0)", {{"x", {kNaN, kInf, -kInf, 1}}}, {0, kInf, -kInf, 1}},
      {"CSFillNa($x, NaN)", {{"x", {kNaN, 2}}}, {kNaN, 2}},
      {"CSFillNa($x, $y)", {{"x", {kNaN, 1, kNaN}}, {"y", {7, 8, kNaN}}}, {7, 1, kNaN}},
      {"CSFillNa($x, $x > 0)", {{"x", {kNaN, 1}}}, {0, 1}},
      {"CSSin($x)", {{"x", {0, kNaN, 1}}}, {0, kNaN, std::sin(1.0)}},
      {"CSSin($x > 0)", {{"x", {-1, 2}}}, {0, std::sin(1.0)}},
      {"CSCos($x)", {{"x", {0, kNaN, 2}}}, {1, kNaN, std::cos(2.0)}},
      {"CSTan($x)", {{"x", {0.5, kNaN}}}, {std::tan(0.5), kNaN}},
      {"CSExp($x)", {{"x", {0, kNaN, -kInf, 1}}}, {1, kNaN, 0, kE}},
      {"CSTanh($x)", {{"x", {kInf, kNaN, 0.25}}}, {1, kNaN, std::tanh(0.25)}},
      // The row after a NaN reads it as the previous value.
      {"TSLogRet($x)", {{"x", {1, kE, kNaN, 2}}}, {kNaN, 1, kNaN, kNaN}},
      // Zero and negative previous values follow the quotient: +inf, NaN, NaN, -inf, NaN.
      {"TSLogRet($x)", {{"x", {0, 1, -1, 2, 0, 0}}}, {kNaN, kInf, kNaN, kNaN, -kInf, kNaN}},
      {"TSPctSigmoid($x)", {{"x", {3, 3, 3}}}, {kNaN, 0.5, 0.5}},
      {"TSPctSigmoid($x)",
       {{"x", {0, 1, -1, 0, 0, -1}}},
       {kNaN, 1, 1 / (std::exp(2.0) + 1), 1 / (std::exp(1.0) + 1), kNaN, 0}},
      {"TSLogRet($x)", {{"x", {5}}}, {kNaN}},
      {"TSPctSigmoid($x)", {{"x", {5}}}, {kNaN}},
  };
  for (const Case& c : cases) ExpectSame(Eval(c.text, DataOf(c.fields)), c.expected, c.text);
}

// The empty vector is stored as field x, so the field exists with no rows and CSExtFeature('x')
// still finds its column.
TEST(DefaultElementwise, EmptyInstrument) {
  for (const char* text : {"CSClip($x, 0, 1)", "CSFillNa($x, 0)", "CSExp($x)", "TSLogRet($x)", "TSPctSigmoid($x)",
                           "CSExtFeature('x')"})
    EXPECT_TRUE(Eval(text, std::vector<double>{}).empty()) << text;
}

// The Qa-compatible group takes the name over, so the default form is built by its factory.
TEST(DefaultElementwise, DefaultInverse) {
  FactorOperatorCreateContext call;
  call.Name = "CSInv";
  call.Args.resize(1);
  call.ExprCount = 1;
  FactorOperatorPtr op = FactorExtensionRegistry::InvFactory(call);
  ASSERT_NE(dynamic_cast<const InvOperator*>(op.get()), nullptr);
  // Both zeros give NaN rather than an infinity, while an infinite input gives a zero that keeps
  // the sign: -inf becomes -0.
  FactorDataPtr data = DataOf({{"x", {0, -0.0, kInf, -kInf, 2, kNaN}}});
  // Needs a name of its own, because the span passed to Evaluate points at it.
  const FactorSeries x = FactorSeries::From(data->GetField("x"));
  FactorSeries r = op->Evaluate(FactorOperatorContext(data, nullptr), std::span<const FactorSeries>(&x, 1));
  ExpectSame(std::vector<double>(r.Doubles().begin(), r.Doubles().end()), {kNaN, kNaN, 0, -0.0, 0.5, kNaN}, "CSInv");
  // Args and ExprCount describe the same call and must change together; the message reports the 2.
  call.Args.resize(2);
  call.ExprCount = 2;
  ExpectError([&] { FactorExtensionRegistry::InvFactory(call); }, ErrorKind::Format,
              "CSInv expects 1 expression args and 0 string args, got 2 expr and 0 string.");
}

TEST(DefaultElementwise, FieldColumnIsTheLoadedArray) {
  FactorDataPtr data = DataOf({{"close", {1, 2, 3}}});
  // The spaces, the $ and the capital letter in the argument must not keep it from finding the
  // field stored as close.
  FactorValue v = DefaultEngine().Compile("CSExtFeature(' $Close ')")->Evaluate(data);
  EXPECT_TRUE(v.Doubles.SameAs(data->GetField("close")));
  ExpectError([&] { DefaultEngine().Compile("CSExtFeature('$volume')")->Evaluate(data); }, ErrorKind::KeyNotFound,
              "Field 'volume' not found.");
  ExpectError([] { ExtFeatureOperator op(" \t"); }, ErrorKind::InvalidArgument,
              "Field cannot be empty. (Parameter 'field')");
  // The field is read like $volume: it joins the expression's fields.
  EXPECT_EQ(DefaultEngine().Compile("CSExtFeature('$Volume') + $close")->RequiredFields(),
            (std::vector<std::string>{"close", "Volume"}));
}

TEST(DefaultElementwise, ReturnsLookOneRowBack) {
  // A return adds one row to the look-back of its argument, so Ref by 3 gives 3 + 1 = 4. A Ref by
  // -2 reads forward and adds nothing backward, and clip takes the largest look-back among its
  // arguments, here 5.
  const std::pair<const char*, int32_t> cases[] = {
      {"TSLogRet($x)", 1},
      {"TSPctSigmoid(Ref($x, 3))", 4},
      {"TSLogRet(Ref($x, -2))", 1},
      {"CSClip(Ref($x, 2), $x, Ref($x, 5))", 5},
      {"CSExp($x)", 0},
      {"CSExtFeature('x')", 0},
  };
  for (const auto& [text, lookback] : cases) EXPECT_EQ(DefaultEngine().Compile(text)->Lookback(), lookback) << text;
  EXPECT_EQ(DefaultEngine().Compile("TSLogRet(Ref($x, -2))")->Lookahead(), 2);
  // An unbounded look-back has to stay exactly that value; the extra row must not be added to it.
  EXPECT_EQ(LogRetOperator().GetExtendedWindowSize(std::vector<WindowPair>{{kUnbounded, 1}}).Lookback, kUnbounded);
}

// Evaluate checks its own count, whatever built the operator.
TEST(DefaultElementwise, EvaluateCountChecks) {
  FactorDataPtr data = DataOf({{"x", {1}}});
  // A case passes the first count of these four series, so count must not exceed 4.
  const std::vector<FactorSeries> four(4, FactorSeries::Scalar(1.0, 1));
  struct Case {
    std::shared_ptr<const IFactorOperator> op;
    size_t count;
    const char* message;
  };
  // One class serves several unary functions, so its message has to name the kind it was
  // constructed with.
  const std::vector<Case> cases = {
      {std::make_shared<ClipOperator>(), 2, "Clip expects 3 expression arguments: Clip(x, lower, upper)."},
      {std::make_shared<FillNaOperator>(), 3, "FillNa expects 2 expression arguments: FillNa(x, value)."},
      {std::make_shared<ExtFeatureOperator>("x"), 1, "ExtFeature expects 0 expression arguments: ExtFeature('field')."},
      {std::make_shared<NivexUnaryOperator>(NivexUnaryKind::Sin), 0, "Sin expects 1 expression argument."},
      {std::make_shared<NivexUnaryOperator>(NivexUnaryKind::Cos), 2, "Cos expects 1 expression argument."},
      {std::make_shared<NivexUnaryOperator>(NivexUnaryKind::Tan), 2, "Tan expects 1 expression argument."},
      {std::make_shared<NivexUnaryOperator>(NivexUnaryKind::Exp), 2, "Exp expects 1 expression argument."},
      {std::make_shared<NivexUnaryOperator>(NivexUnaryKind::Tanh), 2, "Tanh expects 1 expression argument."},
      {std::make_shared<LogRetOperator>(), 2, "LogRet expects 1 expression argument: LogRet(x)."},
      {std::make_shared<PctSigmoidOperator>(), 0, "PctSigmoid expects 1 expression argument: PctSigmoid(x)."},
      {std::make_shared<InvOperator>(), 2, "Inv expects 1 expression argument: Inv(x)."},
  };
  for (const Case& c : cases)
    ExpectError([&] { c.op->Evaluate(FactorOperatorContext(data, nullptr), std::span(four.data(), c.count)); },
                ErrorKind::Format, c.message);
}

// An argument array shorter than the rows is refused rather than read past its end.
TEST(DefaultElementwise, ShortArgumentIsRefused) {
  FactorDataPtr data = DataOf({{"x", {1, 2, 3}}});
  // The data has 3 rows but the argument only 2 values, so reading its row 2 would run past the
  // end.
  const FactorSeries shortArg = FactorSeries::From(Doubles({1, 2}));
  ExpectError([&] { InvOperator().Evaluate(FactorOperatorContext(data, nullptr), std::span(&shortArg, 1)); },
              ErrorKind::ArgumentOutOfRange, kIndexOutOfRangeText);
}

}  // namespace
}  // namespace vantor
