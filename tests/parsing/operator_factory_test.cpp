/*
 * Expression strings are compiled and the rendered node tree is compared with the expected text,
 * so one string checks parsing, name lookup and argument handling together. Other tests call the
 * static OperatorFactory helpers directly with hand-built CallArg lists, which reach cases such as
 * an index past the end. Failures are checked by error kind and full message, so rewording a
 * message breaks these tests. The small Num, Neg and Field builders keep the hand-built lists
 * readable.
 */
#include "parsing/operator_factory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nodes/elementwise_nodes.h"
#include "parsing/expression_compiler.h"
#include "test_util.h"
#include "tree_render.h"

namespace vantor::parsing {
namespace {

using vantor::testing::ExpectError;
using vantor::testing::RenderTree;

NodePtr Num(double v) { return std::make_shared<ConstNode>(v); }
NodePtr Neg(NodePtr x) { return std::make_shared<NegateNode>(std::move(x)); }
NodePtr Field(const std::string& f) { return std::make_shared<FieldNode>(f); }

// The null registry leaves only built-in names to resolve. The compile result is a temporary that
// lives until the end of the return statement, long enough for RenderTree to walk the tree.
std::string Build(const std::string& text) {
  ExpressionCompiler c(text, nullptr);
  return RenderTree(*c.Compile().Root);
}

TEST(OperatorFactory, ElementwiseNames) {
  struct Case {
    std::string text;
    std::string tree;
  };
  // Some names render differently from how they are written: Power becomes Pow, Greater becomes
  // Max and Less becomes Min, while Feature and PFeature both give a plain field. The last case
  // shows that a leading space, a dotted prefix and a space before the bracket do not matter.
  const std::vector<Case> cases = {
      {"Eq($a, 1)", "Eq($a,1)"},       {"Ne($a, 1)", "Ne($a,1)"},       {"Gt($a, 1)", "Gt($a,1)"},
      {"Ge($a, 1)", "Ge($a,1)"},       {"Lt($a, 1)", "Lt($a,1)"},       {"Le($a, 1)", "Le($a,1)"},
      {"And($a, $b)", "And($a,$b)"},   {"Or($a, $b)", "Or($a,$b)"},     {"Not($a)", "Not($a)"},
      {"If($c, $a, $b)", "If($c,$a,$b)"}, {"Add($a, 1)", "Add($a,1)"},   {"Sub($a, 1)", "Sub($a,1)"},
      {"Mul($a, 1)", "Mul($a,1)"},     {"Div($a, 1)", "Div($a,1)"},     {"Power($a, 2)", "Pow($a,2)"},
      {"Greater($a, 1)", "Max($a,1)"}, {"Less($a, 1)", "Min($a,1)"},    {"Abs($a)", "Abs($a)"},
      {"Log($a)", "Log($a)"},          {"Sign($a)", "Sign($a)"},        {"Feature('close')", "$close"},
      {"PFeature('close')", "$close"}, {" lib.x.Abs ($a)", "Abs($a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Build(c.text), c.tree) << c.text;
}

TEST(OperatorFactory, NamesAreCaseSensitive) {
  // Starts out non-null so that the check after the first failed lookup proves the output is
  // reset, not merely left alone.
  NodePtr node = Num(1);
  std::vector<CallArg> args = {CallArg::FromExpr(Field("a")), CallArg::FromExpr(Num(1))};
  EXPECT_FALSE(OperatorFactory::TryBuildCall("eq", args, node));
  EXPECT_EQ(node, nullptr);
  EXPECT_FALSE(OperatorFactory::TryBuildCall("Exp", args, node));
  EXPECT_FALSE(OperatorFactory::TryBuildCall("TSMean", args, node));
  // The prefix up to the last dot is dropped before the lookup, so this finds Eq.
  EXPECT_TRUE(OperatorFactory::TryBuildCall("my.Eq", args, node));
  EXPECT_NE(dynamic_cast<const CompareNode*>(node.get()), nullptr);
  // A blank name is an error, unlike an unknown one, which just returns false.
  ExpectError([&] { OperatorFactory::TryBuildCall("  ", args, node); }, ErrorKind::Format, "Empty operator name.");
  ExpectError([&] { OperatorFactory::TryBuildCall("", args, node); }, ErrorKind::Format, "Empty operator name.");
}

TEST(OperatorFactory, ArgumentErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Argument positions in the messages count from 0, and the operator name appears without its
  // prefix: ns.Not is reported as Not.
  const std::vector<Case> cases = {
      {"Abs($close, 1)", "Abs expects 1 arguments, got 2."},
      {"If($a > 0, 1)", "If expects 3 arguments, got 2."},
      {"Eq()", "Eq expects 2 arguments, got 0."},
      {"ns.Not($a, $b)", "Not expects 1 arguments, got 2."},
      {"Add('a', $b)", "Argument 0 must be an expression."},
      {"If($c, $a, 'b')", "Argument 2 must be an expression."},
      {"Feature($close)", "Argument 0 must be a string literal."},
      {"Feature(1)", "Argument 0 must be a string literal."},
  };
  for (const auto& c : cases) ExpectError([&] { Build(c.text); }, ErrorKind::Format, c.message);
  // Node constructors' own checks pass through.
  ExpectError([] { Build("Feature('  ')"); }, ErrorKind::InvalidArgument,
              "Field cannot be empty. (Parameter 'field')");
}

TEST(OperatorFactory, RequireNumber) {
  // The checks below refer to these entries by index, so a new entry belongs at the end. Index 9
  // must stay out of range for the RequireExpr check.
  const std::vector<CallArg> args = {
      CallArg::FromExpr(Neg(Neg(Num(5)))),
      CallArg::FromExpr(Num(std::numeric_limits<double>::quiet_NaN())),
      CallArg::FromExpr(Num(3)),
      CallArg::FromExpr(std::make_shared<BoolConstNode>(true)),
      CallArg::FromExpr(std::make_shared<BinaryNumericNode>(Num(3), Num(2), BinaryNumericOp::Mul)),
      CallArg::FromExpr(Field("n")),
      CallArg::FromString("5"),
      CallArg::FromExpr(Neg(Num(0))),
      CallArg::FromExpr(Neg(std::make_shared<BoolConstNode>(true))),
  };
  // Negations are followed down to the literal, so two of them around 5 give 5 again.
  EXPECT_EQ(OperatorFactory::RequireNumber(args, 0), 5);
  EXPECT_TRUE(std::isnan(OperatorFactory::RequireNumber(args, 1)));
  EXPECT_EQ(OperatorFactory::RequireNumber(args, 2), 3);
  // A boolean, a product of two literals, a field and a negated boolean are all refused: 3 * 2 is
  // not folded to 6.
  for (int i : {3, 4, 5, 8})
    ExpectError([&] { OperatorFactory::RequireNumber(args, i); }, ErrorKind::Format,
                "Argument " + std::to_string(i) + " must be a numeric literal.");
  ExpectError([&] { OperatorFactory::RequireNumber(args, 6); }, ErrorKind::Format, "Argument 6 must be an expression.");
  // Negative zero compares equal to zero, so only the sign bit can show that the negation was
  // applied.
  EXPECT_TRUE(std::signbit(OperatorFactory::RequireNumber(args, 7)));
  ExpectError([&] { OperatorFactory::RequireExpr(args, 9); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'idx')");
  ExpectError([&] { OperatorFactory::RequireString(args, -1); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'idx')");
  EXPECT_EQ(OperatorFactory::RequireString(args, 6), "5");

  // Set to true first, so that the false seen after the failed call must have been written by it.
  bool b = true;
  EXPECT_FALSE(OperatorFactory::TryEvalConstBool(Num(1).get(), b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(OperatorFactory::TryEvalConstBool(args[3].Expr.get(), b));
  EXPECT_TRUE(b);
  double v = 7;
  EXPECT_FALSE(OperatorFactory::TryEvalConstNumber(args[5].Expr.get(), v));
  EXPECT_EQ(v, 0);
}

TEST(OperatorFactory, ToIntWindow) {
  struct Case {
    double value;
    int32_t window;
  };
  // The tolerance lies between the two near-5 inputs: 5.0000000000001 is 1e-13 away and becomes 5,
  // while 5.00000000001 is 1e-11 away and is refused below. Values beyond the int32 range are
  // clamped to its ends. The minimum is written as -2147483647 - 1 because 2147483648 does not fit
  // an int.
  const std::vector<Case> ok = {
      {5, 5},
      {5.0000000000001, 5},
      {4.9999999999999, 5},
      {-3, -3},
      {-0.0, 0},
      {1e10, 2147483647},
      {-1e10, -2147483647 - 1},
      {2147483647, 2147483647},
      {-2147483648.0, -2147483647 - 1},
  };
  for (const auto& c : ok) EXPECT_EQ(OperatorFactory::ToIntWindow(c.value), c.window) << c.value;
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity is refused, not clamped as 1e10 is.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf})
    ExpectError([&] { OperatorFactory::ToIntWindow(bad); }, ErrorKind::ArgumentOutOfRange,
                "Window must be a finite number. (Parameter 'n')");
  ExpectError([] { OperatorFactory::ToIntWindow(2.5); }, ErrorKind::ArgumentOutOfRange,
              "Expected an integer window, got 2.5. (Parameter 'n')");
  ExpectError([] { OperatorFactory::ToIntWindow(-0.5); }, ErrorKind::ArgumentOutOfRange,
              "Expected an integer window, got -0.5. (Parameter 'n')");
  ExpectError([] { OperatorFactory::ToIntWindow(5.00000000001); }, ErrorKind::ArgumentOutOfRange,
              "Expected an integer window, got 5.00000000001. (Parameter 'n')");
}

}  // namespace
}  // namespace vantor::parsing
