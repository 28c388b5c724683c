#pragma once

#include <cmath>
#include <cstdint>
#include <span>

namespace vantor {

// Finite-aware statistics shared by the IC analysis; sums run in list order.
struct StatsMath {
  static bool IsFinite(double x) { return std::isfinite(x); }
  static int32_t CountFinite(std::span<const double> values);
  // NaN when no value is finite.
  static double MeanSkipNa(std::span<const double> values);
  // Sample deviation of the finite values about mean; NaN when mean is not finite or fewer than two.
  static double StdSkipNa(std::span<const double> values, double mean);
  // x / y when both are finite and y != 0; NaN otherwise.
  static double DivideOrNaN(double x, double y);
};

}  // namespace vantor
