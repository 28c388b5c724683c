#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/ic_analysis_options.h"
#include "analysis/ic_cross_section_data.h"

namespace vantor {

// One date's metrics.
struct IcDateMetrics {
  double Ic = 0;
  double RankIc = 0;
  double Benchmark = 0;
  double FactorReturn = 0;
  double ExcessReturn = 0;
  int32_t CrossSectionCount = 0;
};

// Group counts of the monotonicity scores of the segment summary.
inline constexpr int32_t kMonotonicityGroups[3] = {5, 8, 10};
inline constexpr int32_t kMonotonicitySlots = 5 + 8 + 10;

// What the segment summary needs from one date, taken from the date's sorted order while it is at hand.
struct IcDateSummaryInputs {
  // Distinct finite factor values of the date.
  int32_t DailyUniqueCount = 0;
  // Per monotonicity group count (5, 8, 10 in turn), the date's mean finite label of each group; NaN
  // where the date does not add to that group's total (a real mean is never NaN).
  double GroupMeans[kMonotonicitySlots];
  // The positions of the whole factor list in ascending order of the final values (the comparer's
  // order); the rank autocorrelation reads its ranks from it instead of sorting again.
  std::vector<int32_t> Order;
};

struct IcDateMetricsMath {
  // The order of a date: values ascending, NaN lowest (NaNs equal), equal values by position.
  struct IndexComparer {
    const double* Values;
    int operator()(int32_t a, int32_t b) const;
  };

  // Fills the first quantileGroups slots of both buffers (of groupReturns alone, groupIcs untouched, when
  // work leaves the group ICs out); rewrites bucket.Factor when method is not None. summary, when given,
  // receives the date's inputs of the segment summary (without the unique count when work leaves the row
  // detail out).
  static IcDateMetrics ComputeCore(IcDateBucket& bucket, int32_t quantileGroups, FactorNormalizeMethod method, double q,
                                   std::span<double> groupReturns, std::span<double> groupIcs,
                                   IcDateSummaryInputs* summary = nullptr, const IcAnalysisWork& work = {});

  static void PreprocessFactor(double* values, const int32_t* order, int32_t n, FactorNormalizeMethod method, double q);
  static double QuantileFromSorted(const double* values, const int32_t* order, int32_t n, double p);
  static double Pearson(const double* x, const double* y, int32_t n);
  static double Pearson(const std::vector<double>& x, const std::vector<double>& y, int32_t n) {
    return Pearson(x.data(), y.data(), n);
  }
  struct RegressionPortfolio {
    double Benchmark;
    double FactorReturn;
    double ExcessReturn;
  };
  static RegressionPortfolio ComputeRegressionPortfolioMetrics(const double* factor, const double* label, int32_t n);
  // groupIcs may be null: no group ICs.
  static void ComputeQuantileMetrics(const double* factor, const double* label, const int32_t* order, int32_t n,
                                     int32_t quantileGroups, double* groupReturns, double* groupIcs);
  static double PearsonFromFactorSortedOrderSlices(const double* factor, const double* label, const int32_t* order,
                                                   int32_t start, int32_t count);
  static void InitOrder(int32_t* order, int32_t n);
  static void AverageRanksFromOrder(const double* values, const int32_t* order, double* ranks, int32_t n);

  // The summary inputs of a date from its (final) factor and label values and an order that sorts them;
  // DailyUniqueCount stays 0 unless uniqueCount.
  static void ComputeSummaryInputs(const double* factor, const double* label, const int32_t* order, int32_t n,
                                   IcDateSummaryInputs& out, bool uniqueCount = true);
};

}  // namespace vantor
