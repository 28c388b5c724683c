#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/ic_analysis_options.h"
#include "analysis/ic_analysis_result.h"
#include "analysis/ic_date_metrics.h"
#include "core/date_time.h"

namespace vantor {

// The per-segment statistics of an analysis.
struct IcSegmentSummaryMath {
  struct SegmentBucket {
    std::string Name;
    std::optional<DateTime> Start;
    std::optional<DateTime> End;
    // Positions of the segment's dates, ascending.
    std::vector<int32_t> Indexes;
  };

  // All series are parallel to Dates. The lists are the buckets' own (after preprocessing).
  struct Inputs {
    std::span<const DateTime> Dates;
    std::span<const double> Ic, RankIc, CrossSection;
    std::vector<const std::vector<double>*> FactorLists;
    std::vector<const std::vector<int32_t>*> InstrumentLists;
    std::vector<const std::vector<double>*> LabelLists;
    std::span<const double> Benchmark, FactorReturn, ExcessReturn;
    std::vector<std::span<const double>> GroupReturns;
    std::span<const double> LongShort;
    const std::optional<std::vector<IcTimeSegment>>* Segments = nullptr;
    TimeSegmentAggregationMethod Method = TimeSegmentAggregationMethod::Sum;
    double AnnualizationFactor = 252;
    // Per date, taken in the date loop; when empty, Build computes them from the lists.
    std::span<const IcDateSummaryInputs> DateInputs;
    // IcAnalysisWork::SegmentRowDetail: false leaves those members at their stated values.
    bool RowDetail = true;
  };

  using Positions = std::span<const int32_t>;
  using Series = std::span<const double>;

  static IcSegmentSummary Build(const Inputs& in);
  static std::vector<SegmentBucket> CreateSegmentBuckets(std::span<const DateTime> dates,
                                                         const std::optional<std::vector<IcTimeSegment>>* segments);
  static bool InSegmentRange(DateTime d, const std::optional<DateTime>& start, const std::optional<DateTime>& end);

  // The long leg (highest group with a finite return) and short leg (lowest such group), per date.
  static void BuildQuantilePortfolioSeries(int32_t count, const std::vector<Series>& groupReturns,
                                           std::vector<double>& longLeg, std::vector<double>& shortLeg);
  static bool TryGetQuantileLegs(const std::vector<Series>& groupReturns, int32_t date, double& longValue,
                                 double& shortValue);

  static int32_t CountFinite(Series s, Positions I);
  static double Mean(Series s, Positions I);
  static double Sum(Series s, Positions I);
  static double Std(Series s, Positions I, double mean);
  static double Product(Series s, Positions I);
  static double AggregateReturns(Series s, Positions I, TimeSegmentAggregationMethod method);

  static double DivideWithEpsilon(double a, double b);
  static double AnnualizedReturn(Series s, Positions I, double A);
  static double AnnualizedSharpe(double mean, double sd, double A);
  static double AnnualizedVolatility(double sd, double A);
  static double AnnualizedDownsideVolatility(Series s, Positions I, double A);
  static double MaxDrawdown(Series s, Positions I);

  static DateTime SegmentStartDate(std::span<const DateTime> dates, Positions I, const std::optional<DateTime>& start);
  static DateTime SegmentEndDate(std::span<const DateTime> dates, Positions I, const std::optional<DateTime>& end);

  static int64_t CountSegmentFactorUniqueValues(const std::vector<const std::vector<double>*>& factorLists, Positions I);
  static int32_t CountDailyFactorUniqueValues(const std::vector<double>& list);
  static double MeanDailyFactorUniqueValues(std::span<const IcDateSummaryInputs> dateInputs, Positions I);

  static double FactorAutocorrelation(const std::vector<const std::vector<double>*>& factorLists,
                                      const std::vector<const std::vector<int32_t>*>& instrumentLists, Positions I);
  // The same from the dates' sorted orders (IcDateSummaryInputs::Order): ranks by walking them.
  static double FactorAutocorrelation(const std::vector<const std::vector<double>*>& factorLists,
                                      const std::vector<const std::vector<int32_t>*>& instrumentLists,
                                      std::span<const IcDateSummaryInputs> dateInputs, Positions I);
  static double PairwiseFactorAutocorrByIntersection(const std::vector<double>& prevFactors,
                                                     const std::vector<int32_t>& prevInstruments,
                                                     const std::vector<double>& curFactors,
                                                     const std::vector<int32_t>& curInstruments);
  static double Spearman(std::span<const double> x, std::span<const double> y);
  static void AverageRanks(std::span<const double> values, std::span<double> ranks);
  static double Pearson(const double* x, const double* y, int32_t n);

  // groups = 5, 8 or 10, from the per-date group means of the date inputs.
  static double GroupMonotonicityScore(std::span<const IcDateSummaryInputs> dateInputs, Positions I, int32_t groups);
  // Each value's group by equal-frequency cutting; false (no groups) with fewer than two edges.
  static bool TryQCutGroups(std::span<const double> factors, int32_t groups, std::vector<int32_t>& out);

  // A date's summary inputs from its lists alone.
  static IcDateSummaryInputs ComputeDateInputs(const std::vector<double>& factors, const std::vector<double>& labels);
};

}  // namespace vantor
