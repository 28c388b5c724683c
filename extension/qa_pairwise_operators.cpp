/*
 * Computes one float64 value per row from one or two series: rolling correlation, covariance and
 * regression, bands around a rolling mean, and exponential smoothers. Evaluate checks the argument
 * count, reads its inputs at the context's row count, then calls a QaCompatMath kernel or loops
 * over the rows itself. Windows and spans are fixed at construction, except that the bands read
 * theirs from the second argument, and correlation and regression take m from a detected 1, 2,
 * ..., m sequence. GetExtendedWindowSize reports the rows the result depends on, so it must change
 * together with Evaluate. Buffers are local or leased per call.
 */
#include "extension/qa_pairwise_operators.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/scratch_pool.h"
#include "core/window.h"
#include "extension/nivex_operator_math.h"
#include "extension/qa_compat_math.h"
#include "extension/qa_operator_args.h"

namespace vantor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int32_t Rows(const FactorOperatorContext& context) { return context.Data->Length(); }

// Clipped at row 0, so early rows get a shorter window: row 2 with a window of 5 would start at -2
// and starts at 0 instead. The arithmetic is 64-bit, so a window near the int32 limit cannot
// overflow.
inline int64_t WindowStart(int64_t i, int64_t window) { return i - window + 1 > 0 ? i - window + 1 : 0; }

// An unbounded look-back that keeps what the arguments read ahead.
WindowPair UnboundedKeepingLookahead(std::span<const WindowPair> argWindows) {
  int32_t ahead = 0;
  for (const WindowPair& w : argWindows) ahead = std::max(ahead, w.Lookahead);
  return {kUnbounded, ahead};
}

// Both ends are inclusive, so rows 3 to 5 give three values. The view owns nothing, and last must
// be at least first - 1, or the length wraps around to a huge size.
std::span<const double> Slice(const double* x, int64_t first, int64_t last) {
  return {x + first, static_cast<size_t>(last - first + 1)};
}

}  // namespace

// ---- QaTsCorrOperator

QaTsCorrOperator::QaTsCorrOperator(int32_t window) : Window(window) {}

namespace {

// The index side of a window of k rows, in float32: its deviations from their mean and their spread.
struct IndexSide {
  // Borrowed from the buffer given to MakeIndexSide, so it holds only until that buffer is
  // released or written again.
  const float* dy;
  size_t k;
  // Square root of the summed squared deviations, not divided by the row count. The x side is left
  // undivided too, so the counts cancel in the correlation.
  float sdy;
};

// Fills the caller's dy, which needs room for one float per row of yw. The sums are rounded to
// float32 at each step, and accumulating in double would change the low bits of the result. For 1,
// 2, 3 the mean is 2, the deviations are -1, 0, 1 and the spread is sqrt(2).
IndexSide MakeIndexSide(std::span<const double> yw, float* dy) {
  const size_t k = yw.size();
  float sy = 0;
  for (double v : yw) sy += static_cast<float>(v);
  const float my = sy / static_cast<float>(k);
  float syy = 0;
  for (size_t j = 0; j < k; ++j) {
    dy[j] = static_cast<float>(yw[j]) - my;
    syy += dy[j] * dy[j];
  }
  return {dy, k, std::sqrt(syy)};
}

// Expects xw to have exactly side.k values and does not check it. For x = 2, 4, 6 against 1, 2, 3
// the cross sum is 4 and the spreads are sqrt(8) and sqrt(2), which gives 1.
double CorrelateWithIndex(std::span<const double> xw, const IndexSide& side) {
  const size_t k = side.k;
  double sumX = 0;
  for (double v : xw) sumX += v;
  const double mx = sumX / static_cast<double>(k);
  double sxy = 0, sxx = 0;
  for (size_t j = 0; j < k; ++j) {
    const double dx = xw[j] - mx;
    sxy += dx * static_cast<double>(side.dy[j]);
    sxx += dx * dx;
  }
  const double sdx = std::sqrt(sxx);
  // A constant side gives 0 instead of the NaN of 0 / 0. A NaN in x makes sdx NaN, which does not
  // equal 0, so with a spread on the index side the NaN reaches the result.
  if (sdx == 0 || side.sdy == 0) return 0;
  return sxy / (sdx * static_cast<double>(side.sdy));
}

}  // namespace

// Runs the calculation of Evaluate's sequence path on a single window, with a buffer of its own.
// Fewer than two rows give NaN, whereas two or more rows without spread give 0.
double QaTsCorrOperator::CorrelationLikeQaSequencePath(std::span<const double> xw, std::span<const double> yw) {
  if (xw.size() != yw.size()) throw InvalidArgumentError("x/y window lengths must match.");
  if (xw.size() < 2) return kNaN;
  std::vector<float> dy(yw.size());
  return CorrelateWithIndex(xw, MakeIndexSide(yw, dy.data()));
}

// Has two paths, chosen by the contents of y. An ordinary y goes to the pandas-like kernel with
// Window, while a sequence y sets the window to its own m. An optional third argument is accepted
// but not read here.
FactorSeries QaTsCorrOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 2, 3, "TSCorr expects 2 or 3 expression args: TSCorr(x, y[, p]).");
  const int32_t n = Rows(context);
  const DoubleArray x = qa_args::Raw(args[0], n);
  const DoubleArray y = qa_args::Raw(args[1], n);
  int32_t m = 0;
  if (!QaCompatMath::TryDetectStaticSequence(y.Span(), m))
    return FactorSeries::From(QaCompatMath::RollingCorrLikePandas(x, y, Window, 2, 1));
  // y is 1, 2, ..., m: the correlation with the time index over windows of m rows. The index side
  // depends only on a window's length, so the full windows share one.
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  auto lease = ScratchPool<float>::Shared().Rent(static_cast<size_t>(m));
  // Rows before the first full window use the i + 1 rows they have. With m = 3, row 0 is NaN, row
  // 1 pairs x[0..1] with 1, 2, and row 2 is the first full window. Each pass overwrites the leased
  // buffer, which is fine because its index side is used up within the same statement.
  for (int64_t i = 0; i < n && i < m - 1; ++i) {
    const int64_t len = i + 1;
    out[i] = len < 2 ? kNaN
                     : CorrelateWithIndex(Slice(x.Data(), 0, i), MakeIndexSide(Slice(y.Data(), 0, len - 1), lease.Data()));
  }
  // Must come after the loop above: full.dy points into the same leased buffer, which a later
  // partial window would overwrite.
  const IndexSide full = MakeIndexSide(Slice(y.Data(), 0, m - 1), lease.Data());
  for (int64_t i = m - 1; i < n; ++i) out[i] = CorrelateWithIndex(Slice(x.Data(), i - m + 1, i), full);
  return FactorSeries::From(result);
}

WindowPair QaTsCorrOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window - 1);
}

// ---- QaRollingCovOperator

QaRollingCovOperator::QaRollingCovOperator(int32_t window) : Window(window) {}

// The third argument is counted but not read; the window is the one given at construction.
FactorSeries QaRollingCovOperator::Evaluate(const FactorOperatorContext& context,
                                            std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 3, 3, "TSCovariance expects 3 expression arguments: TSCovariance(x, y, p).");
  const int32_t n = Rows(context);
  const DoubleArray x = qa_args::Raw(args[0], n);
  const DoubleArray y = qa_args::Raw(args[1], n);
  return FactorSeries::From(QaCompatMath::RollingCovLikePandas(x, y, Window, 2, 1));
}

// A window of Window rows ending at the current row starts Window - 1 rows earlier, so 20 rows
// need 19 of history.
WindowPair QaRollingCovOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window - 1);
}

// ---- QaRollingRegressionOperator

QaRollingRegressionOperator::QaRollingRegressionOperator(int32_t window, bool isResidual)
    : Window(window), IsResidual(isResidual) {}

// The dependent series comes first here, F(y, x, p), unlike correlation and covariance, which take
// x first. A sequence regressor replaces Window by its length m.
FactorSeries QaRollingRegressionOperator::Evaluate(const FactorOperatorContext& context,
                                                   std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 3, 3, "TSRegBeta/TSRegResi expects 3 expression arguments: F(y, x, p).");
  const int32_t n = Rows(context);
  const DoubleArray ys = qa_args::Raw(args[0], n);
  const DoubleArray xs = qa_args::Raw(args[1], n);
  int32_t m = 0;
  const bool sequence = QaCompatMath::TryDetectStaticSequence(xs.Span(), m);
  const int64_t window = sequence ? m : Window;
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  for (int64_t i = 0; i < n; ++i) {
    // Only full windows are fitted, so with a window of 3, rows 0 and 1 are NaN and row 2 is the
    // first with a value.
    const int64_t first = i - window + 1;
    if (first < 0) {
      out[i] = kNaN;
      continue;
    }
    // The sequence's own first m rows are the regressor 1, 2, ..., m of every window.
    const std::span<const double> xw = sequence ? Slice(xs.Data(), 0, window - 1) : Slice(xs.Data(), first, i);
    const auto [slope, intercept] = QaCompatMath::OlsSlopeInterceptLikeNumpy(Slice(ys.Data(), first, i), xw);
    // The residual is that of the window's last row, whose regressor is xw.back(), or m for a
    // sequence. For y = 2, 4, 9 on 1, 2, 3 the slope is 3.5 and the intercept -2, so the residual
    // is 9 - 8.5 = 0.5.
    out[i] = IsResidual ? ys[static_cast<int32_t>(i)] - (slope * xw.back() + intercept) : slope;
  }
  return FactorSeries::From(result);
}

WindowPair QaRollingRegressionOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return NivexOperatorMath::ExtendLeft(argWindows, Window - 1);
}

// ---- QaBollingerOperator

QaBollingerOperator::QaBollingerOperator(int32_t band) : Band(band) {}

bool QaBollingerOperator::TryGetStaticWindow(const FactorSeries& series, int32_t n, int32_t& window) {
  window = 0;
  if (n <= 0) return false;
  const double first = series.GetDouble(0);
  for (int32_t i = 0; i < n; ++i) {
    const double v = series.GetDouble(i);
    if (!std::isfinite(v) || std::fabs(v - first) > 1e-12) return false;
  }
  window = QlibWindow::TruncateToInt32(first);
  return true;
}

FactorSeries QaBollingerOperator::Evaluate(const FactorOperatorContext& context,
                                           std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 2, 2,
                        "TSBbMiddle/TSBbUpper/TSBbLower expects 2 expression arguments: TSBb*(x, window).");
  const int32_t n = Rows(context);
  const DoubleArray v = QaCompatMath::MaterializeNormalizedRollingSeries(args[0], n);
  int32_t w = 0;
  if (TryGetStaticWindow(args[1], n, w)) {
    // Zero, negative and one-row windows all become 1, matching the clamp in the per-row path
    // below.
    if (w < 2) w = 1;
    DoubleArray middle = QaCompatMath::RollingMeanLikePandas(v, w, 1);
    if (Band == 0) return FactorSeries::From(middle);
    const DoubleArray sd = QaCompatMath::RollingStdLikePandas(v, w, 1, 1);
    double* out;
    DoubleArray result = DoubleArray::Allocate(n, out);
    for (int32_t i = 0; i < n; ++i) out[i] = Band == 1 ? middle[i] + sd[i] : middle[i] - sd[i];
    return FactorSeries::From(result);
  }
  // A window per row, from data: truncated with saturation, so any number is a valid window.
  if (args[1].Length() < n) throw InvalidOperationError("Argument series is shorter than the rows evaluated.");
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  for (int32_t i = 0; i < n; ++i) {
    const double b = args[1].GetDouble(i);
    if (!std::isfinite(b)) {
      out[i] = kNaN;
      continue;
    }
    // The clamp to 1 keeps the slice valid: a window of 0 or less would start after row i. An
    // oversized window is cut at row 0 by WindowStart.
    int64_t rowWindow = QlibWindow::TruncateToInt32(b);
    if (rowWindow <= 0) rowWindow = 1;
    const std::span<const double> window = Slice(v.Data(), WindowStart(i, rowWindow), i);
    const double middle = QaCompatMath::MeanOmitNaN(window);
    if (Band == 0) {
      out[i] = middle;
      continue;
    }
    const double sd = QaCompatMath::SampleStd(window);
    out[i] = Band == 1 ? middle + sd : middle - sd;
  }
  return FactorSeries::From(result);
}

// The window is data read during Evaluate and is not known here, so no finite look-back can be
// promised.
WindowPair QaBollingerOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return UnboundedKeepingLookahead(argWindows);
}

// ---- QaSmaOperator

QaSmaOperator::QaSmaOperator(int32_t window) : Window(window) {}
// The argument's type picks the mode: an int sets Window and leaves Alpha empty, a double does the
// reverse. Evaluate relies on exactly one of them being set.
QaSmaOperator::QaSmaOperator(double alpha) : Alpha(alpha) {}

FactorSeries QaSmaOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 2, 3, "TSSma expects 2 or 3 expression args: TSSma(x, m[, n]).");
  const DoubleArray x = qa_args::Raw(args[0], Rows(context));
  // Tests whether a window was given, not whether it is non-zero. Without one, Alpha is set and
  // can be dereferenced.
  if (Window) return FactorSeries::From(QaCompatMath::RollingMeanSkipNaNPreserveInf(x, *Window));
  return FactorSeries::From(QaCompatMath::EwmAdjustTrue(x, *Alpha));
}

WindowPair QaSmaOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  if (Window) return NivexOperatorMath::ExtendLeft(argWindows, *Window - 1);
  return UnboundedKeepingLookahead(argWindows);
}

// ---- QaMacdOperator

QaMacdOperator::QaMacdOperator(int32_t shortSpan, int32_t longSpan) : ShortSpan(shortSpan), LongSpan(longSpan) {}

// The fast average minus the slow one, both over the same price array; the spans come from the
// constructor, not from the optional arguments.
FactorSeries QaMacdOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 1, 3, "TSMacdCompat expects 1 to 3 expression args: TSMacdCompat(price[, short, long]).");
  const int32_t n = Rows(context);
  const DoubleArray p = qa_args::Raw(args[0], n);
  const DoubleArray fast = QaCompatMath::EwmSpanAdjustTrue(p, ShortSpan);
  const DoubleArray slow = QaCompatMath::EwmSpanAdjustTrue(p, LongSpan);
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  for (int32_t i = 0; i < n; ++i) out[i] = fast[i] - slow[i];
  return FactorSeries::From(result);
}

WindowPair QaMacdOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return UnboundedKeepingLookahead(argWindows);
}

// ---- QaRsiOperator

QaRsiOperator::QaRsiOperator(int32_t window) : Window(window) {}

// Splits the row-to-row changes into gains and losses, smooths both with the same span and maps
// their ratio onto a 0 to 100 scale.
FactorSeries QaRsiOperator::Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const {
  qa_args::RequireCount(args, 1, 2, "TSRsiCompat expects 1 or 2 expression args: TSRsiCompat(price[, window]).");
  const int32_t n = Rows(context);
  const DoubleArray p = qa_args::Raw(args[0], n);
  double *gain, *loss;
  DoubleArray gains = DoubleArray::Allocate(n, gain);
  DoubleArray losses = DoubleArray::Allocate(n, loss);
  for (int32_t i = 0; i < n; ++i) {
    // Row 0 has no previous price, so its change is NaN rather than 0. Prices 10, 12, 11 give
    // gains NaN, 2, 0 and losses NaN, 0, 1.
    const double d = i == 0 ? kNaN : p[i] - p[i - 1];
    gain[i] = std::isnan(d) ? kNaN : d > 0 ? d : 0.0;
    loss[i] = std::isnan(d) ? kNaN : d < 0 ? std::fabs(d) : 0.0;
  }
  const DoubleArray g = QaCompatMath::EwmSpanAdjustTrue(gains, Window);
  const DoubleArray l = QaCompatMath::EwmSpanAdjustTrue(losses, Window);
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  // Smoothed gain 3 and loss 1 give 100 - 100 / 4 = 75. With no loss but some gain the ratio is
  // infinite and the result 100; with both at zero, 0 / 0 makes the row NaN.
  for (int32_t i = 0; i < n; ++i) out[i] = 100.0 - 100.0 / (g[i] / l[i] + 1.0);
  return FactorSeries::From(result);
}

WindowPair QaRsiOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  return UnboundedKeepingLookahead(argWindows);
}

}  // namespace vantor
