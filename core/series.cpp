/*
 * Builds Series values from arrays or single scalars and reads them back as numbers or booleans,
 * row by row or as a whole array. The readers test Kind and IsScalar first, because these say
 * which value field holds the data, and the factories set them together with Length.
 */
#include "core/series.h"

#include "core/errors.h"

namespace vantor {

Series Series::From(DoubleArray values, SeriesPrecision precision) {
  Series s;
  s.Kind = SeriesKind::Double;
  s.Precision = precision;
  s.Length = values.Size();
  s.Doubles = std::move(values);
  return s;
}

Series Series::From(BoolArray values) {
  Series s;
  s.Kind = SeriesKind::Bool;
  s.Length = values.Size();
  s.Bools = std::move(values);
  return s;
}

Series Series::ScalarOf(double value, int32_t length, SeriesPrecision precision) {
  Series s;
  s.Kind = SeriesKind::Double;
  s.Precision = precision;
  s.IsScalar = true;
  s.ScalarDouble = value;
  s.Length = length;
  return s;
}

Series Series::ScalarOf(bool value, int32_t length) {
  Series s;
  s.Kind = SeriesKind::Bool;
  s.IsScalar = true;
  s.ScalarBool = value;
  s.Length = length;
  return s;
}

double Series::GetDouble(int32_t i) const {
  if (Kind == SeriesKind::Bool) {
    // A scalar answers for every i, even one outside Length; only the array forms check the index.
    if (IsScalar) return ScalarBool ? 1.0 : 0.0;
    if (i < 0 || i >= Bools.Size()) throw IndexOutOfRange();
    return Bools[i] ? 1.0 : 0.0;
  }
  if (IsScalar) return ScalarDouble;
  if (i < 0 || i >= Doubles.Size()) throw IndexOutOfRange();
  return Doubles[i];
}

bool Series::GetBool(int32_t i) const {
  if (Kind == SeriesKind::Bool) {
    if (IsScalar) return ScalarBool;
    if (i < 0 || i >= Bools.Size()) throw IndexOutOfRange();
    return Bools[i];
  }
  // Nonzero counts as true. NaN != 0 holds, so a NaN row reads as true, while -0.0 reads as false.
  if (IsScalar) return ScalarDouble != 0;
  if (i < 0 || i >= Doubles.Size()) throw IndexOutOfRange();
  return Doubles[i] != 0;
}

DoubleArray Series::ToDoubleArray() const {
  // An array already of the wanted kind is handed back without conversion. A scalar is spread over
  // Length rows: a true of Length 3 gives 1, 1, 1.
  if (Kind == SeriesKind::Double && !IsScalar) return Doubles;
  if (IsScalar) return DoubleArray::Filled(Length, Kind == SeriesKind::Bool ? (ScalarBool ? 1.0 : 0.0) : ScalarDouble);
  double* out;
  DoubleArray result = DoubleArray::Allocate(Bools.Size(), out);
  for (int32_t i = 0; i < Bools.Size(); ++i) out[i] = Bools[i] ? 1.0 : 0.0;
  return result;
}

BoolArray Series::ToBoolArray() const {
  if (Kind == SeriesKind::Bool && !IsScalar) return Bools;
  if (IsScalar) return BoolArray::Filled(Length, Kind == SeriesKind::Bool ? ScalarBool : ScalarDouble != 0);
  bool* out;
  BoolArray result = BoolArray::Allocate(Doubles.Size(), out);
  for (int32_t i = 0; i < Doubles.Size(); ++i) out[i] = Doubles[i] != 0;
  return result;
}

}  // namespace vantor
