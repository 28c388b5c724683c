/*
 * Drives the node that wraps a user-supplied operator inside an expression tree, with LambdaOp
 * standing as the operator so that each test can choose its evaluation, window and extra fields.
 * Child nodes produce the arguments, the node hands them over as a span of FactorSeries, and the
 * operator's FactorSeries comes back checked and converted to a Series. Fields and windows flow
 * the other way, from children and operator up to the node. Argument buffers come from a shared
 * ScratchPool, so its counters may be read only once evaluations have finished.
 */
#include "nodes/custom_operator_node.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/scratch_pool.h"
#include "nodes/elementwise_nodes.h"
#include "nodes/test_nodes.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::Bools;
using testing::Doubles;
using testing::ExpectError;
using testing::FixedNode;
using testing::Tree;

using EvalFn = std::function<FactorSeries(const FactorOperatorContext&, std::span<const FactorSeries>)>;

// An operator whose evaluation, window and extra fields are set by the test.
class LambdaOp final : public FactorOperatorBase {
 public:
  explicit LambdaOp(EvalFn fn) : fn_(std::move(fn)) {}
  // When unset, GetExtendedWindowSize falls back to the base class rule.
  std::optional<WindowPair> window;
  std::vector<std::string> extraFields;
  // Mutable because it is written from a const method. It holds the windows of the latest call
  // only, since each call replaces the content.
  mutable std::vector<WindowPair> seenWindows;

  FactorSeries Evaluate(const FactorOperatorContext& ctx, std::span<const FactorSeries> args) const override {
    return fn_(ctx, args);
  }
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> w) const override {
    // The span only borrows its elements, so they are copied. This happens before the choice
    // below, so the input is recorded even when a declared window overrides it.
    seenWindows.assign(w.begin(), w.end());
    return window ? *window : FactorOperatorBase::GetExtendedWindowSize(w);
  }
  void CollectAdditionalFields(CaseInsensitiveSet& fields) const override {
    for (const auto& f : extraFields) fields.Add(f);
  }

 private:
  EvalFn fn_;
};

std::shared_ptr<LambdaOp> Op(EvalFn fn) { return std::make_shared<LambdaOp>(std::move(fn)); }

// Each value equals its row index, so Panel(4) holds 0, 1, 2, 3 and a row's expected result can be
// worked out from its index.
FactorDataPtr Panel(int32_t n) {
  std::vector<double> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return std::make_shared<const FactorData>(FieldList{{"x", Doubles(v)}}, std::string("AAA"), Array<DateTime>());
}

// Each call builds its own context from the tree's current node count, so the nodes must all be
// added first. The final false asks for float64 evaluation.
Series Eval(const Tree& t, const NodePtr& root, const FactorDataPtr& data, FactorWorkspacePtr ws = nullptr) {
  EvalContext ctx(data, std::move(ws), t.Count(), false);
  return root->Evaluate(ctx);
}

// A null anywhere in the argument list is reported under the list's name, not by position. An
// empty list is accepted, and the Id stays -1 because no Tree has taken the node in.
TEST(CustomOperatorNode, ConstructorChecks) {
  ExpectError([] { CustomOperatorNode(nullptr, {}); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'op')");
  auto op = Op([](auto&, auto) { return FactorSeries(); });
  ExpectError([&] { CustomOperatorNode(op, {std::make_shared<ConstNode>(1), nullptr}); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'args')");
  EXPECT_EQ(CustomOperatorNode(op, {}).Id, -1);
}

TEST(CustomOperatorNode, HandsArgumentsOverWithoutCopies) {
  auto data = Panel(4);
  auto mask = Bools({true, false, true, false});
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
  DoubleArray result = Doubles({9, 9, 9, 9});
  // The expectations on the arguments sit inside the closure and would pass unnoticed if it never
  // ran; this flag proves that it did.
  bool checked = false;
  auto op = Op([&](const FactorOperatorContext& ctx, std::span<const FactorSeries> args) {
    EXPECT_EQ(ctx.Data.get(), data.get());
    EXPECT_EQ(ctx.Workspace.get(), ws.get());
    EXPECT_EQ(args.size(), 5u);
    EXPECT_TRUE(args[0].Doubles().SameAs(data->GetField("x")));
    EXPECT_TRUE(args[1].Bools().SameAs(mask));
    EXPECT_TRUE(args[2].IsScalar() && args[2].Kind() == FactorValueKind::Double && args[2].ScalarDouble() == 2.5);
    // A constant stays a single value but still reports the panel's row count.
    EXPECT_EQ(args[2].Length(), 4);
    EXPECT_TRUE(args[3].IsScalar() && args[3].Kind() == FactorValueKind::Bool && args[3].ScalarBool());
    EXPECT_EQ(args[4].Kind(), FactorValueKind::Bool);  // a comparison's own result array
    checked = true;
    return FactorSeries::From(result);
  });
  Tree t;
  auto x = t.Add<FieldNode>("x");
  // The five arguments cover a column, a Bool array, a constant of each kind and an array computed
  // by another node, which itself reads x again.
  std::vector<NodePtr> args = {x, t.Add<FixedNode>(Series::From(mask)), t.Add<ConstNode>(2.5),
                               t.Add<BoolConstNode>(true), t.Add<CompareNode>(x, t.Add<ConstNode>(1), CompareOp::Less)};
  auto node = t.Add<CustomOperatorNode>(op, args);
  Series s = Eval(t, node, data, ws);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(s.Doubles.SameAs(result));
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);
}

TEST(CustomOperatorNode, ResultConversion) {
  auto data = Panel(10);
  auto bools10 = Bools(std::vector<bool>(10, true));
  struct Case {
    const char* name;
    FactorSeries result;
    std::function<void(const Series&)> check;
  } cases[] = {
      {"scalar double", FactorSeries::Scalar(1.5, 10),
       [](const Series& s) { EXPECT_TRUE(s.IsScalar && s.Kind == SeriesKind::Double && s.ScalarDouble == 1.5); }},
      {"scalar bool", FactorSeries::Scalar(true, 10),
       [](const Series& s) { EXPECT_TRUE(s.IsScalar && s.Kind == SeriesKind::Bool && s.ScalarBool && s.Length == 10); }},
      {"bool array", FactorSeries::From(bools10),
       [&](const Series& s) { EXPECT_TRUE(s.Kind == SeriesKind::Bool && s.Bools.SameAs(bools10)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    // Captured by value below, so the closure owns the series it returns.
    FactorSeries r = c.result;
    auto node = t.Add<CustomOperatorNode>(Op([r](auto&, auto) { return r; }), std::vector<NodePtr>{});
    c.check(Eval(t, node, data));
  }
}

TEST(CustomOperatorNode, ResultChecks) {
  auto data = Panel(10);
  // The length is checked for scalars as well as arrays, and a default series counts as length 0.
  // WithKind relabels a series without changing its storage, so the last three cases have the
  // right length of 10 and fail on the kind or on the array missing for that kind.
  struct Case {
    FactorSeries result;
    ErrorKind kind;
    const char* what;
  } cases[] = {
      {FactorSeries::From(Doubles(std::vector<double>(9))), ErrorKind::InvalidOperation,
       "Custom operator returned a series of length 9, expected 10."},
      {FactorSeries::Scalar(1.0, 11), ErrorKind::InvalidOperation,
       "Custom operator returned a series of length 11, expected 10."},
      {FactorSeries(), ErrorKind::InvalidOperation, "Custom operator returned a series of length 0, expected 10."},
      {FactorSeries::WithKind(FactorSeries::From(Bools(std::vector<bool>(10))), FactorValueKind::Double),
       ErrorKind::InvalidOperation, "Double series array is null."},
      {FactorSeries::WithKind(FactorSeries::From(Doubles(std::vector<double>(10))), FactorValueKind::Bool),
       ErrorKind::InvalidOperation, "Bool series array is null."},
      {FactorSeries::WithKind(FactorSeries::Scalar(1.0, 10), static_cast<FactorValueKind>(7)),
       ErrorKind::ArgumentOutOfRange, "Specified argument was out of the range of valid values. (Parameter 'Kind')"},
  };
  for (const Case& c : cases) {
    Tree t;
    FactorSeries r = c.result;
    auto node = t.Add<CustomOperatorNode>(Op([r](auto&, auto) { return r; }), std::vector<NodePtr>{t.Add<ConstNode>(1)});
    ExpectError([&] { Eval(t, node, data); }, c.kind, c.what);
  }
}

TEST(CustomOperatorNode, ScratchBufferReturnedOnEveryPath) {
  auto& pool = ScratchPool<FactorSeries>::Shared();
  auto data = Panel(3);
  const DoubleArray& column = data->GetField("x");
  // Taken before any evaluation. An argument left behind in a pooled buffer would keep the column
  // referenced and push the count above this value.
  long baseline = column.Owner().use_count();

  struct Case {
    const char* name;
    EvalFn fn;
    Series second;  // the second argument's value
  } cases[] = {
      {"operator throws", [](auto&, auto) -> FactorSeries { throw InvalidDataError("bad input"); },
       Series::ScalarOf(1.0, 3)},
      {"result refused", [](auto&, auto) { return FactorSeries::Scalar(1.0, 2); }, Series::ScalarOf(1.0, 3)},
      {"argument refused", [](auto&, auto) { return FactorSeries::Scalar(1.0, 3); },
       Series::From(DoubleArray())},  // an absent array cannot be handed over
      {"success", [](auto&, auto args) { return args[0]; }, Series::ScalarOf(1.0, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    // The column is the first argument in every case, so there is a reference to lose track of
    // whichever step fails.
    auto node = t.Add<CustomOperatorNode>(
        Op(c.fn), std::vector<NodePtr>{t.Add<FieldNode>("x"), t.Add<FixedNode>(c.second), t.Add<ConstNode>(2)});
    {
      // The context lives in this inner block so that whatever it holds is released before the
      // counts below are read.
      EvalContext ctx(data, nullptr, t.Count(), false);
      try {
        node->Evaluate(ctx);
      } catch (const FactorError&) {
      }
    }
    EXPECT_EQ(pool.Outstanding(), 0u);
    // The pool is shared by the whole process and other tests may have left buffers in it, hence a
    // lower bound and not an exact count.
    EXPECT_GE(pool.RetainedCount(), 1u);
    EXPECT_EQ(column.Owner().use_count(), baseline);  // the used entries were cleared
  }
  // The operator's own error reaches the caller untouched.
  Tree t;
  auto node = t.Add<CustomOperatorNode>(Op(cases[0].fn), std::vector<NodePtr>{t.Add<ConstNode>(1)});
  ExpectError([&] { Eval(t, node, data); }, ErrorKind::InvalidData, "bad input");
}

TEST(CustomOperatorNode, FieldsAndWindows) {
  auto op = Op([](auto&, auto) { return FactorSeries(); });
  // "X" differs from the child's "$x" only in case and prefix. The expected list, x then open,
  // shows that the children are collected before the operator's extras and that the first spelling
  // is kept.
  op->extraFields = {"open", "X"};
  std::vector<NodePtr> args = {std::make_shared<FixedNode>(Series{}, WindowPair{3, 0}),
                               std::make_shared<FieldNode>("$x"),
                               std::make_shared<FixedNode>(Series{}, WindowPair{1, 2})};
  CustomOperatorNode node(op, args);
  CaseInsensitiveSet fields;
  node.CollectFields(fields);
  EXPECT_EQ(fields.Items(), (std::vector<std::string>{"x", "open"}));

  EXPECT_EQ(node.GetExtendedWindowSize(), (WindowPair{3, 2}));  // the default: component-wise maximum
  // One window per argument, in argument order; the field contributes {0, 0}. The maxima are 3
  // from the first argument and 2 from the last.
  EXPECT_EQ(op->seenWindows, (std::vector<WindowPair>{{3, 0}, {0, 0}, {1, 2}}));
  EXPECT_EQ(CustomOperatorNode(op, {}).GetExtendedWindowSize(), (WindowPair{0, 0}));
  // The operator is asked even without arguments, and the empty span clears what the previous call
  // recorded.
  EXPECT_TRUE(op->seenWindows.empty());

  // A declared negative window is clamped; a large one is passed on.
  op->window = WindowPair{-7, 4};
  // Each side is clamped on its own: -7 becomes 0 while 4 stays.
  EXPECT_EQ(node.GetExtendedWindowSize(), (WindowPair{0, 4}));
  op->window = WindowPair{kUnbounded, std::numeric_limits<int32_t>::min()};
  EXPECT_EQ(node.GetExtendedWindowSize(), (WindowPair{kUnbounded, 0}));

  // More arguments than the stack buffer holds.
  op->window.reset();
  std::vector<NodePtr> many;
  for (int i = 0; i < 20; ++i) many.push_back(std::make_shared<FixedNode>(Series{}, WindowPair{i, 20 - i}));
  // The windows run from {0, 20} to {19, 1}, so the two maxima come from opposite ends of the list
  // and losing either end would change the result.
  EXPECT_EQ(CustomOperatorNode(op, many).GetExtendedWindowSize(), (WindowPair{19, 20}));
  EXPECT_EQ(op->seenWindows.size(), 20u);
  EXPECT_EQ(op->seenWindows[19], (WindowPair{19, 1}));
}

TEST(CustomOperatorNode, ConcurrentEvaluation) {
  auto data = Panel(64);
  // Sum of the arguments row by row, checked against the expected 3 * x + 1.
  auto op = Op([](const FactorOperatorContext& ctx, std::span<const FactorSeries> args) {
    int32_t n = ctx.Data->Length();
    double* out;
    // Allocate sets out to the new array's storage, which is filled before the array is wrapped as
    // a result.
    DoubleArray r = DoubleArray::Allocate(n, out);
    for (int32_t i = 0; i < n; ++i) {
      out[i] = 0;
      for (const auto& a : args) out[i] += a.GetDouble(i);
    }
    return FactorSeries::From(r);
  });
  Tree t;
  auto x = t.Add<FieldNode>("x");
  // One tree, node and operator serve all the threads, while each Eval call has a context of its
  // own. Row 5 gives 5 + 5 + 5 + 1 = 16.
  auto node = t.Add<CustomOperatorNode>(op, std::vector<NodePtr>{x, x, x, t.Add<ConstNode>(1)});
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&] {
      for (int rep = 0; rep < 100; ++rep) {
        Series s = Eval(t, node, data);
        // Exact comparison works because these small integers have exact double values. A failed
        // ASSERT leaves only this thread's lambda.
        for (int32_t i = 0; i < 64; ++i) ASSERT_EQ(s.Doubles[i], 3.0 * i + 1);
      }
    });
  // The threads use locals by reference and rent from the pool, so they must end before the check
  // below and before the locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ScratchPool<FactorSeries>::Shared().Outstanding(), 0u);
}

}  // namespace
}  // namespace vantor
