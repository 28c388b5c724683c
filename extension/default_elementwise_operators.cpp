/*
 * Implements operators that compute each row from the same row or the one before it, and one that
 * returns a loaded column. Each Evaluate checks its argument count; all but the column operator
 * then allocate one double per data row and fill it through Visit, which picks a reader for each
 * argument before the loop starts. Bools read as 1 and 0, and a scalar repeats on every row.
 * Operators that look one row back also widen their window to the left by one. The factories pass
 * the expected counts of expressions and parameters to Require before they build an operator.
 */
#include "extension/default_elementwise_operators.h"

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/text.h"
#include "extension/factor_extension_registry.h"
#include "extension/nivex_operator_math.h"

namespace vantor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Readers of one argument for n rows; the shape is fixed per loop, so the loops carry no such tests.
struct ArrayArg {
  // Borrowed, like the pointer in BoolArg: the series must outlive the reader.
  const double* p;
  double operator[](int32_t i) const { return p[i]; }
};
struct BoolArg {
  const bool* p;
  double operator[](int32_t i) const { return p[i] ? 1.0 : 0.0; }
};
struct ScalarArg {
  double v;
  double operator[](int32_t) const { return v; }
};

// An array shorter than the rows is refused as reading past it would be.
template <class F>
void Visit(const FactorSeries& s, int32_t n, F&& f) {
  // Scalars are tested first because they have no array whose length could be checked; a scalar of
  // any kind goes through GetDouble. The callback is compiled once per reader type, so Clip's
  // three nested visits yield 27 loops. Longer arrays are accepted and their extra elements
  // ignored.
  if (s.IsScalar()) {
    f(ScalarArg{s.GetDouble(0)});
  } else if (s.Kind() == FactorValueKind::Bool) {
    if (s.Bools().Size() < n) throw IndexOutOfRange();
    f(BoolArg{s.Bools().Data()});
  } else {
    if (s.Doubles().Size() < n) throw IndexOutOfRange();
    f(ArrayArg{s.Doubles().Data()});
  }
}

// The length comes from the data and not from the arguments, so an expression of scalars alone
// still gives a full column.
int32_t Rows(const FactorOperatorContext& context) { return context.Data->Length(); }

// out[i] = op(x[i]) for every row.
template <class Op>
FactorSeries MapUnary(const FactorOperatorContext& context, const FactorSeries& x, Op op) {
  const int32_t n = Rows(context);
  double* out;
  // Allocate hands back the writable buffer through `out`; it is filled completely before the
  // array moves into the series.
  DoubleArray result = DoubleArray::Allocate(n, out);
  Visit(x, n, [&](auto rx) {
    for (int32_t i = 0; i < n; ++i) out[i] = op(rx[i]);
  });
  return FactorSeries::From(std::move(result));
}

// out[0] = NaN, out[i] = op(x[i], x[i-1]).
template <class Op>
FactorSeries MapWithPrevious(const FactorOperatorContext& context, const FactorSeries& x, Op op) {
  const int32_t n = Rows(context);
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  // Row 0 has no predecessor, and with no rows there is no element to write. A scalar argument is
  // its own predecessor on later rows, so a positive finite one gives LogRet 0 and PctSigmoid 0.5.
  if (n > 0) out[0] = kNaN;
  Visit(x, n, [&](auto rx) {
    for (int32_t i = 1; i < n; ++i) out[i] = op(rx[i], rx[i - 1]);
  });
  return FactorSeries::From(std::move(result));
}

// Names the operator in argument errors; a value outside the enum falls through to "Unary".
const char* KindName(NivexUnaryKind kind) {
  switch (kind) {
    case NivexUnaryKind::Sin: return "Sin";
    case NivexUnaryKind::Cos: return "Cos";
    case NivexUnaryKind::Tan: return "Tan";
    case NivexUnaryKind::Exp: return "Exp";
    case NivexUnaryKind::Tanh: return "Tanh";
  }
  return "Unary";
}

FactorOperatorPtr UnaryFactory(const FactorOperatorCreateContext& context, NivexUnaryKind kind) {
  FactorExtensionRegistry::Require(context, 1, 0);
  return std::make_shared<NivexUnaryOperator>(kind);
}

}  // namespace

// A NaN in the value or in either bound makes the row NaN; a NaN bound does not mean unbounded.
// With lo = 8 and hi = 3, x = 5 gives 8 and x = 9 gives 3. Bounds may be columns, read row by row.
FactorSeries ClipOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  if (args.size() != 3) throw FormatError("Clip expects 3 expression arguments: Clip(x, lower, upper).");
  const int32_t n = Rows(context);
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  Visit(args[0], n, [&](auto rx) {
    Visit(args[1], n, [&](auto rlo) {
      Visit(args[2], n, [&](auto rhi) {
        for (int32_t i = 0; i < n; ++i) {
          const double x = rx[i], lo = rlo[i], hi = rhi[i];
          // Lower first: with lo > hi a value below lo is lo, any other above hi is hi.
          out[i] = std::isnan(x) || std::isnan(lo) || std::isnan(hi) ? kNaN : x < lo ? lo : x > hi ? hi : x;
        }
      });
    });
  });
  return FactorSeries::From(std::move(result));
}

// Replaces NaN only; infinities stay. The replacement is read at the same row, so where it is NaN
// too the result remains NaN.
FactorSeries FillNaOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  if (args.size() != 2) throw FormatError("FillNa expects 2 expression arguments: FillNa(x, value).");
  const int32_t n = Rows(context);
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  Visit(args[0], n, [&](auto rx) {
    Visit(args[1], n, [&](auto rv) {
      for (int32_t i = 0; i < n; ++i) {
        const double x = rx[i];
        out[i] = std::isnan(x) ? rv[i] : x;
      }
    });
  });
  return FactorSeries::From(std::move(result));
}

// Trimmed before the test, so a name made of blanks is refused as well.
ExtFeatureOperator::ExtFeatureOperator(std::string_view field) : field_(Trim(field)) {
  if (field_.empty()) throw InvalidArgumentError("Field cannot be empty.", "field");
}

FactorSeries ExtFeatureOperator::Evaluate(const FactorOperatorContext& context,
                                          std::span<const FactorSeries> args) const {
  if (!args.empty()) throw FormatError("ExtFeature expects 0 expression arguments: ExtFeature('field').");
  // The loaded column itself: fields are immutable, so nothing is copied.
  return FactorSeries::From(context.Data->GetField(field_));
}

// The field is named by a string parameter and not by an argument expression, so the operator
// reports it here, in normalised form.
void ExtFeatureOperator::CollectAdditionalFields(CaseInsensitiveSet& fields) const {
  fields.Add(FactorData::NormalizeFieldName(field_));
}

// The switch sits outside the row loop, so each kind gets a loop of its own. NaN passes through
// all five functions, and Exp overflows to infinity, for example at 710.
FactorSeries NivexUnaryOperator::Evaluate(const FactorOperatorContext& context,
                                          std::span<const FactorSeries> args) const {
  if (args.size() != 1) throw FormatError(std::string(KindName(kind_)) + " expects 1 expression argument.");
  switch (kind_) {
    case NivexUnaryKind::Sin: return MapUnary(context, args[0], [](double v) { return std::sin(v); });
    case NivexUnaryKind::Cos: return MapUnary(context, args[0], [](double v) { return std::cos(v); });
    case NivexUnaryKind::Tan: return MapUnary(context, args[0], [](double v) { return std::tan(v); });
    case NivexUnaryKind::Exp: return MapUnary(context, args[0], [](double v) { return std::exp(v); });
    case NivexUnaryKind::Tanh: return MapUnary(context, args[0], [](double v) { return std::tanh(v); });
  }
  throw ArgumentOutOfRangeError("Kind");
}

// 100 followed by 110 gives log(1.1), about 0.0953. A zero before a positive value gives infinity,
// and a change of sign gives NaN.
FactorSeries LogRetOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  if (args.size() != 1) throw FormatError("LogRet expects 1 expression argument: LogRet(x).");
  return MapWithPrevious(context, args[0], [](double cur, double prev) { return std::log(cur / prev); });
}

// Each result needs one row before its own, on top of what the argument already needs.
WindowPair LogRetOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, 1);
}

// 100 followed by 110 gives p = 0.1 and about 0.525; no change gives 0.5. After a zero, a positive
// value gives 1 and another zero gives NaN.
FactorSeries PctSigmoidOperator::Evaluate(const FactorOperatorContext& context,
                                          std::span<const FactorSeries> args) const {
  if (args.size() != 1) throw FormatError("PctSigmoid expects 1 expression argument: PctSigmoid(x).");
  return MapWithPrevious(context, args[0], [](double cur, double prev) {
    const double p = (cur - prev) / prev;
    return 1.0 / (std::exp(-p) + 1.0);
  });
}

WindowPair PctSigmoidOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, 1);
}

// Zero, negative zero included, gives NaN where plain division would give an infinity.
FactorSeries InvOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  if (args.size() != 1) throw FormatError("Inv expects 1 expression argument: Inv(x).");
  return MapUnary(context, args[0], [](double v) { return std::isnan(v) || v == 0 ? kNaN : 1.0 / v; });
}

FactorOperatorPtr FactorExtensionRegistry::ClipFactory(const FactorOperatorCreateContext& context) {
  Require(context, 3, 0);
  return std::make_shared<ClipOperator>();
}

FactorOperatorPtr FactorExtensionRegistry::FillNaFactory(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  return std::make_shared<FillNaOperator>();
}

// `field` starts empty, and the constructor throws if it is still empty after the read.
FactorOperatorPtr FactorExtensionRegistry::ExtFeatureFactory(const FactorOperatorCreateContext& context) {
  Require(context, 0, 1);
  std::string field;
  context.Args[0].TryGetString(field);
  return std::make_shared<ExtFeatureOperator>(field);
}

FactorOperatorPtr FactorExtensionRegistry::InvFactory(const FactorOperatorCreateContext& context) {
  Require(context, 1, 0);
  return std::make_shared<InvOperator>();
}

FactorOperatorPtr FactorExtensionRegistry::LogRetFactory(const FactorOperatorCreateContext& context) {
  Require(context, 1, 0);
  return std::make_shared<LogRetOperator>();
}

FactorOperatorPtr FactorExtensionRegistry::PctSigmoidFactory(const FactorOperatorCreateContext& context) {
  Require(context, 1, 0);
  return std::make_shared<PctSigmoidOperator>();
}

// This factory and the four after it differ only in the kind. A new kind also needs a case in
// KindName and one in NivexUnaryOperator::Evaluate, which throws for a kind it does not list.
FactorOperatorPtr FactorExtensionRegistry::SinFactory(const FactorOperatorCreateContext& context) {
  return UnaryFactory(context, NivexUnaryKind::Sin);
}

FactorOperatorPtr FactorExtensionRegistry::CosFactory(const FactorOperatorCreateContext& context) {
  return UnaryFactory(context, NivexUnaryKind::Cos);
}

FactorOperatorPtr FactorExtensionRegistry::TanFactory(const FactorOperatorCreateContext& context) {
  return UnaryFactory(context, NivexUnaryKind::Tan);
}

FactorOperatorPtr FactorExtensionRegistry::ExpFactory(const FactorOperatorCreateContext& context) {
  return UnaryFactory(context, NivexUnaryKind::Exp);
}

FactorOperatorPtr FactorExtensionRegistry::TanhFactory(const FactorOperatorCreateContext& context) {
  return UnaryFactory(context, NivexUnaryKind::Tanh);
}

}  // namespace vantor
