#pragma once

// The default rolling extension operators and their window math. Each operator is immutable: one
// instance serves every instrument, and all running state lives in one Evaluate call.

#include <cstdint>
#include <span>

#include "core/operator_registry.h"

namespace vantor {

class NivexRollingMath {
 public:
  NivexRollingMath() = delete;

  // Linear interpolation between the closest ranks of the first count sorted values; NaN for none.
  static double QuantileFromSortedBuffer(std::span<const double> sorted, int32_t count, double q);
  // The average 1-based ranks of x[end] and y[end] within rows end - window + 1 .. end; false (both
  // NaN) when the window is incomplete or holds a NaN in either series.
  static bool TryComputeRankPair(std::span<const double> x, std::span<const double> y, int64_t end, int64_t window,
                                 double& rankX, double& rankY);
};

// An operator over the last Window rows; the window literal's own series is ignored at evaluation.
class RollingWindowOperator : public FactorOperatorBase {
 public:
  int32_t Window() const { return window_; }

 protected:
  // minimum is 1, or 0 where 0 means expanding.
  RollingWindowOperator(int32_t window, int32_t minimum);

 private:
  int32_t window_;
};

#define VN_ROLLING_OPERATOR_MEMBERS                                                                            \
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override; \
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

class TsRankSubOperator final : public RollingWindowOperator {
 public:
  explicit TsRankSubOperator(int32_t window) : RollingWindowOperator(window, 1) {}
  VN_ROLLING_OPERATOR_MEMBERS
};

class TsRankDivOperator final : public RollingWindowOperator {
 public:
  explicit TsRankDivOperator(int32_t window) : RollingWindowOperator(window, 1) {}
  VN_ROLLING_OPERATOR_MEMBERS
};

class VwapOperator final : public RollingWindowOperator {
 public:
  explicit VwapOperator(int32_t window) : RollingWindowOperator(window, 1) {}
  VN_ROLLING_OPERATOR_MEMBERS

  // A row is invalid when price, volume or their product is NaN; otherwise the product enters the
  // numerator state and the volume the denominator state.
  static void AddVwapRow(double price, double volume, double& numSum, int32_t& numPosInf, int32_t& numNegInf,
                         double& denSum, int32_t& denPosInf, int32_t& denNegInf, int32_t& invalidCount);
  static void RemoveVwapRow(double price, double volume, double& numSum, int32_t& numPosInf, int32_t& numNegInf,
                            double& denSum, int32_t& denPosInf, int32_t& denNegInf, int32_t& invalidCount);
  // Infinities are counted, finite values summed.
  static void AddRawValue(double value, double& sum, int32_t& posInfCount, int32_t& negInfCount);
  static void RemoveRawValue(double value, double& sum, int32_t& posInfCount, int32_t& negInfCount);
  // NaN when both infinities are present, the one infinity when only one is, else the sum.
  static double ResolveRawSum(double sum, int32_t posInfCount, int32_t negInfCount);
};

class IvOperator final : public RollingWindowOperator {
 public:
  explicit IvOperator(int32_t window) : RollingWindowOperator(window, 1) {}
  VN_ROLLING_OPERATOR_MEMBERS
};

class QuantileDiffOperator final : public RollingWindowOperator {
 public:
  QuantileDiffOperator(double quantile, int32_t window);
  double Quantile() const { return quantile_; }
  VN_ROLLING_OPERATOR_MEMBERS

 private:
  double quantile_;
};

class SnrOperator final : public RollingWindowOperator {
 public:
  explicit SnrOperator(int32_t window) : RollingWindowOperator(window, 1) {}
  VN_ROLLING_OPERATOR_MEMBERS
};

class RollingGapOperator final : public RollingWindowOperator {
 public:
  explicit RollingGapOperator(int32_t window) : RollingWindowOperator(window, 1) {}
  VN_ROLLING_OPERATOR_MEMBERS
};

class AutoCorrOperator final : public RollingWindowOperator {
 public:
  explicit AutoCorrOperator(int32_t window) : RollingWindowOperator(window, 1) {}
  VN_ROLLING_OPERATOR_MEMBERS
};

class XyRsquareOperator final : public RollingWindowOperator {
 public:
  explicit XyRsquareOperator(int32_t window) : RollingWindowOperator(window, 1) {}
  VN_ROLLING_OPERATOR_MEMBERS
};

class BiasOperator final : public RollingWindowOperator {
 public:
  explicit BiasOperator(int32_t window) : RollingWindowOperator(window, 1) {}
  VN_ROLLING_OPERATOR_MEMBERS
};

class MarOperator final : public RollingWindowOperator {
 public:
  explicit MarOperator(int32_t window) : RollingWindowOperator(window, 1) {}
  VN_ROLLING_OPERATOR_MEMBERS
};

// The default TSZScore: window 0 is expanding.
class ZScoreOperator final : public RollingWindowOperator {
 public:
  explicit ZScoreOperator(int32_t window) : RollingWindowOperator(window, 0) {}
  VN_ROLLING_OPERATOR_MEMBERS

  // The sample deviation from running sums; NaN below two values.
  static double ComputeStd(double sum, double sumOfSquares, int32_t count);
};

#undef VN_ROLLING_OPERATOR_MEMBERS

}  // namespace vantor
