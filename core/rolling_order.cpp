// Order statistics over a window: extrema and their positions, quantiles, rank, mean absolute deviation.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "core/rolling_ops.h"
#include "core/rolling_order.h"
#include "core/rolling_window_state.h"

namespace vantor {

using namespace rolling;

DoubleArray RollingOps::RollingExtrema(const DoubleArray& x, int32_t n, bool isMax) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  const double* in = x.Data();
  double* y;
  DoubleArray out = NewResult(rows, y);
  if (n == 0) {
    double best = kNaN;
    for (int64_t i = 0; i < rows; ++i) {
      const double v = in[i];
      if (!IsNaN(v) && (IsNaN(best) || Better(v, best, isMax))) best = v;
      y[i] = best;
    }
    return out;
  }
  IndexRing queue(WindowCapacity(n, rows));
  int64_t valid = 0;
  for (int64_t i = 0; i < rows; ++i) {
    queue.DropBefore(i - n + 1);
    const double v = in[i];
    if (!IsNaN(v)) {
      // Only strictly better values displace, so the earliest of equal values stays in front.
      while (!queue.Empty() && Better(v, in[queue.Back()], isMax)) queue.PopBack();
      queue.PushBack(i);
      ++valid;
    }
    if (i - n >= 0 && !IsNaN(in[i - n])) --valid;
    y[i] = valid > 0 ? in[queue.Front()] : kNaN;
  }
  return out;
}

DoubleArray RollingOps::RollingIdxExtrema(const DoubleArray& x, int32_t n, bool isMax) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  const double* in = x.Data();
  double* y;
  DoubleArray out = NewResult(rows, y);
  if (n == 0) {
    int64_t best = -1, firstNaN = -1;
    for (int64_t i = 0; i < rows; ++i) {
      const double v = in[i];
      if (IsNaN(v)) {
        if (firstNaN < 0) firstNaN = i;
      } else if (best < 0 || Better(v, in[best], isMax)) {
        best = i;
      }
      y[i] = best < 0 ? kNaN : static_cast<double>((firstNaN >= 0 ? firstNaN : best) + 1);
    }
    return out;
  }
  const int64_t cap = WindowCapacity(n, rows);
  IndexRing queue(cap), nans(cap);
  int64_t valid = 0;
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t first = WindowFirst(i, n);
    queue.DropBefore(first);
    nans.DropBefore(first);
    const double v = in[i];
    if (IsNaN(v)) {
      nans.PushBack(i);
    } else {
      while (!queue.Empty() && Better(v, in[queue.Back()], isMax)) queue.PopBack();
      queue.PushBack(i);
      ++valid;
    }
    if (i - n >= 0 && !IsNaN(in[i - n])) --valid;
    if (valid == 0) {
      y[i] = kNaN;
    } else {
      // A NaN in the window ranks as the extreme.
      const int64_t at = nans.Empty() ? queue.Front() : nans.Front();
      y[i] = static_cast<double>(at - first + 1);
    }
  }
  return out;
}

DoubleArray RollingOps::Quantile(const DoubleArray& x, int32_t n, double q) {
  if (!(q >= 0 && q <= 1)) throw ArgumentOutOfRangeError("q", "q must be in [0, 1].");
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  double* y;
  DoubleArray out = NewResult(rows, y);
  WithOrdered(x.Data(), rows, n, y, [q](const auto& ord, double) {
    return QuantileOfSorted([&ord](int64_t k) { return ord.At(k); }, ord.Size(), q);
  });
  return out;
}

DoubleArray RollingOps::Rank(const DoubleArray& x, int32_t n) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  double* y;
  DoubleArray out = NewResult(rows, y);
  WithOrdered(x.Data(), rows, n, y, [](const auto& ord, double v) {
    if (IsNaN(v)) return kNaN;
    const int64_t less = ord.CountLess(v);
    const int64_t equal = ord.CountLessEqual(v) - less;
    return (static_cast<double>(less) + static_cast<double>(equal + 1) * 0.5) / static_cast<double>(ord.Size());
  });
  return out;
}

DoubleArray RollingOps::Mad(const DoubleArray& x, int32_t n) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  const double* in = x.Data();
  double* y;
  DoubleArray out = NewResult(rows, y);
  // Both passes rescan the window, left to right, so every row sees the same sums a fresh scan gives.
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t first = WindowFirst(i, n);
    double sum = 0;
    int64_t count = 0;
    for (int64_t j = first; j <= i; ++j) {
      if (IsNaN(in[j])) continue;
      sum += in[j];
      ++count;
    }
    if (count == 0) {
      y[i] = kNaN;
      continue;
    }
    const double c = static_cast<double>(count);
    const double m = sum / c;
    double total = 0;
    for (int64_t j = first; j <= i; ++j) {
      if (!IsNaN(in[j])) total += std::fabs(in[j] - m);
    }
    y[i] = total / c;
  }
  return out;
}

}  // namespace vantor
