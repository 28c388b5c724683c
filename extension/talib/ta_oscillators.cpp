// Oscillators and bands over one series: APO, PPO, BBANDS, CMO, MACD, MOM, ROC, ROCP, ROCR, RSI, TRIX.

#include <algorithm>
#include <cmath>
#include <utility>

#include "extension/talib/ta_internal.h"

namespace vantor::talib {

using detail::IntParam;
using detail::IsZero;
using detail::kMaxPeriod;
using detail::Range;

namespace {

// One-input, one-period functions: the checks in TA-Lib's order, then the kernel.
template <class Kernel>
TA_RetCode UnaryPeriod(int startIdx, int endIdx, const double* in, int period, int def, int lo, int* outBegIdx,
                       int* outNBElement, double* out, Kernel&& kernel) {
  // Index errors are reported ahead of a null input, a bad period and null outputs, in that order,
  // so a call with several mistakes gets the code of the first one.
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (in == nullptr) return TA_BAD_PARAM;
  if (!IntParam(period, def, lo, kMaxPeriod)) return TA_BAD_PARAM;
  if (out == nullptr || outBegIdx == nullptr || outNBElement == nullptr) return TA_BAD_PARAM;
  // The kernel gets n = endIdx + 1 and works from row 0, whatever startIdx is. Values that depend
  // on history, such as Wilder's averages, therefore do not change with the requested start;
  // startIdx goes to RunKernel alone.
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {out},
                              [&](auto outs) { return kernel(in, endIdx + 1, period, outs[0]); });
}

int PeriodLookback(int period, int def, int lo, int lookback(int)) {
  // -1 marks a refused period. The lookback rule is a plain function pointer, so a lambda can be
  // passed for it as long as it captures nothing.
  if (!IntParam(period, def, lo, kMaxPeriod)) return -1;
  return lookback(period);
}

// ---- APO / PPO ---------------------------------------------------------------------------------------

bool FastSlowParams(int& fast, int& slow, TA_MAType& type) {
  // The arguments come in by reference, so a value that the checks put in place of a given one
  // also reaches the caller. Both periods have a minimum of 2, and neither has to be the smaller.
  if (!IntParam(fast, 12, 2, kMaxPeriod)) return false;
  if (!IntParam(slow, 26, 2, kMaxPeriod)) return false;
  return detail::MaTypeParam(type);
}

// Computes both averages over the same series, the slow one straight into out, then overwrites out
// with their difference or with that difference in percent of the slow average. The result covers
// the rows of the slow average.
template <bool kPercent>
Range PriceOscillator(const double* x, int n, int fast, int slow, TA_MAType type, double* out) {
  // After the swap the longer period sets the range, so 26 and 12 give the same result as 12 and
  // 26.
  if (slow < fast) std::swap(fast, slow);
  // Without this exit, n minus the fast lookback could be negative and turn into a huge size_t in
  // the request below.
  if (n <= detail::MaLookback(slow, type)) return {};
  detail::Scratch fastMa = detail::RentScratch(static_cast<size_t>(n - detail::MaLookback(fast, type)));
  const Range f = detail::Ma(x, n, fast, type, fastMa.Data());
  const Range s = detail::Ma(x, n, slow, type, out);
  for (int k = 0; k < s.nb; ++k) {
    // Both averages are packed from index 0, so the same row is found by shifting. With simple
    // averages of 12 and 26 they begin at rows 11 and 25, and k = 0 reads fastMa[14].
    const double fv = fastMa.Data()[s.beg + k - f.beg];
    // The slow value has to be read before out[k] is written, because the two share a cell.
    const double sv = out[k];
    if constexpr (kPercent) {
      // A fast average of 11 over a slow one of 10 gives ((11 - 10) / 10) * 100 = 10. A slow
      // average that counts as zero gives 0 in place of a division.
      out[k] = IsZero(sv) ? 0.0 : ((fv - sv) / sv) * 100.0;
    } else {
      out[k] = fv - sv;
    }
  }
  return s;
}

template <bool kPercent>
TA_RetCode RunPriceOscillator(int startIdx, int endIdx, const double* in, int fast, int slow, TA_MAType type,
                              int* outBegIdx, int* outNBElement, double* out) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (in == nullptr) return TA_BAD_PARAM;
  if (!FastSlowParams(fast, slow, type)) return TA_BAD_PARAM;
  if (out == nullptr || outBegIdx == nullptr || outNBElement == nullptr) return TA_BAD_PARAM;
  // The periods are passed on in the order given; PriceOscillator swaps its own copies.
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {out}, [&](auto outs) {
    return PriceOscillator<kPercent>(in, endIdx + 1, fast, slow, type, outs[0]);
  });
}

int PriceOscillatorLookback(int fast, int slow, TA_MAType type) {
  if (!FastSlowParams(fast, slow, type)) return -1;
  // The larger period decides, whichever argument holds it, to match the swap in PriceOscillator.
  // APO and PPO share this, since scaling to percent needs no further rows.
  return detail::MaLookback(std::max(fast, slow), type);
}

// ---- BBANDS ------------------------------------------------------------------------------------------

bool BandParams(int& period, double& up, double& dn, TA_MAType& type) {
  if (!IntParam(period, 5, 2, kMaxPeriod)) return false;
  // The multipliers may be zero or negative: zero puts a band on the middle line, and a negative
  // up puts the upper band below it.
  if (!detail::RealParam(up, 2.0, -3e37, 3e37)) return false;
  if (!detail::RealParam(dn, 2.0, -3e37, 3e37)) return false;
  return detail::MaTypeParam(type);
}

// The middle band is a moving average of the chosen type, and the other two lie up and dn standard
// deviations away from it. The deviation divides by p, not p - 1, and comes from running sums over
// the last p rows, so the cost per row of that part does not grow with p.
Range Bands(const double* x, int n, int p, double up, double dn, TA_MAType type, double* upper, double* middle,
            double* lower) {
  const int maBeg = detail::MaLookback(p, type);
  // The deviation needs p - 1 rows even where the average (MAMA) needs fewer; the average's values are
  // then placed from that later row on, shifted, as TA-Lib places them.
  const int b = std::max(maBeg, p - 1);
  if (n <= b) return {};
  const int nb = n - b;
  if (maBeg < b) {
    // The average yields n - maBeg values, more than the nb rows reported, so it goes to scratch
    // first. If maBeg is 32 and p is 50, b is 49 and the value of row 32 lands on row 49.
    detail::Scratch ma = detail::RentScratch(static_cast<size_t>(n - maBeg));
    detail::Ma(x, n, p, type, ma.Data());
    std::copy(ma.Data(), ma.Data() + nb, middle);
  } else {
    // Here maBeg equals b, so the average's first value belongs to row b and already lines up with
    // middle[0].
    detail::Ma(x, n, p, type, middle);
  }
  const double dp = p;
  // Rounding can leave the variance of a flat window slightly below zero, and its square root
  // would be NaN. Such a variance counts as 0, and the bands then meet the middle.
  auto deviation = [](double var) { return detail::IsZeroOrNeg(var) ? 0.0 : std::sqrt(var); };
  // With the simple average, middle already holds the window's mean, so a sum of squares is
  // enough. Other types need the separate mean kept in the second branch.
  if (type == TA_MAType_SMA) {
    double q = 0.0;
    // Loads the p - 1 rows before row b, so that adding x[t] completes the first window.
    for (int i = b - p + 1; i < b; ++i) q += x[i] * x[i];
    for (int t = b; t < n; ++t) {
      const double v = x[t];
      q += v * v;
      // With p = 3 and the window 1, 2, 3: q = 14, m = 2, the variance is 14 / 3 - 4 = 0.667 and
      // sd is 0.816, so up = 2 puts the upper band at 3.633.
      double m2 = q / dp;
      const double old = x[t - p + 1];
      // The oldest row leaves once q has been used, which readies q for the next row. A NaN that
      // has entered q stays there, because subtracting it gives NaN again.
      q -= old * old;
      const double m = middle[t - b];
      m2 = m2 - m * m;
      const double sd = deviation(m2);
      upper[t - b] = m + sd * up;
      lower[t - b] = m - sd * dn;
    }
  } else {
    // s1 / dp is the plain mean that the variance needs; the chosen average m serves as the centre
    // of the bands.
    double s1 = 0.0;
    double s2 = 0.0;
    for (int i = b - p + 1; i < b; ++i) {
      s1 += x[i];
      s2 += x[i] * x[i];
    }
    for (int t = b; t < n; ++t) {
      const double v = x[t];
      s1 += v;
      s2 += v * v;
      const double m1 = s1 / dp;
      const double m2 = s2 / dp;
      const double old = x[t - p + 1];
      s1 -= old;
      s2 -= old * old;
      const double sd = deviation(m2 - m1 * m1);
      const double m = middle[t - b];
      upper[t - b] = m + sd * up;
      lower[t - b] = m - sd * dn;
    }
  }
  return {b, nb};
}

// ---- RSI / CMO ---------------------------------------------------------------------------------------

// Wilder's smoothing of gains and losses; `out(g, l)` forms the value.
template <class Form>
Range WilderOscillator(const double* x, int n, int p, double* out, Form form) {
  // p changes take p + 1 values.
  if (n <= p) return {};
  const double dp = p;
  const double dp1 = p - 1;
  double q = x[0];
  double g = 0.0;
  double l = 0.0;
  // The first averages are plain means of the first p changes. With p = 2 and x = 10, 12, 11, 14,
  // the changes +2 and -1 give g = 1 and l = 0.5, so RSI starts at 66.67 and CMO at 33.33.
  for (int t = 1; t <= p; ++t) {
    const double d = x[t] - q;
    q = x[t];
    if (d < 0) {
      // d is negative here, so l collects losses as positive amounts and g + l is the total
      // movement.
      l -= d;
    } else {
      g += d;
    }
  }
  l /= dp;
  g /= dp;
  out[0] = form(g, l);
  for (int t = p + 1; t < n; ++t) {
    const double d = x[t] - q;
    q = x[t];
    // Each average becomes (old * (p - 1) + new) / p. In the example, the change +3 gives l = 0.25
    // and g = 2, hence an RSI of 88.89. Regrouping these steps would change the rounding, which
    // each row hands on to the next.
    l *= dp1;
    g *= dp1;
    // Branch-free: adding 0.0 to these never-negative-zero sums leaves them unchanged.
    const bool down = d < 0;
    l -= down ? d : 0.0;
    g += down ? 0.0 : d;
    l /= dp;
    g /= dp;
    out[t - p] = form(g, l);
  }
  return {p, n - p};
}

// The share of gains in the total movement, from 0 to 100. Without any movement the result is 0,
// not the midpoint 50.
Range Rsi(const double* x, int n, int p, double* out) {
  return WilderOscillator(x, n, p, out, [](double g, double l) {
    const double s = g + l;
    return IsZero(s) ? 0.0 : 100.0 * (g / s);
  });
}

// Gains minus losses over the total movement, from -100 to 100. Apart from rounding it equals 2 *
// RSI - 100 where there is movement; without any it is 0.
Range Cmo(const double* x, int n, int p, double* out) {
  return WilderOscillator(x, n, p, out, [](double g, double l) {
    const double s = g + l;
    return IsZero(s) ? 0.0 : 100.0 * ((g - l) / s);
  });
}

// ---- MOM / ROC family --------------------------------------------------------------------------------

template <class Form>
Range Change(const double* x, int n, int p, double* out, Form form) {
  if (n <= p) return {};
  // form gets the newer value first and the one p rows earlier second. The first p rows have no
  // partner, so row p goes to out[0].
  for (int t = p; t < n; ++t) out[t - p] = form(x[t], x[t - p]);
  return {p, n - p};
}

// For v = 12 and y = 10, Mom gives 2, Roc 20, Rocp 0.2 and Rocr 1.2.
Range Mom(const double* x, int n, int p, double* out) {
  return Change(x, n, p, out, [](double v, double y) { return v - y; });
}
Range Roc(const double* x, int n, int p, double* out) {
  // y is compared with zero exactly, not through IsZero as in the oscillators above. A zero y
  // gives 0.
  return Change(x, n, p, out, [](double v, double y) { return y != 0.0 ? ((v / y) - 1.0) * 100.0 : 0.0; });
}
Range Rocp(const double* x, int n, int p, double* out) {
  return Change(x, n, p, out, [](double v, double y) { return y != 0.0 ? (v - y) / y : 0.0; });
}
Range Rocr(const double* x, int n, int p, double* out) {
  // A zero y gives 0 here too, while an unchanged value gives 1.
  return Change(x, n, p, out, [](double v, double y) { return y != 0.0 ? v / y : 0.0; });
}

// RSI and CMO use this as well: their first value needs p changes, and so p rows before it.
int ChangeLookback(int p) { return p; }

// ---- MACD --------------------------------------------------------------------------------------------

bool MacdParams(int& fast, int& slow, int& signal) {
  if (!IntParam(fast, 12, 2, kMaxPeriod)) return false;
  if (!IntParam(slow, 26, 2, kMaxPeriod)) return false;
  // The signal period may be 1, unlike the other two; Macd and TA_MACD_Lookback each have a case
  // for it.
  return IntParam(signal, 9, 1, kMaxPeriod);
}

// One pass carries the fast and slow EMAs, feeds their difference to the signal EMA and writes the
// three outputs in step, beginning at the first row that has a signal value.
Range Macd(const double* x, int n, int fast, int slow, int signal, double* outMacd, double* outSignal,
           double* outHist) {
  if (slow < fast) std::swap(fast, slow);
  // A signal EMA of period 1 copies its input.
  const int lb = (slow - 1) + (signal - 1);
  // With 12, 26 and 9, lb is 25 + 8 = 33, so 34 values give one result.
  if (n <= lb) return {};
  const double kSlow = 2.0 / static_cast<double>(slow + 1);
  const double kFast = 2.0 / static_cast<double>(fast + 1);
  double s = 0.0;
  for (int i = 0; i < slow; ++i) s += x[i];
  double slowE = s / static_cast<double>(slow);
  // The fast EMA is seeded at the slow one's first row, over its own last `fast` rows.
  double f = 0.0;
  // With 12 and 26 these are rows 14 to 25, so both averages have their first value at row 25.
  for (int i = slow - fast; i < slow; ++i) f += x[i];
  double fastE = f / static_cast<double>(fast);
  detail::EmaStage sig(signal);
  for (int t = slow - 1; t < n; ++t) {
    // Row slow - 1 is already part of both seeds; an update with it would count it twice.
    if (t >= slow) {
      const double v = x[t];
      fastE = ((v - fastE) * kFast) + fastE;
      slowE = ((v - slowE) * kSlow) + slowE;
    }
    const double d = fastE - slowE;
    double sv;
    if (signal == 1) {
      // The difference is its own signal here, so the histogram is 0 for finite values.
      sv = d;
    } else {
      // Push returns false until the signal EMA has a value. The writes below count on the first
      // true coming at the signal-th push, which is row lb; an earlier one would make t - lb
      // negative.
      if (!sig.Push(d)) continue;
      sv = sig.e;
    }
    outMacd[t - lb] = d;
    outSignal[t - lb] = sv;
    outHist[t - lb] = d - sv;
  }
  return {lb, n - lb};
}

// ---- TRIX --------------------------------------------------------------------------------------------

Range Trix(const double* x, int n, int p, double* out) {
  auto rate = [](double v, double prev) { return prev != 0.0 ? ((v / prev) - 1.0) * 100.0 : 0.0; };
  if (p == 1) {
    // Three EMAs of period 1 copy the input: the one-row rate of change.
    if (n <= 1) return {};
    for (int t = 1; t < n; ++t) out[t - 1] = rate(x[t], x[t - 1]);
    return {1, n - 1};
  }
  // Each of the three stages uses up p - 1 rows and the rate of change one more: for p = 30 that
  // is 3 * 29 + 1 = 88.
  const int lb = 3 * (p - 1) + 1;
  if (n <= lb) return {};
  detail::EmaStage e1(p), e2(p), e3(p);
  double prev = 0.0;
  bool havePrev = false;
  for (int t = 0; t < n; ++t) {
    // The short circuit matters: a later stage is pushed nothing until the one before it has a
    // value, so no stage is seeded from unfinished averages.
    if (!e1.Push(x[t]) || !e2.Push(e1.e) || !e3.Push(e2.e)) continue;
    // The first triple average, at row lb - 1, just fills prev; the next row writes out[0].
    if (havePrev) out[t - lb] = rate(e3.e, prev);
    prev = e3.e;
    havePrev = true;
  }
  return {lb, n - lb};
}

}  // namespace

TA_RetCode TA_APO(int startIdx, int endIdx, const double inReal[], int optInFastPeriod, int optInSlowPeriod,
                  TA_MAType optInMAType, int* outBegIdx, int* outNBElement, double outReal[]) {
  // false selects the plain difference, in the units of the input.
  return RunPriceOscillator<false>(startIdx, endIdx, inReal, optInFastPeriod, optInSlowPeriod, optInMAType,
                                   outBegIdx, outNBElement, outReal);
}
int TA_APO_Lookback(int optInFastPeriod, int optInSlowPeriod, TA_MAType optInMAType) {
  return PriceOscillatorLookback(optInFastPeriod, optInSlowPeriod, optInMAType);
}

TA_RetCode TA_PPO(int startIdx, int endIdx, const double inReal[], int optInFastPeriod, int optInSlowPeriod,
                  TA_MAType optInMAType, int* outBegIdx, int* outNBElement, double outReal[]) {
  // true selects the percentage form; the checks and the lookback are those of APO.
  return RunPriceOscillator<true>(startIdx, endIdx, inReal, optInFastPeriod, optInSlowPeriod, optInMAType,
                                  outBegIdx, outNBElement, outReal);
}
int TA_PPO_Lookback(int optInFastPeriod, int optInSlowPeriod, TA_MAType optInMAType) {
  return PriceOscillatorLookback(optInFastPeriod, optInSlowPeriod, optInMAType);
}

TA_RetCode TA_BBANDS(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, double optInNbDevUp,
                     double optInNbDevDn, TA_MAType optInMAType, int* outBegIdx, int* outNBElement,
                     double outRealUpperBand[], double outRealMiddleBand[], double outRealLowerBand[]) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (inReal == nullptr) return TA_BAD_PARAM;
  if (!BandParams(optInTimePeriod, optInNbDevUp, optInNbDevDn, optInMAType)) return TA_BAD_PARAM;
  // All three bands are required, even from a caller who wants one of them.
  if (outRealUpperBand == nullptr || outRealMiddleBand == nullptr || outRealLowerBand == nullptr ||
      outBegIdx == nullptr || outNBElement == nullptr) {
    return TA_BAD_PARAM;
  }
  return detail::RunKernel<3>(startIdx, endIdx, outBegIdx, outNBElement,
                              {outRealUpperBand, outRealMiddleBand, outRealLowerBand}, [&](auto outs) {
                                return Bands(inReal, endIdx + 1, optInTimePeriod, optInNbDevUp, optInNbDevDn,
                                             optInMAType, outs[0], outs[1], outs[2]);
                              });
}
int TA_BBANDS_Lookback(int optInTimePeriod, double optInNbDevUp, double optInNbDevDn, TA_MAType optInMAType) {
  // The multipliers have no effect on the lookback, yet a refused one still gives -1, in step with
  // TA_BBANDS.
  if (!BandParams(optInTimePeriod, optInNbDevUp, optInNbDevDn, optInMAType)) return -1;
  return detail::MaLookback(optInTimePeriod, optInMAType);
}

TA_RetCode TA_CMO(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  // Default period 14, minimum 2. The lookback below has to be given the same pair, or the two
  // would accept different periods.
  return UnaryPeriod(startIdx, endIdx, inReal, optInTimePeriod, 14, 2, outBegIdx, outNBElement, outReal, Cmo);
}
int TA_CMO_Lookback(int optInTimePeriod) { return PeriodLookback(optInTimePeriod, 14, 2, ChangeLookback); }

TA_RetCode TA_RSI(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  return UnaryPeriod(startIdx, endIdx, inReal, optInTimePeriod, 14, 2, outBegIdx, outNBElement, outReal, Rsi);
}
int TA_RSI_Lookback(int optInTimePeriod) { return PeriodLookback(optInTimePeriod, 14, 2, ChangeLookback); }

TA_RetCode TA_MOM(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  // Default 10 and minimum 1, the same pair as in the ROC functions, since a change over a single
  // row is valid.
  return UnaryPeriod(startIdx, endIdx, inReal, optInTimePeriod, 10, 1, outBegIdx, outNBElement, outReal, Mom);
}
int TA_MOM_Lookback(int optInTimePeriod) { return PeriodLookback(optInTimePeriod, 10, 1, ChangeLookback); }

TA_RetCode TA_ROC(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  return UnaryPeriod(startIdx, endIdx, inReal, optInTimePeriod, 10, 1, outBegIdx, outNBElement, outReal, Roc);
}
int TA_ROC_Lookback(int optInTimePeriod) { return PeriodLookback(optInTimePeriod, 10, 1, ChangeLookback); }

TA_RetCode TA_ROCP(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                   int* outNBElement, double outReal[]) {
  return UnaryPeriod(startIdx, endIdx, inReal, optInTimePeriod, 10, 1, outBegIdx, outNBElement, outReal, Rocp);
}
int TA_ROCP_Lookback(int optInTimePeriod) { return PeriodLookback(optInTimePeriod, 10, 1, ChangeLookback); }

TA_RetCode TA_ROCR(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                   int* outNBElement, double outReal[]) {
  return UnaryPeriod(startIdx, endIdx, inReal, optInTimePeriod, 10, 1, outBegIdx, outNBElement, outReal, Rocr);
}
int TA_ROCR_Lookback(int optInTimePeriod) { return PeriodLookback(optInTimePeriod, 10, 1, ChangeLookback); }

TA_RetCode TA_TRIX(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                   int* outNBElement, double outReal[]) {
  return UnaryPeriod(startIdx, endIdx, inReal, optInTimePeriod, 30, 1, outBegIdx, outNBElement, outReal, Trix);
}
// TA-Lib 0.6 reports -2 for period 1 (its inner EMA rejects that period); kept as it is.
int TA_TRIX_Lookback(int optInTimePeriod) {
  // Period 30 gives 88, equal to lb in Trix; period 1 gives 1 - 3 = -2.
  return PeriodLookback(optInTimePeriod, 30, 1, [](int p) { return 3 * (p - 1) + 1 - (p == 1 ? 3 : 0); });
}

TA_RetCode TA_MACD(int startIdx, int endIdx, const double inReal[], int optInFastPeriod, int optInSlowPeriod,
                   int optInSignalPeriod, int* outBegIdx, int* outNBElement, double outMACD[],
                   double outMACDSignal[], double outMACDHist[]) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (inReal == nullptr) return TA_BAD_PARAM;
  if (!MacdParams(optInFastPeriod, optInSlowPeriod, optInSignalPeriod)) return TA_BAD_PARAM;
  if (outMACD == nullptr || outMACDSignal == nullptr || outMACDHist == nullptr || outBegIdx == nullptr ||
      outNBElement == nullptr) {
    return TA_BAD_PARAM;
  }
  return detail::RunKernel<3>(startIdx, endIdx, outBegIdx, outNBElement, {outMACD, outMACDSignal, outMACDHist},
                              [&](auto outs) {
                                return Macd(inReal, endIdx + 1, optInFastPeriod, optInSlowPeriod,
                                            optInSignalPeriod, outs[0], outs[1], outs[2]);
                              });
}
// TA-Lib 0.6 reports slow - 2 for signal period 1 (its signal EMA rejects that period); kept as it is.
int TA_MACD_Lookback(int optInFastPeriod, int optInSlowPeriod, int optInSignalPeriod) {
  if (!MacdParams(optInFastPeriod, optInSlowPeriod, optInSignalPeriod)) return -1;
  const int slow = std::max(optInFastPeriod, optInSlowPeriod);
  // 12, 26 and 9 give 33, equal to lb in Macd; 12, 26 and 1 give 24.
  return optInSignalPeriod == 1 ? slow - 2 : (slow - 1) + (optInSignalPeriod - 1);
}

}  // namespace vantor::talib
