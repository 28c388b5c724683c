/*
 * Removes industry effects, and optionally size effects, from a date bucket's factors and labels,
 * overwriting the series in place. One route subtracts each industry's mean. The other regresses
 * the series on an intercept, standardized size and industry dummies, and keeps the residuals:
 * sizes and industry codes become a design matrix, its normal equations are solved, with a growing
 * ridge term if they are singular, and the fitted values are subtracted. Buckets are handled
 * independently, and one lacking the industry data (or size data, for the regression) is left as
 * it is.
 */
#include "analysis/industry_neutralization_math.h"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "analysis/stats_math.h"
#include "core/errors.h"

namespace vantor {
namespace {

// Grouping by bit pattern lets rows with the same NaN code share a group, which comparing doubles
// would prevent since NaN never equals itself. It also keeps -0 and +0 apart.
uint64_t IndustryKey(double code) {
  uint64_t bits;
  std::memcpy(&bits, &code, sizeof bits);
  return bits;
}

}  // namespace

void IndustryNeutralizationMath::NeutralizeByIndustry(std::vector<IcDateBucket>& buckets, bool neutralizeLabels) {
  for (IcDateBucket& b : buckets) NeutralizeOneBucket(b, neutralizeLabels);
}

// Factors 1 and 3 in one industry have mean 2 and become -1 and 1; a row alone in its industry
// becomes 0 if finite. A NaN factor turns its whole industry's factors NaN.
void IndustryNeutralizationMath::NeutralizeOneBucket(IcDateBucket& bucket, bool neutralizeLabels) {
  if (!bucket.HasIndustry()) return;
  const size_t n = bucket.Factor.size();
  std::unordered_map<uint64_t, GroupStat> stats;
  // Pointers into the map stay valid while it grows, because unordered_map never moves its
  // elements on a rehash. They spare the second loop a lookup.
  std::vector<GroupStat*> of(n);
  for (size_t k = 0; k < n; ++k) {
    // Thrown before any value is written, so a bucket with too few labels keeps its factors, even
    // when labels are not being neutralized.
    if (k >= bucket.Label.size()) throw IndexOutOfRange();
    GroupStat& s = stats[IndustryKey(bucket.Industry[k])];
    s.SumFactor += bucket.Factor[k];
    s.SumLabel += bucket.Label[k];
    s.Count += 1;
    of[k] = &s;
  }
  // Needs the finished sums, hence a separate pass.
  for (size_t k = 0; k < n; ++k) {
    const GroupStat& s = *of[k];
    bucket.Factor[k] -= s.SumFactor / s.Count;
    if (neutralizeLabels) bucket.Label[k] -= s.SumLabel / s.Count;
  }
}

void IndustrySizeRegressionNeutralizationMath::Neutralize(std::vector<IcDateBucket>& buckets, bool neutralizeLabels,
                                                          bool logTransformSize) {
  for (IcDateBucket& b : buckets) NeutralizeOneBucket(b, neutralizeLabels, logTransformSize);
}

void IndustrySizeRegressionNeutralizationMath::NeutralizeOneBucket(IcDateBucket& bucket, bool neutralizeLabels,
                                                                   bool logTransformSize) {
  if (!bucket.HasIndustry() || !bucket.HasSize()) return;
  const int32_t n = static_cast<int32_t>(bucket.Factor.size());
  std::vector<double> z = TransformAndStandardizeSize(bucket.Size, logTransformSize);
  int32_t k = 0;
  std::vector<int32_t> idx = BuildIndustryIndexes(bucket.Industry, k);
  // Industry 0 gets no dummy: with the intercept present, a full set would be collinear. With k =
  // 3 there are 4 columns, and industry 2 sets column 3.
  const int32_t p = k >= 2 ? k + 1 : 2;
  DenseMatrix X(n, p);
  for (int32_t r = 0; r < n; ++r) {
    X.At(r, 0) = 1.0;
    X.At(r, 1) = z[static_cast<size_t>(r)];
    if (idx[static_cast<size_t>(r)] > 0) X.At(r, idx[static_cast<size_t>(r)] + 1) = 1.0;
  }
  ApplyResidualization(X, bucket.Factor);
  if (neutralizeLabels) ApplyResidualization(X, bucket.Label);
}

std::vector<double> IndustrySizeRegressionNeutralizationMath::TransformAndStandardizeSize(std::span<const double> sizes,
                                                                                         bool logTransform) {
  std::vector<double> v(sizes.begin(), sizes.end());
  if (logTransform) {
    // A NaN size stays NaN; fmax would turn it into the floor.
    for (double& x : v) x = std::isnan(x) ? x : std::log(x > 1e-12 ? x : 1e-12);
  }
  const double mean = StatsMath::MeanSkipNa(v);
  const double sd = StatsMath::StdSkipNa(v, mean);
  // Constant sizes give a zero column, whose singular system the ridge then resolves with a size
  // coefficient of 0.
  if (!std::isfinite(sd) || sd <= 0) return std::vector<double>(v.size(), 0.0);
  for (double& x : v) x = (x - mean) / sd;
  return v;
}

std::vector<int32_t> IndustrySizeRegressionNeutralizationMath::BuildIndustryIndexes(std::span<const double> industries,
                                                                                   int32_t& industryCount) {
  std::unordered_map<uint64_t, int32_t> numbers;
  std::vector<int32_t> idx(industries.size());
  for (size_t k = 0; k < industries.size(); ++k) {
    // Numbers follow first appearance, since emplace leaves an existing entry alone: codes 7, 3, 7
    // give 0, 1, 0 and a count of 2.
    auto it = numbers.emplace(IndustryKey(industries[k]), static_cast<int32_t>(numbers.size())).first;
    idx[k] = it->second;
  }
  industryCount = static_cast<int32_t>(numbers.size());
  return idx;
}

DenseMatrix IndustrySizeRegressionNeutralizationMath::BuildXtx(const DenseMatrix& X) {
  const int32_t p = X.Columns;
  DenseMatrix xtx(p, p);
  for (int32_t r = 0; r < X.Rows; ++r) {
    for (int32_t j = 0; j < p; ++j) {
      for (int32_t l = 0; l < p; ++l) xtx.At(j, l) += X.At(r, l) * X.At(r, j);
    }
  }
  return xtx;
}

std::vector<double> IndustrySizeRegressionNeutralizationMath::BuildXty(const DenseMatrix& X, const std::vector<double>& y) {
  std::vector<double> xty(static_cast<size_t>(X.Columns), 0.0);
  for (int32_t r = 0; r < X.Rows; ++r) {
    for (int32_t j = 0; j < X.Columns; ++j) xty[static_cast<size_t>(j)] += X.At(r, j) * y[static_cast<size_t>(r)];
  }
  return xty;
}

void IndustrySizeRegressionNeutralizationMath::ApplyResidualization(const DenseMatrix& X, std::vector<double>& y) {
  if (static_cast<int64_t>(y.size()) != X.Rows)
    throw InvalidOperationError("Series length mismatches regression design rows.");
  DenseMatrix xtx = BuildXtx(X);
  std::vector<double> xty = BuildXty(X, y);
  std::vector<double> beta;
  // Zero coefficients leave y unchanged when no ridge strength makes the system solvable.
  if (!TrySolveWithRidge(xtx, xty, beta)) beta.assign(static_cast<size_t>(X.Columns), 0.0);
  for (int32_t r = 0; r < X.Rows; ++r) {
    double fitted = 0;
    for (int32_t j = 0; j < X.Columns; ++j) fitted += X.At(r, j) * beta[static_cast<size_t>(j)];
    y[static_cast<size_t>(r)] -= fitted;
  }
}

bool IndustrySizeRegressionNeutralizationMath::TrySolveWithRidge(const DenseMatrix& A, const std::vector<double>& b,
                                                                 std::vector<double>& solution) {
  for (double lambda : {0.0, 1e-10, 1e-8, 1e-6, 1e-4}) {
    DenseMatrix M = CopySquareMatrix(A);
    // Starts at 1 so that the intercept is not penalized. M is a fresh copy each round, so the
    // lambdas do not add up.
    for (int32_t i = 1; i < M.Rows; ++i) M.At(i, i) += lambda;
    if (TrySolveLinearSystem(M, b, solution)) return true;
  }
  solution.clear();
  return false;
}

DenseMatrix IndustrySizeRegressionNeutralizationMath::CopySquareMatrix(const DenseMatrix& A) {
  if (A.Rows != A.Columns) throw InvalidOperationError("Matrix is not square.");
  return A;
}

void IndustrySizeRegressionNeutralizationMath::SwapRows(DenseMatrix& M, int32_t i, int32_t j) {
  for (int32_t c = 0; c < M.Columns; ++c) std::swap(M.At(i, c), M.At(j, c));
}

bool IndustrySizeRegressionNeutralizationMath::TrySolveLinearSystem(const DenseMatrix& A, const std::vector<double>& b,
                                                                    std::vector<double>& solution) {
  if (A.Rows != A.Columns || static_cast<int64_t>(b.size()) != A.Rows)
    throw InvalidOperationError("Linear system dimensions mismatch.");
  const int32_t p = A.Rows;
  DenseMatrix M(p, p + 1);
  for (int32_t r = 0; r < p; ++r) {
    for (int32_t c = 0; c < p; ++c) M.At(r, c) = A.At(r, c);
    M.At(r, p) = b[static_cast<size_t>(r)];
  }
  for (int32_t i = 0; i < p; ++i) {
    int32_t best = i;
    double bestMag = std::fabs(M.At(i, i));
    for (int32_t r = i + 1; r < p; ++r) {
      double mag = std::fabs(M.At(r, i));
      if (mag > bestMag) {
        best = r;
        bestMag = mag;
      }
    }
    // A NaN pivot does not fail: the coefficients come out NaN, as the data is.
    if (bestMag <= 1e-12) return false;
    if (best != i) SwapRows(M, i, best);
    // Copied because the next loop's first division overwrites M.At(i, i).
    const double pivot = M.At(i, i);
    for (int32_t m = i; m <= p; ++m) M.At(i, m) /= pivot;
    // Clearing rows above the pivot as well as below makes back substitution unnecessary.
    for (int32_t l = 0; l < p; ++l) {
      if (l == i) continue;
      double f = M.At(l, i);
      if (std::fabs(f) <= 1e-12) continue;
      for (int32_t m = i; m <= p; ++m) M.At(l, m) -= M.At(i, m) * f;
    }
  }
  solution.resize(static_cast<size_t>(p));
  for (int32_t i = 0; i < p; ++i) solution[static_cast<size_t>(i)] = M.At(i, p);
  return true;
}

}  // namespace vantor
