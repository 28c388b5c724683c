// Functions over price bars: AROON, AROONOSC, ATR, BOP, CCI, MFI, OBV, SAREXT, STOCH, TRANGE, and the
// lookbacks of the directional and accumulation functions the engine computes itself.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>

#include "extension/talib/ta_internal.h"

namespace vantor::talib {

using detail::IntParam;
using detail::kMaxPeriod;
using detail::Range;

namespace {

// True when at least one pointer is null; the fold accepts pointers to different types, so one
// call covers both the double arrays and the int result slots.
template <class... P>
bool AnyNull(const P*... p) {
  return ((p == nullptr) || ...);
}

// ---- AROON / AROONOSC --------------------------------------------------------------------------------

// The row and value of the lowest (kHigh false) or highest value over the window r..t. A window whose
// extreme has left is rescanned, taking a later bar when beyond (or equal, with kRescanTies); otherwise
// the new bar is taken when beyond or equal. kPickUpdate makes that update branch-free, which pays where
// the new bar often wins (the few-row STOCH windows) and costs where it seldom does (AROON's).
template <bool kHigh, bool kRescanTies, bool kPickUpdate>
struct Extreme {
  // Decides ties during a rescan only. With values 5, 3, 3 and a search for the lowest,
  // kRescanTies ends on the last 3, and without it on the first; the value found is the same, only
  // the row differs.
  static bool Beyond(double a, double b) {
    if constexpr (kRescanTies) return kHigh ? a >= b : a <= b;
    return kHigh ? a > b : a < b;
  }
  // Ties go to the new bar here whatever kRescanTies says. That moves the row forward, so the next
  // rescan comes as late as it can.
  static bool BeyondOrEqual(double a, double b) { return kHigh ? a >= b : a <= b; }

  // a or b by c, through an integer mask so that no branch is formed.
  static double Pick(bool c, double a, double b) {
    // Negating 1 as an unsigned 64-bit number gives all ones and negating 0 gives 0, so the mask
    // keeps every bit of exactly one operand.
    const uint64_t m = -static_cast<uint64_t>(c);
    return std::bit_cast<double>((std::bit_cast<uint64_t>(a) & m) | (std::bit_cast<uint64_t>(b) & ~m));
  }

  // Must be called with t rising by one row per call and r never falling: outside a rescan only
  // v[t] is looked at, so a skipped row would never be compared. A rescan costs the whole window,
  // the other paths a single comparison.
  void Step(const double* v, int r, int t) {
    if (row < r) {
      row = r;
      // The scan starts from the window's oldest bar. A NaN there compares false with everything,
      // so it stays the extreme until its row leaves the window; a NaN in a later bar is never
      // taken.
      value = v[r];
      for (int i = r + 1; i <= t; ++i) {
        if (Beyond(v[i], value)) {
          row = i;
          value = v[i];
        }
      }
    } else if constexpr (kPickUpdate) {
      const double x = v[t];
      const bool take = BeyondOrEqual(x, value);
      row = take ? t : row;
      value = Pick(take, x, value);
    } else if (BeyondOrEqual(v[t], value)) {
      row = t;
      value = v[t];
    }
  }

  // Row -1 lies before any window, so the first Step always rescans and the initial value is never
  // compared.
  int row = -1;
  double value = 0.0;
};

// The rows of the lowest low and highest high over the p + 1 bars ending at each row, ties going to the
// most recent bar.
template <class Emit>
Range AroonScan(const double* high, const double* low, int n, int p, Emit emit) {
  // The window is p + 1 bars, so row p is the first with a full one; with p rows or fewer the
  // range is empty and emit is never called.
  if (n <= p) return {};
  Extreme<false, true, false> lowest;
  Extreme<true, true, false> highest;
  // Two independent trackers walk the same windows in step. The first argument of emit is the
  // output index, counted from 0 at row p, and the next three are row numbers in the input.
  for (int t = p; t < n; ++t) {
    lowest.Step(low, t - p, t);
    highest.Step(high, t - p, t);
    emit(t - p, t, lowest.row, highest.row);
  }
  return {p, n - p};
}

// ---- TRANGE / ATR ------------------------------------------------------------------------------------

inline double TrueRange(const double* high, const double* low, const double* close, int t) {
  // Largest of the bar's own range and the distances from the previous close to its high and low.
  // With high 10, low 9 and previous close 12 the candidates are 1, 2 and 3, giving 3. It reads
  // close[t - 1], so t must be at least 1.
  double g = high[t] - low[t];
  const double a = std::fabs(close[t - 1] - high[t]);
  if (a > g) g = a;
  const double c = std::fabs(close[t - 1] - low[t]);
  if (c > g) g = c;
  return g;
}

// Row 0 has no previous close, so results start at row 1 and row t is stored at out[t - 1].
Range TrueRangeSeries(const double* high, const double* low, const double* close, int n, double* out) {
  if (n <= 1) return {};
  for (int t = 1; t < n; ++t) out[t - 1] = TrueRange(high, low, close, t);
  return {1, n - 1};
}

// A plain mean of the first p true ranges seeds the recursion; after that each row weighs the
// previous average by p - 1 and the new true range by 1. With p = 3 and true ranges 3, 6, 3 the
// seed is 4, and a next range of 7 gives (4 * 2 + 7) / 3 = 5.
Range Atr(const double* high, const double* low, const double* close, int n, int p, double* out) {
  // With a period of 1 nothing is averaged: the result is the true range itself, with the same
  // first row.
  if (p == 1) return TrueRangeSeries(high, low, close, n, out);
  if (n <= p) return {};
  const double dp = p;
  const double dp1 = p - 1;
  double s = 0.0;
  // Starts at row 1, since the true range of row 0 would read before the array; p ranges therefore
  // take p + 1 bars and the first output belongs to row p.
  for (int t = 1; t <= p; ++t) s += TrueRange(high, low, close, t);
  double a = s / dp;
  out[0] = a;
  // Each value depends on all rows before it, so the result at a row changes with where the series
  // begins, not just with the last p bars.
  for (int t = p + 1; t < n; ++t) {
    a = a * dp1;
    a = a + TrueRange(high, low, close, t);
    a = a / dp;
    out[t - p] = a;
  }
  return {p, n - p};
}

// ---- CCI ---------------------------------------------------------------------------------------------

Range Cci(const double* high, const double* low, const double* close, int n, int p, double* out) {
  const int lb = p - 1;
  if (n <= lb) return {};
  const double dp = p;
  // Row i lives in slot i mod p; every window is summed in slot order.
  detail::Scratch ring = detail::RentScratch(static_cast<size_t>(p));
  int slot = 0;
  // Fills all slots but the last; the first output row fills that one, so no slot is read before
  // it has been written.
  for (int i = 0; i < lb; ++i) {
    ring[slot] = (high[i] + low[i] + close[i]) / 3.0;
    if (++slot == p) slot = 0;
  }
  double* const r = ring.Data();
  // md arrives as a sum and is divided by p here. With tp 12, avg 10, md 10 and p 5 the mean
  // deviation is 2 and the result 2 / 0.03, about 66.7. A flat window has d or md equal to 0 and
  // yields 0 instead of a division by zero.
  auto cci = [](double tp, double avg, double md, double dp) {
    const double d = tp - avg;
    return (d != 0.0 && md != 0.0) ? d / (0.015 * (md / dp)) : 0.0;
  };
  int t = lb;
  // Two rows at a time: the second row's window differs from the first's in one slot only. Each row keeps
  // its own sums in slot order; interleaving them only overlaps their latencies.
  for (; t + 1 < n; t += 2) {
    const double tp0 = (high[t] + low[t] + close[t]) / 3.0;
    r[slot] = tp0;
    if (++slot == p) slot = 0;
    // This slot still holds the oldest row of the first window, which the second window replaces
    // by tp1. With p = 3 and t = 2, row 2 goes to slot 2 and slot1 is 0, where row 0 gives way to
    // row 3.
    const int slot1 = slot;
    const double tp1 = (high[t + 1] + low[t + 1] + close[t + 1]) / 3.0;
    double avg0 = 0.0;
    double avg1 = 0.0;
    for (int s = 0; s < p; ++s) {
      const double v = r[s];
      avg0 += v;
      avg1 += s == slot1 ? tp1 : v;
    }
    avg0 = avg0 / dp;
    avg1 = avg1 / dp;
    double md0 = 0.0;
    double md1 = 0.0;
    for (int s = 0; s < p; ++s) {
      const double v = r[s];
      md0 += std::fabs(v - avg0);
      md1 += std::fabs((s == slot1 ? tp1 : v) - avg1);
    }
    // Stored only after both passes: the first row's sums still need the old value in this slot.
    r[slot1] = tp1;
    if (++slot == p) slot = 0;
    out[t - lb] = cci(tp0, avg0, md0, dp);
    out[t + 1 - lb] = cci(tp1, avg1, md1, dp);
  }
  // One row is left over when the number of output rows is odd; it goes through the same sums in
  // the same slot order.
  if (t < n) {
    const double tp = (high[t] + low[t] + close[t]) / 3.0;
    r[slot] = tp;
    double avg = 0.0;
    for (int s = 0; s < p; ++s) avg += r[s];
    avg = avg / dp;
    double md = 0.0;
    for (int s = 0; s < p; ++s) md += std::fabs(r[s] - avg);
    out[t - lb] = cci(tp, avg, md, dp);
  }
  return {lb, n - lb};
}

// ---- MFI ---------------------------------------------------------------------------------------------

Range Mfi(const double* high, const double* low, const double* close, const double* volume, int n, int p,
          double* out) {
  // A flow compares a bar with the one before it, so p flows take p + 1 bars.
  if (n <= p) return {};
  // Each row's positive and negative flow, one of them 0.0, kept for p rows.
  detail::Scratch ring = detail::RentScratch(2 * static_cast<size_t>(p));
  double* const pos = ring.Data();
  double* const neg = pos + p;
  double prevTp = (high[0] + low[0] + close[0]) / 3.0;
  double sumPos = 0.0;
  double sumNeg = 0.0;
  // Adds row i's flow to the running sums and records it in the slot so that it can be taken out
  // later. It compares against prevTp and then replaces it, so it must run once per row and in row
  // order. An unchanged typical price counts on neither side.
  auto flow = [&](int i, int slot) {
    const double tp = (high[i] + low[i] + close[i]) / 3.0;
    const double d = tp - prevTp;
    prevTp = tp;
    const double mf = tp * volume[i];
    // Branch-free: adding 0.0 to these never-negative-zero sums leaves them unchanged.
    const double up = d > 0 ? mf : 0.0;
    const double down = d < 0 ? mf : 0.0;
    sumPos += up;
    sumNeg += down;
    pos[slot] = up;
    neg[slot] = down;
  };
  auto value = [&] {
    const double s = sumPos + sumNeg;
    // A total flow below 1.0 gives 0 rather than a ratio, which also covers a window without flow.
    // Sums of 300 and 100 give 75, while 0.6 and 0.2 give 0.
    return s < 1.0 ? 0.0 : 100.0 * (sumPos / s);
  };
  // Row i goes to slot i - 1, so when row p + 1 arrives, slot 0 holds row 1, the oldest flow of
  // the window.
  for (int i = 1; i <= p; ++i) flow(i, i - 1);
  out[0] = value();
  int slot = 0;
  for (int t = p + 1; t < n; ++t) {
    // The expiring flow has to leave the sums before flow() overwrites its slot.
    sumPos -= pos[slot];
    sumNeg -= neg[slot];
    flow(t, slot);
    if (++slot == p) slot = 0;
    out[t - p] = value();
  }
  return {p, n - p};
}

// ---- SAREXT ------------------------------------------------------------------------------------------

struct SarParams {
  // Both callers fill these by position, so the order of the fields must match their initializer
  // lists; as all are doubles, a swap would still compile.
  double start, offset, initLong, stepLong, maxLong, initShort, stepShort, maxShort;
};

// The checks stop at the first rejected field. The struct is passed by reference, and SarExt later
// works on the same object as it stands after the checks.
bool CheckSar(SarParams& s) {
  return detail::RealParam(s.start, 0.0, -3e37, 3e37) && detail::RealParam(s.offset, 0.0, 0.0, 3e37) &&
         detail::RealParam(s.initLong, 0.02, 0.0, 3e37) && detail::RealParam(s.stepLong, 0.02, 0.0, 3e37) &&
         detail::RealParam(s.maxLong, 0.2, 0.0, 3e37) && detail::RealParam(s.initShort, 0.02, 0.0, 3e37) &&
         detail::RealParam(s.stepShort, 0.02, 0.0, 3e37) && detail::RealParam(s.maxShort, 0.2, 0.0, 3e37);
}

// Carries a stop level from bar to bar: direction, extreme point ep, acceleration and sar are all
// state, and the sar tested at a bar was worked out on the bar before. Output is positive while
// long and negative while short, so the sign carries the direction.
Range SarExt(const double* high, const double* low, int n, SarParams s, double* out) {
  if (n <= 1) return {};
  // Keeps the initial factor and the step at or below the maximum. The parameters are a copy, so
  // the caller's values stay unchanged.
  if (s.initLong > s.maxLong) s.initLong = s.maxLong;
  if (s.stepLong > s.maxLong) s.stepLong = s.maxLong;
  if (s.initShort > s.maxShort) s.initShort = s.maxShort;
  if (s.stepShort > s.maxShort) s.stepShort = s.maxShort;
  double afLong = s.initLong;
  double afShort = s.initShort;
  bool isLong;
  double ep;
  double sar;
  // A zero start takes the direction from the first two bars: short only if the low fell, and by
  // more than the high rose. Highs 10 and 10.5 with lows 9 and 8 give up 0.5 and dn 1, hence short
  // with ep 8 and sar 10.
  if (s.start == 0.0) {
    const double up = high[1] - high[0];
    const double dn = low[0] - low[1];
    const double minusDm = (dn > 0 && up < dn) ? dn : 0.0;
    isLong = !(minusDm > 0);
    if (isLong) {
      ep = high[1];
      sar = low[0];
    } else {
      ep = low[1];
      sar = high[0];
    }
  } else if (s.start > 0) {
    isLong = true;
    ep = high[1];
    sar = s.start;
  } else {
    isLong = false;
    ep = low[1];
    sar = std::fabs(s.start);
  }
  // Seeded from row 1, not row 0, so on the first pass the previous and the current bar are both
  // row 1 and the limits below use that bar alone.
  double newLow = low[1];
  double newHigh = high[1];
  for (int t = 1; t < n; ++t) {
    const double prevLow = newLow;
    const double prevHigh = newHigh;
    newLow = low[t];
    newHigh = high[t];
    if (isLong) {
      // Touching the stop is enough to reverse. The new stop becomes the highest high of the long
      // run, raised if need be above neither less than the last two highs.
      if (newLow <= sar) {
        isLong = false;
        sar = ep;
        if (sar < prevHigh) sar = prevHigh;
        if (sar < newHigh) sar = newHigh;
        // The offset moves the reversal stop further from price, upwards here and downwards on the
        // switch to long. A stop of 13 with offset 0.01 becomes 13.13.
        if (s.offset != 0.0) sar = sar + sar * s.offset;
        out[t - 1] = -sar;
        // The acceleration and the extreme point start afresh for the new direction, and the stop
        // for the next bar is prepared at once. From 13 with a low of 8.5 and a factor of 0.02 it
        // becomes 12.91, before the limit by recent highs.
        afShort = s.initShort;
        ep = newLow;
        sar = sar + afShort * (ep - sar);
        if (sar < prevHigh) sar = prevHigh;
        if (sar < newHigh) sar = newHigh;
      } else {
        // Written before the updates below, since this bar's own high may only affect the next
        // bar's stop.
        out[t - 1] = sar;
        // Only a new high speeds the stop up. With sar 9, ep 12 and factor 0.02, a high of 13 and
        // a step of 0.02 give ep 13, factor 0.04 and sar 9 + 0.04 * 4 = 9.16.
        if (newHigh > ep) {
          ep = newHigh;
          afLong = afLong + s.stepLong;
          if (afLong > s.maxLong) afLong = s.maxLong;
        }
        sar = sar + afLong * (ep - sar);
        // The next stop may not lie above either of the last two lows while long.
        if (sar > prevLow) sar = prevLow;
        if (sar > newLow) sar = newLow;
      }
    } else {
      // Mirror of the long branch: highs trigger the reversal, lows extend the run, and the limits
      // are the last two lows after a reversal and the last two highs otherwise.
      if (newHigh >= sar) {
        isLong = true;
        sar = ep;
        if (sar > prevLow) sar = prevLow;
        if (sar > newLow) sar = newLow;
        if (s.offset != 0.0) sar = sar - sar * s.offset;
        out[t - 1] = sar;
        afLong = s.initLong;
        ep = newHigh;
        sar = sar + afLong * (ep - sar);
        if (sar > prevLow) sar = prevLow;
        if (sar > newLow) sar = newLow;
      } else {
        out[t - 1] = -sar;
        if (newLow < ep) {
          ep = newLow;
          afShort = afShort + s.stepShort;
          if (afShort > s.maxShort) afShort = s.maxShort;
        }
        sar = sar + afShort * (ep - sar);
        if (sar < prevHigh) sar = prevHigh;
        if (sar < newHigh) sar = newHigh;
      }
    }
  }
  return {1, n - 1};
}

// ---- STOCH ------------------------------------------------------------------------------------------

bool StochParams(int& fastK, int& slowK, TA_MAType& typeK, int& slowD, TA_MAType& typeD) {
  return IntParam(fastK, 5, 1, kMaxPeriod) && IntParam(slowK, 3, 1, kMaxPeriod) && detail::MaTypeParam(typeK) &&
         IntParam(slowD, 3, 1, kMaxPeriod) && detail::MaTypeParam(typeD);
}

int StochLookback(int fastK, int slowK, TA_MAType typeK, int slowD, TA_MAType typeD) {
  // The three stages run one after another, so their warm-ups add up. Periods 5, 3 and 3 with
  // simple averages need 4 + 2 + 2 = 8 rows before the first result.
  return (fastK - 1) + detail::MaLookback(slowK, typeK) + detail::MaLookback(slowD, typeD);
}

Range Stoch(const double* high, const double* low, const double* close, int n, int fastK, int slowK,
            TA_MAType typeK, int slowD, TA_MAType typeD, double* outK, double* outD) {
  const int lb = StochLookback(fastK, slowK, typeK, slowD, typeD);
  if (n <= lb) return {};
  // Raw %K from row fastK - 1; a rescan takes a later bar only when strictly beyond, the one-bar update
  // also on a tie.
  Extreme<false, false, true> lowest;
  Extreme<true, false, true> highest;
  // The close's position between the window's lowest low and highest high, in percent: low 10,
  // high 20 and close 17 give q = 0.1 and 70. A window without range gives 0. The two trackers
  // keep state, so t must start at fastK - 1 and rise by one.
  auto rawK = [&](int t) {
    const int r = t - fastK + 1;
    lowest.Step(low, r, t);
    highest.Step(high, r, t);
    const double q = (highest.value - lowest.value) / 100.0;
    return q != 0.0 ? (close[t] - lowest.value) / q : 0.0;
  };
  const int rawRows = n - (fastK - 1);
  // One block holds two arrays of rawRows values: raw %K first, its smoothed form behind it.
  detail::Scratch scratch = detail::RentScratch(2 * static_cast<size_t>(rawRows));
  double* const raw = scratch.Data();
  double* const smoothK = raw + rawRows;
  // A period of 1 passes values through unchanged, so it qualifies whatever average type was asked
  // for.
  if ((typeK == TA_MAType_SMA || slowK == 1) && (typeD == TA_MAType_SMA || slowD == 1)) {
    // The default smoothing: both simple averages run in the raw %K loop itself, each with the SMA
    // kernel's operations, so the divisions of the three overlap instead of running in three passes.
    const double dk = slowK;
    const double dd = slowD;
    double sk = 0.0;
    double sd = 0.0;
    for (int r = 0; r < rawRows; ++r) {
      const double v = rawK(r + fastK - 1);
      raw[r] = v;
      double kv = v;
      if (slowK > 1) {
        sk += v;
        // The sum is still filling up. Once full, the oldest value is removed right after use, so
        // between rows the sum holds slowK - 1 values.
        if (r < slowK - 1) continue;
        kv = sk / dk;
        sk -= raw[r - slowK + 1];
      }
      // Index into the smoothed series. With periods 5, 3 and 3, r = 2 gives j = 0, and the first
      // pair is written at r = 4, which is input row 8 and equals the lookback.
      const int j = r - (slowK - 1);
      smoothK[j] = kv;
      double dv = kv;
      if (slowD > 1) {
        sd += kv;
        if (j < slowD - 1) continue;
        dv = sd / dd;
        sd -= smoothK[j - slowD + 1];
      }
      outK[j - (slowD - 1)] = kv;
      outD[j - (slowD - 1)] = dv;
    }
    return {lb, n - lb};
  }
  // Other average types run as separate passes: all raw values first, then slow %K from them, then
  // slow %D from slow %K.
  for (int t = fastK - 1; t < n; ++t) raw[t - fastK + 1] = rawK(t);
  const Range k = detail::Ma(raw, rawRows, slowK, typeK, smoothK);
  const Range d = detail::Ma(smoothK, k.nb, slowD, typeD, outD);
  // d.beg counts the slow %K rows that have no %D yet; leaving them out puts outK[i] and outD[i]
  // on the same bar.
  std::copy(smoothK + d.beg, smoothK + d.beg + d.nb, outK);
  return {lb, d.nb};
}

}  // namespace

TA_RetCode TA_AROON(int startIdx, int endIdx, const double inHigh[], const double inLow[], int optInTimePeriod,
                    int* outBegIdx, int* outNBElement, double outAroonDown[], double outAroonUp[]) {
  // Checks run in a fixed order: indexes, inputs, parameters, outputs. The kernel is given rows 0
  // to endIdx whatever startIdx is; startIdx itself goes to RunKernel only.
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (AnyNull(inHigh, inLow)) return TA_BAD_PARAM;
  if (!IntParam(optInTimePeriod, 14, 2, kMaxPeriod)) return TA_BAD_PARAM;
  if (AnyNull(outAroonDown, outAroonUp, outBegIdx, outNBElement)) return TA_BAD_PARAM;
  const int p = optInTimePeriod;
  const double f = 100.0 / static_cast<double>(p);
  return detail::RunKernel<2>(startIdx, endIdx, outBegIdx, outNBElement, {outAroonDown, outAroonUp},
                              [&](auto outs) {
                                return AroonScan(inHigh, inLow, endIdx + 1, p, [&](int k, int t, int lo, int hi) {
                                  // Full marks for an extreme on the current bar, 0 for one p bars
                                  // back. With p = 14 and the lowest low 3 bars ago, Down is 11 *
                                  // 100 / 14, about 78.6.
                                  outs[0][k] = f * static_cast<double>(p - (t - lo));
                                  outs[1][k] = f * static_cast<double>(p - (t - hi));
                                });
                              });
}
int TA_AROON_Lookback(int optInTimePeriod) {
  if (!IntParam(optInTimePeriod, 14, 2, kMaxPeriod)) return -1;
  return optInTimePeriod;
}

TA_RetCode TA_AROONOSC(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                       int optInTimePeriod, int* outBegIdx, int* outNBElement, double outReal[]) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (AnyNull(inHigh, inLow)) return TA_BAD_PARAM;
  if (!IntParam(optInTimePeriod, 14, 2, kMaxPeriod)) return TA_BAD_PARAM;
  if (AnyNull(outReal, outBegIdx, outNBElement)) return TA_BAD_PARAM;
  const int p = optInTimePeriod;
  const double f = 100.0 / static_cast<double>(p);
  // Up minus Down reduces to f * (hi - lo), as p and t cancel. With p = 14, a high 3 bars back and
  // a low 10 bars back give 7 * 100 / 14 = 50.
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {outReal}, [&](auto outs) {
    return AroonScan(inHigh, inLow, endIdx + 1, p,
                     [&](int k, int, int lo, int hi) { outs[0][k] = f * static_cast<double>(hi - lo); });
  });
}
int TA_AROONOSC_Lookback(int optInTimePeriod) { return TA_AROON_Lookback(optInTimePeriod); }

TA_RetCode TA_ATR(int startIdx, int endIdx, const double inHigh[], const double inLow[], const double inClose[],
                  int optInTimePeriod, int* outBegIdx, int* outNBElement, double outReal[]) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (AnyNull(inHigh, inLow, inClose)) return TA_BAD_PARAM;
  if (!IntParam(optInTimePeriod, 14, 1, kMaxPeriod)) return TA_BAD_PARAM;
  if (AnyNull(outReal, outBegIdx, outNBElement)) return TA_BAD_PARAM;
  // The kernel starts at row 0 even for a later startIdx, so the seed of the recursion does not
  // depend on the requested range.
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {outReal}, [&](auto outs) {
    return Atr(inHigh, inLow, inClose, endIdx + 1, optInTimePeriod, outs[0]);
  });
}
int TA_ATR_Lookback(int optInTimePeriod) {
  if (!IntParam(optInTimePeriod, 14, 1, kMaxPeriod)) return -1;
  return optInTimePeriod;
}

TA_RetCode TA_BOP(int startIdx, int endIdx, const double inOpen[], const double inHigh[], const double inLow[],
                  const double inClose[], int* outBegIdx, int* outNBElement, double outReal[]) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (AnyNull(inOpen, inHigh, inLow, inClose)) return TA_BAD_PARAM;
  if (AnyNull(outReal, outBegIdx, outNBElement)) return TA_BAD_PARAM;
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {outReal}, [&](auto outs) {
    const int n = endIdx + 1;
    for (int t = 0; t < n; ++t) {
      const double r = inHigh[t] - inLow[t];
      // The body of the bar as a share of its range: open 10, close 11, high 12 and low 9 give
      // 1/3. The check keeps a bar without range from dividing by zero.
      outs[0][t] = detail::IsZeroOrNeg(r) ? 0.0 : (inClose[t] - inOpen[t]) / r;
    }
    return Range{0, n};
  });
}
int TA_BOP_Lookback() { return 0; }

TA_RetCode TA_CCI(int startIdx, int endIdx, const double inHigh[], const double inLow[], const double inClose[],
                  int optInTimePeriod, int* outBegIdx, int* outNBElement, double outReal[]) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (AnyNull(inHigh, inLow, inClose)) return TA_BAD_PARAM;
  if (!IntParam(optInTimePeriod, 14, 2, kMaxPeriod)) return TA_BAD_PARAM;
  if (AnyNull(outReal, outBegIdx, outNBElement)) return TA_BAD_PARAM;
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {outReal}, [&](auto outs) {
    return Cci(inHigh, inLow, inClose, endIdx + 1, optInTimePeriod, outs[0]);
  });
}
int TA_CCI_Lookback(int optInTimePeriod) {
  if (!IntParam(optInTimePeriod, 14, 2, kMaxPeriod)) return -1;
  // One less than the period, because the window of p bars includes the current one and no earlier
  // close is needed.
  return optInTimePeriod - 1;
}

TA_RetCode TA_MFI(int startIdx, int endIdx, const double inHigh[], const double inLow[], const double inClose[],
                  const double inVolume[], int optInTimePeriod, int* outBegIdx, int* outNBElement,
                  double outReal[]) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (AnyNull(inHigh, inLow, inClose, inVolume)) return TA_BAD_PARAM;
  if (!IntParam(optInTimePeriod, 14, 2, kMaxPeriod)) return TA_BAD_PARAM;
  if (AnyNull(outReal, outBegIdx, outNBElement)) return TA_BAD_PARAM;
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {outReal}, [&](auto outs) {
    return Mfi(inHigh, inLow, inClose, inVolume, endIdx + 1, optInTimePeriod, outs[0]);
  });
}
int TA_MFI_Lookback(int optInTimePeriod) {
  if (!IntParam(optInTimePeriod, 14, 2, kMaxPeriod)) return -1;
  return optInTimePeriod;
}

TA_RetCode TA_OBV(int startIdx, int endIdx, const double inReal[], const double inVolume[], int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (AnyNull(inReal, inVolume)) return TA_BAD_PARAM;
  if (AnyNull(outReal, outBegIdx, outNBElement)) return TA_BAD_PARAM;
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {outReal}, [&](auto outs) {
    const int n = endIdx + 1;
    // The total starts at the first bar's volume. Row 0 is then compared with itself, changes
    // nothing and outputs that volume. Prices 5, 6, 6, 4 with volumes 100, 50, 30, 20 give 100,
    // 150, 150, 130.
    double o = inVolume[0];
    double q = inReal[0];
    for (int t = 0; t < n; ++t) {
      const double v = inReal[t];
      if (v > q) {
        o = o + inVolume[t];
      } else if (v < q) {
        o = o - inVolume[t];
      }
      outs[0][t] = o;
      q = v;
    }
    return Range{0, n};
  });
}
int TA_OBV_Lookback() { return 0; }

TA_RetCode TA_SAREXT(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                     double optInStartValue, double optInOffsetOnReverse, double optInAccelerationInitLong,
                     double optInAccelerationLong, double optInAccelerationMaxLong,
                     double optInAccelerationInitShort, double optInAccelerationShort,
                     double optInAccelerationMaxShort, int* outBegIdx, int* outNBElement, double outReal[]) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (AnyNull(inHigh, inLow)) return TA_BAD_PARAM;
  SarParams s{optInStartValue,           optInOffsetOnReverse,   optInAccelerationInitLong,
              optInAccelerationLong,     optInAccelerationMaxLong, optInAccelerationInitShort,
              optInAccelerationShort,    optInAccelerationMaxShort};
  if (!CheckSar(s)) return TA_BAD_PARAM;
  if (AnyNull(outReal, outBegIdx, outNBElement)) return TA_BAD_PARAM;
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {outReal},
                              [&](auto outs) { return SarExt(inHigh, inLow, endIdx + 1, s, outs[0]); });
}
int TA_SAREXT_Lookback(double optInStartValue, double optInOffsetOnReverse, double optInAccelerationInitLong,
                       double optInAccelerationLong, double optInAccelerationMaxLong,
                       double optInAccelerationInitShort, double optInAccelerationShort,
                       double optInAccelerationMaxShort) {
  SarParams s{optInStartValue,           optInOffsetOnReverse,   optInAccelerationInitLong,
              optInAccelerationLong,     optInAccelerationMaxLong, optInAccelerationInitShort,
              optInAccelerationShort,    optInAccelerationMaxShort};
  // The parameters decide only whether the call is valid; the warm-up is one row for every
  // accepted set.
  return CheckSar(s) ? 1 : -1;
}

TA_RetCode TA_STOCH(int startIdx, int endIdx, const double inHigh[], const double inLow[], const double inClose[],
                    int optInFastK_Period, int optInSlowK_Period, TA_MAType optInSlowK_MAType,
                    int optInSlowD_Period, TA_MAType optInSlowD_MAType, int* outBegIdx, int* outNBElement,
                    double outSlowK[], double outSlowD[]) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (AnyNull(inHigh, inLow, inClose)) return TA_BAD_PARAM;
  // Runs before the output checks and works on the by-value parameters, the same variables the
  // kernel call below reads.
  if (!StochParams(optInFastK_Period, optInSlowK_Period, optInSlowK_MAType, optInSlowD_Period,
                   optInSlowD_MAType)) {
    return TA_BAD_PARAM;
  }
  if (AnyNull(outSlowK, outSlowD, outBegIdx, outNBElement)) return TA_BAD_PARAM;
  return detail::RunKernel<2>(startIdx, endIdx, outBegIdx, outNBElement, {outSlowK, outSlowD}, [&](auto outs) {
    return Stoch(inHigh, inLow, inClose, endIdx + 1, optInFastK_Period, optInSlowK_Period, optInSlowK_MAType,
                 optInSlowD_Period, optInSlowD_MAType, outs[0], outs[1]);
  });
}
int TA_STOCH_Lookback(int optInFastK_Period, int optInSlowK_Period, TA_MAType optInSlowK_MAType,
                      int optInSlowD_Period, TA_MAType optInSlowD_MAType) {
  if (!StochParams(optInFastK_Period, optInSlowK_Period, optInSlowK_MAType, optInSlowD_Period,
                   optInSlowD_MAType)) {
    return -1;
  }
  return StochLookback(optInFastK_Period, optInSlowK_Period, optInSlowK_MAType, optInSlowD_Period,
                       optInSlowD_MAType);
}

TA_RetCode TA_TRANGE(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                     const double inClose[], int* outBegIdx, int* outNBElement, double outReal[]) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (AnyNull(inHigh, inLow, inClose)) return TA_BAD_PARAM;
  if (AnyNull(outReal, outBegIdx, outNBElement)) return TA_BAD_PARAM;
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {outReal}, [&](auto outs) {
    return TrueRangeSeries(inHigh, inLow, inClose, endIdx + 1, outs[0]);
  });
}
int TA_TRANGE_Lookback() { return 1; }

int TA_ADOSC_Lookback(int optInFastPeriod, int optInSlowPeriod) {
  if (!IntParam(optInFastPeriod, 3, 2, kMaxPeriod)) return -1;
  if (!IntParam(optInSlowPeriod, 10, 2, kMaxPeriod)) return -1;
  // The slower of the two averages sets the warm-up, and either argument may be the longer one: 3
  // and 10 give 9, as do 10 and 3.
  return std::max(optInFastPeriod, optInSlowPeriod) - 1;
}

int TA_ADX_Lookback(int optInTimePeriod) {
  if (!IntParam(optInTimePeriod, 14, 2, kMaxPeriod)) return -1;
  // Two smoothings in a row, the second fed by the first: a period of 14 needs 27 earlier rows.
  return 2 * optInTimePeriod - 1;
}

int TA_MINUS_DI_Lookback(int optInTimePeriod) {
  if (!IntParam(optInTimePeriod, 14, 1, kMaxPeriod)) return -1;
  // Even a period of 1 compares with the previous bar, so the result never drops below 1.
  return optInTimePeriod > 1 ? optInTimePeriod : 1;
}
int TA_PLUS_DI_Lookback(int optInTimePeriod) { return TA_MINUS_DI_Lookback(optInTimePeriod); }

int TA_MINUS_DM_Lookback(int optInTimePeriod) {
  if (!IntParam(optInTimePeriod, 14, 1, kMaxPeriod)) return -1;
  // One row less than the DI lookback for periods above 1: 14 gives 13. A period of 1 would give 0
  // by that formula, yet still needs the previous bar, hence the separate case.
  return optInTimePeriod > 1 ? optInTimePeriod - 1 : 1;
}
int TA_PLUS_DM_Lookback(int optInTimePeriod) { return TA_MINUS_DM_Lookback(optInTimePeriod); }

}  // namespace vantor::talib
