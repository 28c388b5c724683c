#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/operator_registry.h"

namespace vantor {

// Operators that relate two series, or smooth one: correlation (with its time-index path when the
// second argument is a 1, 2, ..., m sequence), covariance, regression, Bollinger bands and the
// exponentially weighted smoothers. Immutable once built.

class QaTsCorrOperator final : public FactorOperatorBase {
 public:
  explicit QaTsCorrOperator(int32_t window);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  // The x side in float64, the index side in float32; 0 when either side has no spread.
  static double CorrelationLikeQaSequencePath(std::span<const double> xWindow, std::span<const double> yWindow);

  const int32_t Window;
};

class QaRollingCovOperator final : public FactorOperatorBase {
 public:
  explicit QaRollingCovOperator(int32_t window);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const int32_t Window;
};

class QaRollingRegressionOperator final : public FactorOperatorBase {
 public:
  QaRollingRegressionOperator(int32_t window, bool isResidual);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const int32_t Window;
  const bool IsResidual;
};

// Band 0 middle, 1 upper, 2 lower; the window is the second argument, read at evaluation.
class QaBollingerOperator final : public FactorOperatorBase {
 public:
  explicit QaBollingerOperator(int32_t band);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  // True when the first n values are one finite number (within 1e-12); window := it truncated.
  static bool TryGetStaticWindow(const FactorSeries& series, int32_t n, int32_t& window);

  const int32_t Band;
};

// Either a skip-NaN rolling mean of Window rows or an exponentially weighted mean with Alpha.
class QaSmaOperator final : public FactorOperatorBase {
 public:
  explicit QaSmaOperator(int32_t window);
  explicit QaSmaOperator(double alpha);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const std::optional<int32_t> Window;
  const std::optional<double> Alpha;
};

class QaMacdOperator final : public FactorOperatorBase {
 public:
  QaMacdOperator(int32_t shortSpan, int32_t longSpan);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const int32_t ShortSpan;
  const int32_t LongSpan;
};

class QaRsiOperator final : public FactorOperatorBase {
 public:
  explicit QaRsiOperator(int32_t window);
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const int32_t Window;
};

}  // namespace vantor
