/*
 * Evaluates constant, field, unary, binary and conditional nodes of an expression tree, element by
 * element over a Series. A node with children evaluates them first, checks kinds and array
 * lengths, then pairs an operation struct with operand readers, so that a separate loop is
 * compiled for each combination. When all operands are scalar the operation runs once and the
 * result stays scalar, with no array allocated. Abs, Log, Negate and the numeric binary operations
 * compute in float when the context enables it and their operands are all marked Float32; results
 * are still stored as doubles, with the mark carried along.
 */
#include "nodes/elementwise_nodes.h"

#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/errors.h"
#include "core/text.h"

namespace vantor {
namespace {

// ---- Operations: one struct each; the float overloads are the single-precision path. ----

struct AbsOp {
  template <class T>
  static T Call(T x) { return std::fabs(x); }
};
struct LogOp {
  // Follows IEEE rules rather than throwing: zero gives minus infinity and a negative number gives
  // NaN.
  static double Call(double x) { return std::log(x); }
  static float Call(float x) { return ::logf(x); }
};
struct NegateOp {
  // Unary minus flips the sign bit, so +0 becomes -0; 0 - x would give +0 there.
  template <class T>
  static T Call(T x) { return -x; }
};
struct SignOp {
  // NaN passes through; both zeros give +0.
  static double Call(double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : x == 0 ? 0.0 : x; }
};

struct AddOp {
  template <class T>
  static T Call(T a, T b) { return a + b; }
};
struct SubOp {
  template <class T>
  static T Call(T a, T b) { return a - b; }
};
struct MulOp {
  template <class T>
  static T Call(T a, T b) { return a * b; }
};
struct DivOp {
  // A zero divisor does not throw: 1/0 gives infinity and 0/0 gives NaN.
  template <class T>
  static T Call(T a, T b) { return a / b; }
};
struct PowerOp {
  static double Call(double a, double b) { return std::pow(a, b); }
  static float Call(float a, float b) { return ::powf(a, b); }
};
// Picks x or y through a bit mask: the operations below stay branch-free even on unpredictable data.
template <class T>
T SelectBits(bool pickX, T x, T y) {
  using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
  // Unsigned wrap-around turns true into all ones (0 - 1 = 0xFFFFFFFF for float) and false into
  // all zeros.
  U mask = static_cast<U>(0) - static_cast<U>(pickX);
  // One side is masked to zero and the other passes through unchanged, so the exact bits survive,
  // including the sign of a zero and a NaN's payload.
  return std::bit_cast<T>((std::bit_cast<U>(x) & mask) | (std::bit_cast<U>(y) & ~mask));
}

// IEEE 754-2019 maximum/minimum: NaN propagates, and of two zeros +0 is the larger.
struct MaximumOp {
  template <class T>
  static T Call(T a, T b) {
    // Non-short-circuit | and & keep this free of branches. For a = -0 and b = +0 the values
    // compare equal but a has its sign bit set, so b is taken; with the two swapped, a is taken.
    // Either way +0 results.
    bool takeA = (a > b) | ((a == b) & !std::signbit(a));
    // If either input is NaN, a + b is NaN, which is how it propagates. For ordered inputs the sum
    // is computed but discarded, so infinity plus minus infinity does no harm.
    return SelectBits(std::isunordered(a, b), a + b, SelectBits(takeA, a, b));
  }
};
struct MinimumOp {
  template <class T>
  static T Call(T a, T b) {
    // Mirror of the maximum: on equal values a is taken only if its sign bit is set, so of +0 and
    // -0 the result is -0 in either order.
    bool takeA = (a < b) | ((a == b) & std::signbit(a));
    return SelectBits(std::isunordered(a, b), a + b, SelectBits(takeA, a, b));
  }
};

struct GreaterOp {
  // With a NaN on either side the four ordering tests and Equal give false, while NotEqual gives
  // true. Greater is therefore not the negation of LessEqual.
  static bool Call(double a, double b) { return a > b; }
};
struct GreaterEqualOp {
  static bool Call(double a, double b) { return a >= b; }
};
struct LessOp {
  static bool Call(double a, double b) { return a < b; }
};
struct LessEqualOp {
  static bool Call(double a, double b) { return a <= b; }
};
struct EqualOp {
  static bool Call(double a, double b) { return a == b; }
};
struct NotEqualOp {
  static bool Call(double a, double b) { return a != b; }
};

struct NotOp {
  // Logical rather than bitwise: ~ would promote true to the int 1 and give -2, which converts
  // back to true.
  static bool Call(bool x) { return !x; }
};
struct AndOp {
  // Bitwise on bools, so both sides are read and there is no short circuit to branch on.
  static bool Call(bool a, bool b) { return a & b; }
};
struct OrOp {
  static bool Call(bool a, bool b) { return a | b; }
};

// ---- Operand readers: the shape and kind are fixed per loop, so the loops carry no such tests. ----

template <class V>
struct ArrayArg {
  const V* p;
  V operator[](int32_t i) const { return p[i]; }
};
// Bool arrays are read as bytes (0 or 1): the compiler vectorises byte loads, not bool ones.
struct BoolArrayArg {
  explicit BoolArrayArg(const bool* q) : p(reinterpret_cast<const unsigned char*>(q)) {}
  // Reading bool storage through unsigned char is allowed by the aliasing rules. The pointer is
  // borrowed, so the series must outlive the loop.
  const unsigned char* p;
  unsigned char operator[](int32_t i) const { return p[i]; }
};
template <class V>
struct ScalarArg {
  V v;
  // Ignores the index, so a scalar stands in for an array of whatever length the loop runs.
  V operator[](int32_t) const { return v; }
};
// A Double array read as a condition: non-zero (NaN included) is true.
struct DoubleCondArg {
  const double* p;
  // NaN != 0 is true in IEEE comparison, so NaN selects the true branch. ScalarCondition applies
  // the same test, keeping scalar and array conditions in agreement.
  bool operator[](int32_t i) const { return p[i] != 0; }
};

// ---- Applicators ----

// Bool results are stored as bytes for the same reason.
template <class Out>
using StoreType = std::conditional_t<std::is_same_v<Out, bool>, unsigned char, Out>;

template <class Out>
StoreType<Out>* StorePtr(Out* out) {
  // For double this cast changes nothing; for bool it exposes the bytes. Only 0 or 1 may be
  // written through it, because the array is later read as bool again.
  return reinterpret_cast<StoreType<Out>*>(out);
}

template <class Op, class T, class Out, class RX>
void ApplyUnary(RX x, Out* out, int32_t n) {
  auto* o = StorePtr(out);
  // T sets the precision of the arithmetic, not of the storage: with T = float each double is
  // narrowed, computed on, and widened again when stored.
  for (int32_t i = 0; i < n; ++i) o[i] = static_cast<StoreType<Out>>(Op::Call(static_cast<T>(x[i])));
}

template <class Op, class T, class Out, class RA, class RB>
void ApplyBinary(RA a, RB b, Out* out, int32_t n) {
  auto* o = StorePtr(out);
  // Both operands are converted to T before the operation. With T = bool a byte of 0 or 1 becomes
  // a real bool, so the operation returns a bool and the stored byte is again 0 or 1.
  for (int32_t i = 0; i < n; ++i)
    o[i] = static_cast<StoreType<Out>>(Op::Call(static_cast<T>(a[i]), static_cast<T>(b[i])));
}

template <class Out, class RC, class RT, class RF>
void ApplySelect(RC c, RT t, RF f, Out* out, int32_t n) {
  using S = StoreType<Out>;
  auto* o = StorePtr(out);
  for (int32_t i = 0; i < n; ++i) {
    // Both branches are read so the select needs no branch.
    S tv = static_cast<S>(t[i]);
    S fv = static_cast<S>(f[i]);
    // The condition reader may yield a byte or a bool; non-zero picks the true branch.
    o[i] = c[i] ? tv : fv;
  }
}

// ---- Shape handling ----

bool IsBool(const Series& s) { return s.Kind == SeriesKind::Bool; }

// Meaningful for array operands only; a scalar's arrays are not what holds its value, so callers
// test IsScalar first.
int32_t ArrayLength(const Series& s) { return IsBool(s) ? s.Bools.Size() : s.Doubles.Size(); }

// Every loop below reads n elements of each array operand; a shorter or longer operand is refused.
void RequireLength(const Series& s, int32_t n) {
  // A scalar carries no array to overrun and is accepted whatever its own Length says.
  if (s.IsScalar) return;
  int32_t len = ArrayLength(s);
  if (len != n)
    throw InvalidOperationError("Operand length " + FormatNumber(len) + " does not match the evaluation length " +
                                FormatNumber(n) + ".");
}

// Lets scalar booleans take part in arithmetic and comparison: true counts as 1.0 and false as
// 0.0, matching what the byte reader gives for arrays.
double ScalarNumber(const Series& s) { return IsBool(s) ? (s.ScalarBool ? 1.0 : 0.0) : s.ScalarDouble; }
bool ScalarCondition(const Series& s) { return IsBool(s) ? s.ScalarBool : s.ScalarDouble != 0; }

// Calls f with the reader of a numeric operand (Bool read as 1.0 and 0.0).
template <class F>
void VisitNumeric(const Series& s, F&& f) {
  if (s.IsScalar) {
    f(ScalarArg<double>{ScalarNumber(s)});
  } else if (IsBool(s)) {
    // The bytes become 1.0 or 0.0 only when the applicator casts them to its T.
    f(BoolArrayArg{s.Bools.Data()});
  } else {
    f(ArrayArg<double>{s.Doubles.Data()});
  }
}

// Double operands only (the single-precision path never sees a Bool).
template <class F>
void VisitDouble(const Series& s, F&& f) {
  if (s.IsScalar) {
    f(ScalarArg<double>{s.ScalarDouble});
  } else {
    f(ArrayArg<double>{s.Doubles.Data()});
  }
}

// The operand must already be known to be Bool; the kind is not tested here.
template <class F>
void VisitBool(const Series& s, F&& f) {
  if (s.IsScalar) {
    f(ScalarArg<bool>{s.ScalarBool});
  } else {
    f(BoolArrayArg{s.Bools.Data()});
  }
}

// Arrays only: IfNode handles a scalar condition before it gets here, so no scalar reader is
// offered.
template <class F>
void VisitCondition(const Series& s, F&& f) {
  if (IsBool(s)) {
    f(BoolArrayArg{s.Bools.Data()});
  } else {
    f(DoubleCondArg{s.Doubles.Data()});
  }
}

bool UseSingle(const EvalContext& ctx, const Series& s) {
  // All three conditions are needed: a Float32 mark has no effect unless the context enables float
  // arithmetic, and a Bool operand always takes the double path.
  return ctx.Float32Arithmetic() && !IsBool(s) && s.Precision == SeriesPrecision::Float32;
}

// Abs, Log and Negate of a Double operand, in single precision when it is marked so.
template <class Op>
Series UnaryDouble(const EvalContext& ctx, const Series& s) {
  bool single = UseSingle(ctx, s);
  SeriesPrecision precision = single ? SeriesPrecision::Float32 : SeriesPrecision::Float64;
  if (s.IsScalar) {
    // The scalar is rounded to float before the operation, as ApplyUnary does with each element,
    // so scalar and array inputs agree.
    double v = single ? static_cast<double>(Op::Call(static_cast<float>(s.ScalarDouble))) : Op::Call(s.ScalarDouble);
    return Series::ScalarOf(v, s.Length, precision);
  }
  int32_t n = ctx.Length();
  // The length is checked before allocating, and before the loop reads n elements.
  RequireLength(s, n);
  double* out;
  // Allocate returns the array and hands back a writable pointer through out. The loop fills it
  // before the array is moved into the Series.
  DoubleArray result = DoubleArray::Allocate(n, out);
  if (single) {
    ApplyUnary<Op, float>(ArrayArg<double>{s.Doubles.Data()}, out, n);
  } else {
    ApplyUnary<Op, double>(ArrayArg<double>{s.Doubles.Data()}, out, n);
  }
  return Series::From(std::move(result), precision);
}

// A Bool operand mapped to numbers by a float64 operation (Log and Sign of booleans).
template <class Op>
Series UnaryBoolToDouble(const EvalContext& ctx, const Series& s) {
  // With LogOp true gives log(1) = 0 and false gives log(0) = minus infinity.
  if (s.IsScalar) return Series::ScalarOf(Op::Call(s.ScalarBool ? 1.0 : 0.0), s.Length);
  int32_t n = ctx.Length();
  RequireLength(s, n);
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  ApplyUnary<Op, double>(BoolArrayArg{s.Bools.Data()}, out, n);
  return Series::From(std::move(result));
}

struct IdentityOp {
  static double Call(double x) { return x; }
};
// Negation of a boolean array element: false gives +0, not -0.
struct BoolNegateOp {
  // Plain negation of 0.0 would give -0.0, which shows up later in a division: 1 / -0.0 is minus
  // infinity.
  static double Call(double x) { return x != 0 ? -1.0 : 0.0; }
};

template <class Op>
Series EvaluateBinaryNumeric(const EvalContext& ctx, const Series& a, const Series& b) {
  int32_t n = ctx.Length();
  // Both operands must qualify. A Float32 series combined with a Float64 or Bool one is computed
  // and marked as double.
  bool single = UseSingle(ctx, a) && UseSingle(ctx, b);
  if (a.IsScalar && b.IsScalar) {
    if (single) {
      // Rounding happens at float width: 16777216 + 1 gives 16777216 here, but 16777217 on the
      // double path.
      float r = Op::Call(static_cast<float>(a.ScalarDouble), static_cast<float>(b.ScalarDouble));
      return Series::ScalarOf(static_cast<double>(r), n, SeriesPrecision::Float32);
    }
    return Series::ScalarOf(Op::Call(ScalarNumber(a), ScalarNumber(b)), n);
  }
  RequireLength(a, n);
  RequireLength(b, n);
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  if (single) {
    // VisitDouble is enough because UseSingle has ruled out Bool for both. The nested lambdas fix
    // both reader types before the loop starts, so the choice of shape is made once and not per
    // element.
    VisitDouble(a, [&](auto ra) { VisitDouble(b, [&](auto rb) { ApplyBinary<Op, float>(ra, rb, out, n); }); });
    return Series::From(std::move(result), SeriesPrecision::Float32);
  }
  // Three readers on each side (scalar, bytes, doubles) give nine compiled loops per operation.
  // Bool and Double operands may be mixed freely.
  VisitNumeric(a, [&](auto ra) { VisitNumeric(b, [&](auto rb) { ApplyBinary<Op, double>(ra, rb, out, n); }); });
  return Series::From(std::move(result));
}

template <class Op>
Series EvaluateCompare(const EvalContext& ctx, const Series& a, const Series& b) {
  int32_t n = ctx.Length();
  if (a.IsScalar && b.IsScalar) return Series::ScalarOf(Op::Call(ScalarNumber(a), ScalarNumber(b)), n);
  RequireLength(a, n);
  RequireLength(b, n);
  bool* out;
  BoolArray result = BoolArray::Allocate(n, out);
  // Comparison is carried out in double even for operands marked Float32, with a Bool operand read
  // as 1.0 or 0.0. Only the output is Bool.
  VisitNumeric(a, [&](auto ra) { VisitNumeric(b, [&](auto rb) { ApplyBinary<Op, double>(ra, rb, out, n); }); });
  return Series::From(std::move(result));
}

// Reads the Bool members directly, so the caller must have checked both kinds; LogicalNode does.
template <class Op>
Series EvaluateLogical(const EvalContext& ctx, const Series& a, const Series& b) {
  int32_t n = ctx.Length();
  if (a.IsScalar && b.IsScalar) return Series::ScalarOf(Op::Call(a.ScalarBool, b.ScalarBool), n);
  RequireLength(a, n);
  RequireLength(b, n);
  bool* out;
  BoolArray result = BoolArray::Allocate(n, out);
  VisitBool(a, [&](auto ra) { VisitBool(b, [&](auto rb) { ApplyBinary<Op, bool>(ra, rb, out, n); }); });
  return Series::From(std::move(result));
}

}  // namespace

// ---- Constants and fields ----

Series ConstNode::EvaluateCore(EvalContext& context) const {
  // The constant is rounded to float and widened back, so 0.1 becomes 0.10000000149011612. This
  // keeps it eligible for the single-precision path next to a marked field.
  if (context.Float32Arithmetic())
    return Series::ScalarOf(static_cast<double>(static_cast<float>(Value)), context.Length(), SeriesPrecision::Float32);
  return Series::ScalarOf(Value, context.Length());
}

Series BoolConstNode::EvaluateCore(EvalContext& context) const { return Series::ScalarOf(Value, context.Length()); }

FieldNode::FieldNode(std::string field) : field_(std::move(field)) {
  // Checks the member, since the parameter has been moved from by now.
  if (IsBlank(field_)) throw InvalidArgumentError("Field cannot be empty.", "field");
}

// Adds the normalised name, so spellings that normalise alike are requested as one field.
void FieldNode::CollectFields(CaseInsensitiveSet& fields) const { fields.Add(FactorData::NormalizeFieldName(field_)); }

Series FieldNode::EvaluateCore(EvalContext& context) const {
  // The loaded column itself: never copied, never rounded, only marked.
  return Series::From(context.Data().GetField(field_),
                      context.Float32Arithmetic() ? SeriesPrecision::Float32 : SeriesPrecision::Float64);
}

// ---- Unary nodes ----

UnaryNode::UnaryNode(NodePtr x) : x_(std::move(x)) {
  // The null check must look at x_: the parameter x is empty after the move.
  if (!x_) throw ArgumentNullError("x");
}

void UnaryNode::CollectFields(CaseInsensitiveSet& fields) const { x_->CollectFields(fields); }
WindowPair UnaryNode::GetExtendedWindowSize() const { return x_->GetExtendedWindowSize(); }

Series AbsNode::EvaluateCore(EvalContext& context) const {
  const Series& s = x_->Evaluate(context);
  if (IsBool(s)) return s;  // a boolean stays boolean, shared as it is
  return UnaryDouble<AbsOp>(context, s);
}

Series LogNode::EvaluateCore(EvalContext& context) const {
  const Series& s = x_->Evaluate(context);
  if (IsBool(s)) return UnaryBoolToDouble<LogOp>(context, s);
  return UnaryDouble<LogOp>(context, s);
}

Series NegateNode::EvaluateCore(EvalContext& context) const {
  const Series& s = x_->Evaluate(context);
  if (IsBool(s)) {
    // The scalar negates 1.0 or 0.0 (false gives -0.0); the array maps false to +0.0.
    if (s.IsScalar) return Series::ScalarOf(-(s.ScalarBool ? 1.0 : 0.0), s.Length);
    return UnaryBoolToDouble<BoolNegateOp>(context, s);
  }
  return UnaryDouble<NegateOp>(context, s);
}

Series SignNode::EvaluateCore(EvalContext& context) const {
  const Series& s = x_->Evaluate(context);
  // The sign of 1.0 or 0.0 is the number itself, so converting the booleans is all that is needed.
  if (IsBool(s)) return UnaryBoolToDouble<IdentityOp>(context, s);
  // There is no float path: the sign of a number is the same in either precision, and its results
  // are exact in both.
  if (s.IsScalar) return Series::ScalarOf(SignOp::Call(s.ScalarDouble), s.Length);
  int32_t n = context.Length();
  RequireLength(s, n);
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  ApplyUnary<SignOp, double>(ArrayArg<double>{s.Doubles.Data()}, out, n);
  return Series::From(std::move(result));
}

Series NotNode::EvaluateCore(EvalContext& context) const {
  const Series& s = x_->Evaluate(context);
  // The kind is checked before anything is read; a Double operand is refused rather than treated
  // as a condition, unlike in IfNode.
  if (!IsBool(s)) throw InvalidOperationError("Not() expects a boolean input (matching qlib's np.bitwise_not on bool).");
  if (s.IsScalar) return Series::ScalarOf(!s.ScalarBool, s.Length);
  int32_t n = context.Length();
  RequireLength(s, n);
  bool* out;
  BoolArray result = BoolArray::Allocate(n, out);
  ApplyUnary<NotOp, bool>(BoolArrayArg{s.Bools.Data()}, out, n);
  return Series::From(std::move(result));
}

// ---- Binary nodes ----

BinaryNode::BinaryNode(NodePtr a, NodePtr b) : a_(std::move(a)), b_(std::move(b)) {
  if (!a_) throw ArgumentNullError("a");
  if (!b_) throw ArgumentNullError("b");
}

// Comparisons share operands (a < b < c), so the walks go through the visit-once helpers.
void BinaryNode::CollectFields(CaseInsensitiveSet& fields) const {
  CollectChildFields(*a_, fields);
  CollectChildFields(*b_, fields);
}

WindowPair BinaryNode::GetExtendedWindowSize() const {
  // Both operands need their own rows, so the wider need wins on each side: windows of (20, 0) and
  // (5, 1) combine to (20, 1).
  return MaxPair(ChildWindowSize(*a_), ChildWindowSize(*b_));
}

Series BinaryNumericNode::EvaluateCore(EvalContext& context) const {
  const Series& a = a_->Evaluate(context);
  const Series& b = b_->Evaluate(context);
  // The switch has no default, so a value outside the enum falls through to the throw below
  // instead of returning nothing.
  switch (Op) {
    case BinaryNumericOp::Add: return EvaluateBinaryNumeric<AddOp>(context, a, b);
    case BinaryNumericOp::Sub: return EvaluateBinaryNumeric<SubOp>(context, a, b);
    case BinaryNumericOp::Mul: return EvaluateBinaryNumeric<MulOp>(context, a, b);
    case BinaryNumericOp::Div: return EvaluateBinaryNumeric<DivOp>(context, a, b);
    case BinaryNumericOp::Power: return EvaluateBinaryNumeric<PowerOp>(context, a, b);
    case BinaryNumericOp::Maximum: return EvaluateBinaryNumeric<MaximumOp>(context, a, b);
    case BinaryNumericOp::Minimum: return EvaluateBinaryNumeric<MinimumOp>(context, a, b);
  }
  throw ArgumentOutOfRangeError("op");
}

Series CompareNode::EvaluateCore(EvalContext& context) const {
  const Series& a = a_->Evaluate(context);
  const Series& b = b_->Evaluate(context);
  switch (Op) {
    case CompareOp::Greater: return EvaluateCompare<GreaterOp>(context, a, b);
    case CompareOp::GreaterEqual: return EvaluateCompare<GreaterEqualOp>(context, a, b);
    case CompareOp::Less: return EvaluateCompare<LessOp>(context, a, b);
    case CompareOp::LessEqual: return EvaluateCompare<LessEqualOp>(context, a, b);
    case CompareOp::Equal: return EvaluateCompare<EqualOp>(context, a, b);
    case CompareOp::NotEqual: return EvaluateCompare<NotEqualOp>(context, a, b);
  }
  throw ArgumentOutOfRangeError("op");
}

Series LogicalNode::EvaluateCore(EvalContext& context) const {
  const Series& a = a_->Evaluate(context);
  const Series& b = b_->Evaluate(context);
  // EvaluateLogical does not convert numbers to conditions, so a Double operand has to be stopped
  // here.
  if (!IsBool(a) || !IsBool(b))
    throw InvalidOperationError("And/Or expect boolean inputs (matching qlib's np.bitwise_and/or on bool).");
  switch (Op) {
    case LogicalOp::And: return EvaluateLogical<AndOp>(context, a, b);
    case LogicalOp::Or: return EvaluateLogical<OrOp>(context, a, b);
  }
  throw ArgumentOutOfRangeError("op");
}

// ---- Conditional ----

IfNode::IfNode(NodePtr condition, NodePtr whenTrue, NodePtr whenFalse)
    : condition_(std::move(condition)), whenTrue_(std::move(whenTrue)), whenFalse_(std::move(whenFalse)) {
  if (!condition_) throw ArgumentNullError("condition");
  if (!whenTrue_) throw ArgumentNullError("whenTrue");
  if (!whenFalse_) throw ArgumentNullError("whenFalse");
}

void IfNode::CollectFields(CaseInsensitiveSet& fields) const {
  condition_->CollectFields(fields);
  whenTrue_->CollectFields(fields);
  whenFalse_->CollectFields(fields);
}

WindowPair IfNode::GetExtendedWindowSize() const {
  return MaxPair(MaxPair(condition_->GetExtendedWindowSize(), whenTrue_->GetExtendedWindowSize()),
                 whenFalse_->GetExtendedWindowSize());
}

Series IfNode::EvaluateCore(EvalContext& context) const {
  // All three children are evaluated, even when a scalar condition will discard one branch; an
  // error in the unused branch still surfaces.
  const Series& c = condition_->Evaluate(context);
  const Series& t = whenTrue_->Evaluate(context);
  const Series& f = whenFalse_->Evaluate(context);
  // The result is Bool only if both branches are. Otherwise a Bool branch is turned into 1.0 and
  // 0.0, so the result's kind does not depend on which branch is picked.
  bool boolResult = IsBool(t) && IsBool(f);
  int32_t n = context.Length();

  if (c.IsScalar) {
    const Series& chosen = ScalarCondition(c) ? t : f;
    if (boolResult || !IsBool(chosen)) return chosen;  // already of the result kind: shared as it is
    if (chosen.IsScalar) return Series::ScalarOf(chosen.ScalarBool ? 1.0 : 0.0, n);
    // The chosen branch is a Bool array while the other is Double, so its elements are converted
    // to doubles.
    return UnaryBoolToDouble<IdentityOp>(context, chosen);
  }

  // An array condition yields an array result even if both branches are scalar. The lengths are
  // checked first because ApplySelect reads both branches at every index.
  RequireLength(c, n);
  RequireLength(t, n);
  RequireLength(f, n);
  if (boolResult) {
    bool* out;
    BoolArray result = BoolArray::Allocate(n, out);
    VisitCondition(c, [&](auto rc) {
      VisitBool(t, [&](auto rt) { VisitBool(f, [&](auto rf) { ApplySelect(rc, rt, rf, out, n); }); });
    });
    return Series::From(std::move(result));
  }
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  VisitCondition(c, [&](auto rc) {
    // VisitNumeric lets a Bool branch sit beside a Double one, its bytes being widened to 1.0 or
    // 0.0.
    VisitNumeric(t, [&](auto rt) { VisitNumeric(f, [&](auto rf) { ApplySelect(rc, rt, rf, out, n); }); });
  });
  return Series::From(std::move(result));
}

}  // namespace vantor
