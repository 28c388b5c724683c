// The least-squares family: LINEARREG, LINEARREG_ANGLE, LINEARREG_INTERCEPT, LINEARREG_SLOPE and TSF.
// Every window is summed afresh, as TA-Lib does: that gives its exact sums and lets a NaN leave the result
// once it leaves the window.

#include <cmath>
#include <cstdint>

#include "extension/talib/ta_internal.h"

namespace vantor::talib {
namespace {

// What the fitted line is asked for: its value at the window's newest row, its slope in degrees,
// its value at the oldest row, its slope per row, or its value one row past the window.
enum class Fit { Value, Angle, Intercept, Slope, Forecast };

template <Fit kFit>
detail::Range Regression(const double* x, int n, int p, double* out) {
  const int lb = p - 1;
  if (n <= lb) return {};
  const int64_t p64 = p;
  const double dp = p;
  // The products are formed in 64 bits because the one below outgrows int: p = 2000 gives about 16
  // billion. That product is divisible by 6 for every p, so the division loses nothing.
  const double sumX = static_cast<double>(p64 * (p64 - 1)) * 0.5;
  const double sumXSqr = static_cast<double>(p64 * (p64 - 1) * (2 * p64 - 1) / 6);
  // For p = 1 this would be 0 and the slope undefined, hence the minimum period of 2 in Run. From
  // 2 up it is negative: p = 3 gives 9 - 15 = -6.
  const double divisor = sumX * sumX - dp * sumXSqr;
  const double toDegrees = 180.0 / 3.14159265358979323846;
  for (int t = lb; t < n; ++t) {
    double sumY = 0.0;
    double sumXY = 0.0;
    // i counts rows back from t, so it falls as time goes on. The negative divisor turns the sign
    // round, and m comes out as the slope over time.
    for (int i = lb; i >= 0; --i) {
      const double v = x[t - i];
      sumY += v;
      sumXY += static_cast<double>(i) * v;
    }
    const double m = (dp * sumXY - sumX * sumY) / divisor;
    // b is the line's value at the oldest row. For the window 1, 2, 4: sumY = 7, sumXY = 4, m =
    // (12 - 21) / -6 = 1.5 and b = (7 - 4.5) / 3 = 0.833.
    const double b = (sumY - m * sumX) / dp;
    double r;
    if constexpr (kFit == Fit::Value) {
      // The newest row is at position p - 1, so the example gives 0.833 + 1.5 * 2 = 3.833.
      r = b + m * static_cast<double>(p - 1);
    } else if constexpr (kFit == Fit::Forecast) {
      // Position p is the row after the window: 5.333 in the example.
      r = b + m * dp;
    } else if constexpr (kFit == Fit::Slope) {
      r = m;
    } else if constexpr (kFit == Fit::Intercept) {
      r = b;
    } else {
      // The slope 1.5 gives 56.31 degrees. The angle depends on the scale of the input, as one row
      // counts as one unit.
      r = std::atan(m) * toDegrees;
    }
    out[t - lb] = r;
  }
  return {lb, n - lb};
}

template <Fit kFit>
TA_RetCode Run(int startIdx, int endIdx, const double* in, int period, int* outBegIdx, int* outNBElement,
               double* out) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (in == nullptr) return TA_BAD_PARAM;
  if (!detail::IntParam(period, 14, 2, detail::kMaxPeriod)) return TA_BAD_PARAM;
  if (out == nullptr || outBegIdx == nullptr || outNBElement == nullptr) return TA_BAD_PARAM;
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {out},
                              [&](auto outs) { return Regression<kFit>(in, endIdx + 1, period, outs[0]); });
}

int Lookback(int period) {
  if (!detail::IntParam(period, 14, 2, detail::kMaxPeriod)) return -1;
  // The first window is full at row period - 1, whichever result is asked for.
  return period - 1;
}

}  // namespace

TA_RetCode TA_LINEARREG(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                        int* outNBElement, double outReal[]) {
  return Run<Fit::Value>(startIdx, endIdx, inReal, optInTimePeriod, outBegIdx, outNBElement, outReal);
}
int TA_LINEARREG_Lookback(int optInTimePeriod) { return Lookback(optInTimePeriod); }

TA_RetCode TA_LINEARREG_ANGLE(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                              int* outBegIdx, int* outNBElement, double outReal[]) {
  return Run<Fit::Angle>(startIdx, endIdx, inReal, optInTimePeriod, outBegIdx, outNBElement, outReal);
}
int TA_LINEARREG_ANGLE_Lookback(int optInTimePeriod) { return Lookback(optInTimePeriod); }

TA_RetCode TA_LINEARREG_INTERCEPT(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                                  int* outBegIdx, int* outNBElement, double outReal[]) {
  return Run<Fit::Intercept>(startIdx, endIdx, inReal, optInTimePeriod, outBegIdx, outNBElement, outReal);
}
int TA_LINEARREG_INTERCEPT_Lookback(int optInTimePeriod) { return Lookback(optInTimePeriod); }

TA_RetCode TA_LINEARREG_SLOPE(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                              int* outBegIdx, int* outNBElement, double outReal[]) {
  return Run<Fit::Slope>(startIdx, endIdx, inReal, optInTimePeriod, outBegIdx, outNBElement, outReal);
}
int TA_LINEARREG_SLOPE_Lookback(int optInTimePeriod) { return Lookback(optInTimePeriod); }

TA_RetCode TA_TSF(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  return Run<Fit::Forecast>(startIdx, endIdx, inReal, optInTimePeriod, outBegIdx, outNBElement, outReal);
}
int TA_TSF_Lookback(int optInTimePeriod) { return Lookback(optInTimePeriod); }

}  // namespace vantor::talib
