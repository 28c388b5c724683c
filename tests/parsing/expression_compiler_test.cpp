/*
 * Tests the compiler that turns expression text into a node tree, from precedence to the limit on
 * nesting. Parse returns the root together with the node count, which the evaluating tests pass on
 * to an EvalContext. Tree shapes are compared as rendered text, and some trees are also evaluated
 * on small in-memory columns to confirm the grouping by value. The last part feeds very deep
 * input, partly on threads with a small stack, and expects an ordinary format error rather than a
 * stack overflow.
 */
#include "parsing/expression_compiler.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/eval_context.h"
#include "nodes/elementwise_nodes.h"
#include "test_util.h"
#include "tree_render.h"

namespace vantor::parsing {
namespace {

using vantor::testing::Doubles;
using vantor::testing::ExpectError;
using vantor::testing::RenderTree;

// Both the nesting of the text and the height of the tree count towards these 512 levels, as
// DepthLimit shows.
const char* kTooDeep = "Expression is nested too deeply (maximum depth 512).";

ExpressionCompiler::Result Parse(const std::string& text, FactorOperatorRegistryPtr registry = nullptr) {
  ExpressionCompiler compiler(text, std::move(registry));
  return compiler.Compile();
}

// Renders without node ids, so these comparisons depend on shape alone; NodeIdsFollowCreationOrder
// asks for the ids.
std::string Tree(const std::string& text) { return RenderTree(*Parse(text).Root); }

std::string Repeat(const std::string& s, int n) {
  std::string out;
  // n must not be negative: the cast would turn it into a huge size and the reservation would
  // throw.
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ExpressionCompiler, Precedence) {
  struct Case {
    std::string text;
    std::string tree;
  };
  // Power groups from the right and binds tighter than a minus on its left, yet its exponent may
  // carry a sign. A chain of comparisons becomes a conjunction of neighbouring pairs, grouped from
  // the left. Named calls build the same nodes as the symbols. Greater and Less pick the larger
  // and smaller value (Max and Min), while Gt and Lt are the comparisons.
  const std::vector<Case> cases = {
      {"1 + 2 * 3", "Add(1,Mul(2,3))"},
      {"10 - 4 - 3", "Sub(Sub(10,4),3)"},
      {"8 / 4 / 2", "Div(Div(8,4),2)"},
      {"2 ** 3 ** 2", "Pow(2,Pow(3,2))"},
      {"-2 ** 2", "Neg(Pow(2,2))"},
      {"2 ** -1", "Pow(2,Neg(1))"},
      {"2 * -3 ** 2", "Mul(2,Neg(Pow(3,2)))"},
      {"-$a * $b", "Mul(Neg($a),$b)"},
      {"+ + 5", "5"},
      {"1 - -+-1", "Sub(1,Neg(Neg(1)))"},
      {"$a | $b & $c", "Or($a,And($b,$c))"},
      {"$a & $b | $c", "Or(And($a,$b),$c)"},
      {"~$a | $b", "Or(Not($a),$b)"},
      {"$a & $b + 1", "And($a,Add($b,1))"},
      {"$a + $b > $c * 2", "Gt(Add($a,$b),Mul($c,2))"},
      // & binds tighter than a comparison: this is a chain over (1 & $b).
      {"$a > 1 & $b > 2", "And(Gt($a,And(1,$b)),Gt(And(1,$b),2))"},
      {"($a > 1) & ($b > 2)", "And(Gt($a,1),Gt($b,2))"},
      {"$a == $b != $c >= 1", "And(And(Eq($a,$b),Ne($b,$c)),Ge($c,1))"},
      {"$a <= $b", "Le($a,$b)"},
      {"((($a)))", "$a"},
      {"true + FALSE", "Add(True,False)"},
      {"nan", "NaN"},
      {"INF - infinity", "Sub(Infinity,Infinity)"},
      {"$$close", "$close"},
      {"Feature('close') + PFeature(\"open\")", "Add($close,$open)"},
      {"If($a > 0, 1, 2)", "If(Gt($a,0),1,2)"},
      {"Greater($a, $b) - Less($a, $b)", "Sub(Max($a,$b),Min($a,$b))"},
      {"my.Eq($a, 1)", "Eq($a,1)"},
      {"Not(Abs(Log(Sign($a))) > 0)", "Not(Gt(Abs(Log(Sign($a))),0))"},
      {"Add(1, 2) * Power(2, 3)", "Mul(Add(1,2),Pow(2,3))"},
      {"And(Gt($a,1), Or(Lt($a,5), Ne($a,Ge($b,Le($c,2)))))",
       "And(Gt($a,1),Or(Lt($a,5),Ne($a,Ge($b,Le($c,2)))))"},
      {"Sub($a, Mul($b, Div($c, 2)))", "Sub($a,Mul($b,Div($c,2)))"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tree(c.text), c.tree) << c.text;
}

TEST(ExpressionCompiler, NodeIdsFollowCreationOrder) {
  struct Case {
    std::string text;
    std::string tree;
    int32_t count;
  };
  // Operands are numbered before the node that uses them. In the first case $a is 0, $b is 1 and
  // their comparison 2, then $c is 3, the second comparison 4 and the conjunction 5. The shared $b
  // keeps its id and is counted once, so the count is 6 and not 7.
  const std::vector<Case> cases = {
      {"$a < $b < $c", "And#5(Lt#2($a#0,$b#1),Lt#4($b#1,$c#3))", 6},
      {"Abs(-5)", "Abs#2(Neg#1(5#0))", 3},
      {"1 + 2 * 3", "Add#4(1#0,Mul#3(2#1,3#2))", 5},
      {"2 ** 3 ** 2", "Pow#4(2#0,Pow#3(3#1,2#2))", 5},
      {"-(1)", "Neg#1(1#0)", 2},
      {"If($c, $a, $b)", "If#3($c#0,$a#1,$b#2)", 4},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    EXPECT_EQ(RenderTree(*r.Root, true), c.tree) << c.text;
    EXPECT_EQ(r.NodeCount, c.count) << c.text;
  }
}

TEST(ExpressionCompiler, SharedMiddleOperandIsEvaluatedOnce) {
  auto r = Parse("$a < $b < $c");
  auto data = std::make_shared<const FactorData>(
      FieldList{{"a", Doubles({1, 3})}, {"b", Doubles({2, 2})}, {"c", Doubles({3, 1})}}, std::nullopt,
      Array<DateTime>());
  // The context gets the node count of this very tree; a count from another parse would not match
  // its ids.
  EvalContext ctx(data, nullptr, r.NodeCount, false);
  const Series& s = r.Root->Evaluate(ctx);
  ASSERT_EQ(s.Kind, SeriesKind::Bool);
  // Row 0 is 1 < 2 < 3 and holds; row 1 is 3 < 2 < 1 and does not.
  EXPECT_TRUE(s.GetBool(0));
  EXPECT_FALSE(s.GetBool(1));
  // One FieldNode for b, reachable from both comparisons.
  auto* conj = dynamic_cast<const LogicalNode*>(r.Root.get());
  // A null here would be dereferenced in the next lines, so the test has to stop at once.
  ASSERT_NE(conj, nullptr);
  auto* left = dynamic_cast<const CompareNode*>(conj->A().get());
  auto* right = dynamic_cast<const CompareNode*>(conj->B().get());
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->B().get(), right->A().get());
}

TEST(ExpressionCompiler, LiteralsEvaluate) {
  auto value = [](const std::string& text) {
    auto r = Parse(text);
    // The literals read no column; the one-row field only gives the data a length, so that there
    // is a row 0 to look at.
    auto data = std::make_shared<const FactorData>(FieldList{{"a", Doubles({1})}}, std::nullopt, Array<DateTime>());
    EvalContext ctx(data, nullptr, r.NodeCount, false);
    return r.Root->Evaluate(ctx).GetDouble(0);
  };
  // The values tell the groupings apart: grouped from the left this would be 64. In the same way
  // 10 - 4 - 3 would be 9 if grouped from the right, and -2 ** 2 would be 4 if the minus came
  // first.
  EXPECT_EQ(value("2 ** 3 ** 2"), 512);
  EXPECT_EQ(value("10 - 4 - 3"), 3);
  EXPECT_EQ(value("-2 ** 2"), -4);
  EXPECT_EQ(value("2 ** -1"), 0.5);
  EXPECT_TRUE(std::isnan(value("NaN")));
  EXPECT_EQ(value("Infinity"), INFINITY);
}

TEST(ExpressionCompiler, SyntaxErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The operator f does not exist, yet its cases report the syntax error: a name is looked up only
  // once its argument list has been read. A string literal is a complete argument, so after it
  // only a comma or the closing parenthesis fits. NaN is a literal and cannot be called.
  const std::vector<Case> cases = {
      {"(1", "Expected RParen but got End."},
      {"1 2", "Expected End but got Number(2)."},
      {"$a $b", "Expected End but got Field(b)."},
      {"1 )", "Expected End but got RParen."},
      {"NaN(1)", "Expected End but got LParen."},
      {"f(1 2)", "Expected RParen but got Number(2)."},
      {"f('a' + 1)", "Expected RParen but got Plus."},
      {"f('a' 'b')", "Expected RParen but got String(b)."},
      {"f(1,)", "Unexpected token: RParen."},
      {"f(,1)", "Unexpected token: Comma."},
      {"()", "Unexpected token: RParen."},
      {"", "Unexpected token: End."},
      {"1 +", "Unexpected token: End."},
      {"* 2", "Unexpected token: Star."},
      {"1 < < 2", "Unexpected token: Less."},
      {"close", "Unexpected identifier 'close'. Only operator calls are supported."},
      {"1 + abc + 2", "Unexpected identifier 'abc'. Only operator calls are supported."},
      {"'close'", "String literal is only valid as an operator argument (e.g. Feature('close'))."},
      {"Feature('x')  + 'y'", "String literal is only valid as an operator argument (e.g. Feature('close'))."},
      // Tokenizer errors pass through, raised when the token is reached.
      {"$a + b = 1", "Use '==' for equality."},
      {"$a ^ 2", "Unexpected character '^'."},
  };
  for (const auto& c : cases) ExpectError([&] { Parse(c.text); }, ErrorKind::Format, c.message);
  // An error in the first token is raised by the constructor.
  ExpectError([] { ExpressionCompiler c("!", nullptr); }, ErrorKind::Format, "Use '!=' for not-equal.");
}

TEST(ExpressionCompiler, CallResolutionErrors) {
  ExpectError([] { Parse("Foo($close)"); }, ErrorKind::NotSupported, "Operator 'Foo' is not supported.");
  ExpectError([] { Parse("a.Foo($close)"); }, ErrorKind::NotSupported, "Operator 'Foo' is not supported.");
  // Operator names are case-sensitive, unlike the literals true, nan and inf.
  ExpectError([] { Parse("eq($close, 1)"); }, ErrorKind::NotSupported, "Operator 'eq' is not supported.");
  // The vocabulary's own checks pass through.
  ExpectError([] { Parse("Abs($close, 1)"); }, ErrorKind::Format, "Abs expects 1 arguments, got 2.");
}

TEST(ExpressionCompiler, DepthLimit) {
  struct Case {
    std::string text;
    bool ok;
  };
  auto parens = [](int n) { return std::string(static_cast<size_t>(n), '(') + "$x" + std::string(static_cast<size_t>(n), ')'); };
  auto sum = [](int terms) { return "$x" + Repeat(" + $x", terms - 1); };
  auto calls = [](int n) { return Repeat("Abs(", n) + "$x" + std::string(static_cast<size_t>(n), ')'); };
  // Parentheses, calls, signs and operators share one budget. The mixed case has 256 parentheses,
  // a minus and 255 more, which makes 512; one more parenthesis fails. Flat text counts too,
  // because each further addition puts another node on top of the tree. A chain of 512 comparisons
  // gives 511 conjunctions above the deepest comparison, again 512.
  const std::vector<Case> cases = {
      {parens(512), true},
      {parens(513), false},
      {sum(513), true},  // 512 additions
      {sum(514), false},
      {calls(512), true},
      {calls(513), false},
      {Repeat("-", 512) + "1", true},
      {Repeat("-", 513) + "1", false},
      {Repeat("~", 513) + "True", false},
      {Repeat("2 ** ", 512) + "2", true},
      {Repeat("2 ** ", 513) + "2", false},
      {"1" + Repeat(" < 1", 512), true},  // each link of a chain adds a conjunction
      {"1" + Repeat(" < 1", 513), false},
      {Repeat("(", 256) + "-" + std::string(255, '(') + "$x" + std::string(511, ')'), true},
      {Repeat("(", 256) + "-" + std::string(256, '(') + "$x" + std::string(512, ')'), false},
      {Repeat("Abs(", 511) + "Feature('x')" + std::string(511, ')'), true},
      {Repeat("+", 100000) + "1", true},  // a unary plus builds nothing
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].ok) {
      // The index is printed instead of the text, which can be 100000 characters long.
      EXPECT_NO_THROW(Parse(cases[i].text)) << i;
    } else {
      ExpectError([&] { Parse(cases[i].text); }, ErrorKind::Format, kTooDeep);
    }
  }
}

TEST(ExpressionCompiler, HostileNestingFailsCleanly) {
  // Several inputs are also incomplete, but the limit is reached long before their end, so the
  // depth error wins over the missing operand or parenthesis. The sums and chains hold no nesting
  // in the text and fail through the height of their tree.
  const std::vector<std::string> inputs = {
      std::string(100000, '('),
      std::string(100000, '(') + "$x" + std::string(100000, ')'),
      "$x" + Repeat(" + $x", 99999),
      "$x" + Repeat(" * $x", 99999),
      "True" + Repeat(" | True", 99999),
      "1" + Repeat(" < 1", 99999),
      Repeat("-", 100000) + "1",
      Repeat("~", 100000) + "True",
      Repeat("2 ** ", 100000) + "2",
      Repeat("Abs(", 100000),
      Repeat("Abs(", 100000) + "$x" + std::string(100000, ')'),
      Repeat("If(1, 1, ", 100000),
  };
  for (const auto& text : inputs) ExpectError([&] { Parse(text); }, ErrorKind::Format, kTooDeep);
}

TEST(ExpressionCompiler, DeepestTreeEvaluates) {
  auto r = Parse(Repeat("-", 256) + std::string(255, '(') + "$a + 1" + std::string(255, ')'));
  auto data = std::make_shared<const FactorData>(FieldList{{"a", Doubles({1, 2})}}, std::nullopt, Array<DateTime>());
  EvalContext ctx(data, nullptr, r.NodeCount, false);
  // The 256 signs, 255 parentheses and the addition make exactly 512 levels. An even number of
  // signs cancels out, so the second row gives 2 + 1.
  EXPECT_EQ(r.Root->Evaluate(ctx).GetDouble(1), 3);
}

// Runs fn on a thread with a small stack, as a host's worker thread might have.
void OnSmallStack(size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // The thread interface takes a plain function pointer, so this lambda captures nothing and gets
  // fn through the untyped argument.
  auto body = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  // On failure the assertion returns from this function, so a thread that was never started is not
  // joined.
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ExpressionCompiler, DeepInputsOnASmallStack) {
  // Parsing keeps its pending constructs on the heap: hostile input needs next to no stack.
  OnSmallStack(64 * 1024, [] {
    // These inputs nest through parentheses, through a left-grouped sum and through calls
    // alternating with signs. A parser that called itself for each level could run out of 64 KB
    // before it had a chance to report the depth.
    ExpectError([] { Parse(std::string(100000, '(')); }, ErrorKind::Format, kTooDeep);
    ExpectError([] { Parse("$x" + Repeat("+$x", 99999)); }, ErrorKind::Format, kTooDeep);
    ExpectError([] { Parse(Repeat("Abs(-", 50000) + "1" + std::string(50000, ')')); }, ErrorKind::Format, kTooDeep);
  });
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kEvalStack = 2048 * 1024;  // sanitizer frames are several times larger
#else
  constexpr size_t kEvalStack = 512 * 1024;
#endif
  // The deepest accepted tree: parsed, evaluated and destroyed on a worker-sized stack.
  OnSmallStack(kEvalStack, [] {
    // Here calls replace the parentheses, which leave no node behind: 256 negations, 255 Abs calls
    // and the addition give 512 real levels to evaluate and destroy.
    auto r = Parse(Repeat("-", 256) + Repeat("Abs(", 255) + "$a + 1" + std::string(255, ')'));
    auto data = std::make_shared<const FactorData>(FieldList{{"a", Doubles({1})}}, std::nullopt, Array<DateTime>());
    EvalContext ctx(data, nullptr, r.NodeCount, false);
    // The sum is 1 + 1, Abs leaves 2 as it is, and the even number of negations cancels out.
    EXPECT_EQ(r.Root->Evaluate(ctx).GetDouble(0), 2);
  });
}

}  // namespace
}  // namespace vantor::parsing
