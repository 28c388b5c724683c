#include "extension/talib_compat_operators.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.h"

namespace vantor {
namespace {

using Series = TalibCompatOperators::Series;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// No routine reads one input past another's end.
void RequireSameLength(const char* name, std::initializer_list<Series> inputs) {
  const size_t n = inputs.begin()->size();
  for (Series s : inputs)
    if (s.size() != n) throw InvalidArgumentError(std::string(name) + " inputs must all have the same length.");
}

// A NaN-filled result and its writable rows.
struct Output {
  DoubleArray array;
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
  if (std::isnan(a) || std::isnan(b) || std::isnan(c)) return kNaN;
  double m = a > b ? a : b;
  return m > c ? m : c;
}

bool Finite(double v) { return std::isfinite(v); }

// DX of one row from its two directional indicators (both finite).
double DxValue(double p, double m) {
  const double sum = p + m;
  return sum != 0.0 ? std::fabs(p - m) * 100.0 / sum : 0.0;
}

// A monotonic deque of row indexes over the non-NaN values of a trailing window, in a ring that holds one
// window (so a huge period costs no more than the rows). Equal values stay in arrival order, so the front
// is the oldest of a tie, as a forward rescan picks it.
template <bool Max>
class ExtremeDeque {
 public:
  explicit ExtremeDeque(size_t capacity) {
    size_t c = 1;
    while (c < capacity) c <<= 1;
    idx_.resize(c);
    mask_ = c - 1;
  }
  void Push(const double* x, size_t i) {
    const double v = x[i];
    if (std::isnan(v)) return;
    while (tail_ != head_ && (Max ? x[idx_[(tail_ - 1) & mask_]] < v : x[idx_[(tail_ - 1) & mask_]] > v)) --tail_;
    idx_[tail_++ & mask_] = i;
  }
  void DropBefore(size_t first) {
    while (head_ != tail_ && idx_[head_ & mask_] < first) ++head_;
  }
  size_t Front() const { return idx_[head_ & mask_]; }

 private:
  std::vector<size_t> idx_;
  size_t mask_ = 0, head_ = 0, tail_ = 0;
};

// TA-Lib rescans each window from its oldest row: a NaN there is the start value that nothing replaces,
// later NaN rows are passed over. The deques give the same answer in one pass.
DoubleArray MidRange(Series high, Series low, int32_t period) {
  const size_t n = high.size();
  Output out(n);
  if (n == 0 || period <= 1 || static_cast<int64_t>(period) - 1 >= static_cast<int64_t>(n)) return std::move(out.array);
  const size_t p = static_cast<size_t>(period);
  // Indexes held lie in [l - p, l]: p + 1 at most.
  ExtremeDeque<true> hi(p + 1);
  ExtremeDeque<false> lo(p + 1);
  const double* h = high.data();
  const double* l = low.data();
  for (size_t i = 0; i < n; ++i) {
    hi.Push(h, i);
    lo.Push(l, i);
    if (i + 1 < p) continue;
    const size_t first = i + 1 - p;
    hi.DropBefore(first);
    lo.DropBefore(first);
    if (std::isnan(h[first]) || std::isnan(l[first])) continue;
    out.rows[i] = (l[lo.Front()] + h[hi.Front()]) * 0.5;
  }
  return std::move(out.array);
}

// Population variance of each full window into rows (left NaN elsewhere).
void VarRows(Series x, int32_t period, double* rows) {
  const size_t n = x.size();
  if (n == 0 || period <= 0 || static_cast<int64_t>(period) - 1 >= static_cast<int64_t>(n)) return;
  const size_t p = static_cast<size_t>(period);
  const double pd = static_cast<double>(period);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i + 1 < p; ++i) {
    s1 += x[i];
    s2 += x[i] * x[i];
  }
  for (size_t i = p - 1; i < n; ++i) {
    s1 += x[i];
    s2 += x[i] * x[i];
    const double m1 = s1 / pd, m2 = s2 / pd;
    rows[i] = std::fma(-m1, m1, m2);
    const double t = x[i + 1 - p];
    s1 -= t;
    s2 -= t * t;
  }
}

}  // namespace

std::pair<double, double> TalibCompatOperators::OnePeriodDm(Series high, Series low, int64_t i) {
  const double up = high[static_cast<size_t>(i)] - high[static_cast<size_t>(i - 1)];
  const double down = low[static_cast<size_t>(i - 1)] - low[static_cast<size_t>(i)];
  const double plus = (up > down && up > 0) ? up : 0.0;
  const double minus = (down > up && down > 0) ? down : 0.0;
  return {plus, minus};
}

double TalibCompatOperators::TrueRange(Series high, Series low, Series close, int64_t i) {
  const size_t r = static_cast<size_t>(i);
  const double prevClose = close[r - 1];
  return Max3(high[r] - low[r], std::fabs(high[r] - prevClose), std::fabs(low[r] - prevClose));
}

DoubleArray TalibCompatOperators::CreateNaNArray(int32_t length) {
  return std::move(Output(length > 0 ? static_cast<size_t>(length) : 0).array);
}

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
  const int64_t first = static_cast<int64_t>(fastPeriod > slowPeriod ? fastPeriod : slowPeriod) - 1;
  if (n == 0 || fastPeriod <= 0 || slowPeriod <= 0 || first >= static_cast<int64_t>(n)) return std::move(out.array);
  const double kFast = 2.0 / static_cast<double>(static_cast<int64_t>(fastPeriod) + 1);
  const double kSlow = 2.0 / static_cast<double>(static_cast<int64_t>(slowPeriod) + 1);
  const double oneMinusFast = 1.0 - kFast, oneMinusSlow = 1.0 - kSlow;
  double ad = high[0] - low[0] > 0 ? std::fma(volume[0], Clv(high[0], low[0], close[0]), 0.0) : 0.0;
  double emaFast = ad, emaSlow = ad;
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
  for (size_t i = 1; i < p; ++i) {
    const double rx = StepReturn(x[i - 1], x[i]), ry = StepReturn(y[i - 1], y[i]);
    sxx = std::fma(rx, rx, sxx);
    sxy = std::fma(ry, rx, sxy);
    sx += rx;
    sy += ry;
  }
  for (size_t i = p; i < n; ++i) {
    const size_t j = i - p + 1;
    const double rx = StepReturn(x[i - 1], x[i]), ry = StepReturn(y[i - 1], y[i]);
    const double sxyNew = std::fma(ry, rx, sxy);
    const double sxxNew = std::fma(rx, rx, sxx);
    const double tx = StepReturn(x[j - 1], x[j]), ty = StepReturn(y[j - 1], y[j]);
    sx += rx;
    sy += ry;
    const double den = pd * sxxNew - sx * sx;
    out.rows[i] = IsZero(den) ? 0.0 : (pd * sxyNew - sx * sy) / den;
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
  bool isLong = !(OnePeriodDm(high, low, 1).second > 0);
  double sar = isLong ? low[0] : high[0];
  double ep = isLong ? high[1] : low[1];
  double af = acceleration;
  double newLow = low[1], newHigh = high[1];
  for (size_t i = 1; i < n; ++i) {
    const double prevLow = newLow, prevHigh = newHigh;
    newLow = low[i];
    newHigh = high[i];
    if (isLong) {
      if (newLow <= sar) {
        isLong = false;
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
        if (newHigh > ep) {
          ep = newHigh;
          af += acceleration;
          if (af > maximum) af = maximum;
        }
        sar = std::fma(ep - sar, af, sar);
        if (sar > prevLow) sar = prevLow;
        if (sar > newLow) sar = newLow;
      }
    } else {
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

DoubleArray TalibCompatOperators::MidPoint(Series x, int32_t period) { return MidRange(x, x, period); }

DoubleArray TalibCompatOperators::MidPrice(Series high, Series low, int32_t period) {
  RequireSameLength("MidPrice", {high, low});
  return MidRange(high, low, period);
}

DoubleArray TalibCompatOperators::DirectionalIndicator(Series high, Series low, Series close, int32_t period,
                                                       bool plus) {
  RequireSameLength("DirectionalIndicator", {close, high, low});
  const size_t n = close.size();
  Output out(n);
  if (period <= 0 || static_cast<int64_t>(period) >= static_cast<int64_t>(n)) return std::move(out.array);
  const size_t p = static_cast<size_t>(period);
  auto select = [plus](std::pair<double, double> dm) { return plus ? dm.first : dm.second; };
  if (p == 1) {
    // The smoothing of period 1 keeps only the current row; computed directly so that an infinite true
    // range does not leave NaN (inf - inf) behind for the rows after it.
    for (size_t i = 1; i < n; ++i) {
      const double tr = TrueRange(high, low, close, static_cast<int64_t>(i));
      out.rows[i] = tr != 0.0 ? (select(OnePeriodDm(high, low, static_cast<int64_t>(i))) / tr) * 100.0 : 0.0;
    }
    return std::move(out.array);
  }
  const double pd = static_cast<double>(period);
  double tr = 0, dm = 0;
  for (size_t i = 1; i < p; ++i) {
    tr = TrueRange(high, low, close, static_cast<int64_t>(i)) + tr;
    dm += select(OnePeriodDm(high, low, static_cast<int64_t>(i)));
  }
  for (size_t i = p; i < n; ++i) {
    tr = TrueRange(high, low, close, static_cast<int64_t>(i)) + (tr - tr / pd);
    dm = (dm - dm / pd) + select(OnePeriodDm(high, low, static_cast<int64_t>(i)));
    out.rows[i] = tr != 0.0 ? (dm / tr) * 100.0 : 0.0;
  }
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
  out.rows[static_cast<size_t>(firstRow)] = s;
  for (size_t i = static_cast<size_t>(firstRow) + 1; i < n; ++i) {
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
  const DoubleArray p = DirectionalIndicator(high, low, close, period, true);
  const DoubleArray m = DirectionalIndicator(high, low, close, period, false);
  for (size_t i = static_cast<size_t>(period); i < n; ++i) {
    const double pi = p[static_cast<int32_t>(i)], mi = m[static_cast<int32_t>(i)];
    if (Finite(pi) && Finite(mi)) out.rows[i] = DxValue(pi, mi);
  }
  return std::move(out.array);
}

DoubleArray TalibCompatOperators::Adx(Series high, Series low, Series close, int32_t period) {
  RequireSameLength("Adx", {close, high, low});
  const size_t n = close.size();
  Output out(n);
  const int64_t first = 2 * static_cast<int64_t>(period) - 1;
  if (n == 0 || period <= 0 || first >= static_cast<int64_t>(n)) return std::move(out.array);
  const DoubleArray p = DirectionalIndicator(high, low, close, period, true);
  const DoubleArray m = DirectionalIndicator(high, low, close, period, false);
  const double pd = static_cast<double>(period);
  double sum = 0;
  for (int32_t j = period; j <= static_cast<int32_t>(first); ++j) {
    if (!Finite(p[j]) || !Finite(m[j])) return std::move(out.array);
    sum += DxValue(p[j], m[j]);
  }
  double adx = sum / pd;
  out.rows[first] = adx;
  const double pm1 = static_cast<double>(static_cast<int64_t>(period) - 1);
  for (size_t i = static_cast<size_t>(first) + 1; i < n; ++i) {
    const int32_t r = static_cast<int32_t>(i);
    if (!Finite(p[r]) || !Finite(m[r])) continue;
    adx = (adx * pm1 + DxValue(p[r], m[r])) / pd;
    out.rows[i] = adx;
  }
  return std::move(out.array);
}

}  // namespace vantor
