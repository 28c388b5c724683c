/*
 * Computes technical-analysis indicators over price and volume series, returning arrays as long as
 * the input in which rows without a full result stay NaN. An indicator typically checks that its
 * inputs match in length, allocates a NaN-filled Output, returns it untouched when the period does
 * not fit, and otherwise fills rows from running sums or smoothed values. Those values carry over
 * from row to row, so rows must be visited in ascending order. Indicators that share arithmetic
 * share a kernel: MidRange for the midpoints, VarRows for variance and deviation, DiRows for the
 * directional indicators, DX and ADX. No indicator state outlives a call; working buffers are
 * rented from a shared pool.
 */
#include "extension/talib_compat_operators.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/scratch_pool.h"

namespace vantor {
namespace {

using Series = TalibCompatOperators::Series;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// No routine reads one input past another's end.
void RequireSameLength(const char* name, std::initializer_list<Series> inputs) {
  // The first input sets the expected length, so the list must hold at least one series.
  const size_t n = inputs.begin()->size();
  for (Series s : inputs)
    if (s.size() != n) throw InvalidArgumentError(std::string(name) + " inputs must all have the same length.");
}

// A NaN-filled result and its writable rows.
struct Output {
  DoubleArray array;
  // Points at the storage of array, as set by Allocate; nothing here frees it separately.
  double* rows = nullptr;
  explicit Output(size_t n) {
    array = DoubleArray::Allocate(static_cast<int32_t>(n), rows);
    for (size_t i = 0; i < n; ++i) rows[i] = kNaN;
  }
};

// Close location value; only called when high - low > 0.
double Clv(double h, double l, double c) { return ((c - l) - (h - c)) / (h - l); }

// The return of a price step; a zero previous price gives 0 rather than an infinity.
double StepReturn(double previous, double current) {
  return TalibCompatOperators::IsZero(previous) ? 0.0 : (current - previous) / previous;
}

// NaN-propagating maximum.
double Max3(double a, double b, double c) {
  // The comparisons below are false for NaN and could silently drop one, hence the explicit test
  // first.
  if (std::isnan(a) || std::isnan(b) || std::isnan(c)) return kNaN;
  double m = a > b ? a : b;
  return m > c ? m : c;
}

bool Finite(double v) { return std::isfinite(v); }

// DX of one row from its two directional indicators (both finite).
double DxValue(double p, double m) {
  // With indicators 30 and 10 the result is 20 * 100 / 40 = 50; two zero indicators give 0 instead
  // of 0 / 0.
  const double sum = p + m;
  return sum != 0.0 ? std::fabs(p - m) * 100.0 / sum : 0.0;
}

// NaN rows stand aside as the worst possible value, which never wins against a number and leaves an
// all-infinite window as it is; the newer value wins only when strictly better, so the oldest of equal
// values stays (as a forward rescan keeps it). Both are selects, not branches.
template <bool Max>
inline double Clean(double v) {
  constexpr double kWorst = Max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Only NaN compares unequal to itself, so this replaces NaN and passes infinities through.
  return v == v ? v : kWorst;
}

template <bool Max>
inline double Better(double older, double newer) {
  return (Max ? newer > older : newer < older) ? newer : older;
}

// Window extremes by blocks of one window (van Herk / Gil-Werman): a window is the suffix of one block and
// the prefix of the next, so each row costs three comparisons whatever the period, and the only buffer is
// one block of suffix extremes.
template <bool Max>
class BlockExtremes {
 public:
  // The suffix buffer is borrowed and must have room for p values for as long as Next is called.
  BlockExtremes(const double* x, size_t p, double* suffix) : x_(x), p_(p), suffix_(suffix) {}

  // Row i's window extreme (rows i - p + 1 .. i); rows are fed in order from 0.
  double Next(size_t i, size_t offset) {
    // The caller passes offset as i modulo p. Before row p - 1 no full window exists, and the
    // value returned there must be discarded.
    if (offset == 0) {
      // A new block: the previous one becomes the suffix part of the coming windows.
      if (i >= p_) {
        const size_t start = i - p_;
        suffix_[p_ - 1] = Clean<Max>(x_[start + p_ - 1]);
        // Walks from the block's newest row back to its oldest, so suffix_[j] covers rows start +
        // j to the block's end. The older row goes in as the first argument, which is what keeps
        // the oldest of equal values.
        for (size_t j = p_ - 1; j-- > 0;) suffix_[j] = Better<Max>(Clean<Max>(x_[start + j]), suffix_[j + 1]);
      }
      prefix_ = Clean<Max>(x_[i]);
    } else {
      prefix_ = Better<Max>(prefix_, Clean<Max>(x_[i]));
    }
    // With p = 3 and i = 4, offset is 1: suffix_[2] covers row 2 and prefix_ covers rows 3 and 4,
    // together the window 2..4. At the last offset the window is exactly the current block, so the
    // prefix alone is the answer.
    return offset == p_ - 1 ? prefix_ : Better<Max>(suffix_[offset + 1], prefix_);
  }

 private:
  const double* x_;
  size_t p_;
  double* suffix_;
  double prefix_ = 0;
};

// TA-Lib rescans each window from its oldest row: a NaN there is the start value that nothing replaces,
// later NaN rows are passed over.
DoubleArray MidRange(Series high, Series low, int32_t period) {
  const size_t n = high.size();
  Output out(n);
  // A period of 1 or less, or one longer than the series, yields only NaN. The widening to int64_t
  // keeps period - 1 from overflowing.
  if (n == 0 || period <= 1 || static_cast<int64_t>(period) - 1 >= static_cast<int64_t>(n)) return std::move(out.array);
  const size_t p = static_cast<size_t>(period);
  // One rental serves both trackers: the first p values hold the suffix maxima, the next p the
  // suffix minima.
  auto scratch = ScratchPool<double>::Shared().Rent(2 * p);
  const double* h = high.data();
  const double* l = low.data();
  BlockExtremes<true> hi(h, p, scratch.Data());
  BlockExtremes<false> lo(l, p, scratch.Data() + p);
  size_t offset = 0;
  for (size_t i = 0; i < n; ++i) {
    // Both trackers must see every row, including the warm-up rows that produce no output, because
    // their prefixes and suffixes build on earlier calls.
    const double top = hi.Next(i, offset), bottom = lo.Next(i, offset);
    if (i + 1 >= p) {
      const size_t first = i + 1 - p;
      if (!std::isnan(h[first]) && !std::isnan(l[first])) out.rows[i] = (bottom + top) * 0.5;
    }
    // Counts the position within the block without a division per row.
    if (++offset == p) offset = 0;
  }
  // The array is a member of a local object, so the language would not move it implicitly on
  // return; std::move asks for that.
  return std::move(out.array);
}

// Population variance of each full window into rows (left NaN elsewhere).
void VarRows(Series x, int32_t period, double* rows) {
  const size_t n = x.size();
  // A period equal to the length is accepted and gives one result, in the last row.
  if (n == 0 || period <= 0 || static_cast<int64_t>(period) - 1 >= static_cast<int64_t>(n)) return;
  const size_t p = static_cast<size_t>(period);
  const double pd = static_cast<double>(period);
  double s1 = 0, s2 = 0;
  // Sums only the first p - 1 rows; the main loop adds the row that completes each window.
  for (size_t i = 0; i + 1 < p; ++i) {
    s1 += x[i];
    s2 += x[i] * x[i];
  }
  for (size_t i = p - 1; i < n; ++i) {
    s1 += x[i];
    s2 += x[i] * x[i];
    const double m1 = s1 / pd, m2 = s2 / pd;
    // Mean of squares minus squared mean, with a single rounding in the fused step. For 1, 2, 3
    // the sums are 6 and 14, giving 14/3 - 4, about 0.667.
    rows[i] = std::fma(-m1, m1, m2);
    // The oldest row leaves only after the result is written, so the sums enter the next turn with
    // p - 1 rows.
    const double t = x[i + 1 - p];
    s1 -= t;
    s2 -= t * t;
  }
}

// PLUS_DI and MINUS_DI of each row into the given rows (either may be null); rows stay NaN before the first.
// Both share one true range, so DX and ADX take one pass.
void DiRows(Series high, Series low, Series close, int32_t period, double* plusRows, double* minusRows) {
  const size_t n = close.size();
  // A period equal to the length is rejected here, unlike in VarRows, because row 0 has no
  // previous row and the first result falls on row period.
  if (period <= 0 || static_cast<int64_t>(period) >= static_cast<int64_t>(n)) return;
  const size_t p = static_cast<size_t>(period);
  // A zero true range gives 0 instead of a division by zero. A smoothed movement of 3 over a true
  // range of 12 gives 25.
  auto put = [&](size_t i, double pv, double mv, double tr) {
    if (plusRows) plusRows[i] = tr != 0.0 ? (pv / tr) * 100.0 : 0.0;
    if (minusRows) minusRows[i] = tr != 0.0 ? (mv / tr) * 100.0 : 0.0;
  };
  if (p == 1) {
    // The smoothing of period 1 keeps only the current row; computed directly so that an infinite true
    // range does not leave NaN (inf - inf) behind for the rows after it.
    for (size_t i = 1; i < n; ++i) {
      const auto dm = TalibCompatOperators::OnePeriodDm(high, low, static_cast<int64_t>(i));
      put(i, dm.first, dm.second, TalibCompatOperators::TrueRange(high, low, close, static_cast<int64_t>(i)));
    }
    return;
  }
  const double pd = static_cast<double>(period);
  double tr = 0, pv = 0, mv = 0;
  // Seeds the sums with the p - 1 movements of rows 1 to p - 1; nothing is written for these rows.
  for (size_t i = 1; i < p; ++i) {
    const auto dm = TalibCompatOperators::OnePeriodDm(high, low, static_cast<int64_t>(i));
    tr = TalibCompatOperators::TrueRange(high, low, close, static_cast<int64_t>(i)) + tr;
    pv += dm.first;
    mv += dm.second;
  }
  // Each row first drops one p-th of the running value and then adds its own movement. This
  // already applies to row p, the first one written.
  for (size_t i = p; i < n; ++i) {
    const auto dm = TalibCompatOperators::OnePeriodDm(high, low, static_cast<int64_t>(i));
    tr = TalibCompatOperators::TrueRange(high, low, close, static_cast<int64_t>(i)) + (tr - tr / pd);
    mv = (mv - mv / pd) + dm.second;
    pv = (pv - pv / pd) + dm.first;
    put(i, pv, mv, tr);
  }
}

}  // namespace

// Requires i >= 1. Only the larger of the two moves counts: highs 10 to 12 and lows 8 to 7 give up
// 2 and down 1, so the result is {2, 0}. Equal moves, or moves that are not positive, give zero on
// both sides.
std::pair<double, double> TalibCompatOperators::OnePeriodDm(Series high, Series low, int64_t i) {
  const double up = high[static_cast<size_t>(i)] - high[static_cast<size_t>(i - 1)];
  const double down = low[static_cast<size_t>(i - 1)] - low[static_cast<size_t>(i)];
  const double plus = (up > down && up > 0) ? up : 0.0;
  const double minus = (down > up && down > 0) ? down : 0.0;
  return {plus, minus};
}

// Requires i >= 1, since it reads the previous close. High 12, low 10 and previous close 9 give
// max(2, 3, 1) = 3; a NaN in any of the three differences makes the result NaN.
double TalibCompatOperators::TrueRange(Series high, Series low, Series close, int64_t i) {
  const size_t r = static_cast<size_t>(i);
  const double prevClose = close[r - 1];
  return Max3(high[r] - low[r], std::fabs(high[r] - prevClose), std::fabs(low[r] - prevClose));
}

// A zero or negative length gives an array of length zero.
DoubleArray TalibCompatOperators::CreateNaNArray(int32_t length) {
  return std::move(Output(length > 0 ? static_cast<size_t>(length) : 0).array);
}

// Works from the sums of p pairs. For x = 1, 2, 3 and y = 2, 4, 6, v is (14 - 12) * (56 - 48) = 16
// and the result is (28 - 24) / 4 = 1. The threshold returns 0 for a flat series and keeps a
// slightly negative product, left by rounding, away from the square root; a NaN product passes the
// test and stays NaN.
double TalibCompatOperators::CorrelValue(double p, double sx, double sy, double sxx, double syy, double sxy) {
  const double v = (sxx - sx * sx / p) * (syy - sy * sy / p);
  if (v < 1e-14) return 0.0;
  return (sxy - sx * sy / p) / std::sqrt(v);
}

DoubleArray TalibCompatOperators::Ad(Series high, Series low, Series close, Series volume) {
  RequireSameLength("Ad", {close, high, low, volume});
  const size_t n = close.size();
  Output out(n);
  double ad = 0;
  for (size_t i = 0; i < n; ++i) {
    // High 10, low 8, close 9.5 and volume 100 add 0.5 * 100 = 50. A row without a positive range
    // leaves the total as it was, and that total is still written.
    if (high[i] - low[i] > 0) ad = std::fma(volume[i], Clv(high[i], low[i], close[i]), ad);
    out.rows[i] = ad;
  }
  return std::move(out.array);
}

DoubleArray TalibCompatOperators::AdOsc(Series high, Series low, Series close, Series volume, int32_t fastPeriod,
                                        int32_t slowPeriod) {
  RequireSameLength("AdOsc", {close, high, low, volume});
  const size_t n = close.size();
  Output out(n);
  // The longer of the two periods decides the first written row, whichever argument it comes in.
  const int64_t first = static_cast<int64_t>(fastPeriod > slowPeriod ? fastPeriod : slowPeriod) - 1;
  if (n == 0 || fastPeriod <= 0 || slowPeriod <= 0 || first >= static_cast<int64_t>(n)) return std::move(out.array);
  // Period 3 gives a weight of 2 / 4 = 0.5. The addition is done in 64 bits so that the largest
  // int32_t period does not overflow.
  const double kFast = 2.0 / static_cast<double>(static_cast<int64_t>(fastPeriod) + 1);
  const double kSlow = 2.0 / static_cast<double>(static_cast<int64_t>(slowPeriod) + 1);
  const double oneMinusFast = 1.0 - kFast, oneMinusSlow = 1.0 - kSlow;
  double ad = high[0] - low[0] > 0 ? std::fma(volume[0], Clv(high[0], low[0], close[0]), 0.0) : 0.0;
  // Both averages start from the first accumulated value, so they run through the warm-up rows as
  // well and must be updated there even though nothing is written.
  double emaFast = ad, emaSlow = ad;
  // Happens only when both periods are 1; the loop starts at row 1 and would miss this row.
  if (first == 0) out.rows[0] = emaFast - emaSlow;
  for (size_t i = 1; i < n; ++i) {
    if (high[i] - low[i] > 0) ad = std::fma(volume[i], Clv(high[i], low[i], close[i]), ad);
    emaFast = std::fma(ad, kFast, oneMinusFast * emaFast);
    emaSlow = std::fma(ad, kSlow, oneMinusSlow * emaSlow);
    if (static_cast<int64_t>(i) >= first) out.rows[i] = emaFast - emaSlow;
  }
  return std::move(out.array);
}

DoubleArray TalibCompatOperators::Beta(Series x, Series y, int32_t period) {
  RequireSameLength("Beta", {x, y});
  const size_t n = x.size();
  Output out(n);
  if (n == 0 || period <= 0 || static_cast<int64_t>(period) >= static_cast<int64_t>(n)) return std::move(out.array);
  const size_t p = static_cast<size_t>(period);
  const double pd = static_cast<double>(period);
  double sxx = 0, sxy = 0, sx = 0, sy = 0;
  // Period counts returns, not prices. The p - 1 returns of rows 1 to p - 1 are summed here, and
  // row p supplies the last one of the first window.
  for (size_t i = 1; i < p; ++i) {
    const double rx = StepReturn(x[i - 1], x[i]), ry = StepReturn(y[i - 1], y[i]);
    sxx = std::fma(rx, rx, sxx);
    sxy = std::fma(ry, rx, sxy);
    sx += rx;
    sy += ry;
  }
  for (size_t i = p; i < n; ++i) {
    // Row j holds the oldest return of the window: with period 5 and i = 5, j is 1, and its return
    // reads rows 0 and 1.
    const size_t j = i - p + 1;
    const double rx = StepReturn(x[i - 1], x[i]), ry = StepReturn(y[i - 1], y[i]);
    const double sxyNew = std::fma(ry, rx, sxy);
    const double sxxNew = std::fma(rx, rx, sxx);
    const double tx = StepReturn(x[j - 1], x[j]), ty = StepReturn(y[j - 1], y[j]);
    sx += rx;
    sy += ry;
    // p times the sum of squares minus the squared sum, a scaled variance of the x returns. The
    // numerator carries the same factor, so it cancels; when x returns do not vary, beta is set to
    // 0.
    const double den = pd * sxxNew - sx * sx;
    out.rows[i] = IsZero(den) ? 0.0 : (pd * sxyNew - sx * sy) / den;
    // Removes the oldest return after the row is written, leaving p - 1 returns for the next turn.
    sxx = std::fma(tx, -tx, sxxNew);
    sxy = std::fma(ty, -tx, sxyNew);
    sx -= tx;
    sy -= ty;
  }
  return std::move(out.array);
}

DoubleArray TalibCompatOperators::Correl(Series x, Series y, int32_t period) {
  RequireSameLength("Correl", {x, y});
  const size_t n = x.size();
  Output out(n);
  if (n == 0 || period <= 0 || static_cast<int64_t>(period) - 1 >= static_cast<int64_t>(n)) return std::move(out.array);
  const size_t p = static_cast<size_t>(period);
  const double pd = static_cast<double>(period);
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (size_t i = 0; i < p; ++i) {
    sx += x[i];
    sy += y[i];
    sxx = std::fma(x[i], x[i], sxx);
    syy = std::fma(y[i], y[i], syy);
    sxy = std::fma(y[i], x[i], sxy);
  }
  // The first window is summed completely, so its result is written before the loop; later rows
  // take out the pair that leaves before adding the new one.
  out.rows[p - 1] = CorrelValue(pd, sx, sy, sxx, syy, sxy);
  for (size_t i = p; i < n; ++i) {
    const double xt = x[i - p], yt = y[i - p];
    sx -= xt;
    sxx = std::fma(xt, -xt, sxx);
    sy -= yt;
    syy = std::fma(-yt, yt, syy);
    sxy = std::fma(yt, -xt, sxy);
    sx += x[i];
    sxx = std::fma(x[i], x[i], sxx);
    sy += y[i];
    syy = std::fma(y[i], y[i], syy);
    sxy = std::fma(y[i], x[i], sxy);
    out.rows[i] = CorrelValue(pd, sx, sy, sxx, syy, sxy);
  }
  return std::move(out.array);
}

DoubleArray TalibCompatOperators::Var(Series x, int32_t period) {
  Output out(x.size());
  VarRows(x, period, out.rows);
  return std::move(out.array);
}

DoubleArray TalibCompatOperators::StdDev(Series x, int32_t period, double nbDev) {
  Output out(x.size());
  VarRows(x, period, out.rows);
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = out.rows[i];
    // Warm-up rows keep their NaN. Variances below the threshold, including small negative ones
    // from rounding, become 0 before any square root; a variance of 4 with nbDev 2 gives 4.
    if (!std::isnan(v)) out.rows[i] = v < 1e-14 ? 0.0 : std::sqrt(v) * nbDev;
  }
  return std::move(out.array);
}

DoubleArray TalibCompatOperators::Sar(Series high, Series low, double acceleration, double maximum) {
  RequireSameLength("Sar", {high, low});
  const size_t n = high.size();
  Output out(n);
  if (n < 2) return std::move(out.array);
  if (acceleration > maximum) acceleration = maximum;
  // Starts short only if row 1 has a downward movement that outweighs the upward one; otherwise,
  // ties included, it starts long.
  bool isLong = !(OnePeriodDm(high, low, 1).second > 0);
  // The first stop comes from row 0, on the side opposite the trend, and the extreme point from
  // row 1. Row 0 itself stays NaN.
  double sar = isLong ? low[0] : high[0];
  double ep = isLong ? high[1] : low[1];
  double af = acceleration;
  // Preloaded with row 1, so in the first turn the previous and current rows are the same and row
  // 0 takes no part in the clamps.
  double newLow = low[1], newHigh = high[1];
  for (size_t i = 1; i < n; ++i) {
    const double prevLow = newLow, prevHigh = newHigh;
    newLow = low[i];
    newHigh = high[i];
    if (isLong) {
      // At this point sar is the stop already projected for this row by the previous turn;
      // touching it is enough to reverse.
      if (newLow <= sar) {
        isLong = false;
        // On reversal the stop jumps to the old trend's extreme point, raised if needed to the
        // last two highs. That value is written for this row; the steps after it restart the
        // acceleration and project the next row's stop.
        sar = ep;
        if (sar < prevHigh) sar = prevHigh;
        if (sar < newHigh) sar = newHigh;
        out.rows[i] = sar;
        af = acceleration;
        ep = newLow;
        sar = std::fma(ep - sar, af, sar);
        if (sar < prevHigh) sar = prevHigh;
        if (sar < newHigh) sar = newHigh;
      } else {
        out.rows[i] = sar;
        // A new high raises the extreme point and speeds up the stop. With sar 10, ep 12 and both
        // af and acceleration 0.02, a high of 13 makes af 0.04 and the next stop 10 + 3 * 0.04 =
        // 10.12, before the clamps.
        if (newHigh > ep) {
          ep = newHigh;
          af += acceleration;
          if (af > maximum) af = maximum;
        }
        sar = std::fma(ep - sar, af, sar);
        // A long stop may not lie above either of the last two lows, or it would sit inside prices
        // already traded.
        if (sar > prevLow) sar = prevLow;
        if (sar > newLow) sar = newLow;
      }
    } else {
      // The short side mirrors the long one: lows drive the extreme point, and the stop is kept at
      // or above the last two highs.
      if (newHigh >= sar) {
        isLong = true;
        sar = ep;
        if (sar > prevLow) sar = prevLow;
        if (sar > newLow) sar = newLow;
        out.rows[i] = sar;
        af = acceleration;
        ep = newHigh;
        sar = std::fma(ep - sar, af, sar);
        if (sar > prevLow) sar = prevLow;
        if (sar > newLow) sar = newLow;
      } else {
        out.rows[i] = sar;
        if (newLow < ep) {
          ep = newLow;
          af += acceleration;
          if (af > maximum) af = maximum;
        }
        sar = std::fma(ep - sar, af, sar);
        if (sar < prevHigh) sar = prevHigh;
        if (sar < newHigh) sar = newHigh;
      }
    }
  }
  return std::move(out.array);
}

// Passing the same series twice makes the result the middle of its own highest and lowest value.
DoubleArray TalibCompatOperators::MidPoint(Series x, int32_t period) { return MidRange(x, x, period); }

DoubleArray TalibCompatOperators::MidPrice(Series high, Series low, int32_t period) {
  RequireSameLength("MidPrice", {high, low});
  return MidRange(high, low, period);
}

DoubleArray TalibCompatOperators::DirectionalIndicator(Series high, Series low, Series close, int32_t period,
                                                       bool plus) {
  RequireSameLength("DirectionalIndicator", {close, high, low});
  Output out(close.size());
  // The null side tells DiRows which of the two indicators to skip.
  DiRows(high, low, close, period, plus ? out.rows : nullptr, plus ? nullptr : out.rows);
  return std::move(out.array);
}

DoubleArray TalibCompatOperators::DirectionalMovement(Series high, Series low, int32_t period, bool plus) {
  RequireSameLength("DirectionalMovement", {high, low});
  const size_t n = high.size();
  Output out(n);
  if (n == 0 || period <= 0) return std::move(out.array);
  auto dm = [&](size_t i) {
    auto d = OnePeriodDm(high, low, static_cast<int64_t>(i));
    return plus ? d.first : d.second;
  };
  // With period 1 each row is its own movement; the general path would give row 0 the empty seed
  // sum 0 instead of NaN.
  if (period == 1) {
    for (size_t i = 1; i < n; ++i) out.rows[i] = dm(i);
    return std::move(out.array);
  }
  const int64_t firstRow = static_cast<int64_t>(period) - 1;
  const size_t seedEnd = firstRow < static_cast<int64_t>(n) ? static_cast<size_t>(firstRow) : n - 1;
  double s = 0;
  for (size_t i = 1; i <= seedEnd; ++i) s += dm(i);
  if (firstRow >= static_cast<int64_t>(n)) return std::move(out.array);
  const double pd = static_cast<double>(period);
  // The first output is the plain sum of rows 1 to period - 1, so period 14 writes row 13 from 13
  // movements.
  out.rows[static_cast<size_t>(firstRow)] = s;
  for (size_t i = static_cast<size_t>(firstRow) + 1; i < n; ++i) {
    // With period 14, a running value of 28 and a new movement of 3 give 28 - 2 + 3 = 29.
    s = (s - s / pd) + dm(i);
    out.rows[i] = s;
  }
  return std::move(out.array);
}

DoubleArray TalibCompatOperators::Dx(Series high, Series low, Series close, int32_t period) {
  RequireSameLength("Dx", {close, high, low});
  const size_t n = close.size();
  Output out(n);
  if (n == 0 || period <= 0) return std::move(out.array);
  if (static_cast<int64_t>(period) >= static_cast<int64_t>(n)) return std::move(out.array);
  auto di = ScratchPool<double>::Shared().Rent(2 * n);
  double *p = di.Data(), *m = di.Data() + n;
  DiRows(high, low, close, period, p, m);
  // DiRows writes the rented buffer only from row period on, so reading must not start earlier.
  // Rows with a non-finite indicator keep their NaN.
  for (size_t i = static_cast<size_t>(period); i < n; ++i)
    if (Finite(p[i]) && Finite(m[i])) out.rows[i] = DxValue(p[i], m[i]);
  return std::move(out.array);
}

DoubleArray TalibCompatOperators::Adx(Series high, Series low, Series close, int32_t period) {
  RequireSameLength("Adx", {close, high, low});
  const size_t n = close.size();
  Output out(n);
  // The first average needs period DX values and the first DX falls on row period: with period 14,
  // rows 14 to 27 are averaged into row 27.
  const int64_t first = 2 * static_cast<int64_t>(period) - 1;
  if (n == 0 || period <= 0 || first >= static_cast<int64_t>(n)) return std::move(out.array);
  auto di = ScratchPool<double>::Shared().Rent(2 * n);
  double *p = di.Data(), *m = di.Data() + n;
  DiRows(high, low, close, period, p, m);
  const double pd = static_cast<double>(period);
  double sum = 0;
  for (int32_t j = period; j <= static_cast<int32_t>(first); ++j) {
    // A non-finite indicator inside the seed leaves the entire result NaN, since no starting
    // average can be formed.
    if (!Finite(p[j]) || !Finite(m[j])) return std::move(out.array);
    sum += DxValue(p[j], m[j]);
  }
  double adx = sum / pd;
  out.rows[first] = adx;
  const double pm1 = static_cast<double>(static_cast<int64_t>(period) - 1);
  for (size_t i = static_cast<size_t>(first) + 1; i < n; ++i) {
    const int32_t r = static_cast<int32_t>(i);
    // After the seed, a non-finite row is only skipped: it stays NaN, and the average resumes from
    // its last value at the next finite row.
    if (!Finite(p[r]) || !Finite(m[r])) continue;
    // With period 14, an average of 20 and a DX of 34 give (20 * 13 + 34) / 14 = 21.
    adx = (adx * pm1 + DxValue(p[r], m[r])) / pd;
    out.rows[i] = adx;
  }
  return std::move(out.array);
}

}  // namespace vantor
