#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/ic_cross_section_data.h"

namespace vantor {

// Mode 1: demeaning by industry (codes grouped by their exact bits, so 0.0 and -0.0 are two industries).
struct IndustryNeutralizationMath {
  struct GroupStat {
    double SumFactor = 0;
    double SumLabel = 0;
    int32_t Count = 0;
  };
  static void NeutralizeByIndustry(std::vector<IcDateBucket>& buckets, bool neutralizeLabels);
  static void NeutralizeOneBucket(IcDateBucket& bucket, bool neutralizeLabels);
};

// A dense row-major matrix of the regression.
struct DenseMatrix {
  int32_t Rows = 0;
  int32_t Columns = 0;
  std::vector<double> Data;
  DenseMatrix() = default;
  DenseMatrix(int32_t rows, int32_t columns)
      : Rows(rows), Columns(columns), Data(static_cast<size_t>(rows) * static_cast<size_t>(columns), 0.0) {}
  double& At(int32_t r, int32_t c) { return Data[static_cast<size_t>(r) * static_cast<size_t>(Columns) + static_cast<size_t>(c)]; }
  double At(int32_t r, int32_t c) const { return Data[static_cast<size_t>(r) * static_cast<size_t>(Columns) + static_cast<size_t>(c)]; }
};

// Mode 2: least-squares residuals on an intercept, standardised size and industry dummies, with a ridge
// ladder when the normal equations are singular.
struct IndustrySizeRegressionNeutralizationMath {
  static void Neutralize(std::vector<IcDateBucket>& buckets, bool neutralizeLabels, bool logTransformSize);
  static void NeutralizeOneBucket(IcDateBucket& bucket, bool neutralizeLabels, bool logTransformSize);
  static std::vector<double> TransformAndStandardizeSize(std::span<const double> sizes, bool logTransform);
  static std::vector<int32_t> BuildIndustryIndexes(std::span<const double> industries, int32_t& industryCount);
  static void ApplyResidualization(const DenseMatrix& X, std::vector<double>& y);
  static DenseMatrix BuildXtx(const DenseMatrix& X);
  static std::vector<double> BuildXty(const DenseMatrix& X, const std::vector<double>& y);
  static bool TrySolveWithRidge(const DenseMatrix& A, const std::vector<double>& b, std::vector<double>& solution);
  static DenseMatrix CopySquareMatrix(const DenseMatrix& A);
  static bool TrySolveLinearSystem(const DenseMatrix& A, const std::vector<double>& b, std::vector<double>& solution);
  static void SwapRows(DenseMatrix& M, int32_t i, int32_t j);
};

}  // namespace vantor
