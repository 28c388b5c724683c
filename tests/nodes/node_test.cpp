/*
 * Checks the base rules of evaluation: Evaluate runs a node's EvaluateCore and keeps the result in
 * the EvalContext under the node's Id, so repeated calls with the same context reuse it. Further
 * tests cover conversion between scalar, bool and double series, and how a context turns an
 * instrument name into data, first through the workspace and then through the current instrument's
 * own name.
 */
#include "nodes/node.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_util.h"

namespace vantor {
namespace {

using testing::Doubles;
using testing::ExpectError;

// Counts runs of EvaluateCore, not calls to Evaluate, so a cached result leaves the counter
// unchanged. The counter is mutable because EvaluateCore is const.
class CountingNode : public Node {
 public:
  mutable int calls = 0;

 protected:
  Series EvaluateCore(EvalContext& ctx) const override {
    ++calls;
    return Series::ScalarOf(1.0, ctx.Length());
  }
};

class FailingNode : public Node {
 protected:
  Series EvaluateCore(EvalContext&) const override { throw InvalidOperationError("boom"); }
};

// Three rows, one field and no dates; without an argument the data has no instrument name.
FactorDataPtr Data(std::optional<std::string> instrument = std::nullopt) {
  return std::make_shared<const FactorData>(FieldList{{"a", Doubles({1, 2, 3})}}, std::move(instrument),
                                            Array<DateTime>());
}

TEST(Node, ComputesOncePerContext) {
  CountingNode n;
  n.Id = 0;
  EvalContext c1(Data(), nullptr, 1, false);
  n.Evaluate(c1);
  n.Evaluate(c1);
  EXPECT_EQ(n.calls, 1);
  // The result lives in the context, not in the node, so a fresh context makes the same node
  // compute again.
  EvalContext c2(Data(), nullptr, 1, false);
  EXPECT_EQ(n.Evaluate(c2).Length, 3);
  EXPECT_EQ(n.calls, 2);
}

TEST(Node, IdErrorsAndFailuresStoreNothing) {
  CountingNode n;
  EvalContext ctx(Data(), nullptr, 1, false);
  ExpectError([&] { n.Evaluate(ctx); }, ErrorKind::InvalidOperation, "Node Id is not assigned.");
  // The context was built for one node, so 0 is its sole valid Id and 1 is already out of range.
  n.Id = 1;
  ExpectError([&] { n.Evaluate(ctx); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'id')");
  FailingNode f;
  f.Id = 0;
  ExpectError([&] { f.Evaluate(ctx); }, ErrorKind::InvalidOperation, "boom");
  // The slot stays empty after the throw, so a failed evaluation is not mistaken for a stored
  // result.
  EXPECT_EQ(ctx.TryGetCached(0), nullptr);
  ExpectError([] { EvalContext(nullptr, nullptr, 1, false); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'data')");
}

TEST(Series, BoolAndDoubleConversions) {
  // NaN counts as true, since anything not equal to zero does; -0.0 equals zero and is false.
  EXPECT_TRUE(Series::ScalarOf(std::nan(""), 2).GetBool(0));
  auto b = Series::From(Doubles({std::nan(""), 0.0, -0.0, 2.0})).ToBoolArray();
  EXPECT_EQ(std::vector<bool>(b.begin(), b.end()), (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(Series::ScalarOf(1.0, 0).ToDoubleArray().Size(), 0);
  auto col = Doubles({1, 2});
  // A series already of the wanted type hands back its own array without copying.
  EXPECT_TRUE(Series::From(col).ToDoubleArray().SameAs(col));
  auto bools = testing::Bools({true, false});
  EXPECT_TRUE(Series::From(bools).ToBoolArray().SameAs(bools));
  auto d = Series::From(bools).ToDoubleArray();
  EXPECT_EQ(std::vector<double>(d.begin(), d.end()), (std::vector<double>{1, 0}));
  // A scalar has one value for all rows and ignores the index, so 7 works with length 3. An array
  // checks it: index 2 of two elements throws below.
  EXPECT_EQ(Series::ScalarOf(false, 3).GetDouble(7), 0.0);
  ExpectError([&] { Series::From(col).GetBool(2); }, ErrorKind::ArgumentOutOfRange,
              "Index was out of range. Must be non-negative and less than the size of the collection.");
  EXPECT_EQ(Series::From(bools).Precision, SeriesPrecision::Float64);
}

TEST(EvalContext, ResolveInstrument) {
  auto own = Data(std::string(" Abc"));
  // No node is evaluated in this test, so a context with zero slots is enough.
  EvalContext alone(own, nullptr, 0, false);
  ExpectError([&] { alone.ResolveInstrument("  "); }, ErrorKind::InvalidArgument,
              "Instrument cannot be empty. (Parameter 'instrument')");
  // The stored name is not trimmed: " Abc" does not equal "abc".
  ExpectError([&] { alone.ResolveInstrument(" abc "); }, ErrorKind::KeyNotFound,
              "Instrument 'abc' not found. Provide a FactorWorkspace for multi-instrument evaluation.");
  auto plain = Data(std::string("Abc"));
  EvalContext alone2(plain, nullptr, 0, false);
  // The requested name is trimmed and compared without regard to case, and the very same data
  // object comes back.
  EXPECT_EQ(alone2.ResolveInstrument(" abc ").get(), plain.get());

  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
  auto other = Data(std::string("Other"));
  ws->Add("OTHER", other);
  EvalContext inWs(plain, ws, 0, false);
  EXPECT_EQ(inWs.ResolveInstrument("other").get(), other.get());
  EXPECT_EQ(inWs.ResolveInstrument("ABC").get(), plain.get());  // a miss falls back to the own name
  ExpectError([&] { inWs.ResolveInstrument("zzz"); }, ErrorKind::KeyNotFound,
              "Instrument 'zzz' not found. Provide a FactorWorkspace for multi-instrument evaluation.");
}

}  // namespace
}  // namespace vantor
