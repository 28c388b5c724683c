/*
 * Each template takes a layer function as a compile-time argument, so an instantiation is an
 * ordinary function with no captured state. The adapters reorder the builder's arguments into the
 * layer's order, let the layer write the begin index and element count straight into the caller's
 * output range, and translate the return code. Moving-average types go through one switch for both
 * computing and lookback, so the two agree on the type.
 */
#pragma once

// The layer's function shapes as the generic TA-Lib builders take them: one adapter per layer function,
// a plain function value created once.

#include "extension/talib/ta_layer.h"
#include "core/errors.h"
#include "extension/factor_extension_registry.h"

namespace vantor::talib_shapes {

namespace ta = talib;

// MA types are mapped by meaning, as the layer names them.
inline ta::TA_MAType ToTa(MAType type) {
  switch (type) {
    case MAType::Sma: return ta::TA_MAType_SMA;
    case MAType::Ema: return ta::TA_MAType_EMA;
    case MAType::Wma: return ta::TA_MAType_WMA;
    case MAType::Dema: return ta::TA_MAType_DEMA;
    case MAType::Tema: return ta::TA_MAType_TEMA;
    case MAType::Trima: return ta::TA_MAType_TRIMA;
    case MAType::Kama: return ta::TA_MAType_KAMA;
    case MAType::Mama: return ta::TA_MAType_MAMA;
    case MAType::T3: return ta::TA_MAType_T3;
  }
  // Reached only by a value outside the cases above, such as a cast integer; the exception leaves
  // the calling adapter before F runs.
  throw ArgumentOutOfRangeError("type");
}

// Shapes of the generic builders over the layer's functions.
template <ta::TA_RetCode (*F)(int, int, const double*, int, int*, int*, double*)>
RetCode UnaryPeriod(const double* in, TalibInputRange r, double* out, TalibOutputRange& o, int32_t p) {
  return ta::ToTalibRetCode(F(r.Start, r.End, in, p, &o.BeginIndex, &o.ElementCount, out));
}

// The three inputs share one type, so a swapped order would still compile; keep high, low, close.
template <ta::TA_RetCode (*F)(int, int, const double*, const double*, const double*, int, int*, int*, double*)>
RetCode HlcPeriod(const double* h, const double* l, const double* c, TalibInputRange r, double* out,
                  TalibOutputRange& o, int32_t p) {
  return ta::ToTalibRetCode(F(r.Start, r.End, h, l, c, p, &o.BeginIndex, &o.ElementCount, out));
}

template <ta::TA_RetCode (*F)(int, int, const double*, const double*, int, int*, int*, double*)>
RetCode HlPeriod(const double* h, const double* l, TalibInputRange r, double* out, TalibOutputRange& o, int32_t p) {
  return ta::ToTalibRetCode(F(r.Start, r.End, h, l, p, &o.BeginIndex, &o.ElementCount, out));
}

template <ta::TA_RetCode (*F)(int, int, const double*, int, int, ta::TA_MAType, int*, int*, double*)>
RetCode UnaryFastSlowMa(const double* in, TalibInputRange r, double* out, TalibOutputRange& o, int32_t fast,
                        int32_t slow, MAType type) {
  return ta::ToTalibRetCode(F(r.Start, r.End, in, fast, slow, ToTa(type), &o.BeginIndex, &o.ElementCount, out));
}

// F's result is returned as is, with no return code to translate.
template <int (*F)(int, int, ta::TA_MAType)>
int32_t FastSlowMaLookback(int32_t fast, int32_t slow, MAType type) {
  return F(fast, slow, ToTa(type));
}

}  // namespace vantor::talib_shapes
