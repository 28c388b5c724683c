#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "core/array.h"
#include "core/factor_value.h"

namespace vantor {

// Running state of the pandas-compatible rolling sum: Kahan compensation kept apart for adding and
// removing, and the run of equal values among those added last.
struct QaSumState {
  int64_t Count = 0;
  double Sum = 0;
  double AddCompensation = 0;
  double RemoveCompensation = 0;
  int64_t RunLength = 0;
  double PrevValue = 0;
};

// The sum state plus the count of observations with the sign bit set (the mean keeps its sign).
struct QaMeanState {
  int64_t Count = 0;
  double Sum = 0;
  double AddCompensation = 0;
  double RemoveCompensation = 0;
  int64_t RunLength = 0;
  double PrevValue = 0;
  int64_t NegativeCount = 0;
};

// Welford's state of the pandas-compatible rolling variance; the count is a float64 as in the reference.
struct QaVarState {
  double Count = 0;
  double Mean = 0;
  double SumSq = 0;
  double AddCompensation = 0;
  double RemoveCompensation = 0;
  int64_t RunLength = 0;
  double PrevValue = 0;
};

// Window sums that skip NaN but keep infinities: the finite sum is plain addition, never recomputed.
struct QaRawWindowState {
  double Sum = 0;
  int32_t Count = 0;  // observations, infinities included
  int32_t PosInfCount = 0;
  int32_t NegInfCount = 0;
};

// The numerics of the Qa-compatible operators: pandas' rolling aggregations and exponentially weighted
// mean, numpy's arg-extremes, linear quantile and least squares, scipy's biased moments.
// Series routines return a new array of the input's length and never write their inputs.
class QaCompatMath {
 public:
  QaCompatMath() = delete;

  // NaN for NaN and both infinities.
  static double NormalizeRollingValue(double value);
  // The first rowCount values of series as float64, normalised; rowCount must not exceed its length.
  static DoubleArray MaterializeNormalizedRollingSeries(const FactorSeries& series, int32_t rowCount);
  // NaN stays NaN, a negative variance is 0.
  static double SqrtLikePandas(double value);
  static DoubleArray StdFromVarianceLikePandas(const DoubleArray& variance);

  // Window w <= 0 is expanding; windows end at the current row.
  static DoubleArray RollingSumLikePandas(const DoubleArray& values, int32_t window, int32_t minPeriods);
  static DoubleArray RollingMeanLikePandas(const DoubleArray& values, int32_t window, int32_t minPeriods);
  static DoubleArray RollingVarLikePandas(const DoubleArray& values, int32_t window, int32_t minPeriods,
                                          int32_t ddof);
  // StdFromVarianceLikePandas(RollingVarLikePandas(...)) in one walk and one array, same bits.
  static DoubleArray RollingStdLikePandas(const DoubleArray& values, int32_t window, int32_t minPeriods,
                                          int32_t ddof);

  // A row missing on one side is removed from both; valid is 1.0 for a complete pair, else 0.0.
  // Every output must have x's length.
  static void PreparePairwiseRollingInputs(std::span<const double> x, std::span<const double> y,
                                           std::span<double> xs, std::span<double> ys, std::span<double> xy,
                                           std::span<double> valid);
  static DoubleArray RollingCovLikePandas(const DoubleArray& x, const DoubleArray& y, int32_t window,
                                          int32_t minPeriods, int32_t ddof);
  static DoubleArray RollingCorrLikePandas(const DoubleArray& x, const DoubleArray& y, int32_t window,
                                           int32_t minPeriods, int32_t ddof);

  // The step operations of the three rolling drivers; NaN never changes a state.
  static void AddSum(double value, QaSumState& state);
  static void RemoveSum(double value, QaSumState& state);
  static double CalcSum(int32_t minPeriods, const QaSumState& state);
  static void AddMean(double value, QaMeanState& state);
  static void RemoveMean(double value, QaMeanState& state);
  static double CalcMean(int32_t minPeriods, const QaMeanState& state);
  static void AddVar(double value, QaVarState& state);
  static void RemoveVar(double value, QaVarState& state);
  static double CalcVar(int32_t minPeriods, int32_t ddof, const QaVarState& state);

  // pandas' ewm(alpha, adjust=True).mean() with NaN rows decaying the weight; alpha in (0, 1].
  static DoubleArray EwmAdjustTrue(const DoubleArray& values, double alpha);
  // alpha = 2 / (span + 1); span > 0.
  static DoubleArray EwmSpanAdjustTrue(const DoubleArray& values, int32_t span);

  // Sums and means of the last window rows (window >= 1) that skip NaN and keep infinities.
  static DoubleArray RollingSumSkipNaNPreserveInf(const DoubleArray& values, int32_t window);
  static DoubleArray RollingMeanSkipNaNPreserveInf(const DoubleArray& values, int32_t window);
  static void AddRawWindowValue(double value, QaRawWindowState& state);
  static void RemoveRawWindowValue(double value, QaRawWindowState& state);
  static double CalcRawWindowSum(const QaRawWindowState& state);
  static double CalcRawWindowMean(const QaRawWindowState& state);

  // The first NaN's index if any, else the earliest extreme. values must not be empty.
  static int32_t ArgMaxLikeNumpy(std::span<const double> values);
  static int32_t ArgMinLikeNumpy(std::span<const double> values);
  // Sorts buffer[0..count) in place and interpolates linearly; NaN for count <= 0.
  static double QuantileLinear(std::span<double> buffer, int32_t count, double q);
  // (slope, intercept) of y on x with NaN read as 0; the minimum-norm answer for a constant x.
  static std::pair<double, double> OlsSlopeInterceptLikeNumpy(std::span<const double> y,
                                                              std::span<const double> x);
  // Biased skewness and excess kurtosis of the observations; NaN when the variance is degenerate.
  static double SkewBias(std::span<const double> values);
  static double KurtosisBias(std::span<const double> values);
  // Two-pass sample standard deviation and the mean of the observations.
  static double SampleStd(std::span<const double> values);
  static double MeanOmitNaN(std::span<const double> values);
  // True with length m when values are 1, 2, ..., m (m >= 2) followed only by NaN.
  static bool TryDetectStaticSequence(std::span<const double> values, int32_t& length);
};

}  // namespace vantor
