// Sample skewness and excess kurtosis over compensated running power sums.

#include <cmath>
#include <memory>

#include "core/rolling_ops.h"
#include "core/rolling_window_state.h"

namespace vantor {

using namespace rolling;

namespace {

// Removal keeps its own compensation and adds the negated power: y = (-c) - v^k.
void KahanRemove(double& sum, double& compensation, double value) {
  const double y = -compensation - value;
  const double t = sum + y;
  compensation = (t - sum) - y;
  sum = t;
}

template <int kPowers>
void AddPowers(RollingOps::PowerSums& st, double v) {
  ++st.Nobs;
  double p = v;
  for (int k = 0; k < kPowers; ++k) {
    if (k > 0) p = p * v;
    RollingOps::KahanAdd(st.S[k], st.AddCompensation[k], p);
  }
  if (v == st.Prev) {
    ++st.Same;
  } else {
    st.Same = 1;
  }
  st.Prev = v;
}

template <int kPowers>
void RemovePowers(RollingOps::PowerSums& st, double v) {
  --st.Nobs;
  double p = v;
  for (int k = 0; k < kPowers; ++k) {
    if (k > 0) p = p * v;
    KahanRemove(st.S[k], st.RemoveCompensation[k], p);
  }
}

// The statistics from the sums. Terms that depend only on nobs are kept from the row before, which
// holds the window's count most of the time; they are the same numbers computed afresh.
struct CountTerms {
  int32_t nobs = -1;
  double rootSkew = 0;  // sqrt(nobs * (nobs - 1))
};

inline double SkewValue(int32_t nobs, int32_t same, double s1, double s2, double s3, CountTerms& terms) {
  if (nobs < 3) return kNaN;
  if (same >= nobs) return 0.0;
  const double dn = nobs;
  const double a = s1 / dn;
  const double b = s2 / dn - a * a;
  if (b <= 1e-14) return kNaN;
  const double c = s3 / dn - (a * a) * a - (a * 3) * b;
  const double r = std::sqrt(b);
  if (terms.nobs != nobs) {
    terms.nobs = nobs;
    terms.rootSkew = std::sqrt(dn * (dn - 1));
  }
  return (terms.rootSkew * c) / ((((dn - 2) * r) * r) * r);
}

inline double KurtValue(int32_t nobs, int32_t same, double s1, double s2, double s3, double s4) {
  if (nobs < 4) return kNaN;
  if (same >= nobs) return -3.0;
  const double dn = nobs;
  const double a = s1 / dn;
  const double b = s2 / dn - a * a;
  if (b <= 1e-14) return kNaN;
  const double c = s3 / dn - (a * a) * a - (a * 3) * b;
  const double d = s4 / dn - ((a * a) * a) * a - ((b * 6) * a) * a - (c * 4) * a;
  const double k = ((dn * dn - 1) * d) / (b * b) - ((dn - 1) * (dn - 1)) * 3;
  return k / ((dn - 2) * (dn - 3));
}

// The power sums over the series shifted by r (r = 0 leaves every value as it is, -0 included), each
// shifted value formed when it enters or leaves. The removal comes before the addition; the sums are
// reset (and re-added) only when the last infinity has left the window, since the compensated sums
// never recover from one.
template <int kPowers>
void WalkMoments(const double* in, int64_t rows, int32_t n, double r, double* y) {
  RollingOps::PowerSums sums;
  sums.Prev = in[0];
  InfinityTracker inf;
  CountTerms terms;
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t out = n > 0 ? i - n : -1;
    if (out >= 0 && !IsNaN(in[out])) {
      const double u = in[out] - r;
      RemovePowers<kPowers>(sums, u);
      inf.Remove(u);
    }
    if (!IsNaN(in[i])) {
      const double v = in[i] - r;
      AddPowers<kPowers>(sums, v);
      inf.Add(v);
    }
    if (inf.TakeRebuild()) {
      // The run counter restarts from the unshifted value at the window start.
      const int64_t first = out + 1 > 0 ? out + 1 : 0;
      sums = RollingOps::PowerSums{};
      sums.Prev = in[first];
      for (int64_t j = first; j <= i; ++j) {
        if (!IsNaN(in[j])) AddPowers<kPowers>(sums, in[j] - r);
      }
    }
    if constexpr (kPowers == 3) {
      y[i] = SkewValue(sums.Nobs, sums.Same, sums.S[0], sums.S[1], sums.S[2], terms);
    } else {
      y[i] = KurtValue(sums.Nobs, sums.Same, sums.S[0], sums.S[1], sums.S[2], sums.S[3]);
    }
  }
}

template <int kPowers>
DoubleArray RollingMoment(const DoubleArray& x, int32_t n) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  const double* in = x.Data();
  double* y;
  DoubleArray out = NewResult(rows, y);
  if (n == 1) {
    // Every window holds one value: below the three (four) the statistic needs.
    for (int64_t i = 0; i < rows; ++i) y[i] = kNaN;
    return out;
  }

  // Shift by the rounded mean so the power sums stay small. Only finite values decide the shift: an
  // infinity would cancel it for the whole series, also for windows it never belongs to.
  double minFinite = kInf, sum = 0;
  int64_t finite = 0;
  for (int64_t i = 0; i < rows; ++i) {
    const double v = in[i];
    if (IsNaN(v) || IsInf(v)) continue;
    if (v < minFinite) minFinite = v;
    sum += v;
    ++finite;
  }
  const double limit = kPowers == 3 ? -100000.0 : -10000.0;
  double r = 0;
  if (finite > 0) {
    const double mean = sum / static_cast<double>(finite);
    // A sum that overflowed is no mean to shift by.
    if (std::isfinite(mean) && minFinite - mean > limit) r = std::round(mean);
  }
  WalkMoments<kPowers>(in, rows, n, r, y);
  return out;
}

}  // namespace

void RollingOps::KahanAdd(double& sum, double& compensation, double value) {
  const double y = value - compensation;
  const double t = sum + y;
  compensation = (t - sum) - y;
  sum = t;
}

void RollingOps::AddSkew(PowerSums& state, double value) {
  if (!IsNaN(value)) AddPowers<3>(state, value);
}

void RollingOps::AddKurt(PowerSums& state, double value) {
  if (!IsNaN(value)) AddPowers<4>(state, value);
}

double RollingOps::NanMin(std::span<const double> x) {
  double m = kInf;
  bool any = false;
  for (double v : x) {
    if (IsNaN(v)) continue;
    any = true;
    if (v < m) m = v;
  }
  return any ? m : kNaN;
}

double RollingOps::CalcSkewPandas(int32_t minp, int32_t nobs, int32_t same, double s1, double s2, double s3) {
  if (nobs < minp) return kNaN;
  CountTerms terms;
  return SkewValue(nobs, same, s1, s2, s3, terms);
}

double RollingOps::CalcKurtPandas(int32_t minp, int32_t nobs, int32_t same, double s1, double s2, double s3,
                                  double s4) {
  if (nobs < minp) return kNaN;
  return KurtValue(nobs, same, s1, s2, s3, s4);
}

DoubleArray RollingOps::RollingSkewPandas(const DoubleArray& x, int32_t n) { return RollingMoment<3>(x, n); }

DoubleArray RollingOps::RollingKurtPandas(const DoubleArray& x, int32_t n) { return RollingMoment<4>(x, n); }

}  // namespace vantor
