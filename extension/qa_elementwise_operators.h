#pragma once

#include <cstdint>
#include <span>

#include "core/operator_registry.h"

namespace vantor {

// Element-wise operators of the Qa-compatible set. Each is immutable once built, serves every thread,
// reads its arguments as float64 (true 1.0, false 0.0, scalars repeated) and returns a new array of the
// context's row count. A wrong argument count is a format error.

class QaSqrtOperator final : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
};

class QaFloorOperator final : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
};

// x raised to y, row by row.
class QaPowOperator final : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
};

// log(x + 1.0) with the addition rounded first.
class QaLog1pOperator final : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
};

class QaInvOperator final : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
};

// Maximum (or minimum) of 2 or 3 arguments; a NaN anywhere makes the row NaN.
class QaNaryMinMaxOperator final : public FactorOperatorBase {
 public:
  QaNaryMinMaxOperator(int32_t arity, bool isMax);
  int32_t Arity() const { return arity_; }
  bool IsMax() const { return isMax_; }
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;

 private:
  int32_t arity_;
  bool isMax_;
};

// x times the condition.
class QaFilterOperator final : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
};

// (x[i] - x[i - p]) / x[i - p]; a negative p looks ahead.
class QaTsPctChangeOperator final : public FactorOperatorBase {
 public:
  explicit QaTsPctChangeOperator(int32_t periods);
  int32_t Periods() const { return periods_; }
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  // Look-back extended by max(p, 0); a look-ahead of the argument's plus -p for a negative p.
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

 private:
  int32_t periods_;
};

// 1, 2, ..., Length, then NaN. Its values depend on the row's position, so its look-back is unbounded.
class QaSequenceOperator final : public FactorOperatorBase {
 public:
  explicit QaSequenceOperator(int32_t length);
  int32_t Length() const { return length_; }
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

 private:
  int32_t length_;
};

}  // namespace vantor
