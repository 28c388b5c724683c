#include "extension/default_smoothing_operators.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "core/errors.h"
#include "core/rolling_order.h"
#include "extension/factor_extension_registry.h"
#include "extension/nivex_operator_math.h"
#include "extension/operator_args.h"

namespace vantor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

DoubleArray ReadX(const FactorSeries& s, int32_t n) { return ArgumentColumn(s, n); }
FactorSeries AllNaN(int32_t n) { return AllNaNSeries(n); }

// NaN entering at row i and leaving at row i - w, so "any NaN in the window" costs O(1) per row.
class NaNWindow {
 public:
  NaNWindow(const double* x, int64_t w) : x_(x), w_(w) {}
  void Step(int64_t i) {
    if (std::isnan(x_[i])) ++count_;
    if (i - w_ >= 0 && std::isnan(x_[i - w_])) --count_;
  }
  // True when the window ending at row i is complete and holds no NaN.
  bool Full(int64_t i) const { return count_ == 0 && i - w_ + 1 >= 0; }

 private:
  const double* x_;
  int64_t w_;
  int64_t count_ = 0;
};

// Sums over t = 0 .. w-1 of the parabola's normal equations; they depend on the window alone.
struct QuadraticConstants {
  double N = 0, St = 0, Su = 0, Su3 = 0, Su4 = 0, E = 0, Det = 0;

  explicit QuadraticConstants(int32_t w) {
    for (int32_t j = 0; j < w; ++j) {
      const double t = j;
      const double u = t * t;
      St += t;
      Su += u;
      Su3 += u * t;
      Su4 += u * u;
    }
    N = w;
    E = Su * N - St * St;
    Det = (E * Su4 - (Su3 * N - St * Su) * Su3) + (Su3 * St - Su * Su) * Su;
  }
  bool Singular() const { return std::fabs(Det) <= 1e-18; }

  // y holds the window's w values, oldest first.
  double Fit(const double* y, int32_t w) const {
    double Sy = 0, Sty = 0, Suy = 0;
    for (int32_t j = 0; j < w; ++j) {
      const double t = j;
      const double u = t * t;
      Sy += y[j];
      Sty += t * y[j];
      Suy += u * y[j];
    }
    return ((E * Suy - (Sty * N - St * Sy) * Su3) + (Sty * St - Su * Sy) * Su) / Det;
  }
};

// Keyed counts of a window's values with -0 and +0 as one key: open addressing over a power-of-two table
// sized for the window, deletion by backward shift so no tombstones accumulate.
class ValueCounter {
 public:
  explicit ValueCounter(int64_t maxKeys) {
    int bits = 3;
    while ((int64_t{1} << bits) < maxKeys * 4) ++bits;
    shift_ = 64 - bits;
    mask_ = (uint64_t{1} << bits) - 1;
    keys_.reset(new uint64_t[mask_ + 1]());
    counts_.reset(new int32_t[mask_ + 1]());
  }
  static uint64_t Key(double v) { return v == 0 ? 0 : std::bit_cast<uint64_t>(v); }
  // The key's count after the change; Remove needs a key that is held.
  int32_t Add(uint64_t key) {
    const uint64_t s = Find(key);
    keys_[s] = key;
    return ++counts_[s];
  }
  int32_t Remove(uint64_t key) {
    const uint64_t s = Find(key);
    const int32_t left = --counts_[s];
    if (left == 0) Erase(s);
    return left;
  }
  int32_t Count(uint64_t key) const { return counts_[Find(key)]; }

 private:
  uint64_t Home(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }
  // The key's slot, or the empty slot where it would go.
  uint64_t Find(uint64_t key) const {
    uint64_t s = Home(key);
    while (counts_[s] != 0 && keys_[s] != key) s = (s + 1) & mask_;
    return s;
  }
  // Moves later entries of the probe run back into the hole so every lookup still finds them.
  void Erase(uint64_t hole) {
    for (uint64_t s = (hole + 1) & mask_; counts_[s] != 0; s = (s + 1) & mask_) {
      // The entry may fill the hole when the hole lies cyclically in [its home, s).
      if (((s - Home(keys_[s])) & mask_) >= ((s - hole) & mask_)) {
        keys_[hole] = keys_[s];
        counts_[hole] = counts_[s];
        counts_[s] = 0;
        hole = s;
      }
    }
  }

  int shift_ = 61;
  uint64_t mask_ = 7;
  std::unique_ptr<uint64_t[]> keys_;
  std::unique_ptr<int32_t[]> counts_;
};

// Exponentially weighted mean with weights normalised by their running sum; NaN decays but adds nothing.
struct DecayingMean {
  double d;
  double S = 0;
  double C = 0;
  double Next(double v) {
    S = S * d;
    C = C * d;
    if (!std::isnan(v)) {
      S = S + v;
      C = C + 1;
    }
    return C != 0 ? S / C : kNaN;
  }
};

}  // namespace

double NivexAdvancedMath::QuadraticLeadingCoeff(std::span<const double> series, int64_t end, int32_t window) {
  if (window <= 2) return kNaN;
  const QuadraticConstants q(window);
  if (q.Singular()) return kNaN;
  return q.Fit(series.data() + (end - window + 1), window);
}

FactorSeries UltimateSmoothOperator::Evaluate(const FactorOperatorContext& context,
                                              std::span<const FactorSeries> args) const {
  if (args.size() != 2) throw FormatError("UltimateSmooth expects 2 expression arguments: UltimateSmooth(x, period).");
  const int32_t n = context.Data->Length();
  const DoubleArray xa = ReadX(args[0], n);
  const double* x = xa.Data();
  // -1.414 * pi and 1.414 * 180 as float64 computes them; the cosine takes the quotient as radians.
  const double a = std::exp(-4.442212012175967 / period_);
  const double c2 = (a + a) * std::cos(254.51999999999998 / period_);
  const double c3 = (-a) * a;
  const double c1 = (c2 + 1 - c3) * 0.25;
  const double k0 = 1 - c1, k1 = (c1 + c1) - c2, k2 = c1 + c3;
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  for (int32_t i = 0; i < std::min(n, 4); ++i) out[i] = x[i];
  for (int32_t i = 4; i < n; ++i)
    out[i] = (((x[i] * k0 + x[i - 1] * k1) - x[i - 2] * k2) + out[i - 1] * c2) + out[i - 2] * c3;
  return FactorSeries::From(std::move(result));
}

WindowPair UltimateSmoothOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return {kUnbounded, NivexOperatorMath::ExtendLeft(argWindows, 0).Lookahead};
}

FactorSeries DoubleSmaOperator::Evaluate(const FactorOperatorContext& context,
                                         std::span<const FactorSeries> args) const {
  if (args.size() != 3) throw FormatError("DoubleSma expects 3 expression arguments: DoubleSma(x, fast, slow).");
  const int32_t n = context.Data->Length();
  const DoubleArray xa = ReadX(args[0], n);
  if (std::max(fast_, slow_) > n) return AllNaN(n);
  const double* x = xa.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  RawWindowState fast, slow;
  const int64_t longest = std::max(fast_, slow_);
  for (int64_t i = 0; i < n; ++i) {
    fast.Add(x[i]);
    slow.Add(x[i]);
    if (i - fast_ >= 0) fast.Remove(x[i - fast_]);
    if (i - slow_ >= 0) slow.Remove(x[i - slow_]);
    out[i] = i - longest + 1 >= 0 ? fast.Mean(fast_) - slow.Mean(slow_) : kNaN;
  }
  return FactorSeries::From(std::move(result));
}

WindowPair DoubleSmaOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, std::max(fast_, slow_) - 1);
}

FactorSeries KdjJOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  if (args.size() != 3) throw FormatError("KdjJ expects 3 expression arguments: KdjJ(x, slowWindow, com).");
  const int32_t n = context.Data->Length();
  const DoubleArray xa = ReadX(args[0], n);
  // No window is ever complete: RSV, and so K, D and J, are NaN throughout.
  if (slowWindow_ > n) return AllNaN(n);
  const double* x = xa.Data();
  const int64_t s = slowWindow_;
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  rolling::IndexRing lows(s), highs(s);
  int64_t nanCount = 0;
  const double d = 1 - 1 / (com_ + 1);
  DecayingMean k{d}, dline{d};
  for (int64_t i = 0; i < n; ++i) {
    const int64_t first = i - s + 1;
    // Dropping the old fronts first leaves the same deques and keeps each within s slots.
    lows.DropBefore(first);
    highs.DropBefore(first);
    const double v = x[i];
    if (std::isnan(v)) {
      ++nanCount;
    } else {
      while (!lows.Empty() && x[lows.Back()] > v) lows.PopBack();
      while (!highs.Empty() && x[highs.Back()] < v) highs.PopBack();
      lows.PushBack(i);
      highs.PushBack(i);
    }
    if (i - s >= 0 && std::isnan(x[i - s])) --nanCount;
    double rsv = kNaN;
    if (first >= 0 && nanCount == 0 && !lows.Empty() && !highs.Empty()) {
      const double lo = x[lows.Front()], hi = x[highs.Front()];
      if (hi - lo != 0) rsv = (v - lo) / (hi - lo);
    }
    const double kv = k.Next(rsv);
    const double dv = dline.Next(kv);
    out[i] = kv * 3 - dv * 2;
  }
  return FactorSeries::From(std::move(result));
}

WindowPair KdjJOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return {kUnbounded, NivexOperatorMath::ExtendLeft(argWindows, 0).Lookahead};
}

FactorSeries RollingArgMaxOperator::Evaluate(const FactorOperatorContext& context,
                                             std::span<const FactorSeries> args) const {
  if (args.size() != 2) throw FormatError("RollingArgMax expects 2 expression arguments: RollingArgMax(x, window).");
  const int32_t n = context.Data->Length();
  const DoubleArray xa = ReadX(args[0], n);
  if (window_ > n) return AllNaN(n);
  const double* x = xa.Data();
  const int64_t w = window_;
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  rolling::IndexRing highs(w);
  int64_t nanCount = 0;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t first = k - w + 1;
    highs.DropBefore(first);
    const double v = x[k];
    if (std::isnan(v)) {
      ++nanCount;
    } else {
      // Equal values stay, so the front is the earliest of tied maxima.
      while (!highs.Empty() && x[highs.Back()] < v) highs.PopBack();
      highs.PushBack(k);
    }
    if (k - w >= 0 && std::isnan(x[k - w])) --nanCount;
    out[k] = first >= 0 && nanCount == 0 && !highs.Empty() ? static_cast<double>(highs.Front() - first) : kNaN;
  }
  return FactorSeries::From(std::move(result));
}

WindowPair RollingArgMaxOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, window_ - 1);
}

FactorSeries ModeOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  if (args.size() != 2) throw FormatError("Mode expects 2 expression arguments: Mode(x, window).");
  const int32_t n = context.Data->Length();
  const DoubleArray xa = ReadX(args[0], n);
  if (window_ > n) return AllNaN(n);
  const double* x = xa.Data();
  const int64_t w = window_;
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  // Counts follow the window incrementally; byCount[c] is the number of values seen c times, so the
  // highest count is known per row and the scan stops at the first value reaching it.
  ValueCounter counts(w);
  std::unique_ptr<int64_t[]> byCount(new int64_t[static_cast<size_t>(w + 1)]());
  int64_t best = 0;
  NaNWindow nans(x, w);
  for (int64_t i = 0; i < n; ++i) {
    nans.Step(i);
    if (i - w >= 0 && !std::isnan(x[i - w])) {
      const int32_t c = counts.Remove(ValueCounter::Key(x[i - w]));
      --byCount[c + 1];
      ++byCount[c];
      if (c + 1 == best && byCount[best] == 0) --best;
    }
    if (!std::isnan(x[i])) {
      const int32_t c = counts.Add(ValueCounter::Key(x[i]));
      --byCount[c - 1];
      ++byCount[c];
      if (c > best) best = c;
    }
    if (!nans.Full(i)) {
      out[i] = kNaN;
      continue;
    }
    int64_t j = i - w + 1;
    while (counts.Count(ValueCounter::Key(x[j])) != best) ++j;
    out[i] = x[j];
  }
  return FactorSeries::From(std::move(result));
}

WindowPair ModeOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, window_ - 1);
}

FactorSeries Deriv2Operator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  if (args.size() != 2) throw FormatError("Deriv2 expects 2 expression arguments: Deriv2(x, window).");
  const int32_t n = context.Data->Length();
  const DoubleArray xa = ReadX(args[0], n);
  // The constant sums cost O(window): only computed when some window fits the series.
  if (window_ > n || window_ <= 2) return AllNaN(n);
  const QuadraticConstants q(window_);
  if (q.Singular()) return AllNaN(n);
  const double* x = xa.Data();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  NaNWindow nans(x, window_);
  for (int64_t i = 0; i < n; ++i) {
    nans.Step(i);
    out[i] = nans.Full(i) ? q.Fit(x + (i - window_ + 1), window_) : kNaN;
  }
  return FactorSeries::From(std::move(result));
}

WindowPair Deriv2Operator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, window_ - 1);
}

FactorOperatorPtr FactorExtensionRegistry::UltimateSmoothFactory(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  const double period = RequireConstDouble(context, 1);
  if (!(period > 0)) throw ArgumentOutOfRangeError("period", "period must be > 0.");
  return std::make_shared<UltimateSmoothOperator>(period);
}

FactorOperatorPtr FactorExtensionRegistry::DoubleSmaFactory(const FactorOperatorCreateContext& context) {
  Require(context, 3, 0);
  const int32_t fast = RequirePositiveInt(context, 1, "fast");
  const int32_t slow = RequirePositiveInt(context, 2, "slow");
  return std::make_shared<DoubleSmaOperator>(fast, slow);
}

FactorOperatorPtr FactorExtensionRegistry::KdjJFactory(const FactorOperatorCreateContext& context) {
  Require(context, 3, 0);
  const int32_t slow = RequirePositiveInt(context, 1, "slow");
  const double com = RequireConstDouble(context, 2);
  if (!(com >= 0)) throw ArgumentOutOfRangeError("com", "com must be >= 0.");
  return std::make_shared<KdjJOperator>(com, slow);
}

FactorOperatorPtr FactorExtensionRegistry::ModeFactory(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  return std::make_shared<ModeOperator>(RequirePositiveInt(context, 1, "window"));
}

FactorOperatorPtr FactorExtensionRegistry::RollingArgMaxFactory(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  return std::make_shared<RollingArgMaxOperator>(RequirePositiveInt(context, 1, "window"));
}

FactorOperatorPtr FactorExtensionRegistry::Deriv2Factory(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  return std::make_shared<Deriv2Operator>(RequirePositiveInt(context, 1, "window"));
}

}  // namespace vantor
