// Sample skewness and excess kurtosis over compensated running power sums.

#include <cmath>
#include <memory>

#include <emmintrin.h>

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

// The statistic of two rows at once from their sums, each lane in the operation order of SkewValue
// and KurtValue (the divisions and roots are the costly part; the divider takes two lanes at once).
struct TwoRows {
  int32_t nobs[2];
  int32_t same[2];
  double s[4][2];
};

inline double RootSkewTerm(int32_t nobs, CountTerms& terms) {
  if (terms.nobs != nobs) {
    terms.nobs = nobs;
    const double dn = nobs;
    terms.rootSkew = std::sqrt(dn * (dn - 1));
  }
  return terms.rootSkew;
}

// Built in registers: a 16-byte load of two separate 8-byte stores would wait for both to retire.
[[gnu::always_inline]] inline __m128d Lanes(const double (&v)[2]) { return _mm_set_pd(v[1], v[0]); }

template <int kPowers>
[[gnu::always_inline]] inline void MomentValues(const TwoRows& t, CountTerms& terms, double* y) {
  const __m128d dn = _mm_set_pd(t.nobs[1], t.nobs[0]);
  const __m128d a = _mm_div_pd(Lanes(t.s[0]), dn);
  const __m128d aa = _mm_mul_pd(a, a);
  const __m128d b = _mm_sub_pd(_mm_div_pd(Lanes(t.s[1]), dn), aa);
  const __m128d aaa = _mm_mul_pd(aa, a);
  const __m128d c = _mm_sub_pd(_mm_sub_pd(_mm_div_pd(Lanes(t.s[2]), dn), aaa),
                               _mm_mul_pd(_mm_mul_pd(a, _mm_set1_pd(3)), b));
  __m128d value;
  if constexpr (kPowers == 3) {
    const __m128d r = _mm_sqrt_pd(b);
    const __m128d root = _mm_set_pd(RootSkewTerm(t.nobs[1], terms), RootSkewTerm(t.nobs[0], terms));
    const __m128d den = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(_mm_sub_pd(dn, _mm_set1_pd(2)), r), r), r);
    value = _mm_div_pd(_mm_mul_pd(root, c), den);
  } else {
    const __m128d d = _mm_sub_pd(
        _mm_sub_pd(_mm_sub_pd(_mm_div_pd(Lanes(t.s[3]), dn), _mm_mul_pd(aaa, a)),
                   _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(b, _mm_set1_pd(6)), a), a)),
        _mm_mul_pd(_mm_mul_pd(c, _mm_set1_pd(4)), a));
    const __m128d one = _mm_set1_pd(1);
    const __m128d less = _mm_sub_pd(dn, one);
    const __m128d k =
        _mm_sub_pd(_mm_div_pd(_mm_mul_pd(_mm_sub_pd(_mm_mul_pd(dn, dn), one), d), _mm_mul_pd(b, b)),
                   _mm_mul_pd(_mm_mul_pd(less, less), _mm_set1_pd(3)));
    value = _mm_div_pd(k, _mm_mul_pd(_mm_sub_pd(dn, _mm_set1_pd(2)), _mm_sub_pd(dn, _mm_set1_pd(3))));
  }
  const double v[2] = {_mm_cvtsd_f64(value), _mm_cvtsd_f64(_mm_unpackhi_pd(value, value))};
  const double bb[2] = {_mm_cvtsd_f64(b), _mm_cvtsd_f64(_mm_unpackhi_pd(b, b))};
  constexpr int32_t kMin = kPowers == 3 ? 3 : 4;
  constexpr double kFlat = kPowers == 3 ? 0.0 : -3.0;
  for (int l = 0; l < 2; ++l) {
    y[l] = t.nobs[l] < kMin ? kNaN : t.same[l] >= t.nobs[l] ? kFlat : bb[l] <= 1e-14 ? kNaN : v[l];
  }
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
  auto advance = [&](int64_t i) __attribute__((always_inline)) {
    const int64_t out = n > 0 ? i - n : -1;
    if (out >= 0) {
      const double u = in[out] - r;
      // x - x is 0 exactly for finite x: neither NaN nor an infinity to count.
      if (u - u == 0) [[likely]] {
        RemovePowers<kPowers>(sums, u);
      } else if (!IsNaN(in[out])) {
        RemovePowers<kPowers>(sums, u);
        inf.Remove(u);
      }
    }
    const double v = in[i] - r;
    if (v - v == 0) [[likely]] {
      AddPowers<kPowers>(sums, v);
    } else if (!IsNaN(in[i])) {
      AddPowers<kPowers>(sums, v);
      inf.Add(v);
    }
    if (inf.TakeRebuild()) [[unlikely]] {
      // The run counter restarts from the unshifted value at the window start.
      const int64_t first = out + 1 > 0 ? out + 1 : 0;
      sums = RollingOps::PowerSums{};
      sums.Prev = in[first];
      for (int64_t j = first; j <= i; ++j) {
        if (!IsNaN(in[j])) AddPowers<kPowers>(sums, in[j] - r);
      }
    }
  };
  auto take = [&](TwoRows& t, int l) __attribute__((always_inline)) {
    t.nobs[l] = sums.Nobs;
    t.same[l] = sums.Same;
    for (int k = 0; k < kPowers; ++k) t.s[k][l] = sums.S[k];
  };
  int64_t i = 0;
  for (; i + 2 <= rows; i += 2) {
    TwoRows t;
    advance(i);
    take(t, 0);
    advance(i + 1);
    take(t, 1);
    MomentValues<kPowers>(t, terms, y + i);
  }
  if (i < rows) {
    advance(i);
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
