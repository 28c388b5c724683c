#include "extension/nivex_operator_math.h"

#include <cmath>
#include <limits>

namespace vantor {

WindowPair NivexOperatorMath::ExtendLeft(std::span<const WindowPair> argWindows, int32_t k) {
  WindowPair w{};
  for (const WindowPair& a : argWindows) w = MaxPair(w, a);
  if (k > 0) w.Lookback = QlibWindow::SaturatingAdd(w.Lookback, k);
  return w;
}

bool NivexOperatorMath::HasFullWindow(std::span<const double> series, int64_t end, int64_t window) {
  const int64_t first = end - window + 1;
  if (first < 0 || end >= static_cast<int64_t>(series.size())) return false;
  for (int64_t i = first; i <= end; ++i)
    if (std::isnan(series[static_cast<size_t>(i)])) return false;
  return true;
}

void NivexOperatorMath::AddRawWindowValue(double value, double& sum, int32_t& nanCount, int32_t& posInfCount,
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

void NivexOperatorMath::RemoveRawWindowValue(double value, double& sum, int32_t& nanCount, int32_t& posInfCount,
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

double NivexOperatorMath::RawMeanFromWindowState(double sum, int32_t count, int32_t nanCount, int32_t posInfCount,
                                                 int32_t negInfCount) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (count <= 0 || nanCount > 0 || (posInfCount > 0 && negInfCount > 0))
    return std::numeric_limits<double>::quiet_NaN();
  if (posInfCount > 0) return kInf;
  if (negInfCount > 0) return -kInf;
  return sum / static_cast<double>(count);
}

}  // namespace vantor
