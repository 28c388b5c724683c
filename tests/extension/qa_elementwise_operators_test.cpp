// The element-wise Qa operators: row values, argument kinds (booleans, scalars), count messages and
// the window pairs they declare.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "extension/qa_elementwise_operators.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::Doubles;
using testing::ExpectError;

// Expected rows below hold real NaNs, so they go through SameBits, because a plain equality check
// on a NaN fails even against itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// In the window pairs at the end, kMax also stands for an unbounded window. As shifts, kMax and
// kMin try the int32 edges: row 0 minus kMin would be 2147483648, one more than int32 holds.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

bool SameBits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// The context matters for its row count: the single column of n ones gives the data its length,
// while the values under test come in as arguments.
FactorOperatorContext Rows(int32_t n) {
  return FactorOperatorContext(std::make_shared<FactorData>(FieldList{{"close", DoubleArray::Filled(n, 1.0)}},
                                                            std::nullopt, Array<DateTime>()),
                               nullptr);
}

FactorSeries S(std::vector<double> v) { return FactorSeries::From(Doubles(std::move(v))); }

// Calls the operator directly, with no engine. The result has to be a full column of doubles even
// when every argument is a scalar or a boolean, and its values are copied out before r goes away.
std::vector<double> Eval(const IFactorOperator& op, std::vector<FactorSeries> args, int32_t n) {
  const FactorSeries r = op.Evaluate(Rows(n), args);
  EXPECT_EQ(r.Kind(), FactorValueKind::Double);
  EXPECT_FALSE(r.IsScalar());
  return {r.Doubles().begin(), r.Doubles().end()};
}

void ExpectRows(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  // The assertion leaves this helper on a length mismatch, so the loop cannot index past a shorter
  // result. The calling test still goes on to its next case.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(SameBits(got[i], want[i])) << what << " row " << i << ": got " << got[i] << " want " << want[i];
}

TEST(QaElementwise, RowValues) {
  struct Case {
    const char* name;
    std::shared_ptr<const IFactorOperator> op;
    // One inner vector per argument, each as long as want, because the row count is taken from
    // want.
    std::vector<std::vector<double>> args;
    std::vector<double> want;
  };
  // Several rows pin an edge. NaN to the power 0 is 1, and -8 to the power 1/3 is NaN. One NaN
  // argument makes the maximum or minimum NaN, and between the two zeros the maximum is 0.0 and
  // the minimum -0.0 in either order. The filter rows are x times the condition: -2 * 0 is -0.0
  // and infinity * 0 is NaN, so a false row is not simply 0.
  const Case cases[] = {
      {"sqrt", std::make_shared<QaSqrtOperator>(), {{4, -1, kInf, -0.0, kNaN}}, {2, kNaN, kInf, -0.0, kNaN}},
      {"floor", std::make_shared<QaFloorOperator>(), {{1.5, -1.5, -0.25, kInf}}, {1, -2, -1, kInf}},
      {"pow", std::make_shared<QaPowOperator>(), {{kNaN, -8, 2, -2, 0}, {0, 1.0 / 3, -1, 2, -1}},
       {1, kNaN, 0.5, 4, kInf}},
      // The addition is rounded first: 1e-17 + 1 is 1, so the last row is 0, not 1e-17.
      {"log1p", std::make_shared<QaLog1pOperator>(), {{-1, -2, 0, 1e-17}}, {-kInf, kNaN, 0, 0}},
      {"inv", std::make_shared<QaInvOperator>(), {{0, -0.0, 4, kInf}}, {kInf, -kInf, 0.25, 0}},
      {"max of 3", std::make_shared<QaNaryMinMaxOperator>(3, true),
       {{1, 5, -0.0, 0.0}, {kNaN, 2, 0.0, -0.0}, {3, 9, -1, -1}}, {kNaN, 9, 0.0, 0.0}},
      {"min of 2", std::make_shared<QaNaryMinMaxOperator>(2, false), {{1, kNaN, -0.0, 0.0}, {2, 1, 0.0, -0.0}},
       {1, kNaN, -0.0, -0.0}},
      {"filter", std::make_shared<QaFilterOperator>(), {{-2, 3, kNaN, kInf, 5}, {0, 1, 0, 0, 1}},
       {-0.0, 3, kNaN, kNaN, 5}},
  };
  for (const Case& c : cases) {
    std::vector<FactorSeries> args;
    for (const auto& a : c.args) args.push_back(S(a));
    ExpectRows(Eval(*c.op, args, static_cast<int32_t>(c.want.size())), c.want, c.name);
  }
}

TEST(QaElementwise, BooleanAndScalarArgumentsReadAsDoubles) {
  // False has to act as the number 0 and true as 1: the first row is -2 * 0, which keeps its sign
  // as -0.0.
  const QaFilterOperator filter;
  ExpectRows(Eval(filter, {S({-2, 3, 4}), FactorSeries::From(testing::Bools({false, true, true}))}, 3), {-0.0, 3, 4},
             "boolean condition");
  ExpectRows(Eval(filter, {S({-2, 3}), FactorSeries::Scalar(true, 2)}, 2), {-2, 3}, "scalar condition");
  const QaPowOperator pow;
  ExpectRows(Eval(pow, {S({2, 3, kNaN}), FactorSeries::Scalar(0.0, 3)}, 3), {1, 1, 1}, "x to the power 0");
  // The scalar is built with length 1 yet fills 3 rows, so the row count comes from the context.
  // An array gets no such stretching, as the next check shows.
  ExpectRows(Eval(QaSqrtOperator(), {FactorSeries::Scalar(9.0, 1)}, 3), {3, 3, 3}, "scalar repeated for every row");
  // An array shorter than the row count is refused, never read past its end.
  ExpectError([] { Eval(QaSqrtOperator(), {S({1, 2})}, 3); }, ErrorKind::ArgumentOutOfRange, kIndexOutOfRangeText);
  // Arguments are not written.
  const DoubleArray x = Doubles({4, 9});
  // The result is dropped on purpose. Had the roots been written into the buffer of x, x[0] would
  // read 2 afterwards.
  QaSqrtOperator().Evaluate(Rows(2), std::vector<FactorSeries>{FactorSeries::From(x)});
  EXPECT_EQ(x[0], 4.0);
}

TEST(QaElementwise, PercentageChange) {
  const std::vector<double> x = {2, 4, 0, kInf, 5};
  struct Case {
    // A positive p compares with the row p rows earlier, a negative one with a later row. Where
    // that row lies outside the series the result is NaN.
    int32_t p;
    std::vector<double> want;
  };
  // The rows follow (x - base) / base, not x / base - 1. For p = 1 the last row is (5 - inf) /
  // inf, which is NaN, while the other form would give -1. A zero base gives infinity, as in (5 -
  // 0) / 0 for p = 2, and 0 / 0 gives NaN for p = 0.
  const Case cases[] = {
      {1, {kNaN, 1, -1, kInf, kNaN}},
      {2, {kNaN, kNaN, -1, kInf, kInf}},
      {-1, {-0.5, kInf, kNaN, kInf, kNaN}},
      {0, {0, 0, kNaN, kNaN, 0}},
      {5, {kNaN, kNaN, kNaN, kNaN, kNaN}},
      {kMin, {kNaN, kNaN, kNaN, kNaN, kNaN}},
      {kMax, {kNaN, kNaN, kNaN, kNaN, kNaN}},
  };
  // The shift goes to the constructor and again as the second argument, because the operator
  // refuses a call with one argument.
  for (const Case& c : cases)
    ExpectRows(Eval(QaTsPctChangeOperator(c.p), {S(x), FactorSeries::Scalar(double(c.p), 5)}, 5), c.want,
               "p " + std::to_string(c.p));
}

TEST(QaElementwise, SequenceOfItsLength) {
  // Rows past the length are NaN, and fewer rows than the length just cut the sequence short.
  ExpectRows(Eval(QaSequenceOperator(3), {FactorSeries::Scalar(3.0, 5)}, 5), {1, 2, 3, kNaN, kNaN}, "over 5 rows");
  ExpectRows(Eval(QaSequenceOperator(3), {FactorSeries::Scalar(3.0, 2)}, 2), {1, 2}, "over 2 rows");
  // A length far beyond the rows costs nothing; values are float32-rounded above 2^24.
  ExpectRows(Eval(QaSequenceOperator(kMax), {FactorSeries::Scalar(1e10, 2)}, 2), {1, 2}, "huge length");
  // 16777217 is 2^24 + 1, midway between the float32 neighbours 16777216 and 16777218, and the tie
  // goes to the even one.
  EXPECT_EQ(static_cast<double>(static_cast<float>(16777217.0)), 16777216.0);
}

TEST(QaElementwise, ArgumentCountMessages) {
  struct Case {
    std::shared_ptr<const IFactorOperator> op;
    size_t wrongCount;
    const char* message;
  };
  // The minimum and maximum accept exactly the count they were built with: an instance for 2
  // refuses 3 and the reverse, although the message names both counts.
  const Case cases[] = {
      {std::make_shared<QaSqrtOperator>(), 2, "CSSqrt expects 1 expression argument."},
      {std::make_shared<QaFloorOperator>(), 0, "CSFloor expects 1 expression argument."},
      {std::make_shared<QaPowOperator>(), 1, "CSPow expects 2 expression arguments: CSPow(x, n)."},
      {std::make_shared<QaLog1pOperator>(), 2, "CSLog1P expects 1 expression argument."},
      {std::make_shared<QaInvOperator>(), 2, "CSInv expects 1 expression argument."},
      {std::make_shared<QaNaryMinMaxOperator>(2, true), 3, "MAX expects 2 or 3 expression arguments."},
      {std::make_shared<QaNaryMinMaxOperator>(3, false), 2, "MIN expects 2 or 3 expression arguments."},
      {std::make_shared<QaFilterOperator>(), 3, "TSFilter expects 2 expression arguments: TSFilter(x, cond)."},
      {std::make_shared<QaTsPctChangeOperator>(1), 1,
       "TSPctChange expects 2 expression arguments: TSPctChange(x, p)."},
      {std::make_shared<QaSequenceOperator>(3), 2, "TSSequence expects 1 expression argument: TSSequence(n)."},
  };
  for (const Case& c : cases) {
    // Each argument has 2 rows, like the context, so the number of arguments is the only thing
    // wrong.
    const std::vector<FactorSeries> args(c.wrongCount, S({1, 2}));
    ExpectError([&] { c.op->Evaluate(Rows(2), args); }, ErrorKind::Format, c.message);
  }
}

TEST(QaElementwise, WindowPairs) {
  // In each pair the first number is the reach back and the second the reach ahead. The largest of
  // each is taken separately, so these two combine to {4, 3}, which is neither input.
  const std::vector<WindowPair> args = {{4, 1}, {2, 3}};
  const std::vector<WindowPair> unbounded = {{kMax, 2}};
  // Both reaches are below zero, and they count as 0 before the shift is added: for p = -1 the
  // reach ahead is 0 + 1 = 1, not -2 + 1.
  const std::vector<WindowPair> negative = {{-5, -2}};
  struct Case {
    const char* name;
    std::shared_ptr<const IFactorOperator> op;
    const std::vector<WindowPair>* in;
    WindowPair want;
  };
  // A positive shift adds to the reach back (4 + 5 = 9) and a negative one to the reach ahead (3 +
  // 2 = 5). The sums stop at kMax instead of wrapping, and the sequence ignores its arguments'
  // pairs.
  const Case cases[] = {
      {"element-wise keeps the largest", std::make_shared<QaPowOperator>(), &args, {4, 3}},
      {"pct change 5", std::make_shared<QaTsPctChangeOperator>(5), &args, {9, 3}},
      {"pct change 0", std::make_shared<QaTsPctChangeOperator>(0), &args, {4, 3}},
      {"pct change -2 reads ahead", std::make_shared<QaTsPctChangeOperator>(-2), &args, {4, 5}},
      {"pct change saturates back", std::make_shared<QaTsPctChangeOperator>(kMax), &args, {kMax, 3}},
      {"pct change saturates ahead", std::make_shared<QaTsPctChangeOperator>(kMin), &args, {4, kMax}},
      {"pct change unbounded stays", std::make_shared<QaTsPctChangeOperator>(3), &unbounded, {kMax, 2}},
      {"pct change from below zero", std::make_shared<QaTsPctChangeOperator>(-1), &negative, {0, 1}},
      {"sequence is unbounded", std::make_shared<QaSequenceOperator>(3), &args, {kMax, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op->GetExtendedWindowSize(*c.in), c.want) << c.name;
}

}  // namespace
}  // namespace vantor
