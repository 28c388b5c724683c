/*
 * Folds argument windows into one pair with an extended look-back, and tests whether a row has a
 * complete window free of NaN.
 */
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
  // Window 3 ending at row 1 starts at -1, so it is incomplete.
  const int64_t first = end - window + 1;
  if (first < 0 || end >= static_cast<int64_t>(series.size())) return false;
  for (int64_t i = first; i <= end; ++i)
    if (std::isnan(series[static_cast<size_t>(i)])) return false;
  return true;
}

}  // namespace vantor
