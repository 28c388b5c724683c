/*
 * Derives the figures that the result types work out for themselves when they are built: series
 * statistics, the IC ratios and the net values of a segment row. They are computed once in the
 * constructors, so changing a value afterwards does not update them. Constructor arguments are
 * moved into the members first, and the bodies read the members.
 */
#include "analysis/ic_analysis_result.h"

#include <cmath>
#include <utility>

#include "analysis/stats_math.h"

namespace vantor {

// The mean has to be set before the standard deviation, which takes it as an argument.
MetricSeries::MetricSeries(Array<DateTime> dates, DoubleArray values)
    : Dates(std::move(dates)), Values(std::move(values)) {
  Mean = StatsMath::MeanSkipNa(Values.Span());
  Std = StatsMath::StdSkipNa(Values.Span(), Mean);
  Count = StatsMath::CountFinite(Values.Span());
}

IcMetrics::IcMetrics(MetricSeries ic, MetricSeries rankIc) : Ic(std::move(ic)), RankIc(std::move(rankIc)) {
  IcIr = StatsMath::DivideOrNaN(Ic.Mean, Ic.Std);
  RankIcIr = StatsMath::DivideOrNaN(RankIc.Mean, RankIc.Std);
}

// Long runs of neighbouring arguments are plain doubles, so swapping two of them at a call
// compiles without an error. Check calls against the declaration order when adding or moving one.
IcSegmentSummaryRow::IcSegmentSummaryRow(
    std::string name, DateTime startDate, DateTime endDate, int32_t observationCount,
    int64_t totalCrossSectionCount, double averageCrossSectionCount, int64_t segmentFactorUniqueCount,
    double meanDailyFactorUniqueCount, double icMean, double rankIcMean, double icIr, double rankIcIr,
    double factorMean, double factorIr, double factorAnnualReturn, double factorSharpe,
    double factorAnnualVolatility, double factorDownsideVolatility, double factorMaxDrawdown,
    double longMaxDrawdown, double longShortMaxDrawdown, double factorRankAutocorr, double monotonicity5,
    double monotonicity8, double monotonicity10, double longIr, double longAnnualReturn, double longSharpe,
    double benchmarkAggregateReturn, double longAggregateReturn, double shortAggregateReturn,
    double factorAggregateReturn, double longShortAggregateReturn, double excessAggregateReturn,
    std::vector<double> quantileAggregateReturns)
    : Name(std::move(name)), StartDate(startDate), EndDate(endDate), ObservationCount(observationCount),
      TotalCrossSectionCount(totalCrossSectionCount), AverageCrossSectionCount(averageCrossSectionCount),
      SegmentFactorUniqueCount(segmentFactorUniqueCount), MeanDailyFactorUniqueCount(meanDailyFactorUniqueCount),
      IcMean(icMean), RankIcMean(rankIcMean), IcIr(icIr), RankIcIr(rankIcIr), FactorMean(factorMean),
      FactorIr(factorIr), FactorAnnualReturn(factorAnnualReturn), FactorSharpe(factorSharpe),
      FactorAnnualVolatility(factorAnnualVolatility), FactorDownsideVolatility(factorDownsideVolatility),
      FactorMaxDrawdown(factorMaxDrawdown), LongMaxDrawdown(longMaxDrawdown),
      LongShortMaxDrawdown(longShortMaxDrawdown), FactorRankAutocorr(factorRankAutocorr),
      Monotonicity5(monotonicity5), Monotonicity8(monotonicity8), Monotonicity10(monotonicity10), LongIr(longIr),
      LongAnnualReturn(longAnnualReturn), LongSharpe(longSharpe), BenchmarkAggregateReturn(benchmarkAggregateReturn),
      LongAggregateReturn(longAggregateReturn), ShortAggregateReturn(shortAggregateReturn),
      FactorAggregateReturn(factorAggregateReturn), LongShortAggregateReturn(longShortAggregateReturn),
      ExcessAggregateReturn(excessAggregateReturn), QuantileAggregateReturns(std::move(quantileAggregateReturns)) {
  // Six fixed aggregates come before the groups, so 5 groups give 11 net values and group g sits
  // at index 6 + g. Readers depend on this order. The loop reads the member list because the
  // parameter was moved from.
  NetValues.reserve(6 + QuantileAggregateReturns.size());
  for (double x : {BenchmarkAggregateReturn, LongAggregateReturn, ShortAggregateReturn, FactorAggregateReturn,
                   LongShortAggregateReturn, ExcessAggregateReturn})
    NetValues.push_back(AggregateReturnToNetValue(x));
  for (double x : QuantileAggregateReturns) NetValues.push_back(AggregateReturnToNetValue(x));
}

// An aggregate of 0.05 becomes a net value of 1.05. An aggregate that was left out as NaN stays
// NaN, so it cannot pass for a real net value.
double IcSegmentSummaryRow::AggregateReturnToNetValue(double x) {
  if (std::isnan(x) || std::isinf(x)) return x;
  return x + 1;
}

}  // namespace vantor
