/*
 * Builds and reads series that hold either an array or one value standing for a number of rows.
 * The factories set the kind, the length and just the one matching payload, and the readers pick
 * the payload by kind and scalar flag. Booleans read as numbers become 1.0 or 0.0.
 */
#include "core/factor_value.h"

#include "core/errors.h"
#include "core/text.h"

namespace vantor {

FactorSeries FactorSeries::Scalar(double value, int32_t length) {
  // Zero is a valid length; only negative ones are refused.
  if (length < 0) throw ArgumentOutOfRangeError("length");
  FactorSeries s;
  s.kind_ = FactorValueKind::Double;
  s.isScalar_ = true;
  s.scalarDouble_ = value;
  s.length_ = length;
  return s;
}

FactorSeries FactorSeries::Scalar(bool value, int32_t length) {
  if (length < 0) throw ArgumentOutOfRangeError("length");
  FactorSeries s;
  s.kind_ = FactorValueKind::Bool;
  s.isScalar_ = true;
  s.scalarBool_ = value;
  s.length_ = length;
  return s;
}

FactorSeries FactorSeries::From(DoubleArray values) {
  if (values.IsNull()) throw ArgumentNullError("values");
  FactorSeries s;
  s.kind_ = FactorValueKind::Double;
  // The size is read before the move, which may leave values empty.
  s.length_ = values.Size();
  s.doubles_ = std::move(values);
  return s;
}

FactorSeries FactorSeries::From(BoolArray values) {
  if (values.IsNull()) throw ArgumentNullError("values");
  FactorSeries s;
  s.kind_ = FactorValueKind::Bool;
  s.length_ = values.Size();
  s.bools_ = std::move(values);
  return s;
}

double FactorSeries::GetDouble(int32_t i) const {
  switch (kind_) {
    case FactorValueKind::Double:
      // A scalar ignores i, even out of range: Scalar(2.5, 3) gives 2.5 for row 10.
      if (isScalar_) return scalarDouble_;
      if (i < 0 || i >= doubles_.Size()) throw IndexOutOfRange();
      return doubles_[i];
    case FactorValueKind::Bool:
      if (isScalar_) return scalarBool_ ? 1.0 : 0.0;
      if (i < 0 || i >= bools_.Size()) throw IndexOutOfRange();
      return bools_[i] ? 1.0 : 0.0;
  }
  // Reached when WithKind has set a kind outside the enum's two values.
  throw ArgumentOutOfRangeError("Kind");
}

DoubleArray FactorSeries::ToDoubleArray() const {
  // The series' own array is handed out here, so the caller must not write into it; the other
  // paths build a new one.
  if (kind_ == FactorValueKind::Double && !isScalar_) return doubles_;
  double* out;
  if (isScalar_) {
    double v = kind_ == FactorValueKind::Bool ? (scalarBool_ ? 1.0 : 0.0) : scalarDouble_;
    return DoubleArray::Filled(length_, v);
  }
  DoubleArray result = DoubleArray::Allocate(bools_.Size(), out);
  for (int32_t i = 0; i < bools_.Size(); ++i) out[i] = bools_[i] ? 1.0 : 0.0;
  return result;
}

// Gives, for example, "Double(Scalar, Len=3)" or "Bool(Len=3)"; a kind outside the enum appears as
// its number.
std::string FactorSeries::ToString() const {
  std::string kind = kind_ == FactorValueKind::Double ? "Double" : kind_ == FactorValueKind::Bool ? "Bool" : FormatNumber(static_cast<int32_t>(kind_));
  if (isScalar_) return kind + "(Scalar, Len=" + FormatNumber(length_) + ")";
  return kind + "(Len=" + FormatNumber(length_) + ")";
}

}  // namespace vantor
