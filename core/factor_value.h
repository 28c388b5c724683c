#pragma once

#include <cstdint>
#include <string>

#include "core/array.h"

namespace vantor {

enum class FactorValueKind : int32_t { Double = 1, Bool = 2 };

// The result of evaluating a compiled expression for one instrument. May share its array with the
// evaluated data; consumers never write into it.
struct FactorValue {
  DoubleArray Doubles;
  BoolArray Bools;
  FactorValueKind Kind = FactorValueKind::Double;
  int32_t Length = 0;
};

// What custom operators receive and return: an array of either kind, or one value standing for
// Length rows. Factories never copy an array.
class FactorSeries {
 public:
  FactorSeries() = default;

  static FactorSeries Scalar(double value, int32_t length);
  static FactorSeries Scalar(bool value, int32_t length);
  static FactorSeries From(DoubleArray values);
  static FactorSeries From(BoolArray values);

  const DoubleArray& Doubles() const { return doubles_; }
  const BoolArray& Bools() const { return bools_; }
  double ScalarDouble() const { return scalarDouble_; }
  bool ScalarBool() const { return scalarBool_; }
  FactorValueKind Kind() const { return kind_; }
  int32_t Length() const { return length_; }
  bool IsScalar() const { return isScalar_; }

  double GetDouble(int32_t i) const;
  DoubleArray ToDoubleArray() const;
  std::string ToString() const;

  // For tests and operators that must model a series of an unset kind.
  static FactorSeries WithKind(FactorSeries s, FactorValueKind kind) {
    s.kind_ = kind;
    return s;
  }

 private:
  DoubleArray doubles_;
  BoolArray bools_;
  double scalarDouble_ = 0;
  FactorValueKind kind_ = FactorValueKind::Double;
  int32_t length_ = 0;
  bool isScalar_ = false;
  bool scalarBool_ = false;
};

}  // namespace vantor
