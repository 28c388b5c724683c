/*
 * Rolling-window calculations over one instrument's columns: rank comparisons, volume-weighted
 * averages, dispersion ratios, correlations, quantile changes and z-scores. The factories at the
 * end read the window from a constant argument and build an operator around it; Evaluate then
 * checks the argument count, turns the value arguments into columns and fills one output row per
 * input row, oldest first. GetExtendedWindowSize reports how many earlier rows that takes. Running
 * counters live in locals of one call and rely on rows being visited in order from 0. Apart from
 * ZScore, which skips NaN and accepts short windows, a row needs full, NaN-free data.
 */
#include "extension/default_rolling_operators.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/errors.h"
#include "core/rolling_order.h"
#include "core/scratch_pool.h"
#include "extension/factor_extension_registry.h"
#include "extension/nivex_operator_math.h"
#include "extension/operator_args.h"

namespace vantor {

using namespace rolling;

namespace {

// The row count sizes every output, so a context without data is rejected before a column is
// touched.
int32_t RowsOf(const FactorOperatorContext& context) {
  if (!context.Data) throw ArgumentNullError("context");
  return context.Data->Length();
}

// The expected count includes the window argument, although Evaluate takes the window from the
// operator and does not read that series.
void CheckCount(std::span<const FactorSeries> args, size_t expected, const char* message) {
  if (args.size() != expected) throw FormatError(message);
}

// Callers keep the returned array in a local for as long as they use its raw Data() pointer.
DoubleArray Column(const FactorSeries& s, int32_t n) { return ArgumentColumn(s, n); }
FactorSeries AllNaN(int32_t n) { return AllNaNSeries(n); }

// Length of the run of equal values ending at each row, so a window of w equal values is known exactly
// (run >= w) whatever rounding its mean carries.
struct EqualRun {
  // Starts at 0 and must be fed rows in order from 0. Values 5, 5, 5, 7 give runs 1, 2, 3, 1. NaN
  // never equals NaN, so a NaN row restarts the run at 1.
  int64_t run = 0;
  int64_t Next(const double* x, int64_t i) {
    run = i > 0 && x[i] == x[i - 1] ? run + 1 : 1;
    return run;
  }
};

// NaNs among the last w values of a series fed one row at a time.
struct NaNWindowCount {
  // Holds only if Step is called once for every row in order, with the same series and width. With
  // w = 3, row 5 drops row 2, leaving rows 3 to 5.
  int64_t count = 0;
  void Step(const double* x, int64_t i, int64_t w) {
    if (IsNaN(x[i])) ++count;
    if (i - w >= 0 && IsNaN(x[i - w])) --count;
  }
};

// v: the value inserted last.
template <class Ordered>
double AverageRank(const Ordered& ord, double v) {
  int64_t less, equal;
  // Ties share the mean of the positions they occupy, with v itself counted among the equals. For
  // 3, 5, 5 and v = 5, less is 1 and equal is 2, so the rank is 1 + 3 * 0.5 = 2.5, midway between
  // 2 and 3.
  CountsOfInserted(ord, v, less, equal);
  return static_cast<double>(less) + static_cast<double>(equal + 1) * 0.5;
}

// Both ranks kept incrementally in ordered windows: the same counts a rescan gives, in O(log w) per row.
template <class Combine>
FactorSeries RankPair(std::span<const FactorSeries> args, int32_t n, int32_t w, Combine combine) {
  // With fewer rows than the window no row can have a full one, so this returns before any column
  // is resolved.
  if (w > n) return AllNaN(n);
  const DoubleArray xs = Column(args[0], n), ys = Column(args[1], n);
  const double* x = xs.Data();
  const double* y = ys.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  // Generic over the container type, so the window rules are written once for the three structures
  // chosen below.
  auto walk = [&](auto& ox, auto& oy) {
    int64_t missing = 0;  // window rows where x or y is NaN
    for (int64_t i = 0; i < n; ++i) {
      // Only some containers have Advance; the test is made at compile time, and the call comes
      // before the row's own erase and insert.
      if constexpr (requires { ox.Advance(i); }) {
        ox.Advance(i);
        oy.Advance(i);
      }
      const int64_t leave = i - w;
      // The leaving row is erased before the new one is inserted, so a container never holds more
      // than w values. NaN values are never inserted and so must not be erased either.
      if (leave >= 0) {
        const double xl = x[leave], yl = y[leave];
        if (!IsNaN(xl)) ox.Erase(leave, xl);
        if (!IsNaN(yl)) oy.Erase(leave, yl);
        // Counts the row once even when both sides are NaN, exactly as it was counted on entry; a
        // separate count per side would leave the total off.
        if (IsNaN(xl) || IsNaN(yl)) --missing;
      }
      const double xi = x[i], yi = y[i];
      if (!IsNaN(xi)) ox.Insert(i, xi);
      if (!IsNaN(yi)) oy.Insert(i, yi);
      if (IsNaN(xi) || IsNaN(yi)) ++missing;
      // With missing at 0, xi and yi are real numbers and were the last values inserted, which is
      // what AverageRank requires. The conditional keeps it from running on an incomplete window.
      out[i] = i - w + 1 >= 0 && missing == 0 ? combine(AverageRank(ox, xi), AverageRank(oy, yi)) : kNaN;
    }
  };
  // The window length alone picks the structure: a flat buffer for short windows, blocks for
  // medium ones and a tree beyond that.
  if (w <= kShortWindowLimit) {
    SortedBuffer ox(w), oy(w);
    walk(ox, oy);
  } else if (w <= kSortedBlocksMaxWindow) {
    SortedBlocks<true> ox(x, n, w), oy(y, n, w);
    walk(ox, oy);
  } else {
    RankTree ox(x, n), oy(y, n);
    walk(ox, oy);
  }
  return FactorSeries::From(std::move(result));
}

}  // namespace

// ---- NivexRollingMath ---------------------------------------------------------------------------

double NivexRollingMath::QuantileFromSortedBuffer(std::span<const double> sorted, int32_t count, double q) {
  // Only the first count entries are read, so the buffer may be longer than the data in it. An
  // empty sample gives NaN, while a count beyond the buffer throws.
  if (count <= 0) return kNaN;
  if (static_cast<size_t>(count) > sorted.size()) throw IndexOutOfRange();
  return QuantileOfSorted([sorted](int64_t k) { return sorted[static_cast<size_t>(k)]; }, count, q);
}

// Direct rescan of the window ending at row end, inclusive. Both ranks are set to NaN first and
// written only after the whole scan, so every false return leaves them NaN.
bool NivexRollingMath::TryComputeRankPair(std::span<const double> x, std::span<const double> y, int64_t end,
                                          int64_t window, double& rankX, double& rankY) {
  rankX = kNaN;
  rankY = kNaN;
  // A negative end needs no check of its own: with window at least 1, first is no greater than end
  // and the first < 0 test catches it.
  const int64_t first = end - window + 1;
  if (window <= 0 || first < 0 || end >= static_cast<int64_t>(x.size()) || end >= static_cast<int64_t>(y.size()))
    return false;
  const double xe = x[static_cast<size_t>(end)], ye = y[static_cast<size_t>(end)];
  if (IsNaN(xe) || IsNaN(ye)) return false;
  int64_t lessX = 0, equalX = 0, lessY = 0, equalY = 0;
  for (int64_t k = first; k <= end; ++k) {
    const double a = x[static_cast<size_t>(k)], b = y[static_cast<size_t>(k)];
    if (IsNaN(a) || IsNaN(b)) return false;
    // Each comparison adds 0 or 1. The scan includes row end itself, so the equal counts reach at
    // least 1 and the smallest possible rank is 0 + 2 * 0.5 = 1.
    lessX += a < xe;
    equalX += a == xe;
    lessY += b < ye;
    equalY += b == ye;
  }
  rankX = static_cast<double>(lessX) + static_cast<double>(equalX + 1) * 0.5;
  rankY = static_cast<double>(lessY) + static_cast<double>(equalY + 1) * 0.5;
  return true;
}

// ---- operators ----------------------------------------------------------------------------------

RollingWindowOperator::RollingWindowOperator(int32_t window, int32_t minimum) : window_(window) {
  // The derived class chooses the smallest window it can work with, so this is the one place the
  // bound is enforced.
  if (window < minimum) throw ArgumentOutOfRangeError("window");
}

WindowPair TsRankSubOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  // Row i reads rows i - w + 1 to i, so a window of 5 needs 4 rows more than the arguments
  // themselves do.
  return NivexOperatorMath::ExtendLeft(argWindows, Window() - 1);
}

FactorSeries TsRankSubOperator::Evaluate(const FactorOperatorContext& context,
                                         std::span<const FactorSeries> args) const {
  CheckCount(args, 3, "TsRankSub expects 3 expression arguments: TsRankSub(x, y, window).");
  // Ranks lie between 1 and w, so the difference runs from -(w - 1) to w - 1 and is 0 when both
  // series rank their latest value alike.
  return RankPair(args, RowsOf(context), Window(), [](double rx, double ry) { return rx - ry; });
}

WindowPair TsRankDivOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window() - 1);
}

FactorSeries TsRankDivOperator::Evaluate(const FactorOperatorContext& context,
                                         std::span<const FactorSeries> args) const {
  CheckCount(args, 3, "TsRankDiv expects 3 expression arguments: TsRankDiv(x, y, window).");
  // The smallest rank is 1, so the divisor cannot be zero and the ratio stays between 1/w and w.
  return RankPair(args, RowsOf(context), Window(), [](double rx, double ry) { return rx / ry; });
}

// Infinities are counted apart from the sum: once added they could not be subtracted again, since
// infinity minus infinity is NaN. NaN would land in the sum and stay there, so AddVwapRow filters
// it out first.
void VwapOperator::AddRawValue(double value, double& sum, int32_t& posInfCount, int32_t& negInfCount) {
  if (value == kInf)
    ++posInfCount;
  else if (value == -kInf)
    ++negInfCount;
  else
    sum += value;
}

// Exact mirror of AddRawValue; it must be given the same value that was added, or the counters and
// the sum drift apart.
void VwapOperator::RemoveRawValue(double value, double& sum, int32_t& posInfCount, int32_t& negInfCount) {
  if (value == kInf)
    --posInfCount;
  else if (value == -kInf)
    --negInfCount;
  else
    sum -= value;
}

// Rebuilds what a plain sum would give: infinities of both signs make NaN, one sign gives that
// infinity, and otherwise the finite sum stands.
double VwapOperator::ResolveRawSum(double sum, int32_t posInfCount, int32_t negInfCount) {
  if (posInfCount > 0 && negInfCount > 0) return kNaN;
  if (posInfCount > 0) return kInf;
  if (negInfCount > 0) return -kInf;
  return sum;
}

void VwapOperator::AddVwapRow(double price, double volume, double& numSum, int32_t& numPosInf, int32_t& numNegInf,
                              double& denSum, int32_t& denPosInf, int32_t& denNegInf, int32_t& invalidCount) {
  // The product is tested as well as its factors because zero times infinity is NaN although
  // neither factor is. Such a row enters neither sum and is only counted.
  const double pv = price * volume;
  if (IsNaN(price) || IsNaN(volume) || IsNaN(pv)) {
    ++invalidCount;
    return;
  }
  AddRawValue(pv, numSum, numPosInf, numNegInf);
  AddRawValue(volume, denSum, denPosInf, denNegInf);
}

void VwapOperator::RemoveVwapRow(double price, double volume, double& numSum, int32_t& numPosInf,
                                 int32_t& numNegInf, double& denSum, int32_t& denPosInf, int32_t& denNegInf,
                                 int32_t& invalidCount) {
  // Recomputing the product from the same inputs sends the row down the branch it took on entry,
  // which keeps the invalid count and both sums matched.
  const double pv = price * volume;
  if (IsNaN(price) || IsNaN(volume) || IsNaN(pv)) {
    --invalidCount;
    return;
  }
  RemoveRawValue(pv, numSum, numPosInf, numNegInf);
  RemoveRawValue(volume, denSum, denPosInf, denNegInf);
}

WindowPair VwapOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window() - 1);
}

FactorSeries VwapOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  CheckCount(args, 3, "Vwap expects 3 expression arguments: Vwap(price, volume, window).");
  const int32_t n = RowsOf(context);
  const int64_t w = Window();
  if (w > n) return AllNaN(n);
  const DoubleArray prices = Column(args[0], n), volumes = Column(args[1], n);
  const double* p = prices.Data();
  const double* v = volumes.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  // Running numerator (price times volume) and denominator (volume), each with its own infinity
  // counters. Prices 10, 20 with volumes 1, 3 and w = 2 give (10 + 60) / 4 = 17.5.
  double numSum = 0, denSum = 0;
  int32_t numPos = 0, numNeg = 0, denPos = 0, denNeg = 0, invalid = 0;
  for (int64_t i = 0; i < n; ++i) {
    AddVwapRow(p[i], v[i], numSum, numPos, numNeg, denSum, denPos, denNeg, invalid);
    if (i - w >= 0) RemoveVwapRow(p[i - w], v[i - w], numSum, numPos, numNeg, denSum, denPos, denNeg, invalid);
    // Invalid rows are absent from the sums, so the sums describe the full window only when
    // invalid is 0.
    if (i - w + 1 < 0 || invalid > 0) {
      out[i] = kNaN;
      continue;
    }
    const double num = ResolveRawSum(numSum, numPos, numNeg);
    const double den = ResolveRawSum(denSum, denPos, denNeg);
    // A volume sum of exactly zero has no average and gives NaN; infinite over infinite becomes
    // NaN through the division itself.
    out[i] = den != 0 ? num / den : kNaN;
  }
  return FactorSeries::From(std::move(result));
}

WindowPair IvOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window() - 1);
}

// Mean over sample standard deviation, recomputed from scratch for each window, so the cost grows
// with rows times window. For 1, 2, 3 the mean is 2 and the deviation 1, giving 2.
FactorSeries IvOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  CheckCount(args, 2, "Iv expects 2 expression arguments: Iv(x, window).");
  const int32_t n = RowsOf(context);
  const int64_t w = Window();
  if (w > n) return AllNaN(n);
  const DoubleArray xs = Column(args[0], n);
  const double* x = xs.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  NaNWindowCount nans;
  EqualRun equal;
  const double count = static_cast<double>(w);
  for (int64_t i = 0; i < n; ++i) {
    // Both trackers must see every row. The run check therefore stands first in the condition
    // below: placed after another operand of ||, it would be skipped whenever that operand was
    // true.
    nans.Step(x, i, w);
    // Equal values have no spread (with w = 1 every window is one).
    if (equal.Next(x, i) >= w || i - w + 1 < 0 || nans.count > 0) {
      out[i] = kNaN;
      continue;
    }
    const int64_t first = i - w + 1;
    double sum = 0;
    for (int64_t k = first; k <= i; ++k) sum += x[k];
    const double m = sum / count;
    double squares = 0;
    for (int64_t k = first; k <= i; ++k) {
      const double d = x[k] - m;
      squares += d * d;
    }
    // The divisor cannot be zero: with w = 1 the run is always at least 1, so such windows have
    // already become NaN.
    const double s = std::sqrt(squares / (count - 1));
    // Values that differ can still have squares too small to represent, so a zero deviation is
    // checked again here.
    out[i] = s == 0 ? kNaN : m / s;
  }
  return FactorSeries::From(std::move(result));
}

QuantileDiffOperator::QuantileDiffOperator(double quantile, int32_t window)
    : RollingWindowOperator(window, 1), quantile_(quantile) {
  // Written as a negated range test so that a NaN quantile is rejected too; every comparison with
  // NaN is false.
  if (!(quantile >= 0 && quantile <= 1)) throw ArgumentOutOfRangeError("quantile");
}

WindowPair QuantileDiffOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  // One row more than a plain window needs, because the difference also uses the window that ended
  // one row earlier.
  return NivexOperatorMath::ExtendLeft(argWindows, Window());
}

FactorSeries QuantileDiffOperator::Evaluate(const FactorOperatorContext& context,
                                            std::span<const FactorSeries> args) const {
  if (args.size() != 2 && args.size() != 3)
    throw FormatError("QuantileDiff expects 2 or 3 expression args: QuantileDiff(x, window[, q]).");
  const int32_t n = RowsOf(context);
  const int64_t w = Window();
  // Two complete windows are needed for one difference.
  if (w >= n) return AllNaN(n);
  const DoubleArray xs = Column(args[0], n);
  const double* x = xs.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  const double q = quantile_;
  // One pass keeps the window's non-NaN values ordered and takes the quantile by position, rather
  // than sorting each window anew.
  auto walk = [&](auto& ord) {
    int64_t nans = 0;
    double previous = kNaN;
    for (int64_t i = 0; i < n; ++i) {
      if constexpr (requires { ord.Advance(i); }) ord.Advance(i);
      const int64_t leave = i - w;
      if (leave >= 0) {
        if (IsNaN(x[leave]))
          --nans;
        else
          ord.Erase(leave, x[leave]);
      }
      if (IsNaN(x[i]))
        ++nans;
      else
        ord.Insert(i, x[i]);
      // With no NaN in a full window the container holds exactly w values, so its size is the
      // sample size.
      const double current = i - w + 1 >= 0 && nans == 0
                                 ? QuantileOfSorted([&ord](int64_t k) { return ord.At(k); }, ord.Size(), q)
                                 : kNaN;
      // previous is NaN until one window is complete, so row w is the first that can have a value,
      // and a NaN window also blanks the row after it. With w = 1 the quantile is the value
      // itself, so 4 then 9 gives 5.
      out[i] = current - previous;
      previous = current;
    }
  };
  if (w <= kShortWindowLimit) {
    SortedBuffer ord(w);
    walk(ord);
  } else if (w <= kSortedBlocksMaxWindow) {
    SortedBlocks<false> ord(x, n, w);
    walk(ord);
  } else {
    RankTree ord(x, n);
    walk(ord);
  }
  return FactorSeries::From(std::move(result));
}

WindowPair SnrOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  // The w steps of a window begin at row i - w, one row before a plain window would start.
  return NivexOperatorMath::ExtendLeft(argWindows, Window());
}

FactorSeries SnrOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  CheckCount(args, 2, "Snr expects 2 expression arguments: Snr(x, window).");
  const int32_t n = RowsOf(context);
  const int64_t w = Window();
  // The first value needs the row w before it.
  if (w >= n) return AllNaN(n);
  const DoubleArray xs = Column(args[0], n);
  const double* x = xs.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  // Holds the absolute step into each row. Row 0 has no predecessor and is marked NaN, which the
  // NaN counter then treats like any missing step.
  auto lease = ScratchPool<double>::Shared().Rent(static_cast<size_t>(n));
  double* d = lease.Data();
  d[0] = kNaN;
  for (int64_t k = 1; k < n; ++k) d[k] = std::fabs(x[k] - x[k - 1]);
  NaNWindowCount nans;
  for (int64_t i = 0; i < n; ++i) {
    // Counting NaN over the steps covers all w + 1 values involved, since a NaN value spoils the
    // step into it and the step out of it.
    nans.Step(d, i, w);
    if (i < w || nans.count > 0) {
      out[i] = kNaN;
      continue;
    }
    double s = 0;
    for (int64_t k = i - w + 1; k <= i; ++k) s += d[k];
    // Net move over total path, between -1 and 1. For 1, 3, 2, 5 with w = 3 the steps are 2, 1, 3
    // and the net move is 4, giving 4 / 6. A flat window has no path and yields NaN.
    const double num = x[i] - x[i - w];
    out[i] = s == 0 || IsNaN(num) ? kNaN : num / s;
  }
  return FactorSeries::From(std::move(result));
}

WindowPair RollingGapOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window() - 1);
}

FactorSeries RollingGapOperator::Evaluate(const FactorOperatorContext& context,
                                          std::span<const FactorSeries> args) const {
  CheckCount(args, 2, "RollingGap expects 2 expression arguments: RollingGap(x, window).");
  const int32_t n = RowsOf(context);
  const int64_t w = Window();
  if (w > n) return AllNaN(n);
  const DoubleArray xs = Column(args[0], n);
  const double* x = xs.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  // Dropping the rows that left before appending keeps each ring within w slots.
  IndexRing lows(w), highs(w);
  NaNWindowCount nans;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t first = i - w + 1;
    lows.DropBefore(first);
    highs.DropBefore(first);
    const double v = x[i];
    // lows keeps row numbers whose values never decrease and highs ones whose values never
    // increase, so the fronts are the window's minimum and maximum. A new value evicts those it
    // beats. With w = 3, values 4, 2, 5 leave 2, 5 in lows and 5 in highs, for a gap of 3. Each
    // row is pushed once and popped at most once per ring, so the total work is linear.
    if (!IsNaN(v)) {
      while (!lows.Empty() && x[lows.Back()] > v) lows.PopBack();
      while (!highs.Empty() && x[highs.Back()] < v) highs.PopBack();
      lows.PushBack(i);
      highs.PushBack(i);
    }
    nans.Step(x, i, w);
    out[i] = first >= 0 && nans.count == 0 && !lows.Empty() && !highs.Empty() ? x[highs.Front()] - x[lows.Front()]
                                                                               : kNaN;
  }
  return FactorSeries::From(std::move(result));
}

WindowPair AutoCorrOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window() - 1);
}

FactorSeries AutoCorrOperator::Evaluate(const FactorOperatorContext& context,
                                        std::span<const FactorSeries> args) const {
  CheckCount(args, 2, "AutoCorr expects 2 expression arguments: AutoCorr(x, window).");
  const int32_t n = RowsOf(context);
  const int64_t w = Window();
  // A window of w rows gives w - 1 neighbouring pairs, and fewer than two pairs have no spread to
  // correlate.
  if (w < 3 || w > n) return AllNaN(n);
  const DoubleArray xs = Column(args[0], n);
  const double* x = xs.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  const int64_t pairs = w - 1;
  const double count = static_cast<double>(pairs);
  NaNWindowCount nans;
  EqualRun equal;
  int64_t run = 0;
  for (int64_t i = 0; i < n; ++i) {
    // The leading side is rows i - w + 2 .. i, the lagged side one row earlier: either is constant when
    // the run of equal values ending at its last row covers it.
    const int64_t laggedRun = run;
    // The previous run has to be saved before this call overwrites it. With w = 4 and values 1, 1,
    // 1, 2, the new run is 1 but the saved one is 3, which marks the lagged side 1, 1, 1 as
    // constant.
    run = equal.Next(x, i);
    nans.Step(x, i, w);
    if (i - w + 1 < 0 || nans.count > 0 || run >= pairs || laggedRun >= pairs) {
      out[i] = kNaN;
      continue;
    }
    const int64_t first = i - w + 2;
    double sumA = 0, sumB = 0;
    // Each side gets its own mean over the pairs, rather than one mean for the whole window. For
    // 1, 2, 4 the sides are 2, 4 and 1, 2, with means 3 and 1.5 and a correlation of 1.
    for (int64_t t = first; t <= i; ++t) {
      sumA += x[t];
      sumB += x[t - 1];
    }
    const double ma = sumA / count, mb = sumB / count;
    double c = 0, sa = 0, sb = 0;
    for (int64_t t = first; t <= i; ++t) {
      const double a = x[t] - ma, b = x[t - 1] - mb;
      c += a * b;
      sa += a * a;
      sb += b * b;
    }
    // The run test catches exactly constant sides; this one catches squares that vanish in
    // floating point and would make the divisor zero.
    out[i] = sa <= 0 || sb <= 0 ? kNaN : c / std::sqrt(sa * sb);
  }
  return FactorSeries::From(std::move(result));
}

WindowPair XyRsquareOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window() - 1);
}

FactorSeries XyRsquareOperator::Evaluate(const FactorOperatorContext& context,
                                         std::span<const FactorSeries> args) const {
  CheckCount(args, 3, "XyRsquare expects 3 expression arguments: XyRsquare(x, y, window).");
  const int32_t n = RowsOf(context);
  const int64_t w = Window();
  if (w > n) return AllNaN(n);
  const DoubleArray xs = Column(args[0], n), ys = Column(args[1], n);
  const double* x = xs.Data();
  const double* y = ys.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  const double count = static_cast<double>(w);
  NaNWindowCount nanX, nanY;
  EqualRun equalX, equalY;
  for (int64_t i = 0; i < n; ++i) {
    nanX.Step(x, i, w);
    nanY.Step(y, i, w);
    // Both runs are taken before the condition, so its short-circuiting cannot make either tracker
    // miss a row.
    const int64_t runX = equalX.Next(x, i), runY = equalY.Next(y, i);
    if (i - w + 1 < 0 || nanX.count > 0 || nanY.count > 0 || runX >= w || runY >= w) {
      out[i] = kNaN;
      continue;
    }
    const int64_t first = i - w + 1;
    double sumX = 0, sumY = 0;
    for (int64_t k = first; k <= i; ++k) {
      sumX += x[k];
      sumY += y[k];
    }
    const double mx = sumX / count, my = sumY / count;
    double c = 0, sa = 0, sb = 0;
    for (int64_t k = first; k <= i; ++k) {
      const double a = x[k] - mx, b = y[k] - my;
      c += a * b;
      sa += a * a;
      sb += b * b;
    }
    if (sa <= 0 || sb <= 0) {
      out[i] = kNaN;
      continue;
    }
    const double r = c / std::sqrt(sa * sb);
    // Squaring drops the sign, so strong inverse and direct relations score alike, and swapping x
    // and y changes nothing. For x = 1, 2, 3 and y = 1, 3, 2 the correlation is 1 / 2 and the
    // result 0.25.
    out[i] = r * r;
  }
  return FactorSeries::From(std::move(result));
}

WindowPair BiasOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window() - 1);
}

FactorSeries BiasOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  CheckCount(args, 2, "Bias expects 2 expression arguments: Bias(x, window).");
  const int32_t n = RowsOf(context);
  const int32_t w = Window();
  if (w > n) return AllNaN(n);
  const DoubleArray xs = Column(args[0], n);
  const double* x = xs.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  RawWindowState state;
  for (int64_t i = 0; i < n; ++i) {
    // The new row is added before the old one is removed, so the state briefly holds w + 1 rows;
    // the mean is read only after both steps.
    state.Add(x[i]);
    if (i - w >= 0) state.Remove(x[i - w]);
    const double m = i - w + 1 >= 0 ? state.Mean(w) : kNaN;
    // Relative distance of the latest value from its own window's mean: 8, 12 with w = 2 has mean
    // 10 and gives 0.2. A zero mean has no relative distance and gives NaN.
    out[i] = IsNaN(m) || m == 0 ? kNaN : (x[i] - m) / m;
  }
  return FactorSeries::From(std::move(result));
}

WindowPair MarOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  // Row i uses the sign of row i - w, whose mean starts at row i - 2w + 1, so 2w rows cover the
  // reach. The window is widened to 64 bits before doubling because the product may not fit in 32.
  return NivexOperatorMath::ExtendLeft(argWindows, QlibWindow::Saturate(2 * static_cast<int64_t>(Window())));
}

FactorSeries MarOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  CheckCount(args, 2, "Mar expects 2 expression arguments: Mar(x, window).");
  const int32_t n = RowsOf(context);
  const int64_t w = Window();
  // The first window of returns without r[0] ends at row w.
  if (w >= n) return AllNaN(n);
  const DoubleArray xs = Column(args[0], n);
  const double* x = xs.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  // One rented block serves as two arrays of n values: signs in the first half, returns in the
  // second.
  auto lease = ScratchPool<double>::Shared().Rent(2 * static_cast<size_t>(n));
  double* sign = lease.Data();
  double* r = sign + n;
  const double count = static_cast<double>(w);
  NaNWindowCount nans;
  for (int64_t i = 0; i < n; ++i) {
    nans.Step(x, i, w);
    double m = kNaN;
    if (i - w + 1 >= 0 && nans.count == 0) {
      double sum = 0;
      for (int64_t k = i - w + 1; k <= i; ++k) sum += x[k];
      m = sum / count;
    }
    // A row without a mean has sign -1, not NaN.
    sign[i] = m < x[i] ? 1.0 : -1.0;
    // Row 0 has no return. Its NaN keeps windows that include row 0 out of the sum below.
    r[i] = i >= 1 ? (x[i] - x[i - 1]) / x[i - 1] : kNaN;
  }
  NaNWindowCount missingReturns;
  for (int64_t i = 0; i < n; ++i) {
    missingReturns.Step(r, i, w);
    if (i - w + 1 < 0 || missingReturns.count > 0) {
      out[i] = kNaN;
      continue;
    }
    double sum = 0;
    // Each return is weighted by the sign of the row before it, so a row's own value does not
    // choose its weight. For 10, 12, 15 with w = 2 the signs are -1 and 1 and the returns 0.2 and
    // 0.25, giving 0.05 at row 2. k - 1 never goes below 0, because a window containing row 0 was
    // already rejected through its NaN return.
    for (int64_t k = i - w + 1; k <= i; ++k) sum += sign[k - 1] * r[k];
    out[i] = sum;
  }
  return FactorSeries::From(std::move(result));
}

// Sample deviation from running totals. For 1, 2, 3 the sum is 6 and the squares 14, so (14 - 3 *
// 2 * 2) / 2 = 1 and the deviation is 1. Fewer than two values give NaN.
double ZScoreOperator::ComputeStd(double sum, double sumOfSquares, int32_t count) {
  if (count < 2) return kNaN;
  const double c = static_cast<double>(count);
  const double mean = sum / c;
  double v = (sumOfSquares - (c * mean) * mean) / (c - 1);
  // Rounding can push a zero variance slightly below zero, and that is treated as zero; a clearly
  // negative one becomes NaN.
  if (v > -1e-12 && v < 0) v = 0;
  return v <= -1e-12 ? kNaN : std::sqrt(v);
}

WindowPair ZScoreOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  if (argWindows.empty()) return {};
  WindowPair w = argWindows[0];
  // Window 0 means all rows so far, and then the argument's own lookback is passed on unchanged.
  if (Window() > 0) w.Lookback = QlibWindow::SaturatingAdd(w.Lookback, Window() - 1);
  return w;
}

FactorSeries ZScoreOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  CheckCount(args, 2, "ZScore expects 2 expression arguments: ZScore(x, N).");
  const int32_t n = RowsOf(context);
  const int64_t w = Window();
  // There is no early exit for a window longer than the data: short windows are allowed, and a
  // value needs only two non-NaN entries.
  const DoubleArray xs = Column(args[0], n);
  const double* x = xs.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  int32_t count = 0;
  int64_t infinities = 0;
  double sum = 0, squares = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (!IsNaN(v)) {
      ++count;
      sum += v;
      squares += v * v;
      infinities += IsInf(v);
    }
    // With window 0 nothing ever leaves, so the totals keep growing over all rows.
    if (w > 0 && i - w >= 0) {
      const double u = x[i - w];
      if (!IsNaN(u)) {
        --count;
        sum -= u;
        squares -= u * u;
        infinities -= IsInf(u);
        // An infinite value or square cannot be subtracted back out: start the sums afresh. While an
        // infinity stays in the window every row is NaN whatever the sums hold, so that waits for the last.
        if ((!std::isfinite(u) || !std::isfinite(u * u)) && infinities == 0) {
          // Row i has been added and row i - w has left, so the rebuild covers exactly rows i - w
          // + 1 to i. A finite value such as 1e200 also leads here, since its square overflows.
          count = 0;
          sum = 0;
          squares = 0;
          for (int64_t k = i - w + 1; k <= i; ++k) {
            if (IsNaN(x[k])) continue;
            ++count;
            sum += x[k];
            squares += x[k] * x[k];
          }
        }
      }
    }
    // Tested only after the totals are updated, so a NaN row still lets the oldest row leave the
    // window.
    if (IsNaN(v)) {
      out[i] = kNaN;
      continue;
    }
    const double mean = count > 0 ? sum / static_cast<double>(count) : kNaN;
    // A lone value has a NaN deviation and so a NaN score. For 1, 2, 3 the last row scores (3 - 2)
    // / 1 = 1.
    out[i] = (v - mean) / ComputeStd(sum, squares, count);
  }
  return FactorSeries::From(std::move(result));
}

// ---- factories ----------------------------------------------------------------------------------

FactorOperatorPtr FactorExtensionRegistry::ZScoreFactory(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  const int32_t n = RequireConstInt(context, 1);
  // Zero is accepted here, unlike in the other factories, because it selects the growing window.
  if (n < 0) throw ArgumentOutOfRangeError("n", "ZScore window must be >= 0.");
  return std::make_shared<ZScoreOperator>(n);
}

FactorOperatorPtr FactorExtensionRegistry::TsRankSubFactory(const FactorOperatorCreateContext& context) {
  Require(context, 3, 0);
  // The window follows both series, at index 2, and is fixed in the operator at creation.
  return std::make_shared<TsRankSubOperator>(RequirePositiveInt(context, 2, "window"));
}

FactorOperatorPtr FactorExtensionRegistry::TsRankDivFactory(const FactorOperatorCreateContext& context) {
  Require(context, 3, 0);
  return std::make_shared<TsRankDivOperator>(RequirePositiveInt(context, 2, "window"));
}

FactorOperatorPtr FactorExtensionRegistry::VwapFactory(const FactorOperatorCreateContext& context) {
  Require(context, 3, 0);
  return std::make_shared<VwapOperator>(RequirePositiveInt(context, 2, "window"));
}

FactorOperatorPtr FactorExtensionRegistry::IvFactory(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  // A window of 1 is accepted but produces NaN on every row, since one value has no spread.
  return std::make_shared<IvOperator>(RequirePositiveInt(context, 1, "window"));
}

FactorOperatorPtr FactorExtensionRegistry::QuantileDiffFactory(const FactorOperatorCreateContext& context) {
  // The count is checked by hand because the last argument is optional.
  if (context.StringCount != 0 || context.ExprCount < 2 || context.ExprCount > 3)
    throw FormatError("QuantileDiff expects 2 or 3 expression args: QuantileDiff(x, window[, q]).");
  const int32_t window = RequirePositiveInt(context, 1, "window");
  // Without a third argument the operator tracks the change in the median.
  double q = 0.5;
  if (context.ExprCount == 3) {
    q = RequireConstDouble(context, 2);
    // The constructor checks the same range; testing here first reports the argument as the user
    // knows it, with the allowed bounds.
    if (!(q >= 0 && q <= 1)) throw ArgumentOutOfRangeError("q", "q must be in [0, 1].");
  }
  // The constructor takes the quantile before the window, the reverse of the expression's order.
  return std::make_shared<QuantileDiffOperator>(q, window);
}

FactorOperatorPtr FactorExtensionRegistry::SnrFactory(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  // With a window of 1 the ratio reduces to the direction of the last move, 1 or -1, and NaN when
  // the value did not change.
  return std::make_shared<SnrOperator>(RequirePositiveInt(context, 1, "window"));
}

FactorOperatorPtr FactorExtensionRegistry::RollingGapFactory(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  return std::make_shared<RollingGapOperator>(RequirePositiveInt(context, 1, "window"));
}

FactorOperatorPtr FactorExtensionRegistry::AutoCorrFactory(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  // Windows 1 and 2 pass this check, and Evaluate answers them with NaN throughout.
  return std::make_shared<AutoCorrOperator>(RequirePositiveInt(context, 1, "window"));
}

FactorOperatorPtr FactorExtensionRegistry::XyRsquareFactory(const FactorOperatorCreateContext& context) {
  Require(context, 3, 0);
  return std::make_shared<XyRsquareOperator>(RequirePositiveInt(context, 2, "window"));
}

FactorOperatorPtr FactorExtensionRegistry::BiasFactory(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  return std::make_shared<BiasOperator>(RequirePositiveInt(context, 1, "window"));
}

FactorOperatorPtr FactorExtensionRegistry::MarFactory(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  return std::make_shared<MarOperator>(RequirePositiveInt(context, 1, "timeperiod"));
}

}  // namespace vantor
