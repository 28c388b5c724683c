// Sample skewness and excess kurtosis over compensated running power sums.

#include <cmath>
#include <memory>

#include <emmintrin.h>

#include "core/rolling_ops.h"
#include "core/rolling_window_state.h"

namespace vantor {

using namespace rolling;

namespace {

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

// The statistic of two rows at once from their sums (lane l: row l), each lane in the operation order
// of SkewValue and KurtValue; the divider takes two lanes at once.
struct TwoRows {
  int32_t nobs[2];
  int32_t same[2];
  __m128d s[4];
};

inline double RootSkewTerm(int32_t nobs, CountTerms& terms) {
  if (terms.nobs != nobs) {
    terms.nobs = nobs;
    const double dn = nobs;
    terms.rootSkew = std::sqrt(dn * (dn - 1));
  }
  return terms.rootSkew;
}

inline double Lane(__m128d v, int l) { return _mm_cvtsd_f64(l == 0 ? v : _mm_unpackhi_pd(v, v)); }

template <int kPowers>
[[gnu::always_inline]] inline void MomentValues(const TwoRows& t, CountTerms& terms, double* y) {
  const __m128d dn = _mm_set_pd(t.nobs[1], t.nobs[0]);
  const __m128d a = _mm_div_pd(t.s[0], dn);
  const __m128d aa = _mm_mul_pd(a, a);
  const __m128d b = _mm_sub_pd(_mm_div_pd(t.s[1], dn), aa);
  const __m128d aaa = _mm_mul_pd(aa, a);
  const __m128d c =
      _mm_sub_pd(_mm_sub_pd(_mm_div_pd(t.s[2], dn), aaa), _mm_mul_pd(_mm_mul_pd(a, _mm_set1_pd(3)), b));
  __m128d value;
  if constexpr (kPowers == 3) {
    const __m128d r = _mm_sqrt_pd(b);
    const __m128d root = _mm_set_pd(RootSkewTerm(t.nobs[1], terms), RootSkewTerm(t.nobs[0], terms));
    const __m128d den = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(_mm_sub_pd(dn, _mm_set1_pd(2)), r), r), r);
    value = _mm_div_pd(_mm_mul_pd(root, c), den);
  } else {
    const __m128d d = _mm_sub_pd(_mm_sub_pd(_mm_sub_pd(_mm_div_pd(t.s[3], dn), _mm_mul_pd(aaa, a)),
                                            _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(b, _mm_set1_pd(6)), a), a)),
                                 _mm_mul_pd(_mm_mul_pd(c, _mm_set1_pd(4)), a));
    const __m128d one = _mm_set1_pd(1);
    const __m128d less = _mm_sub_pd(dn, one);
    const __m128d k =
        _mm_sub_pd(_mm_div_pd(_mm_mul_pd(_mm_sub_pd(_mm_mul_pd(dn, dn), one), d), _mm_mul_pd(b, b)),
                   _mm_mul_pd(_mm_mul_pd(less, less), _mm_set1_pd(3)));
    value = _mm_div_pd(k, _mm_mul_pd(_mm_sub_pd(dn, _mm_set1_pd(2)), _mm_sub_pd(dn, _mm_set1_pd(3))));
  }
  constexpr int32_t kMin = kPowers == 3 ? 3 : 4;
  constexpr double kFlat = kPowers == 3 ? 0.0 : -3.0;
  for (int l = 0; l < 2; ++l) {
    y[l] = t.nobs[l] < kMin ? kNaN : t.same[l] >= t.nobs[l] ? kFlat : Lane(b, l) <= 1e-14 ? kNaN : Lane(value, l);
  }
}

// The compensated power sums two per register: (v, v^2) and (v^3, v^4) (skewness keeps 0 for v^4).
// Each lane runs exactly the scalar steps of KahanAdd and the removal.
struct PackedSums {
  int32_t nobs = 0;
  int32_t same = 0;
  double prev = 0;
  __m128d s12 = _mm_setzero_pd(), s34 = _mm_setzero_pd();
  __m128d add12 = _mm_setzero_pd(), add34 = _mm_setzero_pd();
  __m128d remove12 = _mm_setzero_pd(), remove34 = _mm_setzero_pd();
};

template <int kPowers>
[[gnu::always_inline]] inline void Powers(double v, __m128d& p12, __m128d& p34) {
  const double v2 = v * v;
  const double v3 = v2 * v;
  p12 = _mm_set_pd(v2, v);
  p34 = kPowers == 3 ? _mm_set_sd(v3) : _mm_set_pd(v3 * v, v3);
}

[[gnu::always_inline]] inline void KahanAddLanes(__m128d& sum, __m128d& compensation, __m128d value) {
  const __m128d y = _mm_sub_pd(value, compensation);
  const __m128d t = _mm_add_pd(sum, y);
  compensation = _mm_sub_pd(_mm_sub_pd(t, sum), y);
  sum = t;
}

// Removal keeps its own compensation and adds the negated power: y = (-c) - v^k.
[[gnu::always_inline]] inline void KahanRemoveLanes(__m128d& sum, __m128d& compensation, __m128d value) {
  const __m128d y = _mm_sub_pd(_mm_xor_pd(compensation, _mm_set1_pd(-0.0)), value);
  const __m128d t = _mm_add_pd(sum, y);
  compensation = _mm_sub_pd(_mm_sub_pd(t, sum), y);
  sum = t;
}

template <int kPowers>
[[gnu::always_inline]] inline void AddPacked(PackedSums& st, double v) {
  ++st.nobs;
  __m128d p12, p34;
  Powers<kPowers>(v, p12, p34);
  KahanAddLanes(st.s12, st.add12, p12);
  KahanAddLanes(st.s34, st.add34, p34);
  st.same = v == st.prev ? st.same + 1 : 1;
  st.prev = v;
}

template <int kPowers>
[[gnu::always_inline]] inline void RemovePacked(PackedSums& st, double v) {
  --st.nobs;
  __m128d p12, p34;
  Powers<kPowers>(v, p12, p34);
  KahanRemoveLanes(st.s12, st.remove12, p12);
  KahanRemoveLanes(st.s34, st.remove34, p34);
}

// The power sums over the series shifted by r (r = 0 leaves every value as it is, -0 included), each
// shifted value formed when it enters or leaves. The removal comes before the addition; the sums are
// reset (and re-added) only when the last infinity has left the window, since the compensated sums
// never recover from one.
template <int kPowers>
void WalkMoments(const double* in, int64_t rows, int32_t n, double r, double* y) {
  PackedSums sums;
  sums.prev = in[0];
  InfinityTracker inf;
  CountTerms terms;
  auto advance = [&](int64_t i) __attribute__((always_inline)) {
    const int64_t out = n > 0 ? i - n : -1;
    if (out >= 0) {
      const double u = in[out] - r;
      // x - x is 0 exactly for finite x: neither NaN nor an infinity to count.
      if (u - u == 0) [[likely]] {
        RemovePacked<kPowers>(sums, u);
      } else if (!IsNaN(in[out])) {
        RemovePacked<kPowers>(sums, u);
        inf.Remove(u);
      }
    }
    const double v = in[i] - r;
    if (v - v == 0) [[likely]] {
      AddPacked<kPowers>(sums, v);
    } else if (!IsNaN(in[i])) {
      AddPacked<kPowers>(sums, v);
      inf.Add(v);
    }
    if (inf.TakeRebuild()) [[unlikely]] {
      // The run counter restarts from the unshifted value at the window start.
      const int64_t first = out + 1 > 0 ? out + 1 : 0;
      sums = PackedSums{};
      sums.prev = in[first];
      for (int64_t j = first; j <= i; ++j) {
        if (!IsNaN(in[j])) AddPacked<kPowers>(sums, in[j] - r);
      }
    }
  };
  int64_t i = 0;
  for (; i + 2 <= rows; i += 2) {
    TwoRows t;
    advance(i);
    const __m128d s12 = sums.s12, s34 = sums.s34;
    t.nobs[0] = sums.nobs;
    t.same[0] = sums.same;
    advance(i + 1);
    t.nobs[1] = sums.nobs;
    t.same[1] = sums.same;
    t.s[0] = _mm_unpacklo_pd(s12, sums.s12);
    t.s[1] = _mm_unpackhi_pd(s12, sums.s12);
    t.s[2] = _mm_unpacklo_pd(s34, sums.s34);
    t.s[3] = _mm_unpackhi_pd(s34, sums.s34);
    MomentValues<kPowers>(t, terms, y + i);
  }
  if (i < rows) {
    advance(i);
    const double s1 = Lane(sums.s12, 0), s2 = Lane(sums.s12, 1), s3 = Lane(sums.s34, 0);
    if constexpr (kPowers == 3) {
      y[i] = SkewValue(sums.nobs, sums.same, s1, s2, s3, terms);
    } else {
      y[i] = KurtValue(sums.nobs, sums.same, s1, s2, s3, Lane(sums.s34, 1));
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
