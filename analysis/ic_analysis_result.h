#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/ic_analysis_options.h"
#include "core/array.h"
#include "core/date_time.h"

namespace vantor {

// One per-date metric with its finite-value statistics (computed at construction). Dates and values are
// shared buffers.
struct MetricSeries {
  Array<DateTime> Dates;
  DoubleArray Values;
  double Mean = 0;
  double Std = 0;
  int32_t Count = 0;

  MetricSeries() : MetricSeries(Array<DateTime>::FromVector({}), DoubleArray::FromVector({})) {}
  MetricSeries(Array<DateTime> dates, DoubleArray values);
};

struct IcMetrics {
  MetricSeries Ic;
  MetricSeries RankIc;
  double IcIr = 0;
  double RankIcIr = 0;

  IcMetrics() = default;
  IcMetrics(MetricSeries ic, MetricSeries rankIc);
};

struct IcPortfolioMetrics {
  // Per-date mean label.
  MetricSeries Benchmark;
  double AnnualizationFactor = 252;
};

struct IcQuantileMetrics {
  // One per group; group 0 holds the lowest factor values.
  std::vector<MetricSeries> QuantileReturns;
  std::vector<MetricSeries> QuantileIcs;
  MetricSeries LongShort;
};

// One segment's statistics; the constructor takes the 35 members in this order and derives NetValues.
struct IcSegmentSummaryRow {
  std::string Name;
  DateTime StartDate;
  DateTime EndDate;
  int32_t ObservationCount = 0;
  int64_t TotalCrossSectionCount = 0;
  double AverageCrossSectionCount = 0;
  int64_t SegmentFactorUniqueCount = 0;
  double MeanDailyFactorUniqueCount = 0;
  double IcMean = 0;
  double RankIcMean = 0;
  double IcIr = 0;
  double RankIcIr = 0;
  double FactorMean = 0;
  double FactorIr = 0;
  double FactorAnnualReturn = 0;
  double FactorSharpe = 0;
  double FactorAnnualVolatility = 0;
  double FactorDownsideVolatility = 0;
  double FactorMaxDrawdown = 0;
  double LongMaxDrawdown = 0;
  double LongShortMaxDrawdown = 0;
  double FactorRankAutocorr = 0;
  double Monotonicity5 = 0;
  double Monotonicity8 = 0;
  double Monotonicity10 = 0;
  double LongIr = 0;
  double LongAnnualReturn = 0;
  double LongSharpe = 0;
  double BenchmarkAggregateReturn = 0;
  double LongAggregateReturn = 0;
  double ShortAggregateReturn = 0;
  double FactorAggregateReturn = 0;
  double LongShortAggregateReturn = 0;
  double ExcessAggregateReturn = 0;
  std::vector<double> QuantileAggregateReturns;
  // Net values of the benchmark, long, short, factor, long-short and excess aggregates, then one per group.
  std::vector<double> NetValues;

  IcSegmentSummaryRow() = default;
  IcSegmentSummaryRow(std::string name, DateTime startDate, DateTime endDate, int32_t observationCount,
                      int64_t totalCrossSectionCount, double averageCrossSectionCount,
                      int64_t segmentFactorUniqueCount, double meanDailyFactorUniqueCount, double icMean,
                      double rankIcMean, double icIr, double rankIcIr, double factorMean, double factorIr,
                      double factorAnnualReturn, double factorSharpe, double factorAnnualVolatility,
                      double factorDownsideVolatility, double factorMaxDrawdown, double longMaxDrawdown,
                      double longShortMaxDrawdown, double factorRankAutocorr, double monotonicity5,
                      double monotonicity8, double monotonicity10, double longIr, double longAnnualReturn,
                      double longSharpe, double benchmarkAggregateReturn, double longAggregateReturn,
                      double shortAggregateReturn, double factorAggregateReturn, double longShortAggregateReturn,
                      double excessAggregateReturn, std::vector<double> quantileAggregateReturns);

  // NaN and the infinities stay; any other x becomes x + 1.
  static double AggregateReturnToNetValue(double x);
};

struct IcSegmentSummary {
  std::vector<IcSegmentSummaryRow> Rows;
  TimeSegmentAggregationMethod AggregationMethod = TimeSegmentAggregationMethod::Sum;
};

struct IcAnalysisResult {
  IcMetrics Ic;
  IcPortfolioMetrics Portfolio;
  // Per-date number of (factor, label) pairs.
  MetricSeries CrossSectionCount;
  IcQuantileMetrics Quantiles;
  IcSegmentSummary SegmentSummary;
};

// The per-date part of a result; its series share the result's buffers.
struct IcAtomicMetrics {
  IcMetrics Ic;
  IcPortfolioMetrics Portfolio;
  MetricSeries CrossSectionCount;
  IcQuantileMetrics Quantiles;
};

}  // namespace vantor
