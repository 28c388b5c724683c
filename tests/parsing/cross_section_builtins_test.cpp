/*
 * Checks how calls to the cross-sectional, cross-instrument and resampling operators are turned
 * into nodes. Build compiles a text and returns the root, which the tests cast to the expected
 * node type to read back its kind, target, strings and operand; nothing is evaluated. The error
 * tests separate two sources: argument checks made while the call is built, which are format
 * errors, and checks in the node constructors, whose kind and message come through unchanged. The
 * last test puts a registered operator in front of a built-in name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nodes/cross_section_node.h"
#include "nodes/elementwise_nodes.h"
#include "nodes/instrument_node_eval.h"
#include "nodes/t_resample_node.h"
#include "parsing/expression_compiler.h"
#include "parsing/operator_factory.h"
#include "test_util.h"

namespace vantor::parsing {
namespace {

using vantor::testing::ExpectError;

// Only the root is returned and the compiler is gone by then, so the tree has to stand on its own.
// The default null registry leaves just the built-in names.
NodePtr Build(const std::string& text, FactorOperatorRegistryPtr registry = nullptr) {
  ExpressionCompiler c(text, std::move(registry));
  return c.Compile().Root;
}

// Gives null for a node of another type. The pointer is borrowed, so the tests keep the root in a
// local variable while they use it.
const FieldNode* AsField(const NodePtr& n) { return dynamic_cast<const FieldNode*>(n.get()); }

TEST(CrossSectionBuiltins, StatisticNamesBuildTheirKind) {
  struct Case {
    std::string name;
    CrossSectionKind kind;
  };
  const std::vector<Case> cases = {
      {"CSRank", CrossSectionKind::Rank},     {"CSMean", CrossSectionKind::Mean},
      {"CSStd", CrossSectionKind::Std},       {"CSSkew", CrossSectionKind::Skew},
      {"CSKurt", CrossSectionKind::Kurt},     {"CSMedian", CrossSectionKind::Median},
      {"CSZScore", CrossSectionKind::Zscore},
  };
  for (const auto& c : cases) {
    // The second spelling shows that a dotted prefix is dropped and that blanks around the name
    // and inside the parentheses do not matter.
    for (const std::string& text : {c.name + "($close)", " lib.ns." + c.name + " ( $close )"}) {
      NodePtr root = Build(text);
      const auto* node = dynamic_cast<const CrossSectionNode*>(root.get());
      ASSERT_NE(node, nullptr) << text;
      EXPECT_EQ(node->Kind(), c.kind) << text;
      ASSERT_NE(AsField(node->X()), nullptr);
      EXPECT_EQ(AsField(node->X())->Field(), "close");
    }
  }
  // Only the exact spelling is built in.
  NodePtr node;
  const std::vector<CallArg> args = {CallArg::FromExpr(std::make_shared<FieldNode>("close"))};
  // False means the name is unknown, where the compiler would raise an error. "mask" and
  // "Tresample" get one argument, a count that Mask and TResample refuse with an error, so the
  // false answer comes from the spelling alone.
  for (const char* other : {"csrank", "CSrank", "CSZscore", "CSSum", "CSExtFeature", "Tresample", "mask"})
    EXPECT_FALSE(OperatorFactory::TryBuildCall(other, args, node)) << other;
}

TEST(CrossSectionBuiltins, ScaleTargets) {
  struct Case {
    std::string text;
    double target;
  };
  // Without a second argument the target is 1. Parentheses and signs around a number still count
  // as a literal, so "--4" gives 4, but a sum such as 1 + 1 is refused in ArgumentErrors.
  const std::vector<Case> cases = {
      {"CSScale($w)", 1.0},         {"CSScale($w, 2)", 2.0},      {"CSScale($w, (3))", 3.0},
      {"CSScale($w, -1.5)", -1.5},  {"CSScale($w, --4)", 4.0},    {"CSScale($w, 0)", 0.0},
      {"x.CSScale($w, -0)", -0.0},  {"CSScale($w, Inf)", INFINITY},
  };
  for (const auto& c : cases) {
    NodePtr root = Build(c.text);
    const auto* node = dynamic_cast<const CrossSectionScaleNode*>(root.get());
    ASSERT_NE(node, nullptr) << c.text;
    EXPECT_EQ(node->Target(), c.target) << c.text;
    // Zero and negative zero compare equal, so the sign is checked apart to show that "-0" keeps
    // it.
    EXPECT_EQ(std::signbit(node->Target()), std::signbit(c.target)) << c.text;
    ASSERT_NE(AsField(node->X()), nullptr);
  }
  // NaN is unequal to itself and would fail the comparison in the loop above, so it has its own
  // check.
  NodePtr nanRoot = Build("CSScale($w, NaN)");
  const auto* nan = dynamic_cast<const CrossSectionScaleNode*>(nanRoot.get());
  ASSERT_NE(nan, nullptr);
  EXPECT_TRUE(std::isnan(nan->Target()));
}

TEST(CrossSectionBuiltins, InstrumentNamesTakeTheirArgumentsInOppositeOrders) {
  NodePtr change = Build("ChangeInstrument(' BENCH ', $close)");
  const auto* c = dynamic_cast<const ChangeInstrumentNode*>(change.get());
  ASSERT_NE(c, nullptr);
  // The blanks inside the quotes are trimmed before the name is stored.
  EXPECT_EQ(c->Instrument(), "BENCH");
  ASSERT_NE(AsField(c->Expr()), nullptr);
  EXPECT_EQ(AsField(c->Expr())->Field(), "close");

  NodePtr mask = Build("Mask($close + 1, 'BENCH')");
  const auto* m = dynamic_cast<const MaskNode*>(mask.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Instrument(), "BENCH");
  // The operand may be a whole expression, not just a field.
  EXPECT_NE(dynamic_cast<const BinaryNumericNode*>(m->Expr().get()), nullptr);
}

TEST(CrossSectionBuiltins, ResampleKeepsItsStringsForTheNode) {
  NodePtr root = Build("TResample($close, ' 1W-FRI ', 'last')");
  const auto* node = dynamic_cast<const TResampleNode*>(root.get());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Freq(), "1W-FRI");
  EXPECT_EQ(node->Func(), "last");
  ASSERT_NE(AsField(node->X()), nullptr);
  // Nothing about the frequency or function is checked until evaluation.
  NodePtr lateRoot = Build("TResample($close, 'S', 'average')");
  const auto* late = dynamic_cast<const TResampleNode*>(lateRoot.get());
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->Freq(), "S");
  EXPECT_EQ(late->Func(), "average");
}

TEST(CrossSectionBuiltins, ArgumentErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The argument count is checked first, so CSKurt with three arguments reports the count and not
  // its string. After that the leftmost bad argument is reported, numbered from 0. A string where
  // a number belongs fails as "not an expression", while $v is an expression and fails for not
  // being a literal. Messages leave out the prefix written before the name.
  const std::vector<Case> cases = {
      {"CSRank($close, 5)", "CSRank expects 1 arguments, got 2."},
      {"CSMean()", "CSMean expects 1 arguments, got 0."},
      {"ns.CSStd($a, $b)", "CSStd expects 1 arguments, got 2."},
      {"CSSkew('close')", "Argument 0 must be an expression."},
      {"CSKurt($a, 'b', 1)", "CSKurt expects 1 arguments, got 3."},
      {"CSMedian('a')", "Argument 0 must be an expression."},
      {"CSZScore($a, $a)", "CSZScore expects 1 arguments, got 2."},
      {"CSScale()", "CSScale expects 1 or 2 args: CSScale(x[, target_sum])."},
      {"CSScale($w, 1, 2)", "CSScale expects 1 or 2 args: CSScale(x[, target_sum])."},
      {"my.CSScale('w', 'v', $x)", "CSScale expects 1 or 2 args: CSScale(x[, target_sum])."},
      {"CSScale($w, $v)", "Argument 1 must be a numeric literal."},
      {"CSScale($w, 1 + 1)", "Argument 1 must be a numeric literal."},
      {"CSScale($w, True)", "Argument 1 must be a numeric literal."},
      {"CSScale($w, '2')", "Argument 1 must be an expression."},
      // The operand is checked before the target.
      {"CSScale('w', $v)", "Argument 0 must be an expression."},
      {"ChangeInstrument($close, $close)", "Argument 0 must be a string literal."},
      {"ChangeInstrument('A')", "ChangeInstrument expects 2 arguments, got 1."},
      {"ChangeInstrument('A', 'close')", "Argument 1 must be an expression."},
      {"Mask('A', $close)", "Argument 0 must be an expression."},
      {"Mask($close, $close)", "Argument 1 must be a string literal."},
      {"Mask($close, 'A', 'B')", "Mask expects 2 arguments, got 3."},
      {"TResample($close, 'W')", "TResample expects 3 arguments, got 2."},
      {"TResample('W', 'W', 'last')", "Argument 0 must be an expression."},
      {"TResample($close, $w, 'last')", "Argument 1 must be a string literal."},
      {"TResample($close, 'W', 1)", "Argument 2 must be a string literal."},
  };
  for (const auto& c : cases) ExpectError([&] { Build(c.text); }, ErrorKind::Format, c.message);
}

TEST(CrossSectionBuiltins, NodeConstructorErrorsPassThrough) {
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string message;
  };
  // A string of blanks counts as empty, and with both strings empty freq is reported before func.
  // These errors are InvalidArgument, not the Format kind of the argument checks.
  const std::vector<Case> cases = {
      {"ChangeInstrument('', $x)", ErrorKind::InvalidArgument, "Instrument cannot be empty. (Parameter 'instrument')"},
      {"Mask($x, ' \t ')", ErrorKind::InvalidArgument, "Instrument cannot be empty. (Parameter 'instrument')"},
      {"TResample($x, '  ', 'sum')", ErrorKind::InvalidArgument, "freq cannot be empty. (Parameter 'freq')"},
      {"TResample($x, '', '')", ErrorKind::InvalidArgument, "freq cannot be empty. (Parameter 'freq')"},
      {"TResample($x, 'D', ' ')", ErrorKind::InvalidArgument, "func cannot be empty. (Parameter 'func')"},
  };
  for (const auto& c : cases) ExpectError([&] { Build(c.text); }, c.kind, c.message);
}

// A registered operator of a built-in name wins over the built-in one.
class ScalarOp : public FactorOperatorBase {
 public:
  // Ignores its inputs and gives 1 for the length of the data. The test below looks only at the
  // type of the tree and never evaluates this.
  FactorSeries Evaluate(const FactorOperatorContext& c, std::span<const FactorSeries>) const override {
    return FactorSeries::Scalar(1.0, c.Data->Length());
  }
};

TEST(CrossSectionBuiltins, RegistryOverridesABuiltInName) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  registry->Register("CSRank", [](const FactorOperatorCreateContext&) { return std::make_shared<ScalarOp>(); });
  // The built-in CSRank refuses two arguments, so the fact that this compiles already shows that
  // the registry is asked first. The cast result is only compared with null, as the temporary root
  // dies at the end of the statement.
  EXPECT_EQ(dynamic_cast<const CrossSectionNode*>(Build("CSRank($close, 5)", registry).get()), nullptr);
  // A registry with other names in it leaves CSMean to the built-in node.
  EXPECT_NE(dynamic_cast<const CrossSectionNode*>(Build("CSMean($close)", registry).get()), nullptr);
}

}  // namespace
}  // namespace vantor::parsing
