#pragma once

#include <cstdint>
#include <limits>

namespace vantor {

// Rows of history (Lookback) and future (Lookahead) an expression needs around its output rows.
// kUnbounded means the whole series.
struct WindowPair {
  int32_t Lookback = 0;
  int32_t Lookahead = 0;
  friend constexpr bool operator==(WindowPair, WindowPair) = default;
};

inline constexpr int32_t kUnbounded = std::numeric_limits<int32_t>::max();

inline WindowPair MaxPair(WindowPair a, WindowPair b) {
  return {a.Lookback > b.Lookback ? a.Lookback : b.Lookback, a.Lookahead > b.Lookahead ? a.Lookahead : b.Lookahead};
}

// Window arithmetic is done in 64 bits and saturated to int32, so no step can overflow.
namespace QlibWindow {
int32_t SaturatingAdd(int32_t a, int32_t b);
// Saturating a - b and -a, for callers that subtract or negate windows.
int32_t SaturatingSub(int32_t a, int32_t b);
int32_t SaturatingNegate(int32_t a);
int32_t Saturate(int64_t v);
WindowPair Rolling(WindowPair input, int32_t n);
WindowPair Ref(WindowPair input, int32_t n);
WindowPair PairRolling(WindowPair left, WindowPair right, int32_t n);
WindowPair RollingEwm(WindowPair input, double a);
// trunc toward zero into int32, saturating at the limits; NaN gives 0.
int32_t TruncateToInt32(double v);
}  // namespace QlibWindow

}  // namespace vantor
