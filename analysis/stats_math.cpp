/*
 * Computes finite counts, means, sample deviations and quotients that treat NaN and infinities as
 * missing, and returns NaN where a result is undefined.
 */
#include "analysis/stats_math.h"

#include <limits>

namespace vantor {

int32_t StatsMath::CountFinite(std::span<const double> values) {
  int32_t count = 0;
  for (double v : values) count += std::isfinite(v) ? 1 : 0;
  return count;
}

double StatsMath::MeanSkipNa(std::span<const double> values) {
  double sum = 0;
  int64_t count = 0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    sum += v;
    ++count;
  }
  return count == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(count);
}

double StatsMath::StdSkipNa(std::span<const double> values, double mean) {
  // The NaN that MeanSkipNa gives for an empty list passes through here.
  if (!std::isfinite(mean)) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  int64_t count = 0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    double d = v - mean;
    sum += d * d;
    ++count;
  }
  // The count - 1 divisor needs two values: 1 and 3 about mean 2 give sqrt(2 / 1).
  if (count < 2) return std::numeric_limits<double>::quiet_NaN();
  return std::sqrt(sum / static_cast<double>(count - 1));
}

double StatsMath::DivideOrNaN(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y) || y == 0) return std::numeric_limits<double>::quiet_NaN();
  return x / y;
}

}  // namespace vantor
