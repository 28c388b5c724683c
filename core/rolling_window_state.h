#pragma once

// Internal building blocks of the rolling kernels: the window driver and the add/remove-able states.

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/array.h"
#include "core/errors.h"

namespace vantor::rolling {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline bool IsNaN(double v) { return v != v; }
inline bool IsInf(double v) { return v == kInf || v == -kInf; }

[[noreturn]] inline void ThrowWindow() { throw ArgumentOutOfRangeError("window", "window must be >= 0."); }
inline void CheckWindow(int32_t n) {
  if (n < 0) ThrowWindow();
}

// Window rows first..last (inclusive) of the series the driver walks, for states that rescan.
struct WindowView {
  const double* x;
  int64_t first;
  int64_t last;
};

inline int64_t WindowFirst(int64_t i, int32_t n) {
  if (n == 0) return 0;
  int64_t f = i - n + 1;
  return f > 0 ? f : 0;
}

// min(n, rows) with n = 0 (expanding) meaning all rows: what a buffer over one window may need.
inline int64_t WindowCapacity(int32_t n, int64_t rows) { return n == 0 || n > rows ? rows : n; }

enum class Order { AddFirst, RemoveFirst };

// One walk over the rows: the entering value and the one leaving (row i - n) reach the state in the
// order the state's arithmetic is defined with; NaNs never reach it. y[i] = state.Value(window).
template <Order kOrder, class State>
void Drive(const double* x, int64_t rows, int32_t n, State& state, double* y) {
  for (int64_t i = 0; i < rows; ++i) {
    const double v = x[i];
    const int64_t out = n > 0 ? i - n : -1;
    if constexpr (kOrder == Order::RemoveFirst) {
      if (out >= 0 && !IsNaN(x[out])) state.Remove(x[out]);
      if (!IsNaN(v)) state.Add(v);
    } else {
      if (!IsNaN(v)) state.Add(v);
      if (out >= 0 && !IsNaN(x[out])) state.Remove(x[out]);
    }
    y[i] = state.Value(WindowView{x, out + 1 > 0 ? out + 1 : 0, i});
  }
}

// Exactly sqrt(a / m) <= c for a >= 0 (or NaN) and m > 0 finite, c a small positive constant: away
// from the boundary a product decides it; only near it (relative 1e-9, far more than the rounding of
// the quotient and the root) are the division and root taken. sqrt rounds monotonically, so a quotient
// clearly below c * c rounds to a root <= c and one clearly above it to a root > c.
inline bool RootOfQuotientAtMost(double a, double m, double c) {
  const double t = (c * c) * m;
  if (a < t * (1 - 1e-9)) return true;
  if (a > t * (1 + 1e-9)) return false;
  return std::sqrt(a / m) <= c;
}

// Neither value NaN nor infinite, in one test: x - x is 0 exactly for every finite x and NaN otherwise.
inline bool BothFinite(double u, double v) { return (u - u) + (v - v) == 0; }

// Counts infinities in the window so a state whose arithmetic they poison (Inf - Inf) can rebuild
// itself from the window once the last one has left. A state whose value can stay finite-signed
// beside a remaining infinity (a covariance is +-Inf, not NaN) asks for a rebuild at every departure.
class InfinityTracker {
 public:
  explicit InfinityTracker(bool everyDeparture = false) : everyDeparture_(everyDeparture) {}
  void Add(double v) {
    if (IsInf(v)) ++count_;
  }
  void Remove(double v) {
    if (IsInf(v)) {
      --count_;
      pending_ = true;
    }
  }
  // True once after an infinity has left (the last one, unless every departure counts).
  bool TakeRebuild() {
    const bool r = pending_ && (everyDeparture_ || count_ == 0);
    pending_ = false;
    return r;
  }

 private:
  int64_t count_ = 0;
  bool pending_ = false;
  bool everyDeparture_;
};

DoubleArray EmptyResult();
// A result array of rows elements for the caller to fill.
DoubleArray NewResult(int64_t rows, double*& out);

}  // namespace vantor::rolling
