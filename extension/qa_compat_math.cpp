/*
 * Computes rolling, exponentially weighted and whole-window statistics that aim to reproduce
 * pandas, numpy and scipy results, with NaN as the missing value. A rolling call allocates its
 * output, then one shared walk moves the window down the rows and drives a channel object that
 * resets, removes, adds and emits. The channel keeps the running state and passes each value to
 * the static add, remove and calc routines. Those routines rely on the order of the walk: a state
 * is reset before its first add, and a value is removed only after it was added. The remaining
 * functions are stateless and work on a single window or column.
 */
#include "extension/qa_compat_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/rolling_ops.h"

namespace vantor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// float64 machine epsilon, the scale of scipy's degenerate-variance test.
constexpr double kEpsilon = 2.220446049250313e-16;

// Only NaN differs from itself. This needs IEEE comparisons, so a finite-math build option could
// fold the test to false.
inline bool IsNaN(double v) { return v != v; }

DoubleArray NewArray(int64_t rows, double*& out) { return DoubleArray::Allocate(static_cast<int32_t>(rows), out); }

// The run of equal values among those added last: NaN neither breaks nor extends it.
template <class State>
inline void TrackRun(double v, State& s) {
  // After a reset to 5, adding 5, 5, 7 gives run lengths 1, 2, 1. Removal does not shorten the
  // run, so it can exceed the window's count; that is why the calc routines compare with >= and
  // not with ==.
  s.RunLength = v == s.PrevValue ? s.RunLength + 1 : 1;
  s.PrevValue = v;
}

// One walk over the rows in the reference order: a window that shares no row with the previous one
// (every row for a window of 1) is rebuilt from scratch, otherwise the leaving value goes out before
// the entering one comes in. The channels hold the states and know each row's values.
template <class Channels>
void WalkLikePandas(int64_t rows, int32_t window, Channels& c) {
  int64_t prevStart = 0;
  for (int64_t i = 0; i < rows; ++i) {
    // A window of 0 or less never drops a row and so expands from row 0. Window 3 at row 5 starts
    // at row 3.
    const int64_t start = window <= 0 ? 0 : std::max<int64_t>(0, i - window + 1);
    if (i == 0 || start >= i) {
      // Reset must come before the adds, because it clears the sums and compensation terms left by
      // the previous window.
      c.Reset(start);
      for (int64_t j = start; j <= i; ++j) c.Add(j);
    } else {
      // With window 3, moving to row 3 shifts the start from 0 to 1, so row 0 goes out and then
      // row 3 comes in. While the window is still filling, the two starts are equal and nothing is
      // removed. Swapping the two steps would change the rounding.
      for (int64_t j = prevStart; j < start; ++j) c.Remove(j);
      c.Add(i);
    }
    prevStart = start;
    c.Emit(i);
  }
}

// Seeds the run with the window's first value at length 0, so adding that value next makes the run
// 1. A NaN seed equals nothing, so the first real value also starts a run of 1.
template <class State>
void ResetState(State& s, double first) {
  s = State{};
  s.PrevValue = first;
  s.RunLength = 0;
}

// Adapts one column to the walk. The add and remove routines are template arguments, so they are
// bound at compile time and can be inlined in the row loop. Callers initialise x, y and calc by
// position, so the field order matters.
template <class State, void (*kAdd)(double, State&), void (*kRemove)(double, State&), class Calc>
struct OneSeries {
  const double* x;
  double* y;
  Calc calc;
  State s{};
  void Reset(int64_t j) { ResetState(s, x[j]); }
  void Add(int64_t j) { kAdd(x[j], s); }
  void Remove(int64_t j) { kRemove(x[j], s); }
  void Emit(int64_t i) { y[i] = calc(s); }
};

template <class State, void (*kAdd)(double, State&), void (*kRemove)(double, State&), class Calc>
DoubleArray RollOne(const DoubleArray& values, int32_t window, Calc calc) {
  double* y;
  DoubleArray out = NewArray(values.Size(), y);
  // The channel borrows raw pointers into values and out, so both arrays must stay alive until the
  // walk ends.
  OneSeries<State, kAdd, kRemove, Calc> c{values.Data(), y, calc};
  WalkLikePandas(values.Size(), window, c);
  return out;
}

void CheckSameLength(int64_t a, int64_t b, const char* message) {
  if (a != b) throw InvalidArgumentError(message);
}

// One row of the pairwise inputs: a value missing on either side removes the row from both.
struct PairRow {
  // The valid flag is a double so that it can run through the same summing routine as the data.
  double xs, ys, xy, valid;
};

// Infinities count as missing too. The pair (2, 3) gives 2, 3, 6 and valid 1, while (2, NaN) gives
// NaN for all three values and valid 0.
inline PairRow PreparePair(double x, double y) {
  double a = QaCompatMath::NormalizeRollingValue(x);
  double b = QaCompatMath::NormalizeRollingValue(y);
  const bool ok = !IsNaN(a) && !IsNaN(b);
  if (!ok) a = b = kNaN;
  return {a, b, a * b, ok ? 1.0 : 0.0};
}

// The rolling means of xy, x and y, the count of pairs and (for the correlation) the two variances in
// one walk; each state sees exactly the values and order of its own rolling routine, so the bits are
// those of the separate passes, without their intermediate arrays.
template <bool kCorr>
struct PairChannels {
  const double* x;
  const double* y;
  double* out;
  // The means use minPeriods as given; the variances use varMinPeriods, which WalkPair raises to
  // at least 1.
  int32_t minPeriods, varMinPeriods, ddof;
  QaMeanState mxy{}, mx{}, my{};
  QaSumState count{};
  QaVarState vx{}, vy{};

  void Reset(int64_t j) {
    const PairRow r = PreparePair(x[j], y[j]);
    ResetState(mxy, r.xy);
    ResetState(mx, r.xs);
    ResetState(my, r.ys);
    ResetState(count, r.valid);
    if constexpr (kCorr) {
      ResetState(vx, r.xs);
      ResetState(vy, r.ys);
    }
  }
  void Add(int64_t j) {
    const PairRow r = PreparePair(x[j], y[j]);
    QaCompatMath::AddMean(r.xy, mxy);
    QaCompatMath::AddMean(r.xs, mx);
    QaCompatMath::AddMean(r.ys, my);
    QaCompatMath::AddSum(r.valid, count);
    if constexpr (kCorr) {
      QaCompatMath::AddVar(r.xs, vx);
      QaCompatMath::AddVar(r.ys, vy);
    }
  }
  // Rebuilds the pair from the inputs instead of storing it, so x and y must not change during the
  // walk; otherwise a value other than the one added would be taken out.
  void Remove(int64_t j) {
    const PairRow r = PreparePair(x[j], y[j]);
    QaCompatMath::RemoveMean(r.xy, mxy);
    QaCompatMath::RemoveMean(r.xs, mx);
    QaCompatMath::RemoveMean(r.ys, my);
    QaCompatMath::RemoveSum(r.valid, count);
    if constexpr (kCorr) {
      QaCompatMath::RemoveVar(r.xs, vx);
      QaCompatMath::RemoveVar(r.ys, vy);
    }
  }
  void Emit(int64_t i) {
    // The flag is 0 or 1 and never NaN, so the state counts every row in the window while its sum
    // counts the valid pairs: 4 rows with one missing give c = 3.
    const double c = QaCompatMath::CalcSum(0, count);
    // Covariance is the mean of the products less the product of the means, rescaled from a
    // divisor of c to c - ddof. For x = 1, 2, 3 and y = 2, 4, 6 with ddof 1, that is (28/3 - 2 *
    // 4) * 3/2 = 2.
    const double num = (QaCompatMath::CalcMean(minPeriods, mxy) -
                        QaCompatMath::CalcMean(minPeriods, mx) * QaCompatMath::CalcMean(minPeriods, my)) *
                       (c / (c - ddof));
    if constexpr (kCorr) {
      // Numerator and variances use the same ddof, so its effect cancels. In the example above the
      // variances are 1 and 4, giving 2 / sqrt(4) = 1.
      out[i] = num / std::sqrt(QaCompatMath::CalcVar(varMinPeriods, ddof, vx) *
                               QaCompatMath::CalcVar(varMinPeriods, ddof, vy));
    } else {
      out[i] = num;
    }
  }
};

// The walks that fuse get a clone for processors with FMA instructions: the same single rounding as the
// library call it replaces, in about two thirds of the time. Nothing else is contracted in the clone.
// Plain walk, same bits, where clones cannot be had: clang refuses target_clones together with flatten, and
// under ThreadSanitizer the clone resolver runs before the sanitizer's runtime is up and crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__FMA__) && !defined(__SANITIZE_THREAD__)
#define VN_FUSED_WALK __attribute__((target_clones("fma", "default"), flatten))
#else
#define VN_FUSED_WALK __attribute__((flatten))
#endif

// The flatten attribute inlines the whole call tree here, which lets the fma clone turn the
// std::fma calls inside AddVar and RemoveVar into instructions. Without it those routines would
// keep their baseline build.
VN_FUSED_WALK void WalkVar(const double* x, int64_t rows, int32_t window, int32_t minPeriods, int32_t ddof, bool root,
                           double* y) {
  const auto calc = [minPeriods, ddof, root](const QaVarState& s) {
    const double v = QaCompatMath::CalcVar(minPeriods, ddof, s);
    return root ? QaCompatMath::SqrtLikePandas(v) : v;
  };
  OneSeries<QaVarState, QaCompatMath::AddVar, QaCompatMath::RemoveVar, decltype(calc)> c{x, y, calc};
  WalkLikePandas(rows, window, c);
}

template <bool kCorr>
void WalkPair(const double* x, const double* y, int64_t rows, int32_t window, int32_t minPeriods, int32_t ddof,
              double* out) {
  PairChannels<kCorr> c{x, y, out, minPeriods, minPeriods <= 0 ? 1 : minPeriods, ddof};
  WalkLikePandas(rows, window, c);
}

// Needs no clone: without the variance states this walk never reaches std::fma.
void WalkCov(const double* x, const double* y, int64_t rows, int32_t window, int32_t minPeriods, int32_t ddof,
             double* out) {
  WalkPair<false>(x, y, rows, window, minPeriods, ddof, out);
}

VN_FUSED_WALK void WalkCorr(const double* x, const double* y, int64_t rows, int32_t window, int32_t minPeriods,
                            int32_t ddof, double* out) {
  WalkPair<true>(x, y, rows, window, minPeriods, ddof, out);
}

// A minPeriods of 0 or less becomes 1, so an empty window yields NaN.
DoubleArray RollVar(const DoubleArray& values, int32_t window, int32_t minPeriods, int32_t ddof, bool root) {
  double* y;
  DoubleArray out = NewArray(values.Size(), y);
  WalkVar(values.Data(), values.Size(), window, minPeriods <= 0 ? 1 : minPeriods, ddof, root, y);
  return out;
}

template <void (*kWalk)(const double*, const double*, int64_t, int32_t, int32_t, int32_t, double*)>
DoubleArray RollPair(const DoubleArray& x, const DoubleArray& y, int32_t window, int32_t minPeriods, int32_t ddof) {
  // The walk indexes both arrays by the length of x, so a shorter y would be read past its end.
  CheckSameLength(x.Size(), y.Size(), "x/y lengths must match.");
  double* out;
  DoubleArray result = NewArray(x.Size(), out);
  kWalk(x.Data(), y.Data(), x.Size(), window, minPeriods, ddof, out);
  return result;
}

}  // namespace

double QaCompatMath::NormalizeRollingValue(double value) {
  return IsNaN(value) || value == kInf || value == -kInf ? kNaN : value;
}

// Copies the first rowCount rows into a new column, with infinities turned into NaN. A rowCount
// that is negative or larger than the series is refused, for a scalar as well.
DoubleArray QaCompatMath::MaterializeNormalizedRollingSeries(const FactorSeries& series, int32_t rowCount) {
  if (rowCount < 0) throw ArgumentOutOfRangeError("rowCount");
  double* y;
  if (series.IsScalar()) {
    if (rowCount > series.Length()) throw ArgumentOutOfRangeError("rowCount");
    const double v = NormalizeRollingValue(series.GetDouble(0));
    DoubleArray out = NewArray(rowCount, y);
    std::fill(y, y + rowCount, v);
    return out;
  }
  if (series.Kind() == FactorValueKind::Bool) {
    const BoolArray& b = series.Bools();
    if (rowCount > b.Size()) throw ArgumentOutOfRangeError("rowCount");
    DoubleArray out = NewArray(rowCount, y);
    for (int32_t i = 0; i < rowCount; ++i) y[i] = b[i] ? 1.0 : 0.0;
    return out;
  }
  const DoubleArray& d = series.Doubles();
  if (rowCount > d.Size()) throw ArgumentOutOfRangeError("rowCount");
  DoubleArray out = NewArray(rowCount, y);
  const double* x = d.Data();
  for (int32_t i = 0; i < rowCount; ++i) y[i] = NormalizeRollingValue(x[i]);
  return out;
}

double QaCompatMath::SqrtLikePandas(double value) {
  if (IsNaN(value)) return kNaN;
  // Rounding can leave a variance slightly below zero; it counts as 0 here, where std::sqrt would
  // give NaN.
  return value < 0 ? 0.0 : std::sqrt(value);
}

DoubleArray QaCompatMath::StdFromVarianceLikePandas(const DoubleArray& variance) {
  double* y;
  DoubleArray out = NewArray(variance.Size(), y);
  const double* x = variance.Data();
  for (int32_t i = 0; i < variance.Size(); ++i) y[i] = SqrtLikePandas(x[i]);
  return out;
}

// Kahan summation: the part lost in rounding is kept and handed to the next add. With a sum of
// 1e16, adding 1 changes nothing but leaves a compensation of -1; adding 1 again then uses y = 2
// and reaches 1e16 + 2.
void QaCompatMath::AddSum(double value, QaSumState& s) {
  if (IsNaN(value)) return;
  ++s.Count;
  const double y = value - s.AddCompensation;
  const double t = s.Sum + y;
  s.AddCompensation = (t - s.Sum) - y;
  s.Sum = t;
  TrackRun(value, s);
}

// Removal has its own compensation term. Sharing the one used for adding would change the
// resulting bits.
void QaCompatMath::RemoveSum(double value, QaSumState& s) {
  if (IsNaN(value)) return;
  --s.Count;
  const double y = -value - s.RemoveCompensation;
  const double t = s.Sum + y;
  s.RemoveCompensation = (t - s.Sum) - y;
  s.Sum = t;
}

double QaCompatMath::CalcSum(int32_t minPeriods, const QaSumState& s) {
  if (s.Count == 0 && minPeriods == 0) return 0.0;
  if (s.Count < minPeriods) return kNaN;
  // Every value in the window is equal, so the running sum and its rounding residue are bypassed.
  // For 9, 4, 4, 4 with window 3 the last row has run 3 and count 3, giving 4 * 3 = 12.
  if (s.RunLength >= s.Count) return s.PrevValue * static_cast<double>(s.Count);
  return s.Sum;
}

// Works as AddSum does and also counts values with the sign bit set, so -0.0 counts as negative.
// CalcMean uses that count to check the sign of its result.
void QaCompatMath::AddMean(double value, QaMeanState& s) {
  if (IsNaN(value)) return;
  ++s.Count;
  const double y = value - s.AddCompensation;
  const double t = s.Sum + y;
  s.AddCompensation = (t - s.Sum) - y;
  s.Sum = t;
  TrackRun(value, s);
  if (std::signbit(value)) ++s.NegativeCount;
}

void QaCompatMath::RemoveMean(double value, QaMeanState& s) {
  if (IsNaN(value)) return;
  --s.Count;
  const double y = -value - s.RemoveCompensation;
  const double t = s.Sum + y;
  s.RemoveCompensation = (t - s.Sum) - y;
  s.Sum = t;
  if (std::signbit(value)) --s.NegativeCount;
}

double QaCompatMath::CalcMean(int32_t minPeriods, const QaMeanState& s) {
  // An empty window is NaN even when minPeriods is 0, unlike CalcSum, which returns 0 there.
  if (s.Count < minPeriods || s.Count <= 0) return kNaN;
  if (s.RunLength >= s.Count) return s.PrevValue;
  const double m = s.Sum / static_cast<double>(s.Count);
  // Rounding must not give a mean whose sign contradicts every observation.
  if (m < 0 && s.NegativeCount == 0) return 0.0;
  if (m > 0 && s.NegativeCount == s.Count) return 0.0;
  return m;
}

// Welford's update with a compensated mean. Adding 2 and then 4 moves the mean from 2 to 3 and
// makes SumSq (4 - 3) * (4 - 2) = 2.
void QaCompatMath::AddVar(double value, QaVarState& s) {
  if (IsNaN(value)) return;
  s.Count += 1.0;
  TrackRun(value, s);
  // Taken before the mean is updated, because SumSq needs the distance to both the old and the new
  // mean.
  const double prevMean = s.Mean - s.AddCompensation;
  const double y = value - s.AddCompensation;
  const double t = y - s.Mean;
  s.AddCompensation = (t + s.Mean) - y;
  s.Mean = s.Count != 0 ? s.Mean + t / s.Count : 0.0;
  // The single rounding of fma is part of the expected bits; a separate multiply and add may
  // differ in the last place.
  s.SumSq = std::fma(value - s.Mean, value - prevMean, s.SumSq);
}

void QaCompatMath::RemoveVar(double value, QaVarState& s) {
  if (IsNaN(value)) return;
  s.Count -= 1.0;
  // Leaves before the division by Count below, and drops any rounding residue in the mean and
  // SumSq.
  if (s.Count == 0) {
    s.Mean = 0;
    s.SumSq = 0;
    return;
  }
  const double prevMean = s.Mean - s.RemoveCompensation;
  const double y = value - s.RemoveCompensation;
  const double t = y - s.Mean;
  s.RemoveCompensation = (t + s.Mean) - y;
  s.Mean = s.Mean - t / s.Count;
  // Mirrors the add. Taking 2 out of {2, 4} moves the mean from 3 to 4, and SumSq becomes 2 - (2 -
  // 4) * (2 - 3) = 0.
  s.SumSq = std::fma(-(value - s.Mean), value - prevMean, s.SumSq);
}

double QaCompatMath::CalcVar(int32_t minPeriods, int32_t ddof, const QaVarState& s) {
  // Requiring Count > ddof keeps the divisor positive: a single value gives NaN with ddof 1 and 0
  // with ddof 0.
  if (!(s.Count >= minPeriods && s.Count > ddof)) return kNaN;
  if (s.Count == 1 || static_cast<double>(s.RunLength) >= s.Count) return 0.0;
  return s.SumSq / (s.Count - ddof);
}

// Values are used as they come. An infinity would turn the compensation term into NaN, which then
// stays in the running sum, so normalise such columns first.
DoubleArray QaCompatMath::RollingSumLikePandas(const DoubleArray& values, int32_t window, int32_t minPeriods) {
  return RollOne<QaSumState, AddSum, RemoveSum>(values, window,
                                                [minPeriods](const QaSumState& s) { return CalcSum(minPeriods, s); });
}

DoubleArray QaCompatMath::RollingMeanLikePandas(const DoubleArray& values, int32_t window, int32_t minPeriods) {
  return RollOne<QaMeanState, AddMean, RemoveMean>(
      values, window, [minPeriods](const QaMeanState& s) { return CalcMean(minPeriods, s); });
}

DoubleArray QaCompatMath::RollingVarLikePandas(const DoubleArray& values, int32_t window, int32_t minPeriods,
                                               int32_t ddof) {
  return RollVar(values, window, minPeriods, ddof, false);
}

DoubleArray QaCompatMath::RollingStdLikePandas(const DoubleArray& values, int32_t window, int32_t minPeriods,
                                               int32_t ddof) {
  return RollVar(values, window, minPeriods, ddof, true);
}

void QaCompatMath::PreparePairwiseRollingInputs(std::span<const double> x, std::span<const double> y,
                                                std::span<double> xs, std::span<double> ys, std::span<double> xy,
                                                std::span<double> valid) {
  const size_t n = x.size();
  // Longer buffers are accepted; only the first x.size() entries are written.
  if (y.size() < n || xs.size() < n || ys.size() < n || xy.size() < n || valid.size() < n)
    throw InvalidArgumentError("x/y lengths must match.");
  for (size_t i = 0; i < n; ++i) {
    const PairRow r = PreparePair(x[i], y[i]);
    xs[i] = r.xs;
    ys[i] = r.ys;
    xy[i] = r.xy;
    valid[i] = r.valid;
  }
}

// Raw columns are fine here, because PreparePair drops infinities and incomplete pairs row by row.
DoubleArray QaCompatMath::RollingCovLikePandas(const DoubleArray& x, const DoubleArray& y, int32_t window,
                                               int32_t minPeriods, int32_t ddof) {
  return RollPair<WalkCov>(x, y, window, minPeriods, ddof);
}

DoubleArray QaCompatMath::RollingCorrLikePandas(const DoubleArray& x, const DoubleArray& y, int32_t window,
                                                int32_t minPeriods, int32_t ddof) {
  return RollPair<WalkCorr>(x, y, window, minPeriods, ddof);
}

// Keeps the weighted mean and the total weight behind it. With alpha 0.5, the values 1, 3 give (1
// * 0.5 + 3) / 1.5 = 2.333. The negated range test also refuses a NaN alpha.
DoubleArray QaCompatMath::EwmAdjustTrue(const DoubleArray& values, double alpha) {
  if (!(alpha > 0 && alpha <= 1)) throw ArgumentOutOfRangeError("alpha", "alpha must be in (0, 1].");
  const int32_t rows = values.Size();
  double* out;
  DoubleArray result = NewArray(rows, out);
  if (rows == 0) return result;
  const double* x = values.Data();
  const double decay = 1 - alpha;
  double weighted = x[0];
  int32_t count = IsNaN(x[0]) ? 0 : 1;
  double oldWeight = 1.0;
  out[0] = count > 0 ? weighted : kNaN;
  for (int32_t i = 1; i < rows; ++i) {
    const double cur = x[i];
    const bool observed = !IsNaN(cur);
    if (observed) ++count;
    if (!IsNaN(weighted)) {
      // The weight decays on missing rows too, so gaps count as elapsed time: 1, NaN, 3 with alpha
      // 0.5 gives (0.25 + 3) / 1.25 = 2.6. The NaN row itself repeats the last mean.
      oldWeight = decay * oldWeight;
      if (observed) {
        // Equal values leave the mean exactly unchanged.
        if (weighted != cur) weighted = std::fma(weighted, oldWeight, cur) / (oldWeight + 1.0);
        oldWeight = oldWeight + 1.0;
      }
    } else if (observed) {
      // First observation after leading NaNs; oldWeight is still 1 because it decays only once a
      // mean exists.
      weighted = cur;
    }
    out[i] = count > 0 ? weighted : kNaN;
  }
  return result;
}

DoubleArray QaCompatMath::EwmSpanAdjustTrue(const DoubleArray& values, int32_t span) {
  if (span <= 0) throw ArgumentOutOfRangeError("span", "span must be > 0.");
  // The 1.0 forces floating-point division: span 3 gives alpha 0.5. Each span from 1 up lands in
  // (0, 1].
  return EwmAdjustTrue(values, 2 / (span + 1.0));
}

DoubleArray QaCompatMath::RollingSumSkipNaNPreserveInf(const DoubleArray& values, int32_t window) {
  // A window below 1 is an error here, not an expanding window as in the walk above.
  if (window < 1) throw ArgumentOutOfRangeError("window", "window must be > 0.");
  return RollingOps::RollingSumMeanCore(values, window, false);
}

DoubleArray QaCompatMath::RollingMeanSkipNaNPreserveInf(const DoubleArray& values, int32_t window) {
  if (window < 1) throw ArgumentOutOfRangeError("window", "window must be > 0.");
  return RollingOps::RollingSumMeanCore(values, window, true);
}

// Infinities are counted instead of summed, so they can leave again: subtracting infinity from an
// infinite sum would give NaN for good.
void QaCompatMath::AddRawWindowValue(double value, QaRawWindowState& s) {
  if (IsNaN(value)) return;
  ++s.Count;
  if (value == kInf)
    ++s.PosInfCount;
  else if (value == -kInf)
    ++s.NegInfCount;
  else
    s.Sum += value;
}

void QaCompatMath::RemoveRawWindowValue(double value, QaRawWindowState& s) {
  if (IsNaN(value)) return;
  --s.Count;
  if (value == kInf)
    --s.PosInfCount;
  else if (value == -kInf)
    --s.NegInfCount;
  else
    s.Sum = s.Sum - value;
}

double QaCompatMath::CalcRawWindowSum(const QaRawWindowState& s) {
  if (s.Count == 0) return kNaN;
  // Opposite infinities have no defined sum, so this test must precede the one-sided ones. {1,
  // inf} gives inf, and once the infinity leaves the result is 1 again.
  if (s.PosInfCount > 0 && s.NegInfCount > 0) return kNaN;
  if (s.PosInfCount > 0) return kInf;
  if (s.NegInfCount > 0) return -kInf;
  return s.Sum;
}

double QaCompatMath::CalcRawWindowMean(const QaRawWindowState& s) {
  if (s.Count == 0) return kNaN;
  if (s.PosInfCount > 0 && s.NegInfCount > 0) return kNaN;
  if (s.PosInfCount > 0) return kInf;
  if (s.NegInfCount > 0) return -kInf;
  return s.Sum / static_cast<double>(s.Count);
}

namespace {

// The first NaN wins outright. Otherwise the strict comparison keeps the earliest of equal values:
// {3, 7, 7} gives 1 for the maximum.
template <class Better>
int32_t ArgExtreme(std::span<const double> values, Better better) {
  if (values.empty()) throw ArgumentOutOfRangeError("values");
  const size_t n = values.size();
  size_t best = 0;
  for (size_t i = 0; i < n; ++i) {
    if (IsNaN(values[i])) return static_cast<int32_t>(i);
    if (better(values[i], values[best])) best = i;
  }
  return static_cast<int32_t>(best);
}

// Total order with -0 before +0, as the rolling order statistics sort.
inline bool Before(double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

}  // namespace

int32_t QaCompatMath::ArgMaxLikeNumpy(std::span<const double> values) {
  return ArgExtreme(values, [](double v, double best) { return v > best; });
}

int32_t QaCompatMath::ArgMinLikeNumpy(std::span<const double> values) {
  return ArgExtreme(values, [](double v, double best) { return v < best; });
}

// Sorts the first count entries of the caller's buffer in place. They must hold no NaN, which
// would break the ordering std::sort requires. For {4, 1, 3, 2} and q 0.25, h is 0.75, so the
// result is 1 + (2 - 1) * 0.75 = 1.75.
double QaCompatMath::QuantileLinear(std::span<double> buffer, int32_t count, double q) {
  if (count <= 0) return kNaN;
  if (static_cast<size_t>(count) > buffer.size()) throw IndexOutOfRange();
  if (!(q >= 0 && q <= 1)) throw ArgumentOutOfRangeError("q", "q must be in [0, 1].");
  double* b = buffer.data();
  std::sort(b, b + count, Before);
  if (count == 1) return b[0];
  const double h = (count - 1.0) * q;
  const int32_t lo = static_cast<int32_t>(std::floor(h));
  const int32_t hi = static_cast<int32_t>(std::ceil(h));
  // Returning the element directly keeps an infinity intact; interpolating it with itself would
  // give NaN.
  if (lo == hi) return b[hi];
  return b[lo] + (b[hi] - b[lo]) * (h - lo);
}

std::pair<double, double> QaCompatMath::OlsSlopeInterceptLikeNumpy(std::span<const double> y,
                                                                   std::span<const double> x) {
  CheckSameLength(static_cast<int64_t>(y.size()), static_cast<int64_t>(x.size()), "x/y window lengths must match.");
  if (x.empty()) return {kNaN, kNaN};
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    // NaN becomes 0 but the row still counts in n, so missing values pull on the fit instead of
    // being skipped.
    const double xi = IsNaN(x[i]) ? 0.0 : x[i];
    const double yi = IsNaN(y[i]) ? 0.0 : y[i];
    sx += xi;
    sy += yi;
    sxx += xi * xi;
    sxy += xi * yi;
  }
  const double n = static_cast<double>(x.size());
  const double det = sxx * n - sx * sx;
  // Normal equations: x = 1, 2, 3 and y = 3, 5, 7 give det 6, slope (102 - 90) / 6 = 2 and
  // intercept (210 - 204) / 6 = 1.
  if (std::fabs(det) > 1e-12) return {(n * sxy - sx * sy) / det, (sxx * sy - sx * sxy) / det};
  // A constant regressor: the minimum-norm least-squares answer.
  const double mx = sx / n, my = sy / n;
  const double d = mx * mx + 1;
  // For x = 2, 2 and y = 5, 5, d is 5, giving slope 2 and intercept 1, which still predicts 5.
  return {mx * my / d, my / d};
}

namespace {

// Central moments of the observations with the degenerate-variance test of the biased estimators.
struct CentralMoments {
  double k = 0, m2 = 0, m3 = 0, m4 = 0;
  bool degenerate = false;
};

// Fills either m3 or m4, depending on fourth; the other stays 0 when there are observations. With
// none, the moments are NaN and degenerate stays false, so callers must test k as well.
CentralMoments Moments(std::span<const double> values, bool fourth) {
  CentralMoments r;
  double sum = 0, sumAbs = 0;
  int64_t k = 0;
  for (double v : values) {
    if (IsNaN(v)) continue;
    ++k;
    sum += v;
    sumAbs += std::fabs(v);
  }
  r.k = static_cast<double>(k);
  const double mean = sum / r.k;
  const double meanAbs = sumAbs / r.k;
  double s2 = 0, s3 = 0, s4 = 0;
  for (double v : values) {
    if (IsNaN(v)) continue;
    const double d = v - mean;
    const double sq = d * d;
    s2 += sq;
    if (fourth)
      s4 += sq * sq;
    else
      s3 += sq * d;
  }
  r.m2 = s2 / r.k;
  r.m3 = s3 / r.k;
  r.m4 = s4 / r.k;
  // A spread this small next to the values is rounding noise: with a mean magnitude of 100 the
  // limit on m2 is about 4.9e-28.
  const double scale = meanAbs * kEpsilon;
  r.degenerate = scale * scale >= r.m2 || r.m2 <= 0;
  return r;
}

}  // namespace

// For {1, 2, 6}, m2 is 14/3 and m3 is 6, giving about 0.595.
double QaCompatMath::SkewBias(std::span<const double> values) {
  const CentralMoments m = Moments(values, false);
  if (m.k < 3 || m.degenerate) return kNaN;
  return m.m3 / std::pow(m.m2, 1.5);
}

double QaCompatMath::KurtosisBias(std::span<const double> values) {
  const CentralMoments m = Moments(values, true);
  if (m.k < 4 || m.degenerate) return kNaN;
  // Subtracting 3 makes a normal distribution score 0; {1, 2, 3, 4} gives 2.5625 / 1.5625 - 3 =
  // -1.36.
  return m.m4 / (m.m2 * m.m2) - 3;
}

double QaCompatMath::SampleStd(std::span<const double> values) {
  double sum = 0;
  int64_t k = 0;
  for (double v : values) {
    if (IsNaN(v)) continue;
    ++k;
    sum += v;
  }
  // The divisor is k - 1, so one observation would divide by zero.
  if (k < 2) return kNaN;
  const double mean = sum / static_cast<double>(k);
  double ss = 0;
  for (double v : values) {
    if (IsNaN(v)) continue;
    const double d = v - mean;
    ss += d * d;
  }
  return std::sqrt(ss / static_cast<double>(k - 1));
}

double QaCompatMath::MeanOmitNaN(std::span<const double> values) {
  double sum = 0;
  int64_t k = 0;
  for (double v : values) {
    if (IsNaN(v)) continue;
    ++k;
    sum += v;
  }
  return k == 0 ? kNaN : sum / static_cast<double>(k);
}

// Recognises 1, 2, 3, ... followed only by NaN padding. {1, 2, 3, NaN} gives length 3; {1, NaN, 2}
// and a lone 1 are refused, with length left at 0.
bool QaCompatMath::TryDetectStaticSequence(std::span<const double> values, int32_t& length) {
  length = 0;
  size_t m = 0;
  while (m < values.size() && !IsNaN(values[m])) ++m;
  if (m < 2) return false;
  for (size_t j = m; j < values.size(); ++j)
    if (!IsNaN(values[j])) return false;
  for (size_t j = 0; j < m; ++j)
    if (!(std::fabs(values[j] - static_cast<double>(j + 1)) <= 1e-12)) return false;
  length = static_cast<int32_t>(m);
  return true;
}

}  // namespace vantor
