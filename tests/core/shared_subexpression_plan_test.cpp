#include "core/shared_subexpression_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "core/factor_engine.h"
#include "core/operator_registry.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::Doubles;

// Host code with a side effect the plan must not skip: it counts its evaluations.
class CountedOp final : public FactorOperatorBase {
 public:
  CountedOp(std::atomic<int>* calls, std::weak_ptr<const void>* seen) : calls_(calls), seen_(seen) {}
  FactorSeries Evaluate(const FactorOperatorContext&, std::span<const FactorSeries> args) const override {
    ++*calls_;
    *seen_ = args[0].Doubles().Owner();
    return args[0];
  }

 private:
  std::atomic<int>* calls_;
  std::weak_ptr<const void>* seen_;
};

struct Fixture {
  std::atomic<int> calls{0};
  std::weak_ptr<const void> seen;  // the buffer of the last array Counted received
  FactorOperatorRegistryPtr registry = std::make_shared<FactorOperatorRegistry>();
  FactorEngine engine{[this] {
    registry->Register("Counted", [this](const FactorOperatorCreateContext&) { return std::make_shared<CountedOp>(&calls, &seen); });
    return registry;
  }()};
  FactorDataPtr data = std::make_shared<const FactorData>(
      FieldList{{"x", Doubles({3, 1, 4, 1, 5, 9, 2, 6, 5, 3})}, {"y", Doubles({2, 7, 1, 8, 2, 8, 1, 8, 2, 8})}}, "I",
      Array<DateTime>());

  std::vector<CompiledFactorPtr> Compile(const std::vector<std::string>& texts) {
    std::vector<CompiledFactorPtr> out;
    for (const std::string& t : texts) out.push_back(engine.Compile(t));
    return out;
  }

  // The factors in order for the one instrument, through the plan.
  std::vector<FactorValue> Run(const std::vector<CompiledFactorPtr>& factors, const SharedSubexpressionPlan& plan,
                              const std::function<void(size_t)>& after = nullptr) {
    SharedSubexpressionPlan::Store store(plan);
    std::vector<FactorValue> out;
    for (size_t f = 0; f < factors.size(); ++f) {
      {
        EvalContext context(data, nullptr, factors[f]->NodeCount(), false);
        plan.Prepare(f, store, context);
        out.push_back(factors[f]->EvaluateIn(context));
        plan.Finish(f, context, store);
      }
      if (after) after(f);
    }
    return out;
  }
};

bool SameBits(const FactorValue& a, const FactorValue& b) {
  if (a.Kind != b.Kind || a.Length != b.Length) return false;
  if (a.Kind == FactorValueKind::Bool) return std::equal(a.Bools.begin(), a.Bools.end(), b.Bools.begin());
  return std::memcmp(a.Doubles.Data(), b.Doubles.Data(), static_cast<size_t>(a.Length) * sizeof(double)) == 0;
}

TEST(SharedSubexpressionPlan, MergesEqualBuiltInSubTreesOnly) {
  Fixture fx;
  auto factors = fx.Compile({"Counted($x) + Mean($x, 3)", "Counted($x) * 2", "Mean($x, 3) - Ref($x, 1)",
                             "Ref($x, 1) + Ref($x, 1)", "Mean($y, 3) + Mean($x, 4) + Mean($x, 3.0)",
                             "$x > Ref($x, 1) > 2", "Mean($x > Ref($x, 1), 5)"});
  SharedSubexpressionPlan plan(factors);
  // Same operation, constants and operands; a window literal is the same integer however written. The
  // extension operator is never merged, nor is anything above it.
  EXPECT_EQ(plan.Describe(), (std::vector<std::string>{"Mean($x, 3) x3", "Ref($x, 1) x5", "($x>Ref($x, 1)) x2"}));
  EXPECT_EQ(plan.MergedCount(), 3u);

  const std::vector<FactorValue> shared = fx.Run(factors, plan);
  EXPECT_EQ(fx.calls.load(), 2);
  for (size_t f = 0; f < factors.size(); ++f) EXPECT_TRUE(SameBits(shared[f], factors[f]->Evaluate(fx.data))) << f;
}

TEST(SharedSubexpressionPlan, ALaterFactorReadsTheEarlierResultItself) {
  Fixture fx;
  // The same text compiles once: the second factor takes the first one's array as it is.
  auto factors = fx.Compile({"Std($x, 4)", "Corr($x, $y, 5)", "Std($x, 4)", "Corr($x, $y, 5) + 0"});
  SharedSubexpressionPlan plan(factors);
  const std::vector<FactorValue> shared = fx.Run(factors, plan);
  EXPECT_TRUE(shared[2].Doubles.SameAs(shared[0].Doubles));
  for (size_t f = 0; f < factors.size(); ++f) EXPECT_TRUE(SameBits(shared[f], factors[f]->Evaluate(fx.data))) << f;
  // Nothing in common: nothing merged, every factor evaluates as alone.
  SharedSubexpressionPlan none(fx.Compile({"$x + 1", "$y + 1", "Counted($x)", "Counted($x)"}));
  EXPECT_EQ(none.MergedCount(), 0u);
}

TEST(SharedSubexpressionPlan, AHandedOnResultIsDroppedAfterItsLastReader) {
  Fixture fx;
  auto factors = fx.Compile({"Counted(Mean($x, 3)) + 1", "$y", "Mean($x, 3) * 2", "$x + $y", "$x"});
  SharedSubexpressionPlan plan(factors);
  std::vector<bool> alive;
  fx.Run(factors, plan, [&](size_t) { alive.push_back(!fx.seen.expired()); });
  // Kept through factor 2, its last reader, and no longer.
  EXPECT_EQ(alive, (std::vector<bool>{true, true, false, false, false}));
}

}  // namespace
}  // namespace vantor
