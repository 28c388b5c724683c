// Regression on the row position (slope, R squared, residual), covariance and correlation.

#include <algorithm>
#include <cmath>

#include <emmintrin.h>

#include "core/rolling_ops.h"
#include "core/rolling_moment2.h"
#include "core/rolling_window_state.h"

namespace vantor {

using namespace rolling;

namespace {

enum class Fit { Slope, Rsquare, Resi };

struct FitSums {
  double c = 0, sx = 0, sxx = 0, sy = 0, sxy = 0, syy = 0;
};

// The fitted statistic from the sums, for k valid values; xNow is the current row's coordinate.
// Fewer than two values leave the line undefined: NaN, even where rounding residue of the running
// sums would turn 0/0 into a huge or infinite quotient.
template <Fit kFit>
inline double FitValue(const FitSums& s, double k, double v, double xNow) {
  if (k < 2) return kNaN;
  if constexpr (kFit == Fit::Rsquare) {
    const double r = (k * s.sxy - s.sx * s.sy) / std::sqrt((k * s.sxx - s.sx * s.sx) * (k * s.syy - s.sy * s.sy));
    return r * r;
  } else {
    const double b = (k * s.sxy - s.sx * s.sy) / (k * s.sxx - s.sx * s.sx);
    if constexpr (kFit == Fit::Slope) {
      return b;
    } else {
      return v - ((s.sy / k - (s.sx / k) * b) + b * xNow);
    }
  }
}

// 2^53: integer coordinate sums stay exact below it.
constexpr double kExactIntegers = 9007199254740992.0;

// The rolling form row by row (Step(i) for i = 0, 1, ...), so a node can run it beside other states.
template <Fit kFit>
class RollingFitWalker {
 public:
  RollingFitWalker(const double* in, int64_t rows, int32_t n) : in_(in), window_(n) {
    // A window longer than the series covers the same rows as one of the series' length; its far-away
    // coordinates would only cost precision (N = 2^31 - 1 rounds every square), so they are moved in.
    if (window_ > rows && static_cast<double>(rows) * static_cast<double>(window_) * static_cast<double>(window_) >
                              kExactIntegers) {
      window_ = rows;
    }
    xn_ = static_cast<double>(window_);
    nanCount_ = window_;  // the slots not yet filled count as NaN
  }

  [[gnu::always_inline]] double Step(int64_t i) {
    constexpr bool kSquares = kFit == Fit::Rsquare;
    FitSums& s = s_;
    const int64_t leaving = i - window_;
    const double u = leaving >= 0 ? in_[leaving] : kNaN;
    s.sxy = s.sxy - s.sy;
    s.sxx = (s.sxx + s.c) - (s.sx + s.sx);
    s.sx = s.sx - s.c;
    if (!IsNaN(u)) {
      s.c -= 1;
      s.sy -= u;
      if constexpr (kSquares) s.syy -= u * u;
      inf_.Remove(u);
    } else {
      --nanCount_;
    }
    const double v = in_[i];
    if (IsNaN(v)) {
      ++nanCount_;
    } else {
      s.c += 1;
      s.sx += xn_;
      s.sxx += xn_ * xn_;
      s.sy += v;
      s.sxy = xn_ * v + s.sxy;
      if constexpr (kSquares) s.syy = v * v + s.syy;
      inf_.Add(v);
    }
    if (inf_.TakeRebuild()) {
      s = FitSums{};
      int64_t valid = 0;
      for (int64_t j = leaving + 1 > 0 ? leaving + 1 : 0; j <= i; ++j) {
        const double w = in_[j];
        if (IsNaN(w)) continue;
        const double xj = xn_ - static_cast<double>(i - j);
        ++valid;
        s.c += 1;
        s.sx += xj;
        s.sxx += xj * xj;
        s.sy += w;
        s.sxy = xj * w + s.sxy;
        if constexpr (kSquares) s.syy = w * w + s.syy;
      }
      nanCount_ = window_ - valid;
    }
    return FitValue<kFit>(s, static_cast<double>(window_ - nanCount_), v, xn_);
  }

 private:
  const double* in_;
  int64_t window_;
  double xn_;
  FitSums s_;
  int64_t nanCount_;
  InfinityTracker inf_;
};

// The newest value sits at x = N and older ones step back from it; every other coordinate is
// shifted once per row. Infinities poison the sums (Inf - Inf), so they are rebuilt from the window
// once the last one has left.
template <Fit kFit>
DoubleArray RollingFit(const DoubleArray& x, int32_t n) {
  CheckWindow(n);
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  const double* in = x.Data();
  double* y;
  DoubleArray out = NewResult(rows, y);
  constexpr bool kSquares = kFit == Fit::Rsquare;

  if (n == 0) {
    FitSums s;
    int64_t nanCount = 0;
    for (int64_t i = 0; i < rows; ++i) {
      const double xi = static_cast<double>(i + 1);
      const double v = in[i];
      if (IsNaN(v)) {
        ++nanCount;
      } else {
        s.sx += xi;
        s.sxx = xi * xi + s.sxx;
        s.sy += v;
        s.sxy = xi * v + s.sxy;
        if constexpr (kSquares) s.syy = v * v + s.syy;
      }
      y[i] = FitValue<kFit>(s, static_cast<double>(i + 1 - nanCount), v, xi);
    }
    return out;
  }

  RollingFitWalker<kFit> walk(in, rows, n);
  for (int64_t i = 0; i < rows; ++i) y[i] = walk.Step(i);
  return out;
}

struct PairSums {
  int64_t n = 0;
  double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
};

template <bool kCorr>
[[gnu::always_inline]] inline void RemovePair(PairSums& s, double a, double b) {
  s.n -= 1;
  s.sx -= a;
  s.sy -= b;
  s.sxy -= a * b;
  if constexpr (kCorr) {
    s.sxx -= a * a;
    s.syy -= b * b;
  }
}

template <bool kCorr>
void AddPair(PairSums& s, double a, double b) {
  s.n += 1;
  s.sx += a;
  s.sy += b;
  s.sxy = a * b + s.sxy;
  if constexpr (kCorr) {
    s.sxx = a * a + s.sxx;
    s.syy = b * b + s.syy;
  }
}

// The correlation's numerator and the product under its root; false where the correlation is NaN.
inline bool CorrParts(const PairSums& s, double& num, double& p) {
  if (s.n < 2) return false;
  const double n = static_cast<double>(s.n);
  double g = n * s.sxx - s.sx * s.sx;
  double h = n * s.syy - s.sy * s.sy;
  if (g < 0) g = 0;
  if (h < 0) h = 0;
  p = g * h;
  if (!(p > 0)) return false;
  // Either side's sample standard deviation at or below 2e-5 is a constant series for this purpose.
  const double m = n * static_cast<double>(s.n - 1);
  if (RootOfQuotientAtMost(g, m, 2e-5) || RootOfQuotientAtMost(h, m, 2e-5)) return false;
  num = n * s.sxy - s.sx * s.sy;
  return true;
}

template <bool kCorr>
double PairValue(const PairSums& s) {
  if constexpr (!kCorr) {
    if (s.n < 2) return kNaN;
    const double n = static_cast<double>(s.n);
    return (s.sxy - (s.sx * s.sy) / n) / static_cast<double>(s.n - 1);
  } else {
    double num, p;
    return CorrParts(s, num, p) ? num / std::sqrt(p) : kNaN;
  }
}

// out[i] = num / sqrt(p) for the rows where parts(i, num, p) holds, NaN elsewhere, i = 0, 1, ...: the
// root and quotient of two rows are taken at once, halving the divider's work per row.
template <class Parts>
[[gnu::always_inline]] inline void CorrPairs(int64_t rows, double* out, Parts&& parts) {
  auto row = [&](int64_t i, double& num, double& p) __attribute__((always_inline)) {
    // A NaN over a root of 1 stays that very NaN.
    if (!parts(i, num, p)) {
      num = kNaN;
      p = 1.0;
    }
  };
  int64_t i = 0;
  for (; i + 2 <= rows; i += 2) {
    double n0, p0, n1, p1;
    row(i, n0, p0);
    row(i + 1, n1, p1);
    _mm_storeu_pd(out + i, _mm_div_pd(_mm_set_pd(n1, n0), _mm_sqrt_pd(_mm_set_pd(p1, p0))));
  }
  if (i < rows) {
    double n0, p0;
    row(i, n0, p0);
    out[i] = n0 / std::sqrt(p0);
  }
}

// Pairs in which both values are valid; the oldest pair leaves before the current one enters.
// Step(i) for i = 0, 1, ...
template <bool kCorr>
class PairWalker {
 public:
  PairWalker(const double* a, const double* b, int32_t n) : a_(a), b_(b), n_(n), inf_(!kCorr) {}
  [[gnu::always_inline]] double Step(int64_t i) { return PairValue<kCorr>(Advance(i)); }
  // The sums over the window of row i.
  [[gnu::always_inline]] const PairSums& Advance(int64_t i) {
    const double* a = a_;
    const double* b = b_;
    PairSums& s = s_;
    const int64_t leaving = n_ > 0 ? i - n_ : -1;
    if (leaving >= 0) {
      const double u = a[leaving], v = b[leaving];
      if (BothFinite(u, v)) [[likely]] {
        RemovePair<kCorr>(s, u, v);
      } else if (!IsNaN(u) && !IsNaN(v)) {
        RemovePair<kCorr>(s, u, v);
        inf_.Remove(kInf);  // a pair with an infinity
      }
    }
    const double u = a[i], v = b[i];
    if (BothFinite(u, v)) [[likely]] {
      AddPair<kCorr>(s, u, v);
    } else if (!IsNaN(u) && !IsNaN(v)) {
      AddPair<kCorr>(s, u, v);
      inf_.Add(kInf);
    }
    if (inf_.TakeRebuild()) {
      s = PairSums{};
      for (int64_t j = leaving + 1 > 0 ? leaving + 1 : 0; j <= i; ++j) {
        if (!IsNaN(a[j]) && !IsNaN(b[j])) AddPair<kCorr>(s, a[j], b[j]);
      }
    }
    return s;
  }

 private:
  const double* a_;
  const double* b_;
  int32_t n_;
  PairSums s_;
  InfinityTracker inf_;
};

template <bool kCorr>
DoubleArray PairKernel(const DoubleArray& x, const DoubleArray& y, int32_t n) {
  if (x.Size() != y.Size()) throw InvalidArgumentError("x and y must have same length.");
  CheckWindow(n);
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  double* out;
  DoubleArray result = NewResult(rows, out);
  PairWalker<kCorr> walk(x.Data(), y.Data(), n);
  if constexpr (kCorr) {
    CorrPairs(rows, out, [&](int64_t i, double& num, double& p) __attribute__((always_inline)) {
      return CorrParts(walk.Advance(i), num, p);
    });
  } else {
    for (int64_t i = 0; i < rows; ++i) out[i] = walk.Step(i);
  }
  return result;
}

}  // namespace

DoubleArray RollingOps::Slope(const DoubleArray& x, int32_t n) { return RollingFit<Fit::Slope>(x, n); }
DoubleArray RollingOps::Rsquare(const DoubleArray& x, int32_t n) { return RollingFit<Fit::Rsquare>(x, n); }
DoubleArray RollingOps::Resi(const DoubleArray& x, int32_t n) { return RollingFit<Fit::Resi>(x, n); }
DoubleArray RollingOps::RollingSlope(const DoubleArray& x, int32_t n) { return RollingFit<Fit::Slope>(x, n); }
DoubleArray RollingOps::RollingRsquare(const DoubleArray& x, int32_t n) { return RollingFit<Fit::Rsquare>(x, n); }
DoubleArray RollingOps::RollingResi(const DoubleArray& x, int32_t n) { return RollingFit<Fit::Resi>(x, n); }
DoubleArray RollingOps::ExpandingSlope(const DoubleArray& x) { return RollingFit<Fit::Slope>(x, 0); }
DoubleArray RollingOps::ExpandingRsquare(const DoubleArray& x) { return RollingFit<Fit::Rsquare>(x, 0); }
DoubleArray RollingOps::ExpandingResi(const DoubleArray& x) { return RollingFit<Fit::Resi>(x, 0); }

DoubleArray RollingOps::Cov(const DoubleArray& x, const DoubleArray& y, int32_t n) { return PairKernel<false>(x, y, n); }
DoubleArray RollingOps::Corr(const DoubleArray& x, const DoubleArray& y, int32_t n) { return PairKernel<true>(x, y, n); }
DoubleArray RollingOps::RollingCov(const DoubleArray& x, const DoubleArray& y, int32_t n) {
  return PairKernel<false>(x, y, n);
}
DoubleArray RollingOps::RollingCorr(const DoubleArray& x, const DoubleArray& y, int32_t n) {
  return PairKernel<true>(x, y, n);
}
DoubleArray RollingOps::ExpandingCov(const DoubleArray& x, const DoubleArray& y) { return PairKernel<false>(x, y, 0); }
DoubleArray RollingOps::ExpandingCorr(const DoubleArray& x, const DoubleArray& y) { return PairKernel<true>(x, y, 0); }

// The nodes run their kernels beside the rolling variances of their operands: the chains of divisions
// are independent, so they overlap, and no array is made for a variance.
DoubleArray RollingOps::RsquareMaskedNearConstant(const DoubleArray& x, int32_t n) {
  if (n <= 0) return RollingFit<Fit::Rsquare>(x, n);
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  double* y;
  DoubleArray out = NewResult(rows, y);
  RollingFitWalker<Fit::Rsquare> fit(x.Data(), rows, n);
  RollingVariance spread(x.Data(), n);
  for (int64_t i = 0; i < rows; ++i) {
    const double r = fit.Step(i);
    y[i] = spread.Flat(i) ? kNaN : r;
  }
  return out;
}

DoubleArray RollingOps::CorrMaskedNearConstant(const DoubleArray& x, const DoubleArray& y, int32_t n) {
  if (n <= 0 || x.Size() != y.Size()) return PairKernel<true>(x, y, n);
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  double* out;
  DoubleArray result = NewResult(rows, out);
  // One loop: the two chains of divisions of the variances leave room for the correlation's work.
  RollingVariance spreadX(x.Data(), n), spreadY(y.Data(), n);
  PairWalker<true> corr(x.Data(), y.Data(), n);
  CorrPairs(rows, out, [&](int64_t i, double& num, double& p) __attribute__((always_inline)) {
    const bool flatX = spreadX.Flat(i);
    const bool flatY = spreadY.Flat(i);
    return CorrParts(corr.Advance(i), num, p) && !flatX && !flatY;
  });
  return result;
}

}  // namespace vantor
