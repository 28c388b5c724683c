/*
 * Works out how much history and future an expression needs by widening the window of its input
 * for each operation. The window functions never return less than they were given, since each
 * keeps the larger of the old and the new value. kUnbounded is also the int32 maximum, so a sum
 * that saturates upward turns into "whole series".
 */
#include "core/window.h"

#include <cmath>

namespace vantor::QlibWindow {

int32_t Saturate(int64_t v) {
  if (v >= kUnbounded) return kUnbounded;
  if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int32_t SaturatingAdd(int32_t a, int32_t b) {
  // Without this test, adding a negative number to kUnbounded would give a large but finite
  // window.
  if (a == kUnbounded || b == kUnbounded) return kUnbounded;
  return Saturate(static_cast<int64_t>(a) + b);
}

int32_t SaturatingSub(int32_t a, int32_t b) { return Saturate(static_cast<int64_t>(a) - b); }
int32_t SaturatingNegate(int32_t a) { return Saturate(-static_cast<int64_t>(a)); }

int32_t TruncateToInt32(double v) {
  if (std::isnan(v)) return 0;
  double t = std::trunc(v);
  // Casting a double outside the int32 range is undefined behaviour, so both limits are tested
  // before the cast.
  if (t >= 2147483647.0) return kUnbounded;
  if (t <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(t);
}

WindowPair Rolling(WindowPair p, int32_t n) {
  if (n == 0 || p.Lookback == kUnbounded) return p;
  // The current row counts as one of the n: Lookback 4 with n 5 gives 8.
  int32_t grown = Saturate(static_cast<int64_t>(p.Lookback) + (static_cast<int64_t>(n) - 1));
  return {grown > p.Lookback ? grown : p.Lookback, p.Lookahead};
}

// Positive n asks for more history, negative n for more future: {2, 0} with n -3 gives {2, 3}.
WindowPair Ref(WindowPair p, int32_t n) {
  if (n == 0) return p;
  WindowPair r = p;
  if (p.Lookback != kUnbounded) {
    int32_t lb = SaturatingAdd(p.Lookback, n);
    if (lb > r.Lookback) r.Lookback = lb;
  }
  if (p.Lookahead != kUnbounded) {
    int32_t la = Saturate(static_cast<int64_t>(p.Lookahead) - static_cast<int64_t>(n));
    if (la > r.Lookahead) r.Lookahead = la;
  }
  return r;
}

WindowPair PairRolling(WindowPair l, WindowPair r, int32_t n) {
  int32_t la = l.Lookahead > r.Lookahead ? l.Lookahead : r.Lookahead;
  // Here n of 0 means the whole history, whereas Rolling returns its input unchanged.
  if (n == 0) return {kUnbounded, la};
  int32_t lb = l.Lookback > r.Lookback ? l.Lookback : r.Lookback;
  if (lb == kUnbounded) return {lb, la};
  int32_t grown = Saturate(static_cast<int64_t>(lb) + (static_cast<int64_t>(n) - 1));
  return {grown > lb ? grown : lb, la};
}

WindowPair RollingEwm(WindowPair p, double a) {
  if (a == 0) return p;
  int32_t k;
  if (a > 0 && a < 1) {
    // Counts the rows until the weight (1 - a)^k falls to about 1e-6: a of 0.5 gives 19.93, cut to
    // 19, so k is 18.
    k = Saturate(static_cast<int64_t>(TruncateToInt32(std::log(1e-6) / std::log(1 - a))) - 1);
  } else {
    k = Saturate(static_cast<int64_t>(TruncateToInt32(std::nearbyint(a))) - 1);
  }
  if (p.Lookback == kUnbounded) return p;
  int32_t lb = SaturatingAdd(p.Lookback, k);
  return {lb > p.Lookback ? lb : p.Lookback, p.Lookahead};
}

}  // namespace vantor::QlibWindow
