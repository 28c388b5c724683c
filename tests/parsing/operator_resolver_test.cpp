/*
 * Custom operators are registered under a name, an expression using that name is compiled, and the
 * tests look at what the factory received and which node came out. Recorder supplies a factory
 * that stores each context and returns a ConstOp, so a test can inspect the call after compiling.
 * The same path is used to show that registered names win over built-in ones and how factory
 * failures surface. The last test also evaluates the compiled tree.
 */
#include "parsing/operator_resolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nodes/custom_operator_node.h"
#include "parsing/expression_compiler.h"
#include "test_util.h"
#include "tree_render.h"

namespace vantor::parsing {
namespace {

using vantor::testing::ExpectError;
using vantor::testing::RenderTree;

class ConstOp : public FactorOperatorBase {
 public:
  // The arguments are ignored and the length comes from the data, so the operator also works in a
  // call without arguments.
  FactorSeries Evaluate(const FactorOperatorContext& c, std::span<const FactorSeries>) const override {
    return FactorSeries::Scalar(7.0, c.Data->Length());
  }
};

// Records what the factory was shown.
struct Recorder {
  // Contexts are stored by value, in call order, so they can be read after the compile has
  // finished.
  std::vector<FactorOperatorCreateContext> seen;
  FactorOperatorFactory Factory() {
    // The lambda captures this, so the Recorder must stay alive and in place for as long as the
    // registry may call the factory.
    return [this](const FactorOperatorCreateContext& c) -> FactorOperatorPtr {
      seen.push_back(c);
      return std::make_shared<ConstOp>();
    };
  }
};

// The result is returned by value and its tree is used after the compiler has been destroyed.
ExpressionCompiler::Result Parse(const std::string& text, FactorOperatorRegistryPtr registry) {
  ExpressionCompiler c(text, std::move(registry));
  return c.Compile();
}

TEST(OperatorResolver, DescribesTheCallToTheFactory) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  Recorder rec;
  registry->Register("Op", rec.Factory());
  auto r = Parse("Op($close, 'x', -5, True)", registry);
  // An assertion, not an expectation, because the next line indexes the vector.
  ASSERT_EQ(rec.seen.size(), 1u);
  const auto& c = rec.seen[0];
  EXPECT_EQ(c.Name, "Op");
  EXPECT_EQ(c.ExprCount, 3);
  EXPECT_EQ(c.StringCount, 1);
  std::vector<std::string> forms;
  for (const auto& a : c.Args) forms.push_back(a.ToString());
  // idx counts expression arguments only, while the number after @ is the position in the call.
  // The string at position 1 takes no idx, so -5 is expression 1 at position 2.
  EXPECT_EQ(forms, (std::vector<std::string>{"Expr(idx=0)@0", "String('x')@1", "Expr(idx=1)@2", "Expr(idx=2)@3"}));
  EXPECT_FALSE(c.Args[0].IsConstNumber);
  EXPECT_FALSE(c.Args[1].IsConstNumber);
  EXPECT_EQ(c.Args[1].Text, "x");
  EXPECT_TRUE(c.Args[2].IsConstNumber);
  // The tree holds a negation over 5, but the factory sees the finished constant -5.
  EXPECT_EQ(c.Args[2].ConstNumber, -5);
  EXPECT_FALSE(c.Args[2].IsConstBool);
  EXPECT_TRUE(c.Args[3].IsConstBool);
  EXPECT_TRUE(c.Args[3].ConstBool);
  EXPECT_FALSE(c.Args[3].IsConstNumber);
  EXPECT_FALSE(c.Args[0].Text.has_value());
  // $close, 5, the negation, True, then the call: the string literal has no node.
  EXPECT_EQ(RenderTree(*r.Root, true), "Custom#4($close#0,Neg#2(5#1),True#3)");
  // Ids run from 0 to 4, so the count is one more than the root's id.
  EXPECT_EQ(r.NodeCount, 5);
}

TEST(OperatorResolver, LiteralInformation) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  Recorder rec;
  registry->Register("Op", rec.Factory());
  // Positions 0 to 2 are all 5 once brackets, plus and double minus are resolved. Position 4 is a
  // sum, which is not folded, and position 5 negates a boolean, which yields neither kind of
  // constant.
  Parse("Op((5), +5, --5, -0, 2 + 3, -True, NaN, $n, False)", registry);
  ASSERT_EQ(rec.seen.size(), 1u);
  const auto& a = rec.seen[0].Args;
  ASSERT_EQ(a.size(), 9u);
  for (int i : {0, 1, 2}) {
    EXPECT_TRUE(a[i].IsConstNumber) << i;
    EXPECT_EQ(a[i].ConstNumber, 5) << i;
  }
  EXPECT_TRUE(a[3].IsConstNumber);
  // -0 equals 0 in a comparison, so the sign bit is tested instead.
  EXPECT_TRUE(std::signbit(a[3].ConstNumber));
  EXPECT_FALSE(a[4].IsConstNumber);
  EXPECT_FALSE(a[5].IsConstNumber);
  EXPECT_FALSE(a[5].IsConstBool);
  // NaN counts as a numeric literal, so a factory that reads ConstNumber has to expect it even
  // when the flag is set.
  EXPECT_TRUE(a[6].IsConstNumber);
  EXPECT_TRUE(std::isnan(a[6].ConstNumber));
  EXPECT_FALSE(a[7].IsConstNumber);
  EXPECT_TRUE(a[8].IsConstBool);
  EXPECT_FALSE(a[8].ConstBool);
  double v = 1;
  EXPECT_TRUE(a[2].TryGetConstNumber(v));
  EXPECT_EQ(v, 5);
}

TEST(OperatorResolver, RegistryOverridesBuiltins) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  Recorder rec;
  registry->Register("Abs", rec.Factory());
  EXPECT_EQ(RenderTree(*Parse("Abs($close)", registry).Root), "Custom($close)");
  // The built-in Abs takes one argument, so success with two shows that its argument count check
  // is not applied to a registered name.
  EXPECT_EQ(RenderTree(*Parse("ns.Abs($close, 5)", registry).Root), "Custom($close,5)");
  // One factory call for each of the two compiles.
  EXPECT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[1].Name, "Abs");
  // Other built-ins still resolve; names stay case-sensitive.
  EXPECT_EQ(RenderTree(*Parse("Sign($close)", registry).Root), "Sign($close)");
  ExpectError([&] { Parse("abs($close)", registry); }, ErrorKind::NotSupported, "Operator 'abs' is not supported.");
  // Without a registry only built-in names resolve.
  EXPECT_EQ(RenderTree(*Parse("Abs($close)", nullptr).Root), "Abs($close)");
}

TEST(OperatorResolver, Errors) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  // Returns an empty pointer on purpose, to reach the null check after the factory call.
  registry->Register("Op", [](const FactorOperatorCreateContext&) { return FactorOperatorPtr(); });
  registry->Register("Strict", [](const FactorOperatorCreateContext& c) -> FactorOperatorPtr {
    // The factory's own error must reach the caller unchanged, with its kind and message.
    if (c.ExprCount != 1) throw FormatError("Strict expects one argument.");
    return std::make_shared<ConstOp>();
  });
  ExpectError([&] { Parse("Op($close)", registry); }, ErrorKind::InvalidOperation,
              "Custom operator factory for 'Op' returned null.");
  ExpectError([&] { Parse("x.Op()", registry); }, ErrorKind::InvalidOperation,
              "Custom operator factory for 'Op' returned null.");
  ExpectError([&] { Parse("Strict(1, 2)", registry); }, ErrorKind::Format, "Strict expects one argument.");
  ExpectError([&] { Parse("Foo($close)", registry); }, ErrorKind::NotSupported, "Operator 'Foo' is not supported.");
  ExpectError([&] { Parse("a.b.Foo($close)", registry); }, ErrorKind::NotSupported,
              "Operator 'Foo' is not supported.");
  // Called directly with an empty function object, which is refused before any call is tried.
  ExpectError([] { OperatorResolver::BuildCustomCall("X", {}, FactorOperatorFactory()); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'factory')");
}

TEST(OperatorResolver, CustomNodeEvaluates) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  Recorder rec;
  registry->Register("Seven", rec.Factory());
  auto r = Parse("Seven() + 1", registry);
  // The expression reads no field. The two rows of a only set the length that ConstOp returns.
  auto data = std::make_shared<const FactorData>(FieldList{{"a", vantor::testing::Doubles({1, 2})}}, std::nullopt,
                                                 Array<DateTime>());
  EvalContext ctx(data, nullptr, r.NodeCount, false);
  // Row 1 is the last of two rows: 7 from the operator plus 1 gives 8.
  EXPECT_EQ(r.Root->Evaluate(ctx).GetDouble(1), 8);
}

}  // namespace
}  // namespace vantor::parsing
