// Shift, difference, sum, mean, count, variance and standard deviation.

#include <algorithm>
#include <cmath>

#include "core/rolling_ops.h"
#include "core/rolling_moment2.h"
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

// Finite running sum beside counts of +Inf and -Inf, so an infinity stops counting once it leaves.
struct SumState {
  // Adding an infinity to sum would leave NaN behind on removal (Inf - Inf), hence the separate
  // counts. A NaN must not be passed in, since it would stay in sum for good.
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
  // Infinities decide before the sum: both signs present give NaN, one sign gives that infinity.
  // With +Inf, 1 and 2 in the window the result is +Inf; once +Inf is removed the sum is 3 and the
  // mean 1.5.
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

// Checks a caller's row range against the series before a helper scans it.
void CheckRows(std::span<const double> x, int32_t first, int32_t last) {
  // An empty range passes whatever its bounds are, because no row will be read.
  if (last < first) return;
  if (first < 0 || static_cast<size_t>(last) >= x.size()) throw IndexOutOfRange();
}

}  // namespace

namespace {

// Rows lo..hi-1 of the output read row i - shift of the input; the rest are NaN.
struct ShiftRange {
  int64_t lo, hi, shift;
};

// For 5 rows, n = 2 gives lo 2 and hi 5, so row 2 reads row 0; n = -2 gives lo 0 and hi 3, so row
// 0 reads row 2. The clamps make the range empty when |n| exceeds the rows: n = 7 gives 5..5 and n
// = -7 gives 0..0.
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
    // A shift of 0 is a special case: it repeats the first row's value instead of returning the
    // input.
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
  // Both reads stay inside the input, since RangeOf keeps i - shift within 0..rows-1 for these
  // rows.
  for (int64_t i = r.lo; i < r.hi; ++i) y[i] = sub(in[i], in[i - r.shift]);
  std::fill(y + r.hi, y + rows, kNaN);
  return out;
}
}  // namespace

DoubleArray RollingOps::Delta(const DoubleArray& x, int32_t n) {
  return Difference(x, n, [](double a, double b) { return a - b; });
}

// Both operands are narrowed to float before subtracting, so small differences can vanish:
// 16777217 - 16777216 gives 0 here and 1 in Delta.
DoubleArray RollingOps::DeltaSingle(const DoubleArray& x, int32_t n) {
  return Difference(x, n, [](double a, double b) {
    return static_cast<double>(static_cast<float>(a) - static_cast<float>(b));
  });
}

DoubleArray RollingOps::RollingSumMeanCore(const DoubleArray& x, int32_t n, bool mean) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  // An empty series has already returned, so its n is not checked.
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

// Chooses between three methods: n = 0 accumulates from the first row, n = 2 uses a closed form,
// and other windows slide a Welford state. Rows with fewer than two valid values give NaN, so n =
// 1 yields NaN throughout.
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
      // NaN rows are skipped but still get an output from the values so far. Nothing is ever
      // removed here, so an infinity turns its own row and all later ones into NaN.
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
      // The sample variance of two values is half their squared difference: 3 and 5 have mean 4
      // and squared deviations 1 + 1 over 1, which is 2, and 2 * 2 * 0.5 is 2 as well. Equal
      // finite values give exactly 0.
      const double var = (d * d) * 0.5;
      y[i] = std ? std::sqrt(var) : var;
    }
  } else {
    // Carries its state from row to row, so the loops below must visit each row once, in ascending
    // order.
    RollingVariance var(in, n);
    if (std) {
      for (int64_t i = 0; i < rows; ++i) y[i] = std::sqrt(var.Step(i));
    } else {
      for (int64_t i = 0; i < rows; ++i) y[i] = var.Step(i);
    }
  }
  return out;
}

void RollingOps::AddMoment2(int32_t& count, double& mean, double& m2, double value) { AddM2(count, mean, m2, value); }

// Removing the last value resets the state to zeros, and a count of 0 or less is left untouched.
// The value must have been added earlier; this is not checked.
void RollingOps::RemoveMoment2(int32_t& count, double& mean, double& m2, double value) {
  RemoveM2(count, mean, m2, value);
}

// Sees only the moments, so it cannot rebuild them from the window as VarStdFromM2Rolling can.
double RollingOps::VarStdFromM2(int32_t count, double mean, double m2, bool std) {
  return FromM2(count, mean, m2, std);
}

// count, mean and m2 must describe the window ending at row i. They may be rewritten: when the
// variance is tiny beside the mean of squares, they are recomputed from x to remove drift. A
// negative n is treated as 0.
double RollingOps::VarStdFromM2Rolling(std::span<const double> x, int32_t n, int32_t i, int32_t& count,
                                       double& mean, double& m2, bool std) {
  if (i < 0 || static_cast<size_t>(i) >= x.size()) throw IndexOutOfRange();
  return FromM2Rolling(x.data(), WindowFirst(i, n > 0 ? n : 0), i, count, mean, m2, std);
}

// NaNs are skipped and at least two valid values are needed: 3, NaN, 3 is constant, while 3, NaN
// is not.
bool RollingOps::IsConstantWindow(std::span<const double> x, int32_t first, int32_t last) {
  if (last < first) return false;
  CheckRows(x, first, last);
  return ConstantWindow(x.data(), first, last);
}

// Overwrites the caller's state with one built from rows first..last, both included; an empty
// range leaves it all zero.
void RollingOps::RecomputeMoment2Window(std::span<const double> x, int32_t first, int32_t last, int32_t& count,
                                        double& mean, double& m2) {
  CheckRows(x, first, last);
  RecomputeM2(x.data(), first, last, count, mean, m2);
}

}  // namespace vantor
