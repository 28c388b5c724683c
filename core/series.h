/*
 * Carries a result as one tagged struct: Kind and IsScalar together select which of the two arrays
 * and two scalar fields is meaningful, and the readers convert between numbers and booleans.
 */
#pragma once

#include <cstdint>

#include "core/array.h"

namespace vantor {

enum class SeriesKind : int32_t { Double = 1, Bool = 2 };
enum class SeriesPrecision : int32_t { Float64 = 1, Float32 = 2 };

// The value every node returns: an array (shared, read-only) or a scalar standing for Length rows.
struct Series {
  DoubleArray Doubles;
  BoolArray Bools;
  double ScalarDouble = 0;
  SeriesKind Kind = SeriesKind::Double;
  SeriesPrecision Precision = SeriesPrecision::Float64;
  // The factories set this to the array's size, or for a scalar to the number of rows the array
  // conversions fill.
  int32_t Length = 0;
  bool IsScalar = false;
  bool ScalarBool = false;

  static Series From(DoubleArray values, SeriesPrecision precision = SeriesPrecision::Float64);
  static Series From(BoolArray values);
  static Series ScalarOf(double value, int32_t length, SeriesPrecision precision = SeriesPrecision::Float64);
  static Series ScalarOf(bool value, int32_t length);

  double GetDouble(int32_t i) const;
  bool GetBool(int32_t i) const;
  DoubleArray ToDoubleArray() const;
  BoolArray ToBoolArray() const;
};

namespace SeriesUtil {
inline DoubleArray ToDoubleArray(const Series& s) { return s.ToDoubleArray(); }
}  // namespace SeriesUtil

}  // namespace vantor
