// The nine moving-average types, the MA dispatcher and the standalone averages. Every operation is one
// rounded double operation in TA-Lib's order; running sums are never re-formed, which is what keeps a
// NaN in them for good, as TA-Lib does.

#include <cmath>

#include "extension/talib/ta_internal.h"

namespace vantor::talib {
namespace detail {
namespace {

// Serves period 1 for every type, so KAMA and MAMA skip their usual warm-up there and start at row
// 0, in step with MaLookback.
Range Copy(const double* x, int n, double* out) {
  for (int i = 0; i < n; ++i) out[i] = x[i];
  return {0, n};
}

Range Sma(const double* x, int n, int p, double* out) {
  const int lb = p - 1;
  // The empty range makes RunKernel report 0 and 0 with success; out is not touched. The other
  // kernels do the same.
  if (n <= lb) return {};
  const double dp = p;
  double s = 0.0;
  // Sums only p - 1 rows, so that each pass below can add one row, write, and remove one.
  for (int i = 0; i < lb; ++i) s += x[i];
  for (int t = lb; t < n; ++t) {
    s += x[t];
    out[t - lb] = s / dp;
    // Removed after the write, which leaves p - 1 values for the next pass. With p = 3 and 1, 2,
    // 3, 4: s = 6 writes 2, drops to 5, then 9 writes 3.
    s -= x[t - lb];
  }
  return {lb, n - lb};
}

Range Ema(const double* x, int n, int p, double* out) {
  const int lb = p - 1;
  if (n <= lb) return {};
  const double k = 2.0 / static_cast<double>(p + 1);
  double s = 0.0;
  for (int i = 0; i < p; ++i) s += x[i];
  // The seed is the plain mean of the first p rows and is itself the first output.
  double e = s / static_cast<double>(p);
  out[0] = e;
  for (int t = p; t < n; ++t) {
    // With p = 3, k is 0.5: rows 1, 2, 3 seed e = 2, and a next value of 4 gives (4 - 2) * 0.5 + 2
    // = 3.
    e = ((x[t] - e) * k) + e;
    out[t - lb] = e;
  }
  return {lb, n - lb};
}

Range Wma(const double* x, int n, int p, double* out) {
  const int lb = p - 1;
  if (n <= lb) return {};
  const double dp = p;
  // The weights 1..p sum to p(p + 1) / 2. The product is formed in 64 bits because p = 100000
  // gives 10000100000, too large for int.
  const double divider = static_cast<double>(static_cast<int64_t>(p) * (p + 1) / 2);
  double u = 0.0;
  double w = 0.0;
  for (int j = 0; j < lb; ++j) {
    u += x[j];
    w += x[j] * static_cast<double>(j + 1);
  }
  // The value that u must lose on the next pass; zero at first, since nothing has left the window
  // yet.
  double z = 0.0;
  for (int t = lb; t < n; ++t) {
    const double v = x[t];
    u += v;
    u -= z;
    w += v * dp;
    z = x[t - lb];
    out[t - lb] = w / divider;
    // Taking the plain sum off lowers each weight by one and so removes the oldest row, whose
    // weight was 1. That row must still be in u here, hence the delay through z. With p = 3 and 1,
    // 2, 3, 4: w = 14, u = 6, leaving 8; then u = 9 and w = 8 + 12 = 20, written as 20 / 6.
    w -= u;
  }
  return {lb, n - lb};
}

Range Dema(const double* x, int n, int p, double* out) {
  const int lb = 2 * (p - 1);
  if (n <= lb) return {};
  detail::EmaStage e1(p), e2(p);
  for (int t = 0; t < n; ++t) {
    // The short circuit matters: e2 is fed only once e1 has a value, so its seed averages e1's
    // first p values. With p = 3, e1 is ready at row 2 and e2 at row 4, which is lb, so the index
    // starts at 0.
    if (!e1.Push(x[t]) || !e2.Push(e1.e)) continue;
    out[t - lb] = (2.0 * e1.e) - e2.e;
  }
  return {lb, n - lb};
}

Range Tema(const double* x, int n, int p, double* out) {
  const int lb = 3 * (p - 1);
  if (n <= lb) return {};
  detail::EmaStage e1(p), e2(p), e3(p);
  for (int t = 0; t < n; ++t) {
    // With p = 2 the stages become ready at rows 1, 2 and 3, and the last is lb.
    if (!e1.Push(x[t]) || !e2.Push(e1.e) || !e3.Push(e2.e)) continue;
    out[t - lb] = e3.e + ((3.0 * e1.e) - (3.0 * e2.e));
  }
  return {lb, n - lb};
}

Range Trima(const double* x, int n, int p, double* out) {
  const int lb = p - 1;
  if (n <= lb) return {};
  const int h = p / 2;
  const bool odd = (p % 2) == 1;
  // For p = 5 the weights 1, 2, 3, 2, 1 sum to 3 * 3 = 9; for p = 4 the weights 1, 2, 2, 1 sum to
  // 2 * 3 = 6.
  const int64_t weightSum = odd ? static_cast<int64_t>(h + 1) * (h + 1) : static_cast<int64_t>(h) * (h + 1);
  // Last index of the rising half: 2 for p = 5, 1 for p = 4.
  const int m = odd ? h : h - 1;
  const double f = 1.0 / static_cast<double>(weightSum);
  double a = 0.0;
  double num = 0.0;
  // Going backwards, x[i] stays in a for i + 1 additions to num, which gives it weight i + 1.
  for (int i = m; i >= 0; --i) {
    a += x[i];
    num += a;
  }
  double b = 0.0;
  // Going forwards, x[i] is counted p - i times, so the newest row gets weight 1.
  for (int i = m + 1; i < p; ++i) {
    b += x[i];
    num += b;
  }
  out[0] = num * f;
  int r = 0;
  int c = m + 1;
  if (odd) {
    for (int t = p; t < n; ++t, ++r, ++c) {
      // The slide needs no new weighting: subtracting a lowers each rising weight by one, which
      // drops the oldest row, and adding b raises the falling ones.
      num -= a;
      a -= x[r];
      a += x[c];
      // Added while x[c] is still in b, because the new middle row must gain one: for p = 5 it
      // goes from weight 2 to 3.
      num += b;
      b -= x[c];
      b += x[t];
      num += x[t];
      out[t - lb] = num * f;
    }
  } else {
    for (int t = p; t < n; ++t, ++r, ++c) {
      num -= a;
      a -= x[r];
      a += x[c];
      // Taken out before b is added, unlike the odd case, because this row keeps its weight: for p
      // = 4 it has 2 both before and after the slide.
      b -= x[c];
      num += b;
      b += x[t];
      num += x[t];
      out[t - lb] = num * f;
    }
  }
  return {lb, n - lb};
}

Range Kama(const double* x, int n, int p, double* out) {
  const int lb = p;
  if (n <= lb) return {};
  const double fast = 2.0 / (30.0 + 1.0);
  // The variable fast holds the low end, 2/31 or about 0.065, and g is the distance from there up
  // to 2/3, so r in 0..1 moves the constant between the two.
  const double g = 2.0 / (2.0 + 1.0) - fast;
  double s = 0.0;
  for (int j = 1; j <= p; ++j) s += std::fabs(x[j - 1] - x[j]);
  // Seeded with the row before the first output, so out[0] is already one smoothing step.
  double e = x[p - 1];
  for (int t = p; t < n; ++t) {
    if (t > p) {
      // Keeps s at exactly p changes. The first pass skips this because s was just filled.
      s -= std::fabs(x[t - p - 1] - x[t - p]);
      s += std::fabs(x[t] - x[t - 1]);
    }
    const double d = x[t] - x[t - p];
    double r;
    // On a steady rise s should equal d, and this test keeps rounding in s from pushing the ratio
    // above 1. A near-zero s would otherwise be a divisor. With p = 2 and 10, 12, 11: s = 3, d = 1
    // and r = 1/3.
    if (s <= d || IsZero(s)) {
      r = 1.0;
    } else {
      r = std::fabs(d / s);
    }
    double sc = (r * g) + fast;
    // Squaring narrows the response to about 0.004 in a choppy series and 0.444 in a straight one.
    sc = sc * sc;
    e = ((x[t] - e) * sc) + e;
    out[t - lb] = e;
  }
  return {lb, n - lb};
}

Range T3(const double* x, int n, int p, double* out) {
  const int lb = 6 * (p - 1);
  if (n <= lb) return {};
  const double vf = 0.7;
  const double dp = p;
  const double k = 2.0 / (dp + 1.0);
  const double c = 1.0 - k;
  double e[7] = {};
  double s = x[0];
  for (int i = 1; i < p; ++i) s += x[i];
  e[1] = s / dp;
  int r = p;
  // Each pass seeds one more level with the mean of p values from the level below: the current one
  // plus p - 1 more, each using up a row. Afterwards r = p + 5(p - 1), which is lb + 1; for p = 5
  // that is 25 with lb = 24.
  for (int level = 2; level <= 6; ++level) {
    s = e[level - 1];
    for (int j = 0; j < p - 1; ++j) {
      e[1] = (k * x[r++]) + (c * e[1]);
      // Must run upwards, since each level takes the value just computed below it.
      for (int q = 2; q < level; ++q) e[q] = (k * e[q - 1]) + (c * e[q]);
      s += e[level - 1];
    }
    e[level] = s / dp;
  }
  const double w = vf * vf;
  const double c1 = -(w * vf);
  const double c2 = 3.0 * (w - c1);
  const double c3 = (-6.0 * w) - (3.0 * (vf - c1));
  // The four weights are about -0.343, 2.499, -6.069 and 4.913. They sum to 1, so a constant
  // series keeps its level.
  const double c4 = ((1.0 + 3.0 * vf) - c1) + 3.0 * w;
  out[0] = c1 * e[6] + c2 * e[5] + c3 * e[4] + c4 * e[3];
  for (int t = r; t < n; ++t) {
    e[1] = (k * x[t]) + (c * e[1]);
    for (int q = 2; q <= 6; ++q) e[q] = (k * e[q - 1]) + (c * e[q]);
    out[t - lb] = c1 * e[6] + c2 * e[5] + c3 * e[4] + c4 * e[3];
  }
  return {lb, n - lb};
}

// One of MAMA's four Hilbert units: per row parity, a ring of three values and two held values.
struct HilbertUnit {
  double ring[2][3] = {};
  double held[2] = {};
  double last[2] = {};
  // Returns adj * (a * (u0 - u6) + b * (u2 - u4)), where the digits count rows back. Rows of one
  // parity are two apart, so the ring slot written three feeds ago is six rows old. The caller
  // must feed each row once, in order.
  double Feed(int parity, int h, double u, double adj) {
    constexpr double a = 0.0962;
    constexpr double b = 0.5769;
    const double s = a * u;
    // Read before the next line overwrites the slot.
    double y = -ring[parity][h];
    ring[parity][h] = s;
    y = y + s;
    y = y - held[parity];
    held[parity] = b * last[parity];
    y = y + held[parity];
    last[parity] = u;
    return y * adj;
  }
};

}  // namespace

// A null outFama is allowed and skips only that write; Ma relies on this.
Range Mama(const double* x, int n, double fastLimit, double slowLimit, double* outMama, double* outFama) {
  constexpr int lb = 32;
  if (n <= lb) return {};
  const double rad2deg = 180.0 / (4.0 * std::atan(1.0));

  // 4-3-2-1 price smoother over running sums.
  double u = x[0];
  double w = x[0];
  u = u + x[1];
  w = w + x[1] * 2.0;
  u = u + x[2];
  w = w + x[2] * 3.0;
  double z = 0.0;
  int q = 0;
  // Gives (x[t-3] + 2x[t-2] + 3x[t-1] + 4x[t]) / 10. It changes u, w, z and q, so it must run
  // exactly once for each row from 3 on, in order.
  auto smooth = [&](double v) {
    u = u + v;
    u = u - z;
    w = w + v * 4.0;
    z = x[q++];
    const double result = w * 0.1;
    w = w - u;
    return result;
  };
  // Rows 3..11 only advance the smoother; their results are dropped and the Hilbert units start at
  // row 12.
  for (int t = 3; t < 12; ++t) smooth(x[t]);

  HilbertUnit det, q1u, jiu, jqu;
  int h = 0;
  double period = 0.0;
  double i2p = 0.0, q2p = 0.0, re = 0.0, im = 0.0, mama = 0.0, fama = 0.0, phase0 = 0.0;
  double i1e3 = 0.0, i1e2 = 0.0, i1o3 = 0.0, i1o2 = 0.0;
  for (int t = 12; t < n; ++t) {
    // Uses the period found on the previous row, so the first pass has 0.54.
    const double adj = (0.075 * period) + 0.54;
    const double v = x[t];
    const double sm = smooth(v);
    double q2, i2, ph;
    if ((t % 2) == 0) {
      const double d = det.Feed(0, h, sm, adj);
      // The four units share h but keep separate state, and q1u needs d from the line above.
      const double q1 = q1u.Feed(0, h, d, adj);
      const double ji = jiu.Feed(0, h, i1e3, adj);
      const double jq = jqu.Feed(0, h, q1, adj);
      // Advances on even rows only, after all four units have used the slot, so each parity still
      // visits the three slots in turn.
      if (++h == 3) h = 0;
      q2 = (0.2 * (q1 + ji)) + (0.8 * q2p);
      i2 = (0.2 * (i1e3 - jq)) + (0.8 * i2p);
      i1o3 = i1o2;
      i1o2 = d;
      // On an even row i1e3 is d from three rows back, handed over by the odd branch. The test
      // avoids dividing by zero.
      ph = i1e3 != 0.0 ? std::atan(q1 / i1e3) * rad2deg : 0.0;
    } else {
      const double d = det.Feed(1, h, sm, adj);
      const double q1 = q1u.Feed(1, h, d, adj);
      const double ji = jiu.Feed(1, h, i1o3, adj);
      const double jq = jqu.Feed(1, h, q1, adj);
      q2 = (0.2 * (q1 + ji)) + (0.8 * q2p);
      i2 = (0.2 * (i1o3 - jq)) + (0.8 * i2p);
      i1e3 = i1e2;
      i1e2 = d;
      ph = i1o3 != 0.0 ? std::atan(q1 / i1o3) * rad2deg : 0.0;
    }
    double dp = phase0 - ph;
    phase0 = ph;
    if (dp < 1.0) dp = 1.0;
    double alpha;
    if (dp > 1.0) {
      // A larger phase drop gives a slower average. With limits 0.5 and 0.05, dp = 4 gives 0.125,
      // while dp = 20 gives 0.025 and is raised to 0.05.
      alpha = fastLimit / dp;
      if (alpha < slowLimit) alpha = slowLimit;
    } else {
      alpha = fastLimit;
    }
    mama = (alpha * v) + ((1.0 - alpha) * mama);
    const double beta = alpha * 0.5;
    // Follows the mama just updated, at half its rate. Both start from 0 at row 12, and the rows
    // before 32 let them settle unseen.
    fama = (beta * mama) + ((1.0 - beta) * fama);
    if (t >= lb) {
      outMama[t - lb] = mama;
      if (outFama != nullptr) outFama[t - lb] = fama;
    }
    // These pair the current row with the previous one, so i2p and q2p may be replaced only
    // afterwards.
    re = (0.2 * ((i2 * i2p) + (q2 * q2p))) + (0.8 * re);
    im = (0.2 * ((i2 * q2p) - (q2 * i2p))) + (0.8 * im);
    q2p = q2;
    i2p = i2;
    const double old = period;
    // An angle of 18 degrees per row gives a period of 20. If either part is zero, the old period
    // stays.
    if (im != 0.0 && re != 0.0) period = 360.0 / (std::atan(im / re) * rad2deg);
    if (period > 1.5 * old) period = 1.5 * old;
    if (period < 0.67 * old) period = 0.67 * old;
    // Applied after the limits relative to old, because old is 0 on the first pass and they would
    // pin the period there. That pass ends with 0.2 * 6 + 0.8 * 0 = 1.2.
    if (period < 6) {
      period = 6;
    } else if (period > 50) {
      period = 50;
    }
    period = (0.2 * period) + (0.8 * old);
  }
  return {lb, n - lb};
}

// Must agree with the beg that each kernel returns; change the two together.
int MaLookback(int period, TA_MAType type) {
  if (period <= 1) return 0;
  switch (type) {
    case TA_MAType_SMA:
    case TA_MAType_EMA:
    case TA_MAType_WMA:
    case TA_MAType_TRIMA:
      return period - 1;
    case TA_MAType_DEMA:
      return 2 * (period - 1);
    case TA_MAType_TEMA:
      return 3 * (period - 1);
    case TA_MAType_KAMA:
      return period;
    case TA_MAType_MAMA:
      return 32;
    case TA_MAType_T3:
      return 6 * (period - 1);
  }
  return 0;
}

Range Ma(const double* x, int n, int period, TA_MAType type, double* out) {
  // Tested before the type, as in MaLookback.
  if (period == 1) return Copy(x, n, out);
  switch (type) {
    case TA_MAType_SMA:
      return Sma(x, n, period, out);
    case TA_MAType_EMA:
      return Ema(x, n, period, out);
    case TA_MAType_WMA:
      return Wma(x, n, period, out);
    case TA_MAType_DEMA:
      return Dema(x, n, period, out);
    case TA_MAType_TEMA:
      return Tema(x, n, period, out);
    case TA_MAType_TRIMA:
      return Trima(x, n, period, out);
    case TA_MAType_KAMA:
      return Kama(x, n, period, out);
    case TA_MAType_MAMA:
      return Mama(x, n, 0.5, 0.05, out, nullptr);
    case TA_MAType_T3:
      return T3(x, n, period, out);
  }
  return {};
}

}  // namespace detail

using detail::IntParam;
using detail::kMaxPeriod;
using detail::Range;

TA_RetCode TA_MA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, TA_MAType optInMAType,
                 int* outBegIdx, int* outNBElement, double outReal[]) {
  // The checks run in a fixed order that decides which code is reported when several things are
  // wrong, and all come before the first write.
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (inReal == nullptr) return TA_BAD_PARAM;
  // Replaces the sentinel in the local parameter, which the lambda below captures, so it must come
  // before the kernel runs.
  if (!IntParam(optInTimePeriod, 30, 1, kMaxPeriod)) return TA_BAD_PARAM;
  if (!detail::MaTypeParam(optInMAType)) return TA_BAD_PARAM;
  if (outReal == nullptr || outBegIdx == nullptr || outNBElement == nullptr) return TA_BAD_PARAM;
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {outReal}, [&](auto outs) {
    // Writes through outs, not outReal, because outs points to scratch when startIdx is above 0.
    return detail::Ma(inReal, endIdx + 1, optInTimePeriod, optInMAType, outs[0]);
  });
}

int TA_MA_Lookback(int optInTimePeriod, TA_MAType optInMAType) {
  // -1 cannot be mistaken for a lookback, since valid ones are 0 or more.
  if (!IntParam(optInTimePeriod, 30, 1, kMaxPeriod)) return -1;
  if (!detail::MaTypeParam(optInMAType)) return -1;
  return detail::MaLookback(optInTimePeriod, optInMAType);
}

namespace {

// The standalone averages: period 2..100000, default 30.
template <TA_MAType kType>
TA_RetCode RunAverage(int startIdx, int endIdx, const double* in, int period, int* outBegIdx, int* outNBElement,
                      double* out) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (in == nullptr) return TA_BAD_PARAM;
  if (!IntParam(period, 30, 2, kMaxPeriod)) return TA_BAD_PARAM;
  if (out == nullptr || outBegIdx == nullptr || outNBElement == nullptr) return TA_BAD_PARAM;
  return detail::RunKernel<1>(startIdx, endIdx, outBegIdx, outNBElement, {out}, [&](auto outs) {
    // The period is at least 2 here, so Ma does not take its copy path.
    return detail::Ma(in, endIdx + 1, period, kType, outs[0]);
  });
}

template <TA_MAType kType>
int AverageLookback(int period) {
  if (!IntParam(period, 30, 2, kMaxPeriod)) return -1;
  return detail::MaLookback(period, kType);
}

}  // namespace

TA_RetCode TA_DEMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                   int* outNBElement, double outReal[]) {
  return RunAverage<TA_MAType_DEMA>(startIdx, endIdx, inReal, optInTimePeriod, outBegIdx, outNBElement, outReal);
}
int TA_DEMA_Lookback(int optInTimePeriod) { return AverageLookback<TA_MAType_DEMA>(optInTimePeriod); }

TA_RetCode TA_KAMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                   int* outNBElement, double outReal[]) {
  return RunAverage<TA_MAType_KAMA>(startIdx, endIdx, inReal, optInTimePeriod, outBegIdx, outNBElement, outReal);
}
int TA_KAMA_Lookback(int optInTimePeriod) { return AverageLookback<TA_MAType_KAMA>(optInTimePeriod); }

TA_RetCode TA_TEMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                   int* outNBElement, double outReal[]) {
  return RunAverage<TA_MAType_TEMA>(startIdx, endIdx, inReal, optInTimePeriod, outBegIdx, outNBElement, outReal);
}
int TA_TEMA_Lookback(int optInTimePeriod) { return AverageLookback<TA_MAType_TEMA>(optInTimePeriod); }

TA_RetCode TA_TRIMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                    int* outNBElement, double outReal[]) {
  return RunAverage<TA_MAType_TRIMA>(startIdx, endIdx, inReal, optInTimePeriod, outBegIdx, outNBElement,
                                     outReal);
}
int TA_TRIMA_Lookback(int optInTimePeriod) { return AverageLookback<TA_MAType_TRIMA>(optInTimePeriod); }

TA_RetCode TA_WMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]) {
  return RunAverage<TA_MAType_WMA>(startIdx, endIdx, inReal, optInTimePeriod, outBegIdx, outNBElement, outReal);
}
int TA_WMA_Lookback(int optInTimePeriod) { return AverageLookback<TA_MAType_WMA>(optInTimePeriod); }

TA_RetCode TA_MAMA(int startIdx, int endIdx, const double inReal[], double optInFastLimit, double optInSlowLimit,
                   int* outBegIdx, int* outNBElement, double outMAMA[], double outFAMA[]) {
  if (const TA_RetCode rc = detail::CheckIndexes(startIdx, endIdx); rc != TA_SUCCESS) return rc;
  if (inReal == nullptr) return TA_BAD_PARAM;
  // The sentinel becomes 0.5 before the kernel sees it. Each limit is checked alone, so the slow
  // one may exceed the fast one.
  if (!detail::RealParam(optInFastLimit, 0.5, 0.01, 0.99)) return TA_BAD_PARAM;
  if (!detail::RealParam(optInSlowLimit, 0.05, 0.01, 0.99)) return TA_BAD_PARAM;
  if (outMAMA == nullptr || outFAMA == nullptr || outBegIdx == nullptr || outNBElement == nullptr) {
    return TA_BAD_PARAM;
  }
  // With two outputs, a run from a later row rents 2 * (endIdx + 1) doubles, and both outputs lose
  // the same leading rows.
  return detail::RunKernel<2>(startIdx, endIdx, outBegIdx, outNBElement, {outMAMA, outFAMA}, [&](auto outs) {
    return detail::Mama(inReal, endIdx + 1, optInFastLimit, optInSlowLimit, outs[0], outs[1]);
  });
}

int TA_MAMA_Lookback(double optInFastLimit, double optInSlowLimit) {
  if (!detail::RealParam(optInFastLimit, 0.5, 0.01, 0.99)) return -1;
  if (!detail::RealParam(optInSlowLimit, 0.05, 0.01, 0.99)) return -1;
  // The same 32 stands in Mama and MaLookback; the three must change together.
  return 32;
}

}  // namespace vantor::talib
