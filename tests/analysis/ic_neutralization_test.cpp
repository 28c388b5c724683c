#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/industry_neutralization_math.h"
#include "test_util.h"

namespace vantor {
namespace {

using R = IndustrySizeRegressionNeutralizationMath;
using vantor::testing::ExpectError;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

IcDateBucket Bucket(std::vector<double> f, std::vector<double> l, std::vector<double> ind, std::vector<double> size = {}) {
  IcDateBucket b;
  b.Factor = std::move(f);
  b.Label = std::move(l);
  b.Industry = std::move(ind);
  b.Size = std::move(size);
  return b;
}

TEST(IcNeutralization, IndustryDemeaning) {
  std::vector<IcDateBucket> buckets = {Bucket({1, 3, 10}, {0.1, 0.2, 0.3}, {1, 1, 2}),
                                       Bucket({1, 3, 10}, {0.1, 0.2, 0.3}, {1, 1}),  // industry too short
                                       Bucket({1, kNaN, 4, 8}, {1, 1, 1, 1}, {0.0, 0.0, -0.0, -0.0})};
  IndustryNeutralizationMath::NeutralizeByIndustry(buckets, false);
  EXPECT_EQ(buckets[0].Factor, (std::vector<double>{-1, 1, 0}));
  EXPECT_EQ(buckets[0].Label, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(buckets[1].Factor, (std::vector<double>{1, 3, 10}));
  // +0 and -0 are two industries; a NaN poisons only its own industry.
  EXPECT_TRUE(std::isnan(buckets[2].Factor[0]) && std::isnan(buckets[2].Factor[1]));
  EXPECT_EQ(buckets[2].Factor[2], -2);
  EXPECT_EQ(buckets[2].Factor[3], 2);
}

TEST(IcNeutralization, IndustryDemeaningShortLabels) {
  std::vector<IcDateBucket> buckets = {Bucket({1, 2, 3}, {1, 2}, {1, 1, 1})};
  ExpectError([&] { IndustryNeutralizationMath::NeutralizeByIndustry(buckets, true); }, ErrorKind::ArgumentOutOfRange,
              kIndexOutOfRangeText);
  EXPECT_EQ(buckets[0].Factor, (std::vector<double>{1, 2, 3}));
}

TEST(IcNeutralization, SizeTransform) {
  std::vector<double> z = R::TransformAndStandardizeSize(std::vector<double>{0, -5, kNaN, std::exp(1.0)}, true);
  // 0 and -5 both become ln(1e-12); the NaN stays NaN and is skipped by the mean and deviation.
  EXPECT_EQ(z[0], z[1]);
  EXPECT_TRUE(std::isnan(z[2]));
  EXPECT_GT(z[3], 0);
  std::vector<double> raw = R::TransformAndStandardizeSize(std::vector<double>{0, -5, 5}, false);
  EXPECT_DOUBLE_EQ(raw[0], 0);
  EXPECT_EQ(R::TransformAndStandardizeSize(std::vector<double>{3, 3, kNaN}, true), (std::vector<double>{0, 0, 0}));
  int32_t k = 0;
  EXPECT_EQ(R::BuildIndustryIndexes(std::vector<double>{5, 0.0, 5, -0.0, kNaN, 0.0}, k),
            (std::vector<int32_t>{0, 1, 0, 2, 3, 1}));
  EXPECT_EQ(k, 4);
}

TEST(IcNeutralization, RegressionShapesAndRidge) {
  // One industry: intercept and size only; residuals are orthogonal to both.
  IcDateBucket one = Bucket({1, 2, 4, 3}, {0, 0, 0, 0}, {7, 7, 7, 7}, {1, 2, 3, 4});
  R::NeutralizeOneBucket(one, false, false);
  double s = 0, sz = 0;
  for (size_t i = 0; i < 4; ++i) {
    s += one.Factor[i];
    sz += one.Factor[i] * (static_cast<double>(i) + 1);
  }
  EXPECT_NEAR(s, 0, 1e-12);
  EXPECT_NEAR(sz, 0, 1e-12);
  // Equal sizes: singular without ridge; the 1e-10 rung gives almost the industry-demeaned values.
  IcDateBucket eq = Bucket({1, 3, 10, 20}, {0, 0, 0, 0}, {1, 1, 2, 2}, {5, 5, 5, 5});
  R::NeutralizeOneBucket(eq, true, true);
  EXPECT_NEAR(eq.Factor[0], -1, 1e-8);
  EXPECT_NEAR(eq.Factor[3], 5, 1e-8);
  EXPECT_NE(eq.Factor[0], -1);  // the slight shrinkage
  // A size list of another length leaves the bucket untouched.
  IcDateBucket skip = Bucket({1, 2, 3}, {1, 2, 3}, {1, 2, 1}, {1, 2});
  R::NeutralizeOneBucket(skip, true, true);
  EXPECT_EQ(skip.Factor, (std::vector<double>{1, 2, 3}));
  // A NaN factor makes every residual of the factor NaN.
  IcDateBucket nanF = Bucket({1, kNaN, 3, 4}, {1, 2, 3, 4}, {1, 2, 1, 2}, {1, 2, 3, 5});
  R::NeutralizeOneBucket(nanF, false, true);
  for (double v : nanF.Factor) EXPECT_TRUE(std::isnan(v));
}

TEST(IcNeutralization, SolverAndErrors) {
  DenseMatrix A(2, 2);
  A.At(0, 0) = 0, A.At(0, 1) = 2, A.At(1, 0) = 4, A.At(1, 1) = 1;  // needs a row swap
  std::vector<double> x;
  ASSERT_TRUE(R::TrySolveLinearSystem(A, {2, 9}, x));
  EXPECT_EQ(x, (std::vector<double>{2, 1}));
  DenseMatrix zero(2, 2);
  EXPECT_FALSE(R::TrySolveLinearSystem(zero, {1, 1}, x));
  // The intercept's diagonal is never regularised, so an all-zero system stays unsolved.
  EXPECT_FALSE(R::TrySolveWithRidge(zero, {1, 1}, x));
  EXPECT_TRUE(x.empty());
  ExpectError([&] { R::TrySolveLinearSystem(zero, {1}, x); }, ErrorKind::InvalidOperation,
              "Linear system dimensions mismatch.");
  ExpectError([&] { R::CopySquareMatrix(DenseMatrix(2, 3)); }, ErrorKind::InvalidOperation, "Matrix is not square.");
  IcDateBucket b = Bucket({1, 2, 3}, {1, 2}, {1, 2, 1}, {1, 2, 3});
  std::vector<IcDateBucket> buckets = {b};
  ExpectError([&] { R::Neutralize(buckets, true, true); }, ErrorKind::InvalidOperation,
              "Series length mismatches regression design rows.");
  R::Neutralize(buckets, false, true);  // labels left alone: no error
}

}  // namespace
}  // namespace vantor
