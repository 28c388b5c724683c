#pragma once

// The running moment state of the rolling variance and standard deviation (Welford steps, the guards
// and the drift repair), shared by the variance kernel and the nodes that mask on a window's spread.

#include <cmath>
#include <cstdint>

#include "core/rolling_window_state.h"

namespace vantor::rolling {
namespace {

// 2^-46: the relative size below which a variance is rounding noise of the mean of squares.
inline constexpr double kVarRelativeFloor = 1.4210854715202004e-14;

inline void AddM2(int32_t& count, double& mean, double& m2, double v) {
  const int32_t k = count + 1;
  const double d = v - mean;
  const double newMean = d / k + mean;
  const double prod = (v - newMean) * d;
  m2 = m2 + prod;
  mean = newMean;
  count = k;
}

inline void RemoveM2(int32_t& count, double& mean, double& m2, double v) {
  if (count <= 0) return;
  if (count == 1) {
    count = 0;
    mean = 0;
    m2 = 0;
    return;
  }
  const int32_t k = count - 1;
  const double d = v - mean;
  const double newMean = mean - d / k;
  const double prod = (v - newMean) * d;
  m2 = m2 - prod;
  if (m2 < 0) m2 = 0;
  mean = newMean;
  count = k;
}

inline double FromM2(int32_t count, double mean, double m2, bool std) {
  if (count < 2) return kNaN;
  double var = m2 / (count - 1);
  if (var < 0) var = 0;
  const double s = mean * mean + m2 / count;
  if (s > 0) {
    if (var <= (s * kVarRelativeFloor) * 0.1) var = 0;
  } else if (var < 1e-300) {
    var = 0;
  }
  return std ? std::sqrt(var) : var;
}

inline bool ConstantWindow(const double* x, int64_t first, int64_t last) {
  int64_t valid = 0;
  double ref = 0;
  for (int64_t j = first; j <= last; ++j) {
    const double v = x[j];
    if (IsNaN(v)) continue;
    if (valid == 0) {
      ref = v;
    } else if (v != ref) {
      return false;
    }
    ++valid;
  }
  return valid >= 2;
}

inline void RecomputeM2(const double* x, int64_t first, int64_t last, int32_t& count, double& mean, double& m2) {
  count = 0;
  mean = 0;
  m2 = 0;
  for (int64_t j = first; j <= last; ++j) {
    if (!IsNaN(x[j])) AddM2(count, mean, m2, x[j]);
  }
}

// sameRun >= 0 is the run of equal values among the last valid values added, which answers the
// constant-window test without a rescan; -1 rescans the window. fromRowZero: the state holds rows
// 0..i added in order and none removed, which is bit for bit what the drift repair would rebuild.
inline double FromM2Rolling(const double* x, int64_t first, int64_t i, int32_t& count, double& mean, double& m2,
                     bool std, int64_t sameRun = -1, bool fromRowZero = false) {
  if (count < 2) return kNaN;
  double var = m2 / (count - 1);
  if (var < 0) var = 0;
  double s = mean * mean + m2 / count;
  if (s > 0) {
    const double t = s * kVarRelativeFloor;
    if (var <= t * 0.1) return 0.0;
    if (var <= t && !fromRowZero) {
      // Drift repair: the running state may have lost the window's small spread; rebuild it.
      RecomputeM2(x, first, i, count, mean, m2);
      if (count < 2) return kNaN;
      var = m2 / (count - 1);
      if (var < 0) var = 0;
      s = mean * mean + m2 / count;
      if (s > 0 ? var <= (s * kVarRelativeFloor) * 0.1 : var < 1e-300) return 0.0;
    }
  } else if (var < 1e-300) {
    return 0.0;
  }
  if (var > 0 && var <= 1e-16 && (sameRun >= 0 ? count >= 2 && sameRun >= count : ConstantWindow(x, first, i)))
    var = 0;
  return std ? std::sqrt(var) : var;
}

// A window whose own sample standard deviation is at most this is treated as constant by the nodes.
inline constexpr double kNearConstantStd = 2e-5;

// sqrt(var) <= 2e-5 for a rolling variance var (NaN: not near constant).
inline bool NearConstantVariance(double var) { return RootOfQuotientAtMost(var, 1, kNearConstantStd); }

// 1 / count and 1 / (count - 1) for the count last asked about: the count changes only at a NaN, so
// the divisions are rare. Products with these decide comparisons far from their boundary only.
struct CountInverses {
  int32_t count = -1;
  double inv = 0, invLess = 0;
  [[gnu::always_inline]] void For(int32_t c) {
    if (c == count) [[likely]]
      return;
    count = c;
    inv = 1.0 / c;
    invLess = 1.0 / (c - 1);
  }
};

// Relative margin far above the rounding of a product with a rounded inverse (a few units in 2^-53).
inline constexpr double kApproxMargin = 1e-9;

// Welford state of a rolling window; infinities poison it (NaN mean and M2), so it is rebuilt from
// the window once the last one has left.
struct Moment2State {
  int32_t count = 0;
  double mean = 0;
  double m2 = 0;
  InfinityTracker inf;
  // Run of equal values among those added last: when it covers the window, the window is constant.
  int64_t same = 0;
  double prev = kNaN;
  CountInverses inverses;

  [[gnu::always_inline]] void Add(double v) {
    AddM2(count, mean, m2, v);
    inf.Add(v);
    same = v == prev ? same + 1 : 1;
    prev = v;
  }
  [[gnu::always_inline]] void Remove(double v) {
    RemoveM2(count, mean, m2, v);
    inf.Remove(v);
  }
  // The same for a value known to be finite (x - x == 0), which the infinity count never sees.
  [[gnu::always_inline]] void AddFinite(double v) {
    AddM2(count, mean, m2, v);
    same = v == prev ? same + 1 : 1;
    prev = v;
  }
  [[gnu::always_inline]] void RemoveFinite(double v) { RemoveM2(count, mean, m2, v); }
  // The guarded variance with every guard and the drift repair, as defined.
  double ExactValue(const WindowView& w) {
    const double r = FromM2Rolling(w.x, w.first, w.last, count, mean, m2, false, same, w.first == 0);
    // Values that have left can leave more residue in M2 than the guards absorb (after values near
    // 10, a window of 0.1s still shows a variance near 2e-14); a constant window is exactly 0.
    return r > 0 && count >= 2 && same >= count ? 0.0 : r;
  }
  // True when the guards of the rolling variance cannot fire for variance var (given exactly or as
  // m2 / (count - 1) up to a rounding): the mean of squares, taken with a product instead of its
  // division, is then clearly positive and var clearly above its relative floor.
  [[gnu::always_inline]] bool GuardsIdle(double var) {
    inverses.For(count);
    const double s = mean * mean + m2 * inverses.inv;
    // An infinite or NaN s fails the last test; the first keeps s clear of subnormal rounding.
    return s > 1e-280 && var > (s * kVarRelativeFloor) * (1 + kApproxMargin);
  }
  // The variance after the guards of the rolling variance; count >= 2.
  [[gnu::always_inline]] double Value(const WindowView& w) {
    if (inf.TakeRebuild()) [[unlikely]]
      RecomputeM2(w.x, w.first, w.last, count, mean, m2);
    if (count < 2) return kNaN;
    const double var = m2 / (count - 1);
    if (!GuardsIdle(var)) [[unlikely]]
      return ExactValue(w);
    // Only the constant-window rules remain: a run of equal values covering the window is 0.
    return same >= count ? 0.0 : var;
  }
  // NearConstantVariance(Value(w)) without the division where the answer is clear.
  [[gnu::always_inline]] bool Flat(const WindowView& w) {
    if (inf.TakeRebuild()) [[unlikely]]
      RecomputeM2(w.x, w.first, w.last, count, mean, m2);
    if (count < 2) return false;
    inverses.For(count);
    const double approx = m2 * inverses.invLess;
    if (!GuardsIdle(approx)) [[unlikely]]
      return NearConstantVariance(ExactValue(w));
    if (same >= count) return true;
    constexpr double kFlatVar = kNearConstantStd * kNearConstantStd;
    if (approx > kFlatVar * (1 + kApproxMargin)) return false;
    if (approx < kFlatVar * (1 - kApproxMargin)) return true;
    return NearConstantVariance(m2 / (count - 1));
  }
};

// The rolling variance of window n > 0 row by row, exactly as the variance kernel computes it: a window
// of two is the halved squared difference, any other the Welford state. Step(i) and Flat(i) must see
// i = 0, 1, ... (one of them per row).
class RollingVariance {
 public:
  RollingVariance(const double* x, int32_t n) : x_(x), n_(n) {}
  [[gnu::always_inline]] double Step(int64_t i) {
    if (n_ == 2) return Pair(i);
    return state_.Value(Advance(i));
  }
  // NearConstantVariance(Step(i)).
  [[gnu::always_inline]] bool Flat(int64_t i) {
    if (n_ == 2) return NearConstantVariance(Pair(i));
    return state_.Flat(Advance(i));
  }

 private:
  double Pair(int64_t i) const {
    if (i == 0 || IsNaN(x_[i]) || IsNaN(x_[i - 1])) return kNaN;
    const double d = x_[i] - x_[i - 1];
    return (d * d) * 0.5;
  }
  // The entering value before the leaving one.
  [[gnu::always_inline]] WindowView Advance(int64_t i) {
    const double v = x_[i];
    const int64_t out = i - n_;
    if (v - v == 0) [[likely]] {
      state_.AddFinite(v);
    } else if (!IsNaN(v)) {
      state_.Add(v);
    }
    if (out >= 0) {
      const double u = x_[out];
      if (u - u == 0) [[likely]] {
        state_.RemoveFinite(u);
      } else if (!IsNaN(u)) {
        state_.Remove(u);
      }
    }
    return WindowView{x_, out + 1 > 0 ? out + 1 : 0, i};
  }

  const double* x_;
  int32_t n_;
  Moment2State state_;
};

}  // namespace
}  // namespace vantor::rolling
