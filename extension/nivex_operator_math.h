#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "core/factor_value.h"
#include "core/window.h"

namespace vantor {

// The window rule and running window state shared by the extension operator families.
class NivexOperatorMath {
 public:
  NivexOperatorMath() = delete;

  // (L + k, R) over the argument windows (negative entries count as 0); the addition saturates, so an
  // unbounded look-back stays unbounded; k <= 0 adds nothing.
  static WindowPair ExtendLeft(std::span<const WindowPair> argWindows, int32_t k);

  // True when rows end - window + 1 .. end all exist and none is NaN.
  static bool HasFullWindow(std::span<const double> series, int64_t end, int64_t window);

  // The raw window state: the sum of the window's finite values and its NaN and infinity counts.
  static void AddRawWindowValue(double value, double& sum, int32_t& nanCount, int32_t& posInfCount,
                                int32_t& negInfCount);
  static void RemoveRawWindowValue(double value, double& sum, int32_t& nanCount, int32_t& posInfCount,
                                   int32_t& negInfCount);
  static double RawMeanFromWindowState(double sum, int32_t count, int32_t nanCount, int32_t posInfCount,
                                       int32_t negInfCount);
};

// Inline: these run once per row in the operators' hot loops.
inline void NivexOperatorMath::AddRawWindowValue(double value, double& sum, int32_t& nanCount, int32_t& posInfCount,
                                          int32_t& negInfCount) {
  if (std::isnan(value))
    ++nanCount;
  else if (value == std::numeric_limits<double>::infinity())
    ++posInfCount;
  else if (value == -std::numeric_limits<double>::infinity())
    ++negInfCount;
  else
    sum += value;
}

inline void NivexOperatorMath::RemoveRawWindowValue(double value, double& sum, int32_t& nanCount, int32_t& posInfCount,
                                             int32_t& negInfCount) {
  if (std::isnan(value))
    --nanCount;
  else if (value == std::numeric_limits<double>::infinity())
    --posInfCount;
  else if (value == -std::numeric_limits<double>::infinity())
    --negInfCount;
  else
    sum -= value;
}

inline double NivexOperatorMath::RawMeanFromWindowState(double sum, int32_t count, int32_t nanCount, int32_t posInfCount,
                                                 int32_t negInfCount) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (count <= 0 || nanCount > 0 || (posInfCount > 0 && negInfCount > 0))
    return std::numeric_limits<double>::quiet_NaN();
  if (posInfCount > 0) return kInf;
  if (negInfCount > 0) return -kInf;
  return sum / static_cast<double>(count);
}

// The raw window state as one value, for operators that keep several of them.
struct RawWindowState {
  double Sum = 0;
  int32_t NanCount = 0;
  int32_t PosInfCount = 0;
  int32_t NegInfCount = 0;

  void Add(double v) { NivexOperatorMath::AddRawWindowValue(v, Sum, NanCount, PosInfCount, NegInfCount); }
  void Remove(double v) { NivexOperatorMath::RemoveRawWindowValue(v, Sum, NanCount, PosInfCount, NegInfCount); }
  double Mean(int32_t count) const {
    return NivexOperatorMath::RawMeanFromWindowState(Sum, count, NanCount, PosInfCount, NegInfCount);
  }
};

}  // namespace vantor
