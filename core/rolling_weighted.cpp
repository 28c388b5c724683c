// Linearly weighted and exponential means.

#include <cmath>
#include <memory>

#include "core/rolling_ops.h"
#include "core/rolling_window_state.h"

namespace vantor {

using namespace rolling;

namespace {

// Weight d / W of offset d (1 = oldest) in a window of L rows, W = L (L + 1) / 2.
inline double WindowNorm(int64_t len) { return static_cast<double>(len * (len + 1)) * 0.5; }

}  // namespace

DoubleArray RollingOps::Wma(const DoubleArray& x, int32_t n) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  const double* in = x.Data();
  double* y;
  DoubleArray out = NewResult(rows, y);
  // Full windows share one set of weights; the shorter prefix windows compute theirs.
  const int64_t full = n == 0 || n > rows ? 0 : n;
  std::unique_ptr<double[]> weights;
  if (full > 0) {
    weights.reset(new double[static_cast<size_t>(full)]);
    const double w = WindowNorm(full);
    for (int64_t d = 1; d <= full; ++d) weights[d - 1] = static_cast<double>(d) / w;
  }
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t first = WindowFirst(i, n);
    const int64_t len = i - first + 1;
    double acc = 0;
    int64_t valid = 0;
    if (len == full) {
      for (int64_t d = 0; d < len; ++d) {
        const double v = in[first + d];
        if (IsNaN(v)) continue;
        acc += weights[d] * v;
        ++valid;
      }
    } else {
      const double w = WindowNorm(len);
      for (int64_t d = 1; d <= len; ++d) {
        const double v = in[first + d - 1];
        if (IsNaN(v)) continue;
        acc += (static_cast<double>(d) / w) * v;
        ++valid;
      }
    }
    y[i] = valid == 0 ? kNaN : acc / static_cast<double>(valid);
  }
  return out;
}

DoubleArray RollingOps::Ema(const DoubleArray& x, double n) {
  if (x.Size() == 0) return EmptyResult();
  if (n == 0) return ExpandingCustomEma(x);
  if (n > 0 && n < 1) return EwmMean(x, n, false);
  if (n < 0) throw ArgumentOutOfRangeError("n", "N must be >= 0.");
  // A span; NaN and +Infinity arrive here and fail on the smoothing factor they give.
  return EwmMean(x, 2 / (n + 1), false);
}

DoubleArray RollingOps::EwmMean(const DoubleArray& x, double alpha, bool ignoreNa) {
  if (!(alpha > 0 && alpha <= 1)) throw ArgumentOutOfRangeError("alpha", "alpha must be in (0, 1].");
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  const double* in = x.Data();
  double* y;
  DoubleArray out = NewResult(rows, y);
  const double f = 1 - alpha;
  // With alpha = 1 the past has weight 0; an infinite past would still give Inf * 0 = NaN, so the
  // decayed sum is the signed zero a finite one gives.
  auto decay = [f](double v) { return f == 0 ? std::copysign(0.0, v) : v * f; };
  double num = 0, den = 0;
  for (int64_t i = 0; i < rows; ++i) {
    const double v = in[i];
    if (!IsNaN(v)) {
      num = decay(num) + v;
      den = decay(den) + 1;
      y[i] = num / den;
      continue;
    }
    if (!ignoreNa) {
      num = decay(num);
      den = decay(den);
    }
    y[i] = den == 0 ? kNaN : num / den;
  }
  return out;
}

DoubleArray RollingOps::ExpandingCustomEma(const DoubleArray& x) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  const double* in = x.Data();
  double* y;
  DoubleArray out = NewResult(rows, y);
  // Both the factor and the normaliser depend on the prefix length, so every row reweights its prefix.
  bool anyValid = false;
  for (int64_t i = 0; i < rows; ++i) {
    anyValid = anyValid || !IsNaN(in[i]);
    if (!anyValid) {
      y[i] = kNaN;
      continue;
    }
    const double len = static_cast<double>(i + 1);
    const double a = 1 - 2 / (len + 1);
    const double z = a == 1 ? len : (1 - std::pow(a, len)) / (1 - a);
    double acc = 0;
    for (int64_t j = 0; j <= i; ++j) {
      if (IsNaN(in[j])) continue;
      acc += (std::pow(a, static_cast<double>(i - j)) / z) * in[j];
    }
    y[i] = acc;
  }
  return out;
}

}  // namespace vantor
