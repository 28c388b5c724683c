#pragma once

#include <cstdint>
#include <limits>

#include "core/errors.h"
#include "core/factor_value.h"

namespace vantor {

// An operator argument as n doubles (booleans 1.0 / 0.0, a scalar repeated); an array shorter than the
// rows is refused rather than read past its end.
inline DoubleArray ArgumentColumn(const FactorSeries& s, int32_t n) {
  if (s.IsScalar()) return DoubleArray::Filled(n, s.GetDouble(0));
  DoubleArray a = s.ToDoubleArray();
  if (a.Size() < n) throw IndexOutOfRange();
  return a;
}

inline FactorSeries AllNaNSeries(int32_t n) {
  return FactorSeries::From(DoubleArray::Filled(n, std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace vantor
