/*
 * Evaluates operators that fill a new float64 array row by row, without rolling state. Arguments
 * are read through DoubleColumn, which makes arrays and scalars look alike, and the output length
 * comes from the context's data, not from the arguments. Map1 and Map2 carry the loop for plain
 * functions of one or two values; min/max, percentage change and the sequence have loops of their
 * own. The last two also report how many extra rows they need.
 */
#include "extension/qa_elementwise_operators.h"

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "extension/nivex_operator_math.h"

namespace vantor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One argument read as float64 for n rows: an array (booleans widened once) or one repeated value.
// Arrays shorter than n are refused rather than read past their end.
class DoubleColumn {
 public:
  // A scalar leaves data_ null, which is how operator[] knows to repeat scalar_. Arrays longer
  // than n are accepted and their tail is not read.
  DoubleColumn(const FactorSeries& s, int32_t n) {
    if (s.IsScalar()) {
      scalar_ = s.GetDouble(0);
      return;
    }
    array_ = s.ToDoubleArray();
    if (array_.Size() < n) throw IndexOutOfRange();
    data_ = array_.Data();
  }
  double operator[](int32_t i) const { return data_ != nullptr ? data_[i] : scalar_; }

 private:
  // Held as a member because data_ points into its buffer and must not outlive it.
  DoubleArray array_;
  const double* data_ = nullptr;
  double scalar_ = 0;
};

int32_t RowCount(const FactorOperatorContext& context) { return context.Data->Length(); }

void RequireArgs(std::span<const FactorSeries> args, size_t count, const char* message) {
  if (args.size() != count) throw FormatError(message);
}

// The count is checked before args[0] is touched. fn sees each row alone, NaN included, so missing
// values follow the rules of fn itself.
template <class Fn>
FactorSeries Map1(const FactorOperatorContext& context, std::span<const FactorSeries> args, const char* message,
                  Fn fn) {
  RequireArgs(args, 1, message);
  const int32_t n = RowCount(context);
  const DoubleColumn x(args[0], n);
  double* y;
  DoubleArray out = DoubleArray::Allocate(n, y);
  for (int32_t i = 0; i < n; ++i) y[i] = fn(x[i]);
  return FactorSeries::From(std::move(out));
}

template <class Fn>
FactorSeries Map2(const FactorOperatorContext& context, std::span<const FactorSeries> args, const char* message,
                  Fn fn) {
  RequireArgs(args, 2, message);
  const int32_t n = RowCount(context);
  const DoubleColumn x(args[0], n);
  const DoubleColumn z(args[1], n);
  double* y;
  DoubleArray out = DoubleArray::Allocate(n, y);
  for (int32_t i = 0; i < n; ++i) y[i] = fn(x[i], z[i]);
  return FactorSeries::From(std::move(out));
}

}  // namespace

FactorSeries QaSqrtOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  return Map1(context, args, "CSSqrt expects 1 expression argument.", [](double v) { return std::sqrt(v); });
}

FactorSeries QaFloorOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  return Map1(context, args, "CSFloor expects 1 expression argument.", [](double v) { return std::floor(v); });
}

// std::pow returns 1 for an exponent of 0 even when x is NaN, and NaN for a negative finite x with
// a finite non-integer exponent.
FactorSeries QaPowOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  return Map2(context, args, "CSPow expects 2 expression arguments: CSPow(x, n).",
              [](double a, double b) { return std::pow(a, b); });
}

// The sum is rounded before the logarithm: 1e-17 + 1.0 is 1.0, so the result is 0. An input of -1
// gives negative infinity, anything below it NaN.
FactorSeries QaLog1pOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  return Map1(context, args, "CSLog1P expects 1 expression argument.", [](double v) { return std::log(v + 1.0); });
}

// Zero gives an infinity with the sign of the zero, not NaN.
FactorSeries QaInvOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  return Map1(context, args, "CSInv expects 1 expression argument.", [](double v) { return 1.0 / v; });
}

QaNaryMinMaxOperator::QaNaryMinMaxOperator(int32_t arity, bool isMax) : arity_(arity), isMax_(isMax) {
  if (arity < 2 || arity > 3) throw ArgumentOutOfRangeError("arity");
}

// Folds the arguments from left to right, with y holding the extreme so far. The first one is
// copied in, then each further column is compared row by row.
FactorSeries QaNaryMinMaxOperator::Evaluate(const FactorOperatorContext& context,
                                            std::span<const FactorSeries> args) const {
  RequireArgs(args, static_cast<size_t>(arity_),
              isMax_ ? "MAX expects 2 or 3 expression arguments." : "MIN expects 2 or 3 expression arguments.");
  const int32_t n = RowCount(context);
  double* y;
  DoubleArray out = DoubleArray::Allocate(n, y);
  {
    const DoubleColumn first(args[0], n);
    for (int32_t i = 0; i < n; ++i) y[i] = first[i];
  }
  for (size_t a = 1; a < args.size(); ++a) {
    const DoubleColumn v(args[a], n);
    for (int32_t i = 0; i < n; ++i) {
      const double r = y[i], c = v[i];
      // NaN is sticky: once y[i] is NaN, later arguments cannot replace it, so (1, NaN, 5) gives
      // NaN. Without this test the comparisons below would be false and a NaN in c would be
      // ignored.
      if (std::isnan(r) || std::isnan(c)) {
        y[i] = kNaN;
        continue;
      }
      // Equal values of different zero sign: +0 is the larger.
      const bool take = isMax_ ? (c > r || (c == r && std::signbit(r) && !std::signbit(c)))
                               : (c < r || (c == r && std::signbit(c) && !std::signbit(r)));
      if (take) y[i] = c;
    }
  }
  return FactorSeries::From(std::move(out));
}

// A product, not a selection: a condition of 0 gives 0 and keeps the row, while a NaN or infinite
// x times 0 is NaN.
FactorSeries QaFilterOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  return Map2(context, args, "TSFilter expects 2 expression arguments: TSFilter(x, cond).",
              [](double x, double cond) { return x * cond; });
}

QaTsPctChangeOperator::QaTsPctChangeOperator(int32_t periods) : periods_(periods) {}

// With period 1, the values 10, 12 give NaN, 0.2; with period -1 they give (10 - 12) / 12, then
// NaN. The second argument is only counted, since the period was fixed at construction.
FactorSeries QaTsPctChangeOperator::Evaluate(const FactorOperatorContext& context,
                                             std::span<const FactorSeries> args) const {
  RequireArgs(args, 2, "TSPctChange expects 2 expression arguments: TSPctChange(x, p).");
  const int32_t n = RowCount(context);
  const DoubleColumn x(args[0], n);
  double* y;
  DoubleArray out = DoubleArray::Allocate(n, y);
  for (int32_t i = 0; i < n; ++i) {
    // Computed in 64 bits because subtracting a large negative period could overflow int32.
    const int64_t j = static_cast<int64_t>(i) - periods_;
    // The lower bound catches positive periods near the start, the upper one negative periods near
    // the end.
    if (j < 0 || j >= n) {
      y[i] = kNaN;
      continue;
    }
    const double base = x[static_cast<int32_t>(j)];
    // A base of 0 yields an infinity, or NaN when x[i] is 0 too.
    y[i] = (x[i] - base) / base;
  }
  return FactorSeries::From(std::move(out));
}

// A positive period needs that many earlier rows, a negative one later rows. The negation
// saturates because the smallest int32 has no positive counterpart.
WindowPair QaTsPctChangeOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  WindowPair w = NivexOperatorMath::ExtendLeft(argWindows, periods_ > 0 ? periods_ : 0);
  // A negative period reads |p| rows ahead, as Ref does.
  if (periods_ < 0) w.Lookahead = QlibWindow::SaturatingAdd(w.Lookahead, QlibWindow::SaturatingNegate(periods_));
  return w;
}

QaSequenceOperator::QaSequenceOperator(int32_t length) : length_(length) {}

// Length 3 over 5 rows gives 1, 2, 3, NaN, NaN; a length beyond the row count is cut to it.
FactorSeries QaSequenceOperator::Evaluate(const FactorOperatorContext& context,
                                          std::span<const FactorSeries> args) const {
  RequireArgs(args, 1, "TSSequence expects 1 expression argument: TSSequence(n).");
  const int32_t n = RowCount(context);
  double* y;
  DoubleArray out = DoubleArray::Allocate(n, y);
  const int32_t filled = length_ < n ? length_ : n;
  // The detour through float rounds to 24 significant bits, so counts are exact up to 16777216 and
  // 16777217 becomes 16777216.
  for (int32_t i = 0; i < filled; ++i) y[i] = static_cast<double>(static_cast<float>(static_cast<double>(i) + 1));
  for (int32_t i = filled; i < n; ++i) y[i] = kNaN;
  return FactorSeries::From(std::move(out));
}

// Values count from the first row evaluated, so a later start would renumber them; hence the
// unbounded left side.
WindowPair QaSequenceOperator::GetExtendedWindowSize(std::span<const WindowPair> /*argWindows*/) const {
  return {kUnbounded, 0};
}

}  // namespace vantor
