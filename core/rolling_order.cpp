// Order statistics over a window: extrema and their positions, quantiles, rank, mean absolute deviation.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "core/rolling_ops.h"
#include "core/rolling_order.h"
#include "core/rolling_window_state.h"

namespace vantor {

using namespace rolling;

namespace {

// The extreme of a later range b against an earlier range a, where NaN stands for "no valid value"
// has been mapped to the losing infinity: the earlier one wins ties, as a monotonic queue would keep
// it (this shows only for 0 and -0). Written so that it compiles to maxsd / minsd, without branches.
template <bool kMax>
inline double Pick(double earlier, double later) {
  if constexpr (kMax) {
    return later > earlier ? later : earlier;
  } else {
    return later < earlier ? later : earlier;
  }
}

template <bool kMax>
inline double Loser() {
  return kMax ? -kInf : kInf;
}

// Window extremes in blocks of n rows (van Herk / Gil-Werman): a window that starts inside a block is
// the suffix extreme of that block joined with the prefix extreme of the next, so every row costs a few
// branch-free comparisons, whatever the data; the suffixes of one block take min(n, rows) slots.
// NaNs take the losing infinity: a window whose valid count is 0 is NaN, and otherwise the mapped NaNs
// can only tie with a real infinity of the same bits.
template <bool kMax>
void Extrema(const double* in, int64_t rows, int32_t n, double* y) {
  const double loser = Loser<kMax>();
  auto value = [&](int64_t j) { return IsNaN(in[j]) ? loser : in[j]; };
  if (n == 0 || n >= rows) {
    double best = loser;
    int64_t valid = 0;
    for (int64_t i = 0; i < rows; ++i) {
      best = Pick<kMax>(best, value(i));
      valid += !IsNaN(in[i]);
      y[i] = valid > 0 ? best : kNaN;
    }
    return;
  }
  const int64_t w = n;
  std::unique_ptr<double[]> suffix(new double[static_cast<size_t>(w)]);
  int64_t valid = 0;
  for (int64_t s = 0; s < rows; s += w) {
    const int64_t e = std::min(s + w, rows);
    double prefix = loser;
    for (int64_t i = s; i < e; ++i) {
      prefix = Pick<kMax>(prefix, value(i));
      valid += !IsNaN(in[i]);
      double best = prefix;
      if (s > 0) {
        valid -= !IsNaN(in[i - w]);
        // Rows i - n + 1 .. s - 1 of the block before; none when i closes this block.
        const int64_t off = i - s + 1;
        if (off < w) best = Pick<kMax>(suffix[off], prefix);
      }
      y[i] = valid > 0 ? best : kNaN;
    }
    if (e == rows) break;
    double run = loser;
    for (int64_t j = e - 1; j >= s; --j) {
      run = Pick<kMax>(value(j), run);
      suffix[j - s] = run;
    }
  }
}

// The same blocks carrying the row of each extreme; a NaN in the window outranks every value.
template <bool kMax>
void IdxExtrema(const double* in, int64_t rows, int32_t n, double* y) {
  const double loser = Loser<kMax>();
  auto value = [&](int64_t j) { return IsNaN(in[j]) ? loser : in[j]; };
  auto beats = [](double later, double earlier) { return kMax ? later > earlier : later < earlier; };
  if (n == 0) {
    int64_t best = -1, firstNaN = -1;
    for (int64_t i = 0; i < rows; ++i) {
      const double v = in[i];
      if (IsNaN(v)) {
        if (firstNaN < 0) firstNaN = i;
      } else if (best < 0 || Better(v, in[best], kMax)) {
        best = i;
      }
      y[i] = best < 0 ? kNaN : static_cast<double>((firstNaN >= 0 ? firstNaN : best) + 1);
    }
    return;
  }
  const int64_t w = WindowCapacity(n, rows);
  const int64_t step = n;  // block length; one block covers everything when n >= rows
  std::unique_ptr<double[]> suffix(new double[static_cast<size_t>(w)]);
  std::unique_ptr<int64_t[]> suffixRow(new int64_t[static_cast<size_t>(w)]);
  IndexRing nans(w);
  int64_t valid = 0;
  for (int64_t s = 0; s < rows; s += step) {
    const int64_t e = std::min(s + step, rows);
    double prefix = loser;
    int64_t prefixRow = s;
    for (int64_t i = s; i < e; ++i) {
      const double v = value(i);
      prefixRow = beats(v, prefix) ? i : prefixRow;
      prefix = Pick<kMax>(prefix, v);
      const int64_t first = WindowFirst(i, n);
      if (IsNaN(in[i])) {
        nans.DropBefore(first);
        nans.PushBack(i);
      } else {
        ++valid;
      }
      int64_t at = prefixRow;
      if (s > 0) {
        valid -= !IsNaN(in[i - step]);
        const int64_t off = i - s + 1;
        if (off < step) {
          const int64_t earlier = suffixRow[off];
          at = beats(prefix, suffix[off]) ? at : earlier;
        }
      }
      if (valid == 0) {
        y[i] = kNaN;
      } else {
        if (!nans.Empty() && nans.Front() < first) nans.DropBefore(first);
        if (!nans.Empty()) at = nans.Front();
        y[i] = static_cast<double>(at - first + 1);
      }
    }
    if (e == rows) break;
    double run = loser;
    int64_t runRow = e - 1;
    for (int64_t j = e - 1; j >= s; --j) {
      const double v = value(j);
      runRow = beats(run, v) ? runRow : j;
      run = Pick<kMax>(v, run);
      suffix[j - s] = run;
      suffixRow[j - s] = runRow;
    }
  }
}

}  // namespace

DoubleArray RollingOps::RollingExtrema(const DoubleArray& x, int32_t n, bool isMax) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  double* y;
  DoubleArray out = NewResult(rows, y);
  if (isMax) {
    Extrema<true>(x.Data(), rows, n, y);
  } else {
    Extrema<false>(x.Data(), rows, n, y);
  }
  return out;
}

DoubleArray RollingOps::RollingIdxExtrema(const DoubleArray& x, int32_t n, bool isMax) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  double* y;
  DoubleArray out = NewResult(rows, y);
  if (isMax) {
    IdxExtrema<true>(x.Data(), rows, n, y);
  } else {
    IdxExtrema<false>(x.Data(), rows, n, y);
  }
  return out;
}

DoubleArray RollingOps::Quantile(const DoubleArray& x, int32_t n, double q) {
  if (!(q >= 0 && q <= 1)) throw ArgumentOutOfRangeError("q", "q must be in [0, 1].");
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  double* y;
  DoubleArray out = NewResult(rows, y);
  // The interpolation point depends only on the count held, which rarely changes between rows.
  int64_t count = -1;
  double pos = 0, lo = 0;
  int64_t at = 0;
  bool between = false;
  WithOrdered<false>(x.Data(), rows, n, y, [&](const auto& ord, double) {
    const int64_t k = ord.Size();
    if (k <= 1) return k == 1 ? ord.At(0) : kNaN;
    if (k != count) {
      count = k;
      pos = static_cast<double>(k - 1) * q;
      lo = std::floor(pos);
      const double hi = std::ceil(pos);
      between = lo != hi;
      at = static_cast<int64_t>(hi);
    }
    if (!between) return ord.At(at);
    double vlo, vhi;
    if constexpr (requires { ord.AtPair(at, vlo, vhi); }) {
      ord.AtPair(at, vlo, vhi);
    } else {
      vhi = ord.At(at);
      vlo = ord.At(at - 1);
    }
    return (vhi - vlo) * (pos - lo) + vlo;
  });
  return out;
}

namespace {

// Windows up to kRankScanLimit rows are ranked by counting over the window itself; up to
// kRankWideScanLimit where four lanes are there. Beyond, the sorted blocks cost less than the count.
constexpr int32_t kRankScanLimit = 64;
constexpr int32_t kRankWideScanLimit = 112;

// Counting over the window's rows (NaNs compare false).
template <bool kWide>
void RankByScan(const double* in, int64_t rows, int32_t n, double* y) {
  int64_t valid = 0;
  for (int64_t i = 0; i < rows; ++i) {
    valid += !IsNaN(in[i]);
    if (i - n >= 0) valid -= !IsNaN(in[i - n]);
    const double v = in[i];
    if (IsNaN(v)) {
      y[i] = kNaN;
      continue;
    }
    int64_t less, atMost;
#if VN_ORDER_AVX2
    if constexpr (kWide) {
      blocks::CountRangeAvx2(in, in + WindowFirst(i, n), in + i + 1, v, less, atMost);
    } else {
      CountBelowAndAtMost(in + WindowFirst(i, n), in + i + 1, v, less, atMost);
    }
#else
    CountBelowAndAtMost(in + WindowFirst(i, n), in + i + 1, v, less, atMost);
#endif
    const int64_t equal = atMost - less;
    y[i] = (static_cast<double>(less) + static_cast<double>(equal + 1) * 0.5) / static_cast<double>(valid);
  }
}

#if VN_ORDER_AVX2
__attribute__((target("avx2"), flatten)) void RankByScanWide(const double* in, int64_t rows, int32_t n, double* y) {
  RankByScan<true>(in, rows, n, y);
}
#endif

}  // namespace

DoubleArray RollingOps::Rank(const DoubleArray& x, int32_t n) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  double* y;
  DoubleArray out = NewResult(rows, y);
  if (n > 0 && n <= kRankScanLimit) {
    RankByScan<false>(x.Data(), rows, n, y);
    return out;
  }
#if VN_ORDER_AVX2
  if (n > 0 && n <= kRankWideScanLimit && blocks::HaveAvx2()) {
    RankByScanWide(x.Data(), rows, n, y);
    return out;
  }
#endif
  WithOrdered(x.Data(), rows, n, y, [](const auto& ord, double v) {
    if (IsNaN(v)) return kNaN;
    int64_t less, equal;
    CountsOfInserted(ord, v, less, equal);
    return (static_cast<double>(less) + static_cast<double>(equal + 1) * 0.5) / static_cast<double>(ord.Size());
  });
  return out;
}

DoubleArray RollingOps::Mad(const DoubleArray& x, int32_t n) {
  const int64_t rows = x.Size();
  if (rows == 0) return EmptyResult();
  CheckWindow(n);
  const double* in = x.Data();
  double* y;
  DoubleArray out = NewResult(rows, y);
  // Both passes rescan the window, left to right, so every row sees the same sums a fresh scan gives.
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t first = WindowFirst(i, n);
    double sum = 0;
    int64_t count = 0;
    for (int64_t j = first; j <= i; ++j) {
      if (IsNaN(in[j])) continue;
      sum += in[j];
      ++count;
    }
    if (count == 0) {
      y[i] = kNaN;
      continue;
    }
    const double c = static_cast<double>(count);
    const double m = sum / c;
    double total = 0;
    for (int64_t j = first; j <= i; ++j) {
      if (!IsNaN(in[j])) total += std::fabs(in[j] - m);
    }
    y[i] = total / c;
  }
  return out;
}

}  // namespace vantor
