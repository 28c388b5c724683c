#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "core/array.h"

namespace vantor {

// The library's own forms of fifteen TA-Lib indicators. They keep TA-Lib's seeding, smoothing, trailing
// updates and zero tolerances, and fuse exactly the multiply-adds that TA-Lib's compiled code fuses on the
// target platform, so the last bits follow that build. Each returns a new array of the inputs' length,
// NaN before its first row; degenerate parameters give all NaN. Inputs of one call must share a length.
// The TA-Lib-shaped layer (extension/talib) stays unfused like the reference build, so where the two meet on
// the same data they may differ in the last bits: over a flat stretch this StdDev can keep a residue of the
// running sums (1e-6 and below) where the layer's band width is 0. Both are kept as they are.
class TalibCompatOperators {
 public:
  TalibCompatOperators() = delete;

  using Series = std::span<const double>;

  static DoubleArray Ad(Series high, Series low, Series close, Series volume);
  static DoubleArray AdOsc(Series high, Series low, Series close, Series volume, int32_t fastPeriod,
                           int32_t slowPeriod);
  static DoubleArray Beta(Series x, Series y, int32_t period);
  static DoubleArray Correl(Series x, Series y, int32_t period);
  static DoubleArray Var(Series x, int32_t period);
  static DoubleArray StdDev(Series x, int32_t period, double nbDev);
  static DoubleArray Sar(Series high, Series low, double acceleration, double maximum);
  static DoubleArray MidPoint(Series x, int32_t period);
  static DoubleArray MidPrice(Series high, Series low, int32_t period);
  static DoubleArray Dx(Series high, Series low, Series close, int32_t period);
  static DoubleArray Adx(Series high, Series low, Series close, int32_t period);
  // plus: PLUS_DI, else MINUS_DI.
  static DoubleArray DirectionalIndicator(Series high, Series low, Series close, int32_t period, bool plus);
  // plus: PLUS_DM, else MINUS_DM.
  static DoubleArray DirectionalMovement(Series high, Series low, int32_t period, bool plus);

  // (plusDm, minusDm) of row i >= 1; a NaN input gives 0.
  static std::pair<double, double> OnePeriodDm(Series high, Series low, int64_t i);
  // The true range of row i >= 1; NaN when any of its three terms is NaN.
  static double TrueRange(Series high, Series low, Series close, int64_t i);
  static DoubleArray CreateNaNArray(int32_t length);
  static double CorrelValue(double period, double sx, double sy, double sxx, double syy, double sxy);
  static bool IsZero(double v) { return v > -1e-14 && v < 1e-14; }
};

}  // namespace vantor
