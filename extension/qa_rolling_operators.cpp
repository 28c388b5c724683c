/*
 * Computes rolling statistics of a series, one float64 per row, over a window that ends at the
 * current row and is cut short at the start of the data. Evaluate reads its inputs as arrays of
 * the context's row count, then calls a shared kernel or one of the loops here. How NaN is treated
 * differs by operator: some skip it, others let it make the whole window NaN. Window lengths and
 * quantiles are fixed at construction, and window arguments are counted but not read.
 * GetExtendedWindowSize must keep matching the rows Evaluate reads.
 */
#include "extension/qa_rolling_operators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/rolling_ops.h"
#include "core/scratch_pool.h"
#include "extension/nivex_operator_math.h"
#include "extension/qa_compat_math.h"
#include "extension/qa_operator_args.h"

namespace vantor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int32_t Rows(const FactorOperatorContext& context) { return context.Data->Length(); }

// First row of row i's window; 64-bit so that no window length can overflow.
inline int64_t WindowStart(int64_t i, int64_t window) { return i - window + 1 > 0 ? i - window + 1 : 0; }

// What a buffer over one window may need: min(window, rows).
inline size_t Capacity(int64_t window, int64_t rows) { return static_cast<size_t>(std::min(window, rows)); }

DoubleArray NewArray(int32_t n, double*& out) { return DoubleArray::Allocate(n, out); }

// Row i's observations in row order into buf; returns their number.
inline int64_t Gather(const double* v, int64_t first, int64_t last, double* buf) {
  // buf needs room for last - first + 1 values, the number written when none is NaN. Infinities
  // are kept.
  int64_t k = 0;
  for (int64_t j = first; j <= last; ++j)
    if (!std::isnan(v[j])) buf[k++] = v[j];
  return k;
}

// The order statistics lo and hi of k sorted values, interpolated as a linear quantile at 0.5 is.
template <class At>
double MedianOf(int64_t k, At at) {
  // Needs k of at least 1. With k = 4, h is 1.5 and the result lies midway between values 1 and 2;
  // with k = 5, h is 2 and that value alone is the median.
  const double h = static_cast<double>(k - 1) * 0.5;
  const int64_t lo = static_cast<int64_t>(std::floor(h)), hi = static_cast<int64_t>(std::ceil(h));
  const double vhi = at(hi);
  // Returning here spares a second call of at, which is a binary search for the deviations, and
  // keeps an infinite median from becoming NaN through inf - inf.
  if (lo == hi) return vhi;
  const double vlo = at(lo);
  return vlo + (vhi - vlo) * (h - static_cast<double>(lo));
}

// The r-th smallest (0-based) of two ascending runs a[0..m) and b[0..n), by binary search on how many
// come from a.
template <class A, class B>
double KthOfTwo(int64_t r, int64_t m, A a, int64_t n, B b) {
  // lo and hi bound how many of the r + 1 smallest values come from a: at least r + 1 - n, since b
  // has only n, and at most m. For a = 1, 4 and b = 2, 3 with r = 2, the search settles on one
  // from a and two from b, and the answer is max(1, 3) = 3. Requires 0 <= r < m + n.
  int64_t lo = std::max<int64_t>(0, r + 1 - n), hi = std::min<int64_t>(m, r + 1);
  while (lo < hi) {
    const int64_t i = lo + (hi - lo) / 2;
    // Taking i values from a means b(r - i) is the last one taken from b. If a(i) is smaller than
    // that, it belongs among the taken values too, so more must come from a. The bounds above keep
    // both indices inside their runs.
    if (a(i) < b(r - i)) lo = i + 1; else hi = i;
  }
  const int64_t j = r + 1 - lo;
  // A run that contributes nothing has no last element to compare, and reading it would use index
  // -1.
  if (lo == 0) return b(j - 1);
  if (j == 0) return a(lo - 1);
  return std::max(a(lo - 1), b(j - 1));
}

// Median absolute deviation over windows without NaN. The window's values stay sorted while the
// window holds no NaN (and are rebuilt once it is clear again), so the median is read directly; the
// deviations on either side of it are two ascending runs, whose median is found by binary search.
// Equal zeros of either sign may trade places; no absolute deviation can tell them apart.
FactorSeries RollingMad(const DoubleArray& v, int32_t window) {
  const int64_t n = v.Size();
  double* y;
  DoubleArray out = NewArray(v.Size(), y);
  if (n == 0) return FactorSeries::From(out);
  auto lease = ScratchPool<double>::Shared().Rent(Capacity(window, n));
  double* sorted = lease.Data();
  int64_t size = 0;
  bool valid = false;
  const double* x = v.Data();
  // Starts before row 0, so that a window beginning at row 0 is not taken to contain a NaN.
  int64_t lastNaN = -1;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) lastNaN = i;
    const int64_t first = WindowStart(i, window);
    // The sorted buffer is not maintained while a NaN is in the window, hence the flag that forces
    // a rebuild. With a window of 3 and a NaN at row 4, rows 4 to 6 are NaN and row 7 sorts rows 5
    // to 7 afresh.
    if (lastNaN >= first) {
      valid = false;
      y[i] = kNaN;
      continue;
    }
    if (!valid) {
      size = i - first + 1;
      std::copy(x + first, x + i + 1, sorted);
      std::sort(sorted, sorted + size);
      valid = true;
    } else {
      // The leaving value is removed before the new one is inserted, because the buffer holds only
      // min(window, rows) values. It is bound to be found: the previous window was valid and began
      // at row i - window.
      if (i >= window) {
        double* at = std::lower_bound(sorted, sorted + size, x[i - window]);
        std::memmove(at, at + 1, static_cast<size_t>(sorted + size - at - 1) * sizeof(double));
        --size;
      }
      double* at = std::upper_bound(sorted, sorted + size, x[i]);
      std::memmove(at + 1, at, static_cast<size_t>(sorted + size - at) * sizeof(double));
      *at = x[i];
      ++size;
    }
    const double med = MedianOf(size, [sorted](int64_t k) { return sorted[k]; });
    // Splits the sorted values at the median. Walking down from split - 1 and up from split, the
    // deviations grow in both directions, which gives the two ascending runs. For 1, 2, 4, 8 the
    // median is 3 and the runs are 1, 2 and 1, 5.
    const int64_t split = std::lower_bound(sorted, sorted + size, med) - sorted;
    const auto below = [sorted, split, med](int64_t k) { return std::fabs(sorted[split - 1 - k] - med); };
    const auto above = [sorted, split, med](int64_t k) { return std::fabs(sorted[split + k] - med); };
    // Takes the median of the merged runs without building them: 1, 2 and 1, 5 merge to 1, 1, 2,
    // 5, so the result is 1.5. When all values are equal, split is 0 and the lower run is empty,
    // which KthOfTwo handles.
    y[i] = MedianOf(size, [&](int64_t r) { return KthOfTwo(r, split, below, size - split, above); });
  }
  return FactorSeries::From(out);
}

// Recomputes the statistic from the window's observations at each row, so the cost grows with rows
// times window. Unlike RollingMad, it skips NaN values instead of giving NaN for the window. A
// kind other than Skew is computed as kurtosis.
FactorSeries RescanKind(const DoubleArray& v, int32_t window, QaTsRollingKind kind) {
  const int64_t n = v.Size();
  double* y;
  DoubleArray out = NewArray(v.Size(), y);
  if (n == 0) return FactorSeries::From(out);
  auto lease = ScratchPool<double>::Shared().Rent(Capacity(window, n));
  double* buf = lease.Data();
  const double* x = v.Data();
  int64_t lastNaN = -1;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) lastNaN = i;
    const int64_t first = WindowStart(i, window);
    // A window without NaN is read in place; otherwise its observations are gathered in row order.
    const int64_t k = lastNaN < first ? i - first + 1 : Gather(x, first, i, buf);
    const std::span<const double> obs(lastNaN < first ? x + first : buf, static_cast<size_t>(k));
    // A window of NaN only has no observations and is answered here, so the kernels are not called
    // with an empty span.
    if (k == 0)
      y[i] = kNaN;
    else
      y[i] = kind == QaTsRollingKind::Skew ? QaCompatMath::SkewBias(obs) : QaCompatMath::KurtosisBias(obs);
  }
  return FactorSeries::From(out);
}

}  // namespace

// Supplies the operator's name for the error message in Evaluate; a value outside the enumeration
// gives "Unknown".
const char* QaTsRollingKindName(QaTsRollingKind kind) {
  switch (kind) {
    case QaTsRollingKind::Sum: return "Sum";
    case QaTsRollingKind::Mean: return "Mean";
    case QaTsRollingKind::Std: return "Std";
    case QaTsRollingKind::Var: return "Var";
    case QaTsRollingKind::Max: return "Max";
    case QaTsRollingKind::Min: return "Min";
    case QaTsRollingKind::Median: return "Median";
    case QaTsRollingKind::Rank: return "Rank";
    case QaTsRollingKind::Skew: return "Skew";
    case QaTsRollingKind::Kurt: return "Kurt";
    case QaTsRollingKind::Mad: return "Mad";
  }
  return "Unknown";
}

// ---- QaTsRollingOperator

QaTsRollingOperator::QaTsRollingOperator(int32_t window, QaTsRollingKind kind, int32_t ddof)
    : Window(window), Kind(kind), Ddof(ddof) {}

// Chooses the kernel by Kind on the normalized first argument. Further arguments are ignored
// without an error, since only an empty list is refused.
FactorSeries QaTsRollingOperator::Evaluate(const FactorOperatorContext& context,
                                           std::span<const FactorSeries> args) const {
  if (args.empty()) throw FormatError(std::string(QaTsRollingKindName(Kind)) + " expects at least 1 expression argument.");
  const int32_t n = Rows(context);
  const DoubleArray v = QaCompatMath::MaterializeNormalizedRollingSeries(args[0], n);
  switch (Kind) {
    case QaTsRollingKind::Sum:
      return FactorSeries::From(QaCompatMath::RollingSumLikePandas(v, Window, 1));
    case QaTsRollingKind::Mean:
      return FactorSeries::From(QaCompatMath::RollingMeanLikePandas(v, Window, 1));
    case QaTsRollingKind::Std:
      // The last argument is fixed at 1, whereas Var passes Ddof, so Ddof has no effect on Std.
      return FactorSeries::From(QaCompatMath::RollingStdLikePandas(v, Window, 1, 1));
    case QaTsRollingKind::Var:
      return FactorSeries::From(QaCompatMath::RollingVarLikePandas(v, Window, 1, Ddof));
    case QaTsRollingKind::Max:
    case QaTsRollingKind::Min:
      return FactorSeries::From(RollingOps::RollingExtrema(v, Window, Kind == QaTsRollingKind::Max));
    case QaTsRollingKind::Median:
      return FactorSeries::From(RollingOps::Quantile(v, Window, 0.5));
    case QaTsRollingKind::Rank:
      return FactorSeries::From(RollingOps::Rank(v, Window));
    case QaTsRollingKind::Skew:
    case QaTsRollingKind::Kurt:
      return RescanKind(v, Window, Kind);
    case QaTsRollingKind::Mad:
      return RollingMad(v, Window);
  }
  // Reached only when Kind holds none of the listed values; a new enumerator needs its own case
  // above.
  throw ArgumentOutOfRangeError("Kind");
}

// The earliest row read is Window - 1 rows before the current one, for all kinds alike.
WindowPair QaTsRollingOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window - 1);
}

// ---- QaTsZscoreOperator

QaTsZscoreOperator::QaTsZscoreOperator(int32_t window) : Window(window) {}

// Scores the current row against the window that ends at it. Mean and variance are taken from the
// same normalized array as the numerator, so the three agree on which rows count.
FactorSeries QaTsZscoreOperator::Evaluate(const FactorOperatorContext& context,
                                          std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 1, 2, "TSZScore expects 1 or 2 expression args: TSZScore(x[, p]).");
  const int32_t n = Rows(context);
  const DoubleArray v = QaCompatMath::MaterializeNormalizedRollingSeries(args[0], n);
  const DoubleArray mean = QaCompatMath::RollingMeanLikePandas(v, Window, 1);
  const DoubleArray var = QaCompatMath::RollingVarLikePandas(v, Window, 1, 1);
  double* y;
  DoubleArray out = NewArray(n, y);
  // For a window 1, 2, 3 the mean is 2 and the sample variance 1, so the last row scores 1. A NaN
  // in the current row stays NaN even if the window has a mean.
  for (int32_t i = 0; i < n; ++i) y[i] = (v[i] - mean[i]) / QaCompatMath::SqrtLikePandas(var[i]);
  return FactorSeries::From(out);
}

WindowPair QaTsZscoreOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window - 1);
}

// ---- QaTsQuantileOperator

QaTsQuantileOperator::QaTsQuantileOperator(double quantile, int32_t window) : Quantile(quantile), Window(window) {}

// Ranks the normalized series, while QaPercentileOperator below passes its argument as it is.
FactorSeries QaTsQuantileOperator::Evaluate(const FactorOperatorContext& context,
                                            std::span<const FactorSeries> args) const {
  if (args.empty()) throw FormatError("TSQuantile expects at least 1 expression argument.");
  const DoubleArray v = QaCompatMath::MaterializeNormalizedRollingSeries(args[0], Rows(context));
  return FactorSeries::From(RollingOps::Quantile(v, Window, Quantile));
}

WindowPair QaTsQuantileOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window - 1);
}

// ---- QaPercentileOperator

QaPercentileOperator::QaPercentileOperator(double quantile, std::optional<int32_t> window)
    : Quantile(quantile), Window(window) {}

// With a window this is a rolling quantile; without one, a single quantile of the whole series is
// written to all rows. The quantile and window come from the constructor, not from the second and
// third arguments.
FactorSeries QaPercentileOperator::Evaluate(const FactorOperatorContext& context,
                                            std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 2, 3, "TSPercentile expects 2 or 3 expression args: TSPercentile(x, q[, p]).");
  const int32_t n = Rows(context);
  const DoubleArray x = qa_args::Raw(args[0], n);
  // A window without NaN is copied whole and one with NaN by its observations: both are the
  // window's observations, infinities included, which is what the windowed quantile kernel ranks.
  if (Window) return FactorSeries::From(RollingOps::Quantile(x, *Window, Quantile));
  double* y;
  DoubleArray out = NewArray(n, y);
  if (n == 0) return FactorSeries::From(out);
  auto lease = ScratchPool<double>::Shared().Rent(static_cast<size_t>(n));
  // The kernel takes a writable span, and x may share the argument's own array, so it is given
  // this leased copy. It also drops NaN: the 0.5 quantile of 1, NaN, 3 is 2, in all three rows.
  const int64_t k = Gather(x.Data(), 0, n - 1, lease.Data());
  const double q = QaCompatMath::QuantileLinear(std::span<double>(lease.Data(), static_cast<size_t>(k)),
                                                static_cast<int32_t>(k), Quantile);
  std::fill(y, y + n, q);
  return FactorSeries::From(out);
}

WindowPair QaPercentileOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  if (Window) return NivexOperatorMath::ExtendLeft(argWindows, *Window - 1);
  // Every row reads the whole series, later rows included.
  return {kUnbounded, kUnbounded};
}

// ---- QaCountOperator

QaCountOperator::QaCountOperator(int32_t window) : Window(window) {}

namespace {

// Integers of at most 2^31 in magnitude over at most 2^21 rows: every partial sum is an exact integer,
// so a running sum gives the bits of the row-order sum of each window.
bool ExactIntegerSums(const double* x, int64_t n, int64_t window) {
  // 2^21 values of 2^31 add up to 2^52, below the 2^53 up to which a double holds each integer
  // exactly. That also leaves room for the one extra value the running sum holds before the
  // leaving one is subtracted.
  if (std::min(window, n) > (int64_t{1} << 21)) return false;
  for (int64_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (std::isnan(v)) continue;
    // Rejects infinities through the magnitude test and fractions such as 2.5 through the
    // truncation test. Conditions read as 1.0 and 0.0 pass.
    if (!(std::fabs(v) <= 2147483648.0) || v != std::trunc(v)) return false;
  }
  return true;
}

}  // namespace

// Sums the condition's values rather than counting its non-zero rows, so 1, 0, 1 gives 2 but a
// value of 3 adds 3. NaN rows are skipped, and a window of NaN only gives NaN.
FactorSeries QaCountOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 1, 2, "COUNT expects 1 or 2 expression args: COUNT(cond[, p]).");
  const int32_t n = Rows(context);
  const DoubleArray xs = qa_args::Raw(args[0], n);
  const double* x = xs.Data();
  double* y;
  DoubleArray out = NewArray(n, y);
  if (ExactIntegerSums(x, n, Window)) {
    double sum = 0;
    // Tells a window whose sum is 0 from one without observations, which must be NaN.
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (!std::isnan(x[i])) {
        sum += x[i];
        ++count;
      }
      // The row that has just dropped out of the window. For 1, 0, 1, 1 with a window of 3, row 3
      // adds its 1 and subtracts row 0's, staying at 2.
      const int64_t leaving = i - Window;
      if (leaving >= 0 && !std::isnan(x[leaving])) {
        sum -= x[leaving];
        --count;
      }
      y[i] = count > 0 ? sum : kNaN;
    }
    return FactorSeries::From(out);
  }
  // Other data is summed afresh for each window. A running sum would carry rounding errors
  // forward, and an infinity leaving the window would turn it into NaN through inf - inf.
  for (int64_t i = 0; i < n; ++i) {
    double sum = 0;
    bool any = false;
    for (int64_t j = WindowStart(i, Window); j <= i; ++j) {
      if (std::isnan(x[j])) continue;
      sum += x[j];
      any = true;
    }
    y[i] = any ? sum : kNaN;
  }
  return FactorSeries::From(out);
}

WindowPair QaCountOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window - 1);
}

// ---- QaRollingProductOperator

QaRollingProductOperator::QaRollingProductOperator(int32_t window) : Window(window) {}

// Multiplies the rows of each window. One NaN makes the whole window NaN, and early rows use the
// product of the rows available.
FactorSeries QaRollingProductOperator::Evaluate(const FactorOperatorContext& context,
                                                std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 2, 2, "TSProd expects 2 expression arguments: TSProd(x, p).");
  const int32_t n = Rows(context);
  const DoubleArray xs = qa_args::Raw(args[0], n);
  const double* x = xs.Data();
  double* y;
  DoubleArray out = NewArray(n, y);
  int64_t lastNaN = -1;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) lastNaN = i;
    const int64_t first = WindowStart(i, Window);
    if (lastNaN >= first) {
      y[i] = kNaN;
      continue;
    }
    // Multiplied out again for each row, since a zero that leaves the window could not be divided
    // out. With a window of 2, the values 2, 0, 5, 4 give 2, 0, 0, 20.
    double p = 1.0;
    for (int64_t j = first; j <= i; ++j) p *= x[j];
    y[i] = p;
  }
  return FactorSeries::From(out);
}

WindowPair QaRollingProductOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window - 1);
}

// ---- QaDecayLinearOperator

// 1 + 2 + ... + W exactly in 64 bits (at most about 2.3e18), converted once.
QaDecayLinearOperator::QaDecayLinearOperator(int32_t window)
    : Window(window), weightTotal_(static_cast<double>(static_cast<int64_t>(window) * (int64_t{window} + 1) / 2)) {}

// The weights depend only on the position within the window, so they are computed once and reused
// for all rows.
FactorSeries QaDecayLinearOperator::Evaluate(const FactorOperatorContext& context,
                                             std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 2, 2, "TSDecayLinear expects 2 expression arguments: TSDecayLinear(x, p).");
  const int32_t n = Rows(context);
  const DoubleArray xs = qa_args::Raw(args[0], n);
  const double* x = xs.Data();
  double* y;
  DoubleArray out = NewArray(n, y);
  if (n == 0) return FactorSeries::From(out);
  // The longest window a row can have, so a Window far larger than the data does not enlarge the
  // buffer.
  const int64_t terms = static_cast<int64_t>(Capacity(Window, n));
  auto lease = ScratchPool<double>::Shared().Rent(static_cast<size_t>(terms));
  double* w = lease.Data();
  for (int64_t j = 0; j < terms; ++j) w[j] = Weight(j);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t first = WindowStart(i, Window);
    const int64_t len = i - first + 1;
    double sum = 0;
    // Weights are matched from the window's oldest row. With a window of 3, row 4 uses x[2], x[3],
    // x[4] with w[0], w[1], w[2], while row 1 uses x[0], x[1] with w[0], w[1] and the sum is not
    // rescaled for its short length. A NaN in the window makes the sum NaN.
    for (int64_t j = 0; j < len; ++j) sum += x[first + j] * w[j];
    y[i] = sum;
  }
  return FactorSeries::From(out);
}

WindowPair QaDecayLinearOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window - 1);
}

// ---- QaTsArgExtremeOperator

QaTsArgExtremeOperator::QaTsArgExtremeOperator(int32_t window, bool isMax, bool oneBased)
    : Window(window), IsMax(isMax), OneBased(oneBased) {}

// Gives how many rows back the window's extreme lies, converted from the position the kernel
// counts from the window's start.
FactorSeries QaTsArgExtremeOperator::Evaluate(const FactorOperatorContext& context,
                                              std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 2, 2,
                        "TSArgMax/TSArgMin/TSHighDay/TSLowDay expects 2 expression arguments: F(x, p).");
  const int32_t n = Rows(context);
  const DoubleArray v = QaCompatMath::MaterializeNormalizedRollingSeries(args[0], n);
  // The kernel gives the extreme's one-based position in the window (its first NaN, if any, else the
  // earliest of tied extremes), NaN for a window of NaN only.
  const DoubleArray pos = RollingOps::RollingIdxExtrema(v, Window, IsMax);
  double* y;
  DoubleArray out = NewArray(n, y);
  const double extra = OneBased ? 1.0 : 0.0;
  for (int64_t i = 0; i < n; ++i) {
    // The clipped length must be used instead of Window, because in early rows positions count
    // from row 0.
    const int64_t len = i - WindowStart(i, Window) + 1;
    // For 5, 9, 7 the maximum is at position 2, so the result is 3 - 2 = 1 row back, or 2 when
    // OneBased. An extreme in the current row gives 0, or 1 when OneBased. A NaN position stays
    // NaN.
    y[i] = static_cast<double>(len) - pos[static_cast<int32_t>(i)] + extra;
  }
  return FactorSeries::From(out);
}

WindowPair QaTsArgExtremeOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window - 1);
}

// ---- QaSumIfOperator

QaSumIfOperator::QaSumIfOperator(int32_t window) : Window(window) {}

// The condition is the third argument, after the window. It is applied by multiplication, and the
// masked series is then summed over the window.
FactorSeries QaSumIfOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 3, 3, "TSSumIf expects 3 expression arguments: TSSumIf(x, p, cond).");
  const int32_t n = Rows(context);
  const DoubleArray xs = qa_args::Raw(args[0], n);
  const DoubleArray cs = qa_args::Raw(args[2], n);
  double* p;
  DoubleArray masked = NewArray(n, p);
  // A false row contributes 0 rather than being left out: 4, 5, 6 under 1, 0, 1 becomes 4, 0, 6
  // and sums to 10. A NaN on either side gives NaN, and so does an infinite x times 0.
  for (int32_t i = 0; i < n; ++i) p[i] = xs[i] * cs[i];
  return FactorSeries::From(QaCompatMath::RollingSumSkipNaNPreserveInf(masked, Window));
}

WindowPair QaSumIfOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window - 1);
}

}  // namespace vantor
