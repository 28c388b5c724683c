/*
 * Checks how the operator registry normalises names, replaces entries, counts registrations and
 * copes with threads, then covers creation arguments and the base operator's defaults. A constant
 * operator carries a number, a factory helper wraps it, and a second helper runs a looked-up
 * factory and reads the number back. The tests register different numbers under equivalent names,
 * so the number read back tells which registration a lookup returned.
 */
#include "core/operator_registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_util.h"

namespace vantor {
namespace {

using testing::Doubles;
using testing::ExpectError;

class ConstantOp final : public FactorOperatorBase {
 public:
  explicit ConstantOp(double v) : v_(v) {}
  FactorSeries Evaluate(const FactorOperatorContext& ctx, std::span<const FactorSeries>) const override {
    return FactorSeries::Scalar(v_, ctx.Data->Length());
  }

 private:
  double v_;
};

FactorOperatorFactory Returning(double v) {
  return [v](const FactorOperatorCreateContext&) { return std::make_shared<ConstantOp>(v); };
}

double Made(const FactorOperatorFactory& f) {
  // Builds the operator, then evaluates it on one row of data with no input series. The constant
  // operator takes just the length from its context, so a null second context argument is enough
  // here.
  FactorOperatorPtr op = f(FactorOperatorCreateContext{});
  auto data = std::make_shared<const FactorData>(FieldList{{"x", Doubles({1})}}, std::nullopt, Array<DateTime>());
  return op->Evaluate(FactorOperatorContext(data, nullptr), {}).ScalarDouble();
}

TEST(FactorOperatorRegistry, NormalizeName) {
  // Outer whitespace goes first, then everything up to the last dot. Nothing is trimmed after the
  // cut, so "a. b" keeps its inner blank and gives " b", while " ns.sub.RSI " gives "RSI".
  struct Case {
    const char* raw;
    const char* expected;
  } cases[] = {{"RSI", "RSI"},   {"talib.RSI", "RSI"}, {" ns.sub.RSI ", "RSI"},
               {"x.", ""},       {"a. b", " b"},       {"  Mean\t", "Mean"}};
  for (const Case& c : cases) EXPECT_EQ(FactorOperatorRegistry::NormalizeName(c.raw), c.expected) << c.raw;
}

TEST(FactorOperatorRegistry, ReplacementKeepsOneEntryAndMovesTheVersion) {
  FactorOperatorRegistry reg;
  EXPECT_EQ(reg.Version(), 0);
  reg.Register("talib.RSI", Returning(1));
  reg.Register("RSI", Returning(2));
  EXPECT_EQ(reg.Version(), 2);
  FactorOperatorFactory f;
  ASSERT_TRUE(reg.TryGet("RSI", f));
  EXPECT_EQ(Made(f), 2.0);
  ASSERT_TRUE(reg.TryGet(" other.RSI", f));
  EXPECT_EQ(Made(f), 2.0);
  EXPECT_FALSE(reg.TryGet("rsi", f));  // case-sensitive
  EXPECT_FALSE(reg.TryGet("RSI2", f));

  // A name is refused when it is blank as passed in, not when it becomes empty by losing its
  // prefix, so "x." and "y." share one entry.
  reg.Register("x.", Returning(3));  // stored under the empty name
  EXPECT_TRUE(reg.TryGet("y.", f));
  EXPECT_EQ(Made(f), 3.0);
  reg.Register("Abs", Returning(4));
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"", "Abs", "RSI"}));  // normalised, once each, sorted
}

TEST(FactorOperatorRegistry, BlankNamesAndMissingFactories) {
  FactorOperatorRegistry reg;
  reg.Register("x.", Returning(3));
  FactorOperatorFactory f;
  EXPECT_FALSE(reg.TryGet("", f));  // blank never reaches the empty-name entry
  EXPECT_FALSE(reg.TryGet("  ", f));
  const char* blank = "Operator name cannot be empty. (Parameter 'name')";
  ExpectError([&] { reg.Register("", Returning(1)); }, ErrorKind::InvalidArgument, blank);
  ExpectError([&] { reg.Register(" \t", nullptr); }, ErrorKind::InvalidArgument, blank);  // the name is tested first
  ExpectError([&] { reg.Register("Op", nullptr); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'factory')");
  // Just the "x." registration counts: a refused one leaves the version as it was.
  EXPECT_EQ(reg.Version(), 1);
  EXPECT_FALSE(reg.TryGet("Op", f));
}

TEST(FactorOperatorRegistry, ConcurrentRegistrationCountsEveryOne) {
  FactorOperatorRegistry reg;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&reg, t] {
      // Four threads of 250 registrations share ten names, so most calls replace an entry. The
      // version must still reach 4 * 250 = 1000, which a lost update would prevent.
      for (int i = 0; i < 250; ++i) {
        reg.Register("op" + std::to_string(i % 10), Returning(t));
        FactorOperatorFactory f;
        EXPECT_TRUE(reg.TryGet("op" + std::to_string(i % 10), f));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(reg.Version(), 1000);
}

TEST(FactorOperatorCreateArg, AccessorsAndText) {
  FactorOperatorCreateArg str;
  str.Kind = FactorOperatorArgKind::String;
  str.Text = "close";
  str.ArgIndex = 1;
  FactorOperatorCreateArg expr;
  expr.Kind = FactorOperatorArgKind::Expr;
  expr.ExprIndex = 0;
  expr.IsConstNumber = true;
  expr.ConstNumber = -2.5;

  // Both outputs start with leftovers so that the failing calls can be seen to overwrite them,
  // with 0 and with an empty string.
  std::string text = "junk";
  double value = 9;
  EXPECT_TRUE(str.TryGetString(text));
  EXPECT_EQ(text, "close");
  EXPECT_FALSE(str.TryGetConstNumber(value));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(expr.TryGetConstNumber(value));
  EXPECT_EQ(value, -2.5);
  EXPECT_FALSE(expr.TryGetString(text));
  EXPECT_EQ(text, "");

  // A number flag on a String argument, or a String without text, does not count.
  FactorOperatorCreateArg odd = str;
  odd.IsConstNumber = true;
  odd.Text.reset();
  EXPECT_FALSE(odd.TryGetConstNumber(value));
  EXPECT_FALSE(odd.TryGetString(text));

  EXPECT_EQ(str.ToString(), "String('close')@1");
  EXPECT_EQ(expr.ToString(), "Expr(idx=0)@0");
  expr.ExprIndex = 2;
  expr.ArgIndex = 3;
  EXPECT_EQ(expr.ToString(), "Expr(idx=2)@3");
}

TEST(FactorOperatorBase, DefaultsAndContext) {
  ConstantOp op(0);
  // The parts are combined separately by maximum: 3 from the first pair and 2 from the second.
  // Zero is the floor, which also covers no pairs and negative ones.
  WindowPair pairs[] = {{3, 0}, {1, 2}};
  EXPECT_EQ(op.GetExtendedWindowSize(pairs), (WindowPair{3, 2}));
  EXPECT_EQ(op.GetExtendedWindowSize({}), (WindowPair{0, 0}));
  WindowPair negative[] = {{-4, -1}};
  EXPECT_EQ(op.GetExtendedWindowSize(negative), (WindowPair{0, 0}));
  CaseInsensitiveSet fields;
  op.CollectAdditionalFields(fields);
  EXPECT_EQ(fields.Size(), 0u);
  ExpectError([] { FactorOperatorContext(nullptr, nullptr); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'data')");
}

}  // namespace
}  // namespace vantor
