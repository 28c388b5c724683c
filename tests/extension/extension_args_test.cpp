/*
 * Checks how operator factories validate their call arguments, and the window arithmetic shared by
 * the operators. Num, Ex and Str describe arguments, and Call turns them into the creation context
 * that the Require and ReadOptional helpers inspect. Failures are compared by error kind and exact
 * message, so rewording a message breaks these tests. The math tests work on plain window pairs
 * and vectors, without a context.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "extension/factor_extension_registry.h"
#include "extension/nivex_operator_math.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::ExpectError;
using R = FactorExtensionRegistry;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A call's arguments: numbers are numeric literals, "$x" an expression that is not, 's:text' a string.
struct Arg {
  enum Kind { Number, Expr, String } kind;
  double number = 0;
  const char* text = "";
};
Arg Num(double v) { return {Arg::Number, v}; }
Arg Ex() { return {Arg::Expr}; }
Arg Str(const char* t) { return {Arg::String, 0, t}; }

// Keeps two numberings: ArgIndex counts every argument, ExprIndex only those that are not strings.
// For a string followed by a number, the number has ArgIndex 1 but ExprIndex 0.
FactorOperatorCreateContext Call(const char* name, std::vector<Arg> args) {
  FactorOperatorCreateContext c;
  c.Name = name;
  for (const Arg& a : args) {
    FactorOperatorCreateArg arg;
    // The size before the push is this argument's position, so it has to be read before the
    // argument is appended.
    arg.ArgIndex = static_cast<int32_t>(c.Args.size());
    if (a.kind == Arg::String) {
      arg.Kind = FactorOperatorArgKind::String;
      arg.Text = a.text;
      ++c.StringCount;
    } else {
      arg.ExprIndex = c.ExprCount++;
      // An Expr also copies its default number 0 below. Only this flag tells it apart from a
      // literal 0.
      arg.IsConstNumber = a.kind == Arg::Number;
      arg.ConstNumber = a.number;
    }
    c.Args.push_back(arg);
  }
  return c;
}

TEST(ExtensionArgs, CountChecksWordTheCallShape) {
  // A numeric literal counts as an expression argument, so one expression and one literal satisfy
  // a requirement of 2.
  R::Require(Call("TSIv", {Ex(), Num(5)}), 2, 0);
  ExpectError([] { R::Require(Call("TSIv", {Ex(), Ex(), Num(5)}), 2, 0); }, ErrorKind::Format,
              "TSIv expects 2 expression args and 0 string args, got 3 expr and 0 string.");
  ExpectError([] { R::Require(Call("CSExtFeature", {Ex()}), 0, 1); }, ErrorKind::Format,
              "CSExtFeature expects 0 expression args and 1 string args, got 1 expr and 0 string.");
  // Both ends of the range are inclusive. A string argument is refused even when the number of
  // expressions fits.
  R::RequireExprRange(Call("TSSma", {Ex(), Num(3)}), 2, 3);
  ExpectError([] { R::RequireExprRange(Call("TSSma", {Ex()}), 2, 3); }, ErrorKind::Format,
              "TSSma expects 2..3 expression args and 0 string args, got 1 expr and 0 string.");
  ExpectError([] { R::RequireExprRange(Call("TSSma", {Ex(), Num(3), Str("a")}), 2, 3); }, ErrorKind::Format,
              "TSSma expects 2..3 expression args and 0 string args, got 2 expr and 1 string.");
}

TEST(ExtensionArgs, ConstantsAreFiniteNumericLiterals) {
  EXPECT_EQ(R::RequireConstDouble(Call("F", {Ex(), Num(-2.5)}), 1), -2.5);
  // String arguments count in the index.
  EXPECT_EQ(R::RequireConstDouble(Call("F", {Str("a"), Num(7)}), 1), 7);
  // An argument of the wrong form is a Format error, while a literal with an unusable value or an
  // index outside the call is ArgumentOutOfRange.
  ExpectError([] { R::RequireConstDouble(Call("TSIv", {Ex(), Ex()}), 1); }, ErrorKind::Format,
              "TSIv argument 1 must be a numeric literal.");
  ExpectError([] { R::RequireConstDouble(Call("F", {Ex(), Str("a")}), 1); }, ErrorKind::Format,
              "F argument 1 must be a numeric literal.");
  for (double bad : {kNaN, kInf, -kInf})
    ExpectError([&] { R::RequireConstDouble(Call("F", {Ex(), Num(bad)}), 1); }, ErrorKind::ArgumentOutOfRange,
                "Value must be a finite number. (Parameter 'v')");
  // The call has two arguments, so 2 is the first index past the end. Negative indexes are refused
  // as well.
  for (int32_t index : {2, 3, -1, std::numeric_limits<int32_t>::min()})
    ExpectError([&] { R::RequireConstDouble(Call("F", {Ex(), Num(1)}), index); }, ErrorKind::ArgumentOutOfRange,
                "Specified argument was out of the range of valid values. (Parameter 'argIndex')");
}

TEST(ExtensionArgs, IntegersRoundHalfToEvenWithinTolerance) {
  // Values within a tiny distance of an integer are rounded to it, and those beyond the int32
  // range clamp to its ends. The minimum is written as -2147483647 - 1 because 2147483648 does not
  // fit a 32-bit int literal.
  struct Case {
    double literal;
    int32_t expected;
  } cases[] = {
      {2.0000000000001, 2}, {1.9999999999999, 2}, {-5, -5}, {1e10, 2147483647}, {-1e10, -2147483647 - 1},
      {2147483647.0, 2147483647}, {-0.0, 0}, {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(R::RequireConstInt(Call("F", {Ex(), Num(c.literal)}), 1), c.expected);
  // Halves are refused rather than rounded, and 1e-6 is already too far from 0. The message prints
  // the value with an upper-case exponent of two digits.
  ExpectError([] { R::RequireConstInt(Call("F", {Ex(), Num(2.5)}), 1); }, ErrorKind::ArgumentOutOfRange,
              "Expected an integer, got 2.5. (Parameter 'v')");
  ExpectError([] { R::RequireConstInt(Call("F", {Ex(), Num(1e-6)}), 1); }, ErrorKind::ArgumentOutOfRange,
              "Expected an integer, got 1E-06. (Parameter 'v')");
}

TEST(ExtensionArgs, OptionalConstantsTakeDefaultsPastTheExpressions) {
  // Index 1 exists and gives 9, while index 2 lies past the last argument and gives the default.
  const auto two = Call("F", {Ex(), Num(9)});
  EXPECT_EQ(R::ReadOptionalPositiveInt(two, 1, 14, "timeperiod"), 9);
  EXPECT_EQ(R::ReadOptionalPositiveInt(two, 2, 14, "timeperiod"), 14);
  EXPECT_EQ(R::ReadOptionalFiniteDouble(two, 1, 0.5, "q"), 9);
  EXPECT_EQ(R::ReadOptionalFiniteDouble(two, 5, 0.5, "q"), 0.5);
  // Both values are valid integers, so it is the positivity check that rejects them, under the
  // parameter name the caller passed.
  for (double bad : {0.0, -3.0})
    ExpectError([&] { R::ReadOptionalPositiveInt(Call("F", {Ex(), Num(bad)}), 1, 14, "timeperiod"); },
                ErrorKind::ArgumentOutOfRange, "timeperiod must be > 0. (Parameter 'timeperiod')");
  // The finiteness check reports its own parameter name v, not the q given by the caller.
  ExpectError([] { R::ReadOptionalFiniteDouble(Call("F", {Ex(), Num(kInf)}), 1, 0.5, "q"); },
              ErrorKind::ArgumentOutOfRange, "Value must be a finite number. (Parameter 'v')");

  EXPECT_EQ(R::ReadOptionalMaType(Call("F", {Ex(), Num(8)}), 1, MAType::Sma, "matype"), MAType::T3);
  // The default differs from the expected type, which proves that code 0 is read as Sma and not
  // taken for a missing argument.
  EXPECT_EQ(R::ReadOptionalMaType(Call("F", {Ex(), Num(0)}), 1, MAType::Ema, "matype"), MAType::Sma);
  EXPECT_EQ(R::ReadOptionalMaType(Call("F", {Ex()}), 1, MAType::Ema, "matype"), MAType::Ema);
  // These are the neighbours of the valid codes 0 to 8. The cast to int makes the expected text
  // "9" instead of "9.000000".
  for (double bad : {9.0, -1.0})
    ExpectError([&] { R::ReadOptionalMaType(Call("F", {Ex(), Num(bad)}), 1, MAType::Sma, "matype"); },
                ErrorKind::ArgumentOutOfRange,
                "Unsupported MA type code: " + std::to_string(static_cast<int>(bad)) + ". (Parameter 'matype')");
}

TEST(NivexOperatorMath, ExtendLeftSaturates) {
  // The result takes the largest look-back and look-ahead over the arguments, starting from 0,
  // then adds k to the look-back. For {3, 1}, {7, 0} and {-4, -2} with k = 5 this gives 7 + 5 = 12
  // and 1. A k of zero or less leaves the look-back alone, and a sum that would pass kUnbounded
  // stops there.
  struct Case {
    std::vector<WindowPair> args;
    int32_t k;
    WindowPair expected;
  } cases[] = {
      {{}, 5, {5, 0}},
      {{{3, 1}, {7, 0}, {-4, -2}}, 5, {12, 1}},
      {{{3, 2}}, 0, {3, 2}},
      {{{3, 2}}, -9, {3, 2}},
      {{{kUnbounded, 0}}, 5, {kUnbounded, 0}},
      {{{kUnbounded - 2, 0}}, 5, {kUnbounded, 0}},
      {{{10, 0}}, kUnbounded, {kUnbounded, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(NivexOperatorMath::ExtendLeft(c.args, c.k), c.expected);
}

TEST(NivexOperatorMath, FullWindowAndRawMean) {
  const std::vector<double> x{1, kNaN, 2, 3, 4};
  EXPECT_FALSE(NivexOperatorMath::HasFullWindow(x, 1, 3));  // starts before row 0
  EXPECT_FALSE(NivexOperatorMath::HasFullWindow(x, 3, 3));  // NaN inside
  // Rows 2 to 4 leave out the NaN at row 1.
  EXPECT_TRUE(NivexOperatorMath::HasFullWindow(x, 4, 3));
  EXPECT_TRUE(NivexOperatorMath::HasFullWindow(x, 0, 1));

  // The steps share one state, so their order matters. The caller supplies the number of values to
  // Mean. Infinities and NaN must be able to leave again: in a plain running sum, subtracting an
  // infinity from itself would leave NaN for good. Here the finite part 1 + 2 survives and gives
  // 1.5 once they are removed.
  RawWindowState s;
  for (double v : {1.0, 2.0, kInf}) s.Add(v);
  EXPECT_EQ(s.Mean(3), kInf);
  s.Add(-kInf);
  EXPECT_TRUE(std::isnan(s.Mean(4)));
  s.Remove(kInf);
  EXPECT_EQ(s.Mean(3), -kInf);
  s.Remove(-kInf);
  EXPECT_EQ(s.Mean(2), 1.5);
  s.Add(kNaN);
  EXPECT_TRUE(std::isnan(s.Mean(3)));
  s.Remove(kNaN);
  EXPECT_EQ(s.Mean(2), 1.5);
  // The state still holds a sum of 3, and 3 / 0 would be infinity, so a count of zero needs its
  // own NaN result.
  EXPECT_TRUE(std::isnan(s.Mean(0)));
}

}  // namespace
}  // namespace vantor
