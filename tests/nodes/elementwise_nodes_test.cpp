/*
 * Checks the nodes that work row by row: constants, fields, arithmetic, comparisons, logic, unary
 * operations and the conditional. Each evaluating test builds a small Tree over a panel of
 * columns, runs it through Eval in a fresh context and checks the result's kind, shape, length,
 * precision mark or values. Operands may be scalars or arrays, and the parameterised suites put
 * the same numbers through each pairing, since the answer must not depend on the shape. The
 * float32 switch belongs to the context, so one tree can be evaluated both ways.
 */
#include "nodes/elementwise_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <math.h>
#include <string>

#include "nodes/test_nodes.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::Bools;
using testing::Doubles;
using testing::ExpectError;
using testing::FixedNode;
using testing::SameBits;
using testing::Tree;

// NaN is unequal to itself, so expectations that involve it go through SameBits or isnan instead
// of EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// There is no instrument name and the date array is empty, so the row count has to come from the
// columns.
FactorDataPtr Panel(FieldList fields) {
  return std::make_shared<const FactorData>(fields, std::nullopt, Array<DateTime>());
}

// Evaluates root in a fresh context over data; returns a copy of the result.
Series Eval(const Tree& tree, const NodePtr& root, const FactorDataPtr& data, bool f32 = false) {
  // The count is read here, after the caller's arguments have been evaluated, so a call like
  // Eval(t, t.Add<NotNode>(x), data) already includes the node it adds.
  EvalContext ctx(data, nullptr, tree.Count(), f32);
  return root->Evaluate(ctx);
}

// Reads scalars and arrays alike, which lets the shape tests use one loop for both.
double Value(const Series& s, int32_t i = 0) { return s.GetDouble(i); }

// ---- Construction, fields and windows ----

TEST(ElementwiseNodes, ConstructorsRejectMissingChildren) {
  NodePtr c = std::make_shared<ConstNode>(1.0);
  const std::string null = "Value cannot be null. (Parameter '";
  ExpectError([] { AbsNode(nullptr); }, ErrorKind::ArgumentNull, null + "x')");
  ExpectError([] { NotNode(nullptr); }, ErrorKind::ArgumentNull, null + "x')");
  // With several children missing, the first in parameter order is the one reported: a before b,
  // and below, condition before whenTrue before whenFalse.
  ExpectError([&] { BinaryNumericNode(nullptr, nullptr, BinaryNumericOp::Add); }, ErrorKind::ArgumentNull,
              null + "a')");
  ExpectError([&] { CompareNode(c, nullptr, CompareOp::Less); }, ErrorKind::ArgumentNull, null + "b')");
  ExpectError([&] { LogicalNode(nullptr, c, LogicalOp::And); }, ErrorKind::ArgumentNull, null + "a')");
  ExpectError([&] { IfNode(nullptr, nullptr, nullptr); }, ErrorKind::ArgumentNull, null + "condition')");
  ExpectError([&] { IfNode(c, nullptr, nullptr); }, ErrorKind::ArgumentNull, null + "whenTrue')");
  ExpectError([&] { IfNode(c, c, nullptr); }, ErrorKind::ArgumentNull, null + "whenFalse')");
  // A name made only of whitespace counts as empty. The name is checked here, at construction,
  // whereas a well-formed name that no column has fails only at evaluation.
  for (const char* blank : {"", "  ", "\t"})
    ExpectError([&] { FieldNode{blank}; }, ErrorKind::InvalidArgument, "Field cannot be empty. (Parameter 'field')");
  EXPECT_EQ(FieldNode(" $Close").Field(), " $Close");  // stored as passed
  EXPECT_EQ(ConstNode(2).Id, -1);
  EXPECT_EQ(IfNode(c, c, c).Id, -1);
}

TEST(ElementwiseNodes, FieldsAndWindowsFollowTheChildren) {
  // The three names cover surrounding spaces, a repeated dollar prefix and a difference in case.
  // The first and third refer to the same field.
  auto a = std::make_shared<FieldNode>(" $Close ");
  auto b = std::make_shared<FieldNode>("$$volume");
  auto c = std::make_shared<FieldNode>("CLOSE");
  auto wa = std::make_shared<FixedNode>(Series{}, WindowPair{5, 0});
  auto wb = std::make_shared<FixedNode>(Series{}, WindowPair{2, 3});
  auto wc = std::make_shared<FixedNode>(Series{}, WindowPair{7, 1});

  CaseInsensitiveSet fields;
  // Children are visited in order: the condition adds CLOSE, the sum adds volume and then Close,
  // which is already present under its first spelling. The second use of a, under Abs, adds
  // nothing either.
  IfNode(c, std::make_shared<BinaryNumericNode>(b, a, BinaryNumericOp::Add), std::make_shared<AbsNode>(a))
      .CollectFields(fields);
  EXPECT_EQ(fields.Items(), (std::vector<std::string>{"CLOSE", "volume"}));
  CaseInsensitiveSet none;
  ConstNode(1).CollectFields(none);
  EXPECT_EQ(none.Size(), 0u);

  EXPECT_EQ(NegateNode(wb).GetExtendedWindowSize(), (WindowPair{2, 3}));
  // Each side takes its own maximum, so {5, 0} and {2, 3} combine to {5, 3}. The conditional below
  // takes in {7, 1} as well and gives {7, 3}.
  EXPECT_EQ(CompareNode(wa, wb, CompareOp::Less).GetExtendedWindowSize(), (WindowPair{5, 3}));
  EXPECT_EQ(LogicalNode(wb, wa, LogicalOp::Or).GetExtendedWindowSize(), (WindowPair{5, 3}));
  EXPECT_EQ(IfNode(wa, wb, wc).GetExtendedWindowSize(), (WindowPair{7, 3}));
  EXPECT_EQ(FieldNode("x").GetExtendedWindowSize(), (WindowPair{0, 0}));
}

// ---- Constants and fields ----

TEST(ElementwiseNodes, ConstantsAndFields) {
  // 0.1 has no exact binary value and differs between single and double precision, so any rounding
  // shows up in the checks.
  auto col = Doubles({0.1, 2, 3});
  auto data = Panel({{"Close", col}});
  Tree t;
  auto k = t.Add<ConstNode>(0.1);
  auto kb = t.Add<BoolConstNode>(true);
  auto f = t.Add<FieldNode>(" $close");
  // The lookup name loses its dollar sign, which is why the error text below says 'nope'.
  auto missing = t.Add<FieldNode>("$nope");

  Series s = Eval(t, k, data);
  EXPECT_TRUE(s.IsScalar);
  EXPECT_EQ(s.Length, 3);
  EXPECT_EQ(s.ScalarDouble, 0.1);
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);
  s = Eval(t, k, data, true);
  // Under float32 the constant is rounded to single precision and then stored widened to double.
  EXPECT_EQ(s.ScalarDouble, static_cast<double>(0.1f));
  EXPECT_EQ(s.Precision, SeriesPrecision::Float32);

  s = Eval(t, kb, data, true);
  EXPECT_TRUE(s.IsScalar && s.ScalarBool && s.Kind == SeriesKind::Bool && s.Length == 3);
  // A Bool result keeps the Float64 mark even when float32 was asked for.
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);

  s = Eval(t, f, data);
  EXPECT_TRUE(s.Doubles.SameAs(col));
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);
  s = Eval(t, f, data, true);
  EXPECT_TRUE(s.Doubles.SameAs(col));  // marked, never rounded
  EXPECT_EQ(s.Precision, SeriesPrecision::Float32);

  ExpectError([&] { Eval(t, missing, data); }, ErrorKind::KeyNotFound, "Field 'nope' not found.");
}

// ---- Binary arithmetic: every case in each of the four shapes ----

struct NumericCase {
  BinaryNumericOp op;
  double a, b, expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// NumericCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const NumericCase& c, std::ostream* os) {
  *os << "op " << static_cast<int>(c.op) << " (" << c.a << ", " << c.b << ")";
}

class BinaryNumericShapes : public ::testing::TestWithParam<NumericCase> {};

TEST_P(BinaryNumericShapes, SameResultInEveryShape) {
  const NumericCase& c = GetParam();
  auto data = Panel({{"a", Doubles({c.a, c.a})}, {"b", Doubles({c.b, c.b})}});
  // The values are exact in single precision, so the float32 path must agree.
  for (int shape = 0; shape < 8; ++shape) {
    // Bits 0 and 1 of shape turn a and b into columns, and bit 2 selects float32. Shape 5, for
    // example, is column a with constant b in float32.
    bool f32 = shape & 4;
    Tree t;
    NodePtr a = shape & 1 ? NodePtr(t.Add<FieldNode>("a")) : NodePtr(t.Add<ConstNode>(c.a));
    NodePtr b = shape & 2 ? NodePtr(t.Add<FieldNode>("b")) : NodePtr(t.Add<ConstNode>(c.b));
    auto root = t.Add<BinaryNumericNode>(a, b, c.op);
    Series s = Eval(t, root, data, f32);
    SCOPED_TRACE("shape " + std::to_string(shape));
    // Only two constants give a scalar, which is shapes 0 and 4; a single column is enough to make
    // the result an array.
    EXPECT_EQ(s.IsScalar, (shape & 3) == 0);
    EXPECT_EQ(s.Length, 2);
    EXPECT_EQ(s.Precision, f32 ? SeriesPrecision::Float32 : SeriesPrecision::Float64);
    // EXPECT_EQ would accept -0.0 for 0.0 and reject NaN for NaN, so bits are compared.
    for (int32_t i = 0; i < 2; ++i) EXPECT_TRUE(SameBits(Value(s, i), c.expected)) << Value(s, i);
  }
}

// Maximum and Minimum return NaN when either operand is NaN, unlike fmax and fmin, which would
// return the other operand. They also order the zeros: the maximum of -0.0 and 0.0 is 0.0 and the
// minimum is -0.0, whichever comes first. Both orders are listed because a plain a > b ? a : b
// would depend on the order. Division by zero gives an infinity or NaN and raises no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryNumericShapes,
    ::testing::Values(NumericCase{BinaryNumericOp::Add, 1.5, 2.25, 3.75}, NumericCase{BinaryNumericOp::Sub, 1, 3, -2},
                      NumericCase{BinaryNumericOp::Mul, -2, 0, -0.0}, NumericCase{BinaryNumericOp::Div, 1, 0, kInf},
                      NumericCase{BinaryNumericOp::Div, -1, 0, -kInf}, NumericCase{BinaryNumericOp::Div, 0, 0, kNaN},
                      NumericCase{BinaryNumericOp::Power, -1, 0.5, kNaN},
                      NumericCase{BinaryNumericOp::Power, 2, 10, 1024},
                      NumericCase{BinaryNumericOp::Maximum, kNaN, 1, kNaN},
                      NumericCase{BinaryNumericOp::Maximum, 1, kNaN, kNaN},
                      NumericCase{BinaryNumericOp::Maximum, -0.0, 0.0, 0.0},
                      NumericCase{BinaryNumericOp::Maximum, 0.0, -0.0, 0.0},
                      NumericCase{BinaryNumericOp::Maximum, -3, -kInf, -3},
                      NumericCase{BinaryNumericOp::Minimum, 0.0, -0.0, -0.0},
                      NumericCase{BinaryNumericOp::Minimum, -0.0, 0.0, -0.0},
                      NumericCase{BinaryNumericOp::Minimum, kNaN, -kInf, kNaN},
                      NumericCase{BinaryNumericOp::Minimum, 2, -1, -1}));

TEST(ElementwiseNodes, NegationBindsAfterPower) {
  // -1 ** 0.5 parses as -(1 ** 0.5).
  Tree t;
  // The grouping is visible in the result: (-1) ** 0.5 is NaN, while -(1 ** 0.5) is -1.
  auto one = t.Add<ConstNode>(1);
  auto half = t.Add<ConstNode>(0.5);
  auto root = t.Add<NegateNode>(t.Add<BinaryNumericNode>(one, half, BinaryNumericOp::Power));
  EXPECT_EQ(Value(Eval(t, root, Panel({{"x", Doubles({0})}}))), -1.0);
}

TEST(ElementwiseNodes, BooleansReadAsNumbers) {
  auto data = Panel({{"x", Doubles({10, 20, 30})}});
  Tree t;
  auto tr = t.Add<BoolConstNode>(true);
  // Two Bool operands still add up to a Double, so true + true is 2 and not true.
  auto sum = t.Add<BinaryNumericNode>(tr, tr, BinaryNumericOp::Add);
  auto x = t.Add<FieldNode>("x");
  auto mask = t.Add<FixedNode>(Series::From(Bools({true, false, true})));
  auto masked = t.Add<BinaryNumericNode>(x, mask, BinaryNumericOp::Mul);
  auto both = t.Add<BinaryNumericNode>(mask, mask, BinaryNumericOp::Add);
  // Subtracting the mask from true gives 1 - 1, 1 - 0, 1 - 1, which is 0, 1, 0.
  auto scalarFirst = t.Add<BinaryNumericNode>(tr, mask, BinaryNumericOp::Sub);

  Series s = Eval(t, sum, data);
  EXPECT_TRUE(s.IsScalar);
  EXPECT_EQ(s.Kind, SeriesKind::Double);
  EXPECT_EQ(s.ScalarDouble, 2.0);
  s = Eval(t, masked, data);
  EXPECT_EQ(std::vector<double>(s.Doubles.begin(), s.Doubles.end()), (std::vector<double>{10, 0, 30}));
  s = Eval(t, both, data);
  EXPECT_EQ(std::vector<double>(s.Doubles.begin(), s.Doubles.end()), (std::vector<double>{2, 0, 2}));
  s = Eval(t, scalarFirst, data);
  EXPECT_EQ(std::vector<double>(s.Doubles.begin(), s.Doubles.end()), (std::vector<double>{0, 1, 0}));
  // Under f32 a Bool operand keeps the float64 path.
  s = Eval(t, masked, data, true);
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);
}

// ---- Float32 arithmetic ----

TEST(ElementwiseNodes, Float32PathRoundsOperandsAndMarksTheResult) {
  // None of these values is exact in binary, so the float32 and float64 results can be told apart.
  auto data = Panel({{"a", Doubles({0.1, 1e-3})}, {"b", Doubles({0.2, 3.3})}});
  Tree t;
  auto k1 = t.Add<ConstNode>(0.1);
  auto k2 = t.Add<ConstNode>(0.2);
  auto ksum = t.Add<BinaryNumericNode>(k1, k2, BinaryNumericOp::Add);
  auto a = t.Add<FieldNode>("a");
  auto b = t.Add<FieldNode>("b");
  auto fsum = t.Add<BinaryNumericNode>(a, b, BinaryNumericOp::Add);
  auto fpow = t.Add<BinaryNumericNode>(a, k2, BinaryNumericOp::Power);
  auto flog = t.Add<LogNode>(b);
  auto fneg = t.Add<NegateNode>(a);
  // Stacked on the negation to check that the Float32 mark and the rounded value survive two
  // nodes: 0.1f becomes -0.1f and then 0.1f again.
  auto fabs = t.Add<AbsNode>(fneg);
  auto fsign = t.Add<SignNode>(a);

  Series s = Eval(t, ksum, data, true);
  // This is 0.1f + 0.2f computed in single precision and widened. The same tree in float64 gives
  // 0.30000000000000004 below.
  EXPECT_EQ(s.ScalarDouble, 0.30000001192092896);
  EXPECT_EQ(s.Precision, SeriesPrecision::Float32);
  s = Eval(t, ksum, data, false);
  EXPECT_EQ(s.ScalarDouble, 0.30000000000000004);
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);

  s = Eval(t, fsum, data, true);
  EXPECT_EQ(s.Precision, SeriesPrecision::Float32);
  for (int32_t i = 0; i < 2; ++i) {
    // Both operands are rounded before the addition, and the sum is itself a float. Adding in
    // double and rounding only once at the end could give another last digit.
    float expect = static_cast<float>(data->GetField("a")[i]) + static_cast<float>(data->GetField("b")[i]);
    EXPECT_EQ(Value(s, i), static_cast<double>(expect));
  }
  EXPECT_EQ(Value(Eval(t, fsum, data, false), 0), 0.1 + 0.2);

  s = Eval(t, fpow, data, true);
  // The constant exponent is rounded as well, and the single-precision function is used, not pow
  // with a rounded result.
  EXPECT_EQ(Value(s, 1), static_cast<double>(::powf(1e-3f, 0.2f)));

  s = Eval(t, flog, data, true);
  EXPECT_EQ(s.Precision, SeriesPrecision::Float32);
  EXPECT_EQ(Value(s, 1), static_cast<double>(::logf(3.3f)));
  // Makes sure that the two precisions really differ for this input; otherwise the check above
  // could not tell which path ran.
  EXPECT_NE(Value(s, 1), std::log(3.3));
  s = Eval(t, flog, data, false);
  EXPECT_EQ(Value(s, 1), std::log(3.3));
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);

  s = Eval(t, fabs, data, true);
  EXPECT_EQ(s.Precision, SeriesPrecision::Float32);
  EXPECT_EQ(Value(s, 0), static_cast<double>(0.1f));
  s = Eval(t, fsign, data, true);  // the sign is always float64
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);
  EXPECT_EQ(Value(s, 0), 1.0);
}

TEST(ElementwiseNodes, Float32ComparisonReadsTheFieldUnrounded) {
  auto data = Panel({{"a", Doubles({0.1})}});
  Tree t;
  // Rounding turns the constant 0.1 into about 0.1000000015, while the column still holds the
  // double 0.1.
  auto eq = t.Add<CompareNode>(t.Add<FieldNode>("a"), t.Add<ConstNode>(0.1), CompareOp::Equal);
  EXPECT_FALSE(Eval(t, eq, data, true).GetBool(0));  // the constant was rounded, the column was not
  EXPECT_TRUE(Eval(t, eq, data, false).GetBool(0));
}

// ---- Comparisons ----

struct CompareCase {
  CompareOp op;
  double a, b;
  bool expected;
};

void PrintTo(const CompareCase& c, std::ostream* os) {
  *os << "op " << static_cast<int>(c.op) << " (" << c.a << ", " << c.b << ")";
}

class CompareShapes : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareShapes, SameResultInEveryShape) {
  const CompareCase& c = GetParam();
  auto data = Panel({{"a", Doubles({c.a, c.a})}, {"b", Doubles({c.b, c.b})}});
  // The two bits choose column or constant for a and b as in the arithmetic suite. There is no
  // float32 bit here, because a rounded constant against an unrounded column may legitimately
  // change the outcome.
  for (int shape = 0; shape < 4; ++shape) {
    Tree t;
    NodePtr a = shape & 1 ? NodePtr(t.Add<FieldNode>("a")) : NodePtr(t.Add<ConstNode>(c.a));
    NodePtr b = shape & 2 ? NodePtr(t.Add<FieldNode>("b")) : NodePtr(t.Add<ConstNode>(c.b));
    Series s = Eval(t, t.Add<CompareNode>(a, b, c.op), data);
    SCOPED_TRACE("shape " + std::to_string(shape));
    EXPECT_EQ(s.Kind, SeriesKind::Bool);
    EXPECT_EQ(s.IsScalar, shape == 0);
    EXPECT_EQ(s.Length, 2);
    for (int32_t i = 0; i < 2; ++i) EXPECT_EQ(s.GetBool(i), c.expected);
  }
}

// With a NaN on either side, everything but NotEqual is false. LessEqual therefore cannot be
// computed as the negation of Greater: for NaN and 1 both are false. Zeros of opposite sign
// compare equal.
INSTANTIATE_TEST_SUITE_P(Cases, CompareShapes,
                         ::testing::Values(CompareCase{CompareOp::Equal, kNaN, kNaN, false},
                                           CompareCase{CompareOp::NotEqual, kNaN, kNaN, true},
                                           CompareCase{CompareOp::Greater, kNaN, 1, false},
                                           CompareCase{CompareOp::LessEqual, kNaN, 1, false},
                                           CompareCase{CompareOp::GreaterEqual, 1, kNaN, false},
                                           CompareCase{CompareOp::Less, 1, kNaN, false},
                                           CompareCase{CompareOp::Equal, -0.0, 0.0, true},
                                           CompareCase{CompareOp::Greater, 2, 1, true},
                                           CompareCase{CompareOp::GreaterEqual, 1, 1, true},
                                           CompareCase{CompareOp::Less, 1, 2, true},
                                           CompareCase{CompareOp::LessEqual, 2, 1, false},
                                           CompareCase{CompareOp::NotEqual, 1, 1, false}));

TEST(ElementwiseNodes, CompareReadsBooleansAsNumbers) {
  auto data = Panel({{"x", Doubles({1, 0.5})}});
  Tree t;
  auto mask = t.Add<FixedNode>(Series::From(Bools({true, false})));
  // Row 0 compares 1 with 1. Row 1 compares 0 with 0.5, which would come out equal if the number
  // were turned into a truth value by rounding it down.
  Series s = Eval(t, t.Add<CompareNode>(mask, t.Add<FieldNode>("x"), CompareOp::Equal), data);
  EXPECT_TRUE(s.GetBool(0));
  EXPECT_FALSE(s.GetBool(1));
}

// ---- Logical ----

TEST(ElementwiseNodes, LogicalTruthTableInEveryShape) {
  // No node reads this column; it only sets the evaluation length to 4.
  auto data = Panel({{"x", Doubles({0, 0, 0, 0})}});
  // Read in pairs, the two arrays list the four input combinations, from false, false to true,
  // true.
  const bool av[] = {false, false, true, true}, bv[] = {false, true, false, true};
  for (LogicalOp op : {LogicalOp::And, LogicalOp::Or}) {
    for (int row = 0; row < 4; ++row) {
      for (int shape = 0; shape < 4; ++shape) {
        Tree t;
        auto aArr = Bools({av[row], av[row], av[row], av[row]});
        auto bArr = Bools({bv[row], bv[row], bv[row], bv[row]});
        // Bool arrays come from a FixedNode, since the panel here holds only doubles. The array
        // repeats one value, so every row has the same expected answer.
        NodePtr a = shape & 1 ? NodePtr(t.Add<FixedNode>(Series::From(aArr))) : NodePtr(t.Add<BoolConstNode>(av[row]));
        NodePtr b = shape & 2 ? NodePtr(t.Add<FixedNode>(Series::From(bArr))) : NodePtr(t.Add<BoolConstNode>(bv[row]));
        Series s = Eval(t, t.Add<LogicalNode>(a, b, op), data);
        bool expected = op == LogicalOp::And ? (av[row] && bv[row]) : (av[row] || bv[row]);
        EXPECT_EQ(s.IsScalar, shape == 0);
        EXPECT_EQ(s.Length, 4);
        for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(s.GetBool(i), expected) << row << " " << shape;
      }
    }
  }
}

TEST(ElementwiseNodes, BooleanOperatorsRefuseNumbers) {
  // The values are 1 and 0, which would convert to booleans without loss, and they are still
  // refused. Arithmetic reads booleans as numbers, but the logical nodes do not convert the other
  // way.
  auto data = Panel({{"x", Doubles({1, 0})}});
  Tree t;
  auto num = t.Add<ConstNode>(1);
  auto b = t.Add<BoolConstNode>(true);
  auto x = t.Add<FieldNode>("x");
  const char* andOr = "And/Or expect boolean inputs (matching qlib's np.bitwise_and/or on bool).";
  // The number is a scalar on the left here and a column on the right in the next check, so both
  // sides and both shapes are covered.
  ExpectError([&] { Eval(t, t.Add<LogicalNode>(num, b, LogicalOp::And), data); }, ErrorKind::InvalidOperation, andOr);
  ExpectError([&] { Eval(t, t.Add<LogicalNode>(b, x, LogicalOp::Or), data); }, ErrorKind::InvalidOperation, andOr);
  const char* notText = "Not() expects a boolean input (matching qlib's np.bitwise_not on bool).";
  ExpectError([&] { Eval(t, t.Add<NotNode>(x), data); }, ErrorKind::InvalidOperation, notText);
  ExpectError([&] { Eval(t, t.Add<NotNode>(num), data); }, ErrorKind::InvalidOperation, notText);
}

TEST(ElementwiseNodes, NothingShortCircuits) {
  auto data = Panel({{"x", Doubles({1})}});
  Tree t;
  auto f = t.Add<BoolConstNode>(false);
  auto rhs = t.Add<FixedNode>(Series::ScalarOf(true, 1));
  auto other = t.Add<FixedNode>(Series::ScalarOf(2.0, 1));
  // A false left operand already settles the And, yet the right operand is expected to be
  // evaluated. Errors in that operand, such as a wrong kind or length, are thus not hidden by the
  // left value.
  auto andNode = t.Add<LogicalNode>(f, rhs, LogicalOp::And);
  auto ifNode = t.Add<IfNode>(f, other, rhs);
  EXPECT_FALSE(Eval(t, andNode, data).ScalarBool);
  // Read before the second evaluation, because ifNode uses rhs too.
  EXPECT_EQ(rhs->calls, 1);
  Eval(t, ifNode, data);
  // This is the branch not taken, as the condition is false, and it is evaluated all the same.
  EXPECT_EQ(other->calls, 1);
}

// ---- Unary ----

TEST(ElementwiseNodes, UnaryOperationsOnNumbers) {
  // Holds both zeros, a NaN and an infinity next to ordinary values, because these are where the
  // sign bit and the special cases show.
  auto data = Panel({{"x", Doubles({-2.5, -0.0, 0.0, kNaN, 4, -kInf})}});
  Tree t;
  auto x = t.Add<FieldNode>("x");
  struct Row {
    NodePtr node;
    std::vector<double> expected;
  };
  // Negation flips the sign of a zero, while Abs and Sign turn either zero into 0.0. The logarithm
  // is -inf for both zeros and NaN for anything below zero. NaN passes through all four.
  std::vector<Row> rows = {
      {t.Add<AbsNode>(x), {2.5, 0.0, 0.0, kNaN, 4, kInf}},
      {t.Add<NegateNode>(x), {2.5, 0.0, -0.0, kNaN, -4, kInf}},
      {t.Add<SignNode>(x), {-1, 0.0, 0.0, kNaN, 1, -1}},
      {t.Add<LogNode>(x), {kNaN, -kInf, -kInf, kNaN, std::log(4.0), kNaN}},
  };
  for (const Row& r : rows) {
    Series s = Eval(t, r.node, data);
    ASSERT_EQ(s.Doubles.Size(), 6);
    EXPECT_EQ(s.Precision, SeriesPrecision::Float64);
    for (int32_t i = 0; i < 6; ++i) EXPECT_TRUE(SameBits(s.Doubles[i], r.expected[i])) << i << ": " << s.Doubles[i];
  }
  // From here on the operand is a constant, so the same rules are checked for scalars. The result
  // stays a scalar and takes the panel's length of 6.
  Series s = Eval(t, t.Add<SignNode>(t.Add<ConstNode>(-0.0)), data);
  EXPECT_TRUE(s.IsScalar);
  EXPECT_TRUE(SameBits(s.ScalarDouble, 0.0));
  EXPECT_TRUE(std::isnan(Eval(t, t.Add<SignNode>(t.Add<ConstNode>(kNaN)), data).ScalarDouble));
  s = Eval(t, t.Add<AbsNode>(t.Add<ConstNode>(-3)), data);
  EXPECT_TRUE(s.IsScalar && s.ScalarDouble == 3 && s.Length == 6);
}

TEST(ElementwiseNodes, UnaryOperationsOnBooleans) {
  auto data = Panel({{"x", Doubles({0, 0})}});
  auto mask = Bools({true, false});
  Tree t;
  auto arr = t.Add<FixedNode>(Series::From(mask));
  auto no = t.Add<BoolConstNode>(false);
  auto yes = t.Add<BoolConstNode>(true);

  // Abs keeps a boolean as it is, the very array included.
  Series s = Eval(t, t.Add<AbsNode>(arr), data);
  EXPECT_EQ(s.Kind, SeriesKind::Bool);
  EXPECT_TRUE(s.Bools.SameAs(mask));
  // The comparison reads true > false as 1 > 0 and yields a scalar true, which Abs then leaves as
  // a Bool.
  s = Eval(t, t.Add<AbsNode>(t.Add<CompareNode>(yes, no, CompareOp::Greater)), data);
  EXPECT_EQ(s.Kind, SeriesKind::Bool);
  EXPECT_TRUE(s.IsScalar && s.ScalarBool);

  // Scalar negation of false is -0.0, array negation gives +0.0.
  s = Eval(t, t.Add<NegateNode>(no), data);
  EXPECT_TRUE(s.IsScalar);
  // Bits again, as an ordinary comparison would not notice the sign of the zero.
  EXPECT_TRUE(SameBits(s.ScalarDouble, -0.0));
  s = Eval(t, t.Add<NegateNode>(arr), data);
  EXPECT_EQ(s.Kind, SeriesKind::Double);
  EXPECT_TRUE(SameBits(s.Doubles[0], -1.0));
  EXPECT_TRUE(SameBits(s.Doubles[1], 0.0));

  // Float32 is asked for, but a Bool input keeps the computation in float64. True and false read
  // as 1 and 0, so the logarithms are 0 and -inf.
  s = Eval(t, t.Add<LogNode>(arr), data, true);
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);
  EXPECT_EQ(s.Doubles[0], 0.0);
  EXPECT_EQ(s.Doubles[1], -kInf);
  EXPECT_EQ(Eval(t, t.Add<LogNode>(no), data).ScalarDouble, -kInf);

  // Sign does turn a boolean into a number, unlike Abs.
  s = Eval(t, t.Add<SignNode>(arr), data);
  EXPECT_EQ(std::vector<double>(s.Doubles.begin(), s.Doubles.end()), (std::vector<double>{1, 0}));
  EXPECT_EQ(Eval(t, t.Add<SignNode>(yes), data).ScalarDouble, 1.0);

  s = Eval(t, t.Add<NotNode>(arr), data);
  EXPECT_EQ(std::vector<bool>(s.Bools.begin(), s.Bools.end()), (std::vector<bool>{false, true}));
  s = Eval(t, t.Add<NotNode>(no), data);
  EXPECT_TRUE(s.IsScalar && s.ScalarBool && s.Length == 2);
}

// ---- Conditional ----

TEST(ElementwiseNodes, IfWithScalarCondition) {
  auto col = Doubles({5, 6, 7});
  auto mask = Bools({true, false, true});
  auto data = Panel({{"x", col}});
  Tree t;
  auto nan = t.Add<ConstNode>(kNaN);
  auto zero = t.Add<ConstNode>(0);
  auto one = t.Add<ConstNode>(1);
  auto two = t.Add<ConstNode>(2);
  auto x = t.Add<FieldNode>("x");
  auto yes = t.Add<BoolConstNode>(true);
  auto no = t.Add<BoolConstNode>(false);
  auto arr = t.Add<FixedNode>(Series::From(mask));

  EXPECT_EQ(Eval(t, t.Add<IfNode>(nan, one, two), data).ScalarDouble, 1.0);  // NaN reads true
  // Any nonzero number selects the first branch, so only a zero leads to the second.
  EXPECT_EQ(Eval(t, t.Add<IfNode>(zero, one, two), data).ScalarDouble, 2.0);

  // A scalar condition selects a whole branch, so the column can be handed on without a copy. The
  // constant branch is numeric too, and no conversion is needed.
  Series s = Eval(t, t.Add<IfNode>(yes, x, two), data, true);
  EXPECT_TRUE(s.Doubles.SameAs(col));  // the very column, its mark kept
  EXPECT_EQ(s.Precision, SeriesPrecision::Float32);

  // The result is Bool only if both branches are, and then the chosen value stays as it is.
  s = Eval(t, t.Add<IfNode>(one, yes, no), data);
  EXPECT_EQ(s.Kind, SeriesKind::Bool);
  EXPECT_TRUE(s.IsScalar && s.ScalarBool);
  // The kind depends on both branches, not just on the chosen one. The numeric branch is not taken
  // here, but it still makes the result Double, so the mask is converted to 1, 0, 1.
  s = Eval(t, t.Add<IfNode>(no, two, arr), data);
  EXPECT_TRUE(s.Bools.IsNull());  // Bool array read as numbers in a numeric result
  EXPECT_EQ(std::vector<double>(s.Doubles.begin(), s.Doubles.end()), (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);
  // The same conversion for a scalar: true is chosen, and the numeric other branch turns it into
  // 1.0.
  s = Eval(t, t.Add<IfNode>(yes, yes, two), data);
  EXPECT_EQ(s.Kind, SeriesKind::Double);
  EXPECT_TRUE(s.IsScalar);
  EXPECT_EQ(s.ScalarDouble, 1.0);
  s = Eval(t, t.Add<IfNode>(yes, arr, no), data);
  EXPECT_TRUE(s.Bools.SameAs(mask));
}

TEST(ElementwiseNodes, IfWithArrayCondition) {
  // As a condition, c reads true, false, false, true: NaN counts as nonzero and both zeros as
  // false.
  auto data = Panel({{"c", Doubles({kNaN, 0, -0.0, 3})}, {"x", Doubles({1, 2, 3, 4})}});
  Tree t;
  auto c = t.Add<FieldNode>("c");
  auto x = t.Add<FieldNode>("x");
  auto k = t.Add<ConstNode>(-1);
  auto cb = t.Add<FixedNode>(Series::From(Bools({false, true, true, false})));
  auto tb = t.Add<BoolConstNode>(true);
  auto fb = t.Add<FixedNode>(Series::From(Bools({false, false, true, true})));

  Series s = Eval(t, t.Add<IfNode>(c, x, k), data, true);
  EXPECT_EQ(std::vector<double>(s.Doubles.begin(), s.Doubles.end()), (std::vector<double>{1, -1, -1, 4}));
  // Choosing row by row builds a new array that is marked Float64, even with float32 asked for.
  // The scalar condition in the test above keeps the branch's own mark.
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);
  // The branches are swapped and the condition is the opposite of c in each row, so the expected
  // values are the same as before.
  s = Eval(t, t.Add<IfNode>(cb, k, x), data);
  EXPECT_EQ(std::vector<double>(s.Doubles.begin(), s.Doubles.end()), (std::vector<double>{1, -1, -1, 4}));
  // Rows 0 and 3 take the constant true, and rows 1 and 2 take false and true from fb.
  s = Eval(t, t.Add<IfNode>(c, tb, fb), data);
  EXPECT_EQ(s.Kind, SeriesKind::Bool);
  EXPECT_EQ(std::vector<bool>(s.Bools.begin(), s.Bools.end()), (std::vector<bool>{true, false, true, true}));
  // A Bool branch mixed with a numeric one: rows 0 and 3 take 1 and 4 from x, and rows 1 and 2
  // take fb's false and true as 0 and 1.
  s = Eval(t, t.Add<IfNode>(cb, fb, x), data);
  EXPECT_EQ(s.Kind, SeriesKind::Double);
  EXPECT_EQ(std::vector<double>(s.Doubles.begin(), s.Doubles.end()), (std::vector<double>{1, 0, 1, 4}));
}

// ---- Operand length ----

TEST(ElementwiseNodes, OperandOfTheWrongLengthIsRefused) {
  auto data = Panel({{"x", Doubles({1, 2, 3, 4, 5})}});
  const char* msg = "Operand length 3 does not match the evaluation length 5.";
  // Run for both element kinds, because Bool arrays are read through a conversion and the length
  // has to be checked there too.
  for (bool asBool : {false, true}) {
    Tree t;
    auto shortArr = asBool ? t.Add<FixedNode>(Series::From(Bools({true, false, true})))
                           : t.Add<FixedNode>(Series::From(Doubles({1, 2, 3})));
    auto x = t.Add<FieldNode>("x");
    auto k = t.Add<ConstNode>(1);
    auto b = t.Add<BoolConstNode>(true);
    // The short array appears in each operand position of the binary, comparison and conditional
    // nodes. Loops run over the panel's five rows, so a three-row operand that got through would
    // be read past its end.
    std::vector<NodePtr> roots = {
        t.Add<BinaryNumericNode>(x, shortArr, BinaryNumericOp::Add),
        t.Add<BinaryNumericNode>(shortArr, k, BinaryNumericOp::Maximum),
        t.Add<CompareNode>(k, shortArr, CompareOp::Less),
        t.Add<IfNode>(shortArr, x, k),
        t.Add<IfNode>(x, shortArr, k),
        t.Add<IfNode>(x, k, shortArr),
        t.Add<NegateNode>(shortArr),
        t.Add<SignNode>(shortArr),
        t.Add<LogNode>(shortArr),
    };
    // And, Or and Not refuse numbers with a different message, so only the Bool array can reach
    // their length check.
    if (asBool) {
      roots.push_back(t.Add<LogicalNode>(b, shortArr, LogicalOp::Or));
      roots.push_back(t.Add<NotNode>(shortArr));
      // The false condition picks the short array, and the numeric other branch forces it to be
      // converted, which is when its length matters.
      roots.push_back(t.Add<IfNode>(t.Add<BoolConstNode>(false), k, shortArr));  // converted to numbers
    } else {
      // Added for doubles only: Abs hands a Bool array back as it is, without going through its
      // rows.
      roots.push_back(t.Add<AbsNode>(shortArr));
    }
    // All roots belong to one tree and are evaluated after the last one has been added. The
    // message must be identical for every node, whatever the position of the short operand.
    for (const NodePtr& r : roots) ExpectError([&] { Eval(t, r, data); }, ErrorKind::InvalidOperation, msg);
  }
}

}  // namespace
}  // namespace vantor
