#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/operator_registry.h"

namespace vantor {

// Statistics of one series over a trailing window of Window rows (partial at the start). Each class is
// immutable once built and serves every instrument and thread at once.

enum class QaTsRollingKind : int32_t {
  Sum = 0,
  Mean = 1,
  Std = 2,
  Var = 3,
  Max = 4,
  Min = 5,
  Median = 6,
  Rank = 7,
  Skew = 8,
  Kurt = 9,
  Mad = 10,
};

const char* QaTsRollingKindName(QaTsRollingKind kind);

class QaTsRollingOperator final : public FactorOperatorBase {
 public:
  QaTsRollingOperator(int32_t window, QaTsRollingKind kind, int32_t ddof = 1);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const int32_t Window;
  const QaTsRollingKind Kind;
  const int32_t Ddof;
};

class QaTsZscoreOperator final : public FactorOperatorBase {
 public:
  explicit QaTsZscoreOperator(int32_t window);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const int32_t Window;
};

class QaTsQuantileOperator final : public FactorOperatorBase {
 public:
  QaTsQuantileOperator(double quantile, int32_t window);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const double Quantile;
  const int32_t Window;
};

// Without a window every row holds the quantile of the whole series, later rows included.
class QaPercentileOperator final : public FactorOperatorBase {
 public:
  QaPercentileOperator(double quantile, std::optional<int32_t> window);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const double Quantile;
  const std::optional<int32_t> Window;
};

// The window's observations summed (a condition counts its true rows).
class QaCountOperator final : public FactorOperatorBase {
 public:
  explicit QaCountOperator(int32_t window);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const int32_t Window;
};

class QaRollingProductOperator final : public FactorOperatorBase {
 public:
  explicit QaRollingProductOperator(int32_t window);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const int32_t Window;
};

// Weights (j + 1) / S, S = W(W + 1) / 2, oldest row first; partial windows use the smallest weights
// as they are. The weights are made per evaluation for min(Window, rows) terms only.
class QaDecayLinearOperator final : public FactorOperatorBase {
 public:
  explicit QaDecayLinearOperator(int32_t window);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;
  // Weight j of the window (0 = oldest row).
  double Weight(int64_t j) const { return static_cast<double>(j + 1) / weightTotal_; }

  const int32_t Window;

 private:
  double weightTotal_;
};

// Rows from the window's extreme (the earliest of ties, or its first NaN) to the current row.
class QaTsArgExtremeOperator final : public FactorOperatorBase {
 public:
  QaTsArgExtremeOperator(int32_t window, bool isMax, bool oneBased);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const int32_t Window;
  const bool IsMax;
  const bool OneBased;
};

class QaSumIfOperator final : public FactorOperatorBase {
 public:
  explicit QaSumIfOperator(int32_t window);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const int32_t Window;
};

}  // namespace vantor
