#pragma once

#include <cstdint>
#include <span>

#include "core/array.h"

namespace vantor {

// Rolling and expanding kernels over one instrument's float64 series (NaN = missing). Every kernel
// returns a newly allocated array of the input's length and never writes into its input.
// Window N > 0 covers rows max(0, i - N + 1)..i, N = 0 is expanding; NaNs are skipped.
// Buffers are sized by min(N, rows), so literal windows up to int32 max cost nothing extra.
class RollingOps {
 public:
  RollingOps() = delete;

  // Shift and difference accept every N: positive looks back, negative looks ahead, 0 anchors on row 0.
  static DoubleArray Ref(const DoubleArray& x, int32_t n);
  static DoubleArray Delta(const DoubleArray& x, int32_t n);
  // Delta with each difference taken in single precision (both values rounded to float first).
  static DoubleArray DeltaSingle(const DoubleArray& x, int32_t n);

  static DoubleArray RollingSumMeanCore(const DoubleArray& x, int32_t n, bool mean);
  static DoubleArray Count(const DoubleArray& x, int32_t n);
  static DoubleArray RollingVarStdCore(const DoubleArray& x, int32_t n, bool std);

  // Welford moment state (count, mean, sum of squared deviations) and the variance guards.
  static void AddMoment2(int32_t& count, double& mean, double& m2, double value);
  static void RemoveMoment2(int32_t& count, double& mean, double& m2, double value);
  static double VarStdFromM2(int32_t count, double mean, double m2, bool std);
  // The rolling guard for row i of a window-n kernel; may rebuild the state from the window.
  static double VarStdFromM2Rolling(std::span<const double> x, int32_t n, int32_t i, int32_t& count, double& mean,
                                    double& m2, bool std);
  static bool IsConstantWindow(std::span<const double> x, int32_t first, int32_t last);
  static void RecomputeMoment2Window(std::span<const double> x, int32_t first, int32_t last, int32_t& count,
                                     double& mean, double& m2);

  // Compensated power sums of the skewness and kurtosis kernels; S[k-1] holds the sum of v^k.
  struct PowerSums {
    int32_t Nobs = 0;
    double S[4] = {0, 0, 0, 0};
    double AddCompensation[4] = {0, 0, 0, 0};
    double RemoveCompensation[4] = {0, 0, 0, 0};
    // Run of equal values among the values added most recently, and the value added last.
    int32_t Same = 0;
    double Prev = 0;
  };
  static DoubleArray RollingSkewPandas(const DoubleArray& x, int32_t n);
  static DoubleArray RollingKurtPandas(const DoubleArray& x, int32_t n);
  static double CalcSkewPandas(int32_t minp, int32_t nobs, int32_t same, double s1, double s2, double s3);
  static double CalcKurtPandas(int32_t minp, int32_t nobs, int32_t same, double s1, double s2, double s3, double s4);
  static void AddSkew(PowerSums& state, double value);
  static void AddKurt(PowerSums& state, double value);
  static void KahanAdd(double& sum, double& compensation, double value);
  static double NanMin(std::span<const double> x);

  static DoubleArray RollingExtrema(const DoubleArray& x, int32_t n, bool isMax);
  static DoubleArray RollingIdxExtrema(const DoubleArray& x, int32_t n, bool isMax);
  static DoubleArray Quantile(const DoubleArray& x, int32_t n, double q);
  static DoubleArray Mad(const DoubleArray& x, int32_t n);
  static DoubleArray Rank(const DoubleArray& x, int32_t n);
  static DoubleArray Wma(const DoubleArray& x, int32_t n);
  // n = 0: expanding custom EMA; 0 < n < 1: smoothing factor; n >= 1: span.
  static DoubleArray Ema(const DoubleArray& x, double n);
  static DoubleArray EwmMean(const DoubleArray& x, double alpha, bool ignoreNa);
  static DoubleArray ExpandingCustomEma(const DoubleArray& x);

  // Least-squares line of the window's values against their row positions.
  static DoubleArray Slope(const DoubleArray& x, int32_t n);
  static DoubleArray Rsquare(const DoubleArray& x, int32_t n);
  static DoubleArray Resi(const DoubleArray& x, int32_t n);
  static DoubleArray RollingSlope(const DoubleArray& x, int32_t n);
  static DoubleArray RollingRsquare(const DoubleArray& x, int32_t n);
  static DoubleArray RollingResi(const DoubleArray& x, int32_t n);
  static DoubleArray ExpandingSlope(const DoubleArray& x);
  static DoubleArray ExpandingRsquare(const DoubleArray& x);
  static DoubleArray ExpandingResi(const DoubleArray& x);

  // Sample covariance and correlation over the window's complete pairs.
  static DoubleArray Cov(const DoubleArray& x, const DoubleArray& y, int32_t n);
  static DoubleArray Corr(const DoubleArray& x, const DoubleArray& y, int32_t n);
  static DoubleArray RollingCov(const DoubleArray& x, const DoubleArray& y, int32_t n);
  static DoubleArray RollingCorr(const DoubleArray& x, const DoubleArray& y, int32_t n);
  static DoubleArray ExpandingCov(const DoubleArray& x, const DoubleArray& y);
  static DoubleArray ExpandingCorr(const DoubleArray& x, const DoubleArray& y);

  // The Rsquare and Corr nodes in one pass each: the kernel with NaN wherever the operand's (either
  // operand's) own rolling standard deviation is at most 2e-5; n = 0 is the plain kernel.
  static DoubleArray RsquareMaskedNearConstant(const DoubleArray& x, int32_t n);
  static DoubleArray CorrMaskedNearConstant(const DoubleArray& x, const DoubleArray& y, int32_t n);
};

}  // namespace vantor
