// Shift, difference, sum, mean, count, variance and standard deviation.

#include <algorithm>
#include <cmath>

#include "core/rolling_ops.h"
#include "core/rolling_window_state.h"

namespace vantor {

namespace rolling {

DoubleArray EmptyResult() {
  static const DoubleArray empty = DoubleArray::FromVector({});
  return empty;
}

DoubleArray NewResult(int64_t rows, double*& out) { return DoubleArray::Allocate(static_cast<int32_t>(rows), out); }

}  // namespace rolling

using namespace rolling;

namespace {

// 2^-46: the relative size below which a variance is rounding noise of the mean of squares.
constexpr double kVarRelativeFloor = 1.4210854715202004e-14;

// Finite running sum beside counts of +Inf and -Inf, so an infinity stops counting once it leaves.
struct SumState {
  double sum = 0;
  int64_t count = 0;
  int64_t posInf = 0;
  int64_t negInf = 0;
  bool mean = false;

  void Add(double v) {
    ++count;
    if (v == kInf) {
      ++posInf;
    } else if (v == -kInf) {
      ++negInf;
    } else {
      sum += v;
    }
  }
  void Remove(double v) {
    --count;
    if (v == kInf) {
      --posInf;
    } else if (v == -kInf) {
      --negInf;
    } else {
      sum -= v;
    }
  }
  double Value(const WindowView&) const {
    if (count == 0) return kNaN;
    if (posInf > 0) return negInf > 0 ? kNaN : kInf;
    if (negInf > 0) return -kInf;
    return mean ? sum / static_cast<double>(count) : sum;
  }
};

struct CountState {
  int64_t count = 0;
  void Add(double) { ++count; }
  void Remove(double) { --count; }
  double Value(const WindowView&) const { return static_cast<double>(count); }
};

void AddM2(int32_t& count, double& mean, double& m2, double v) {
  const int32_t k = count + 1;
  const double d = v - mean;
  const double newMean = d / k + mean;
  const double prod = (v - newMean) * d;
  m2 = m2 + prod;
  mean = newMean;
  count = k;
}

void RemoveM2(int32_t& count, double& mean, double& m2, double v) {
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

double FromM2(int32_t count, double mean, double m2, bool std) {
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

bool ConstantWindow(const double* x, int64_t first, int64_t last) {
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

void RecomputeM2(const double* x, int64_t first, int64_t last, int32_t& count, double& mean, double& m2) {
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
double FromM2Rolling(const double* x, int64_t first, int64_t i, int32_t& count, double& mean, double& m2,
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

// Welford state of a rolling window; infinities poison it (NaN mean and M2), so it is rebuilt from
// the window once the last one has left.
struct Moment2State {
  int32_t count = 0;
  double mean = 0;
  double m2 = 0;
  bool std = false;
  InfinityTracker inf;
  // Run of equal values among those added last: when it covers the window, the window is constant.
  int64_t same = 0;
  double prev = kNaN;

  void Add(double v) {
    AddM2(count, mean, m2, v);
    inf.Add(v);
    same = v == prev ? same + 1 : 1;
    prev = v;
  }
  void Remove(double v) {
    RemoveM2(count, mean, m2, v);
    inf.Remove(v);
  }
  double Value(const WindowView& w) {
    if (inf.TakeRebuild()) RecomputeM2(w.x, w.first, w.last, count, mean, m2);
    const double r = FromM2Rolling(w.x, w.first, w.last, count, mean, m2, std, same, w.first == 0);
    // Values that have left can leave more residue in M2 than the guards absorb (after values near
    // 10, a window of 0.1s still shows a variance near 2e-14); a constant window is exactly 0.
    return r > 0 && count >= 2 && same >= count ? 0.0 : r;
  }
};

// Checks a caller's row range against the series before a helper scans it.
void CheckRows(std::span<const double> x, int32_t first, int32_t last) {
  if (last < first) return;
  if (first < 0 || static_cast<size_t>(last) >= x.size()) throw IndexOutOfRange();
}

}  // namespace

namespace {

// Rows lo..hi-1 of the output read row i - shift of the input; the rest are NaN.
struct ShiftRange {
  int64_t lo, hi, shift;
};

ShiftRange RangeOf(int64_t rows, int32_t n) {
  if (n == 0) return {0, rows, 0};
  const int64_t shift = n;
  int64_t lo = shift > 0 ? shift : 0;
  int64_t hi = shift < 0 ? rows + shift : rows;
  if (lo > rows) lo = rows;
  if (hi < lo) hi = lo;
  return {lo, hi, shift};
}

}  // namespace

DoubleArray RollingOps::Ref(const DoubleArray& x, int32_t n) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  const double* in = x.Data();
  double* y;
  DoubleArray out = NewResult(rows, y);
  if (n == 0) {
    std::fill(y, y + rows, in[0]);
    return out;
  }
  const ShiftRange r = RangeOf(rows, n);
  std::fill(y, y + r.lo, kNaN);
  // With |n| > rows nothing is copied, and in + (lo - shift) would point outside the input.
  if (r.lo < r.hi) std::copy(in + (r.lo - r.shift), in + (r.hi - r.shift), y + r.lo);
  std::fill(y + r.hi, y + rows, kNaN);
  return out;
}

namespace {
// x[i] - x[i - n] (x[i] - x[0] for n = 0), with the subtraction of the caller's precision.
template <class Sub>
DoubleArray Difference(const DoubleArray& x, int32_t n, Sub sub) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  const double* in = x.Data();
  double* y;
  DoubleArray out = NewResult(rows, y);
  if (n == 0) {
    const double first = in[0];
    for (int64_t i = 0; i < rows; ++i) y[i] = sub(in[i], first);
    return out;
  }
  const ShiftRange r = RangeOf(rows, n);
  std::fill(y, y + r.lo, kNaN);
  for (int64_t i = r.lo; i < r.hi; ++i) y[i] = sub(in[i], in[i - r.shift]);
  std::fill(y + r.hi, y + rows, kNaN);
  return out;
}
}  // namespace

DoubleArray RollingOps::Delta(const DoubleArray& x, int32_t n) {
  return Difference(x, n, [](double a, double b) { return a - b; });
}

DoubleArray RollingOps::DeltaSingle(const DoubleArray& x, int32_t n) {
  return Difference(x, n, [](double a, double b) {
    return static_cast<double>(static_cast<float>(a) - static_cast<float>(b));
  });
}

DoubleArray RollingOps::RollingSumMeanCore(const DoubleArray& x, int32_t n, bool mean) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  double* y;
  DoubleArray out = NewResult(rows, y);
  SumState state;
  state.mean = mean;
  Drive<Order::AddFirst>(x.Data(), rows, n, state, y);
  return out;
}

DoubleArray RollingOps::Count(const DoubleArray& x, int32_t n) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  double* y;
  DoubleArray out = NewResult(rows, y);
  CountState state;
  Drive<Order::AddFirst>(x.Data(), rows, n, state, y);
  return out;
}

DoubleArray RollingOps::RollingVarStdCore(const DoubleArray& x, int32_t n, bool std) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  const double* in = x.Data();
  double* y;
  DoubleArray out = NewResult(rows, y);
  if (n == 0) {
    int32_t count = 0;
    double mean = 0, m2 = 0;
    for (int64_t i = 0; i < rows; ++i) {
      if (!IsNaN(in[i])) AddM2(count, mean, m2, in[i]);
      y[i] = FromM2(count, mean, m2, std);
    }
  } else if (n == 2) {
    y[0] = kNaN;
    for (int64_t i = 1; i < rows; ++i) {
      if (IsNaN(in[i]) || IsNaN(in[i - 1])) {
        y[i] = kNaN;
        continue;
      }
      const double d = in[i] - in[i - 1];
      const double var = (d * d) * 0.5;
      y[i] = std ? std::sqrt(var) : var;
    }
  } else {
    Moment2State state;
    state.std = std;
    Drive<Order::AddFirst>(in, rows, n, state, y);
  }
  return out;
}

void RollingOps::AddMoment2(int32_t& count, double& mean, double& m2, double value) { AddM2(count, mean, m2, value); }

void RollingOps::RemoveMoment2(int32_t& count, double& mean, double& m2, double value) {
  RemoveM2(count, mean, m2, value);
}

double RollingOps::VarStdFromM2(int32_t count, double mean, double m2, bool std) {
  return FromM2(count, mean, m2, std);
}

double RollingOps::VarStdFromM2Rolling(std::span<const double> x, int32_t n, int32_t i, int32_t& count,
                                       double& mean, double& m2, bool std) {
  if (i < 0 || static_cast<size_t>(i) >= x.size()) throw IndexOutOfRange();
  return FromM2Rolling(x.data(), WindowFirst(i, n > 0 ? n : 0), i, count, mean, m2, std);
}

bool RollingOps::IsConstantWindow(std::span<const double> x, int32_t first, int32_t last) {
  if (last < first) return false;
  CheckRows(x, first, last);
  return ConstantWindow(x.data(), first, last);
}

void RollingOps::RecomputeMoment2Window(std::span<const double> x, int32_t first, int32_t last, int32_t& count,
                                        double& mean, double& m2) {
  CheckRows(x, first, last);
  RecomputeM2(x.data(), first, last, count, mean, m2);
}

}  // namespace vantor
