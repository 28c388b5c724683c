#pragma once

#include <cstdint>
#include <span>

#include "core/operator_registry.h"

namespace vantor {

class NivexAdvancedMath {
 public:
  NivexAdvancedMath() = delete;

  // The t^2 coefficient of the least-squares parabola through rows end - window + 1 .. end, t = 0 for
  // the oldest row; NaN for window <= 2 or a singular system. The window must lie inside the series.
  static double QuadraticLeadingCoeff(std::span<const double> series, int64_t end, int32_t window);
};

// A recursive two-pole smoother; every row depends on all earlier ones.
class UltimateSmoothOperator final : public FactorOperatorBase {
 public:
  explicit UltimateSmoothOperator(double period) : period_(period) {}
  double Period() const { return period_; }
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

 private:
  double period_;
};

// The Fast-row mean minus the Slow-row mean.
class DoubleSmaOperator final : public FactorOperatorBase {
 public:
  DoubleSmaOperator(int32_t fast, int32_t slow) : fast_(fast), slow_(slow) {}
  int32_t Fast() const { return fast_; }
  int32_t Slow() const { return slow_; }
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

 private:
  int32_t fast_;
  int32_t slow_;
};

// The J line of a KDJ stochastic oscillator on one series.
class KdjJOperator final : public FactorOperatorBase {
 public:
  KdjJOperator(double com, int32_t slowWindow) : com_(com), slowWindow_(slowWindow) {}
  double Com() const { return com_; }
  int32_t SlowWindow() const { return slowWindow_; }
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

 private:
  double com_;
  int32_t slowWindow_;
};

// Position of the window's first maximum, 0 for its oldest row.
class RollingArgMaxOperator final : public FactorOperatorBase {
 public:
  explicit RollingArgMaxOperator(int32_t window) : window_(window) {}
  int32_t Window() const { return window_; }
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

 private:
  int32_t window_;
};

// The window's most frequent value; among equally frequent ones, the first in the window.
class ModeOperator final : public FactorOperatorBase {
 public:
  explicit ModeOperator(int32_t window) : window_(window) {}
  int32_t Window() const { return window_; }
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

 private:
  int32_t window_;
};

// The leading coefficient of a parabola fitted to the window.
class Deriv2Operator final : public FactorOperatorBase {
 public:
  explicit Deriv2Operator(int32_t window) : window_(window) {}
  int32_t Window() const { return window_; }
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

 private:
  int32_t window_;
};

}  // namespace vantor
