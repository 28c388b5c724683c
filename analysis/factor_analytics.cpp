/*
 * Turns per-date buckets of factors and labels into a finished IC result. AnalyzeIc checks the
 * options, then AnalyzeIcCollectedData neutralises the buckets, computes each date's metrics in a
 * loop that may run in parallel, can drop dates with undefined metrics, builds the segment summary
 * and wraps the series for the result. The steps share plain vectors indexed by date, so the loop
 * needs no locks. The order matters: neutralisation has to come before the loop, and the summary
 * has to read the series before they are moved into the result.
 */
#include "analysis/factor_analytics.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <oneapi/tbb/info.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "analysis/ic_date_metrics.h"
#include "analysis/ic_segment_summary_math.h"
#include "analysis/industry_neutralization_math.h"
#include "analysis/series_masking.h"
#include "core/errors.h"

namespace vantor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Up to this many groups a date's two work buffers live on the stack, 2 * 32 doubles; larger group
// counts go to the heap.
constexpr int32_t kStackGroups = 32;

// Runs fn with the concurrency the options allow: the calling thread alone when not parallel, an arena of
// at most maxDegreeOfParallelism threads when bounded, the default otherwise.
// An arena above the core count would only add idle slots: the bound is an upper limit.
int32_t ArenaSize(int32_t maxDegreeOfParallelism) {
  // Callers branch on 0 first, because 0 would come back as 0 here and not as the default. With 8
  // cores, a request for 64 gives 8 and a request for 3 gives 3.
  return std::min(maxDegreeOfParallelism, static_cast<int32_t>(tbb::info::default_concurrency()));
}

template <class Fn>
void WithConcurrency(bool parallel, int32_t maxDegreeOfParallelism, Fn&& fn) {
  if (!parallel) {
    // Calling fn directly would not be enough: a TBB loop started inside it would still spread
    // over the default threads. In a one-slot arena it has no other thread to use.
    tbb::task_arena arena(1);
    arena.execute(fn);
  } else if (maxDegreeOfParallelism > 0) {
    tbb::task_arena arena(ArenaSize(maxDegreeOfParallelism));
    arena.execute(fn);
  } else {
    fn();
  }
}

// The caller gives up the vector, so later reads have to go through the returned array.
DoubleArray Share(std::vector<double>&& v) { return DoubleArray::FromVector(std::move(v)); }

}  // namespace

// Validation runs before data is touched, so a rejected option leaves the buckets as they were.
// The column names that ValidateOptions returns are not needed here; the call matters for its
// checks. No work argument is passed on, so the whole result is computed.
IcAnalysisResult FactorAnalytics::AnalyzeIc(IcCrossSectionData& data, const IcAnalysisOptions* options) {
  const IcAnalysisOptions defaults;
  const IcAnalysisOptions& o = options != nullptr ? *options : defaults;
  ValidateOptions(o);
  return AnalyzeIcCollectedData(data, o);
}

// Used when there are no dates. The quantile lists stay without series, whatever QuantileGroups
// says, while the annualization factor and the aggregation method are still carried over for the
// reader of the result.
IcAnalysisResult FactorAnalytics::EmptyAnalysisResult(const IcAnalysisOptions& options) {
  MetricSeries empty;
  IcAnalysisResult r;
  r.Ic = IcMetrics(empty, empty);
  r.Portfolio = IcPortfolioMetrics{empty, options.AnnualizationFactor};
  r.CrossSectionCount = empty;
  r.Quantiles.LongShort = empty;
  r.SegmentSummary.AggregationMethod = options.SegmentReturnAggregationMethod;
  return r;
}

// In the parallel case body runs for several indexes at once and in no fixed order, so it may
// write only to slots that belong to its own index. The serial path stops at the first index that
// throws.
void FactorAnalytics::ExecuteDateLoop(int32_t count, bool parallel, int32_t maxDegreeOfParallelism,
                                      const std::function<void(int32_t)>& body) {
  if (parallel && count > 1) {
    // Each index once; an exception (out of memory included) reaches the caller as it was raised.
    auto loop = [&] { tbb::parallel_for(int32_t{0}, count, [&](int32_t i) { body(i); }); };
    if (maxDegreeOfParallelism > 0) {
      tbb::task_arena arena(ArenaSize(maxDegreeOfParallelism));
      arena.execute(loop);
    } else {
      loop();
    }
    return;
  }
  for (int32_t i = 0; i < count; ++i) body(i);
}

// Empty groups hold NaN, so the ends are searched for and not assumed. For {NaN, 0.01, 0.02, NaN,
// 0.05} first is 1 and last is 4, which gives 0.04. A single finite group is both ends and gives
// 0, not NaN.
double FactorAnalytics::ComputeQuantileLongShort(std::span<const double> values) {
  int32_t first = -1, last = -1;
  for (int32_t g = 0; g < static_cast<int32_t>(values.size()); ++g) {
    if (!std::isfinite(values[static_cast<size_t>(g)])) continue;
    if (first < 0) first = g;
    last = g;
  }
  if (first < 0) return kNaN;
  return values[static_cast<size_t>(last)] - values[static_cast<size_t>(first)];
}

// The two lists may differ in length: when group ICs are left out, groupIcs is empty and so is
// QuantileIcs. Each MetricSeries works out its statistics as it is built, so the values have to be
// final by now.
IcQuantileMetrics FactorAnalytics::BuildQuantileMetrics(const Array<DateTime>& dates,
                                                        const std::vector<DoubleArray>& groupReturns,
                                                        const std::vector<DoubleArray>& groupIcs,
                                                        const DoubleArray& longShort) {
  IcQuantileMetrics q;
  q.QuantileReturns.reserve(groupReturns.size());
  for (const DoubleArray& g : groupReturns) q.QuantileReturns.emplace_back(dates, g);
  q.QuantileIcs.reserve(groupIcs.size());
  for (const DoubleArray& g : groupIcs) q.QuantileIcs.emplace_back(dates, g);
  q.LongShort = MetricSeries(dates, longShort);
  return q;
}

// Negative sizes count as 0, since casting them to size_t would ask for a huge allocation. The
// outer index is the group and the inner one the date, so that each inner vector can later be
// moved out whole as one series.
std::vector<std::vector<double>> FactorAnalytics::CreateSeriesMatrix(int32_t rows, int32_t columns) {
  return std::vector<std::vector<double>>(static_cast<size_t>(rows > 0 ? rows : 0),
                                          std::vector<double>(static_cast<size_t>(columns > 0 ? columns : 0), 0.0));
}

// Rewrites data.Buckets, so a second call on the same data starts from factors that are already
// neutralised and preprocessed.
IcAnalysisResult FactorAnalytics::AnalyzeIcCollectedData(IcCrossSectionData& data, const IcAnalysisOptions& options,
                                                         const IcAnalysisWork& work) {
  if (data.Buckets.size() != static_cast<size_t>(data.Dates.Size()))
    throw InvalidArgumentError("Buckets must hold one bucket per date.", "data");
  const int32_t nd = data.Dates.Size();
  if (nd == 0) return EmptyAnalysisResult(options);

  // Neutralisation has to finish before the date loop, which sorts, preprocesses and correlates
  // the values it leaves behind. Mode 0 passes both branches.
  if (options.NeutralizationMode == 1) {
    IndustryNeutralizationMath::NeutralizeByIndustry(data.Buckets, options.NeutralizeLabels);
  } else if (options.NeutralizationMode == 2) {
    IndustrySizeRegressionNeutralizationMath::Neutralize(data.Buckets, options.NeutralizeLabels,
                                                         options.LogTransformSize);
  }
  // Date failures are found here, in date order, so the error does not depend on the loop's scheduling.
  for (const IcDateBucket& b : data.Buckets) {
    // A bucket without factors passes whatever its label count, because ComputeCore returns NaN
    // metrics for it before it compares lengths.
    if (!b.Factor.empty() && b.Label.size() != b.Factor.size())
      throw InvalidOperationError("Factor/label length mismatch in date bucket.");
  }

  const int32_t Q = options.QuantileGroups;
  const size_t n = static_cast<size_t>(nd);
  // Sized up front so that each date writes its own element and no vector grows while other
  // threads use it.
  std::vector<double> ic(n, 0.0), rankIc(n, 0.0), cs(n, 0.0), bench(n, 0.0), factorReturn(n, 0.0),
      excess(n, 0.0), longShort(n, 0.0);
  std::vector<std::vector<double>> groupReturns = CreateSeriesMatrix(Q, nd);
  // With group ICs left out there are no rows, and the later loops over groupIcs do nothing.
  std::vector<std::vector<double>> groupIcs = CreateSeriesMatrix(work.GroupIcs ? Q : 0, nd);
  std::vector<IcDateSummaryInputs> dateInputs(work.SegmentSummary ? n : 0);
  const ResolvedFactorNormalize pre = ResolveFactorNormalize(options);

  ExecuteDateLoop(nd, options.ParallelByDate, options.MaxDegreeOfParallelism, [&](int32_t i) {
    double stackBuffers[2 * kStackGroups];
    std::vector<double> heapBuffers;
    double* buffers = stackBuffers;
    // Both halves share one block: with Q = 50 it holds 100 doubles, first covers 0 to 49 and
    // second 50 to 99. The stack block starts uninitialised; ComputeCore fills first with NaN, but
    // second only when group ICs are wanted.
    if (Q > kStackGroups) {
      heapBuffers.resize(2 * static_cast<size_t>(Q));
      buffers = heapBuffers.data();
    }
    std::span<double> first(buffers, static_cast<size_t>(Q)), second(buffers + Q, static_cast<size_t>(Q));
    const size_t d = static_cast<size_t>(i);
    // Changes the factors of bucket d alone. The null summary pointer also avoids indexing
    // dateInputs, which is empty when the summary is left out.
    IcDateMetrics m = IcDateMetricsMath::ComputeCore(data.Buckets[d], Q, pre.Method, pre.Q, first, second,
                                                     work.SegmentSummary ? &dateInputs[d] : nullptr, work);
    ic[d] = m.Ic;
    rankIc[d] = m.RankIc;
    cs[d] = static_cast<double>(m.CrossSectionCount);
    bench[d] = m.Benchmark;
    factorReturn[d] = m.FactorReturn;
    excess[d] = m.ExcessReturn;
    for (int32_t g = 0; g < Q; ++g) groupReturns[static_cast<size_t>(g)][d] = first[static_cast<size_t>(g)];
    for (size_t g = 0; g < groupIcs.size(); ++g) groupIcs[g][d] = second[g];
    longShort[d] = ComputeQuantileLongShort(first);
  });

  Array<DateTime> dates = data.Dates;
  // These point into data.Buckets and do not copy, so the buckets must not be resized or moved
  // before the summary is built.
  std::vector<const std::vector<double>*> factorLists(n), labelLists(n);
  std::vector<const std::vector<int32_t>*> instrumentLists(n);
  for (size_t d = 0; d < n; ++d) {
    factorLists[d] = &data.Buckets[d].Factor;
    instrumentLists[d] = &data.Buckets[d].InstrumentIndex;
    labelLists[d] = &data.Buckets[d].Label;
  }

  if (options.DropNa) {
    // The order of this list is a contract with the moves below, which take the series back by
    // position. With Q = 5 the fixed seven are 0 to 6, the group returns 7 to 11 and the group ICs
    // 12 to 16.
    std::vector<const std::vector<double>*> series = {&ic, &rankIc, &cs, &bench, &factorReturn, &excess, &longShort};
    for (const auto& g : groupReturns) series.push_back(&g);
    for (const auto& g : groupIcs) series.push_back(&g);
    MaskedSeries masked = SeriesMasking::KeepRowsWithIndexes(dates, series, [&](int32_t i) {
      const size_t d = static_cast<size_t>(i);
      // A missing group return or long-short value does not drop a date; these five decide. A date
      // with one entry goes, since its IC is NaN.
      return std::isfinite(ic[d]) && std::isfinite(rankIc[d]) && std::isfinite(bench[d]) &&
             std::isfinite(factorReturn[d]) && std::isfinite(excess[d]);
    });
    dates = masked.Dates;
    size_t s = 0;
    for (std::vector<double>* target : {&ic, &rankIc, &cs, &bench, &factorReturn, &excess, &longShort})
      *target = std::move(masked.Series[s++]);
    for (auto& g : groupReturns) g = std::move(masked.Series[s++]);
    for (auto& g : groupIcs) g = std::move(masked.Series[s++]);
    std::vector<const std::vector<double>*> keptFactors, keptLabels;
    std::vector<const std::vector<int32_t>*> keptInstruments;
    std::vector<IcDateSummaryInputs> keptInputs;
    // Indexes are positions among the original dates. Picking the per-date lists by them keeps
    // entry k of each list on the same date as entry k of the masked series.
    for (int32_t i : masked.Indexes) {
      keptFactors.push_back(factorLists[static_cast<size_t>(i)]);
      keptInstruments.push_back(instrumentLists[static_cast<size_t>(i)]);
      keptLabels.push_back(labelLists[static_cast<size_t>(i)]);
      if (work.SegmentSummary) keptInputs.push_back(std::move(dateInputs[static_cast<size_t>(i)]));
    }
    factorLists = std::move(keptFactors);
    instrumentLists = std::move(keptInstruments);
    labelLists = std::move(keptLabels);
    dateInputs = std::move(keptInputs);
  }

  IcSegmentSummary summary;
  // Set here so that the method is reported even when the summary is left out and has no rows.
  summary.AggregationMethod = options.SegmentReturnAggregationMethod;
  if (work.SegmentSummary) {
    IcSegmentSummaryMath::Inputs in;
    in.Dates = dates.Span();
    in.Ic = ic;
    in.RankIc = rankIc;
    in.CrossSection = cs;
    in.FactorLists = factorLists;
    in.InstrumentLists = instrumentLists;
    in.LabelLists = labelLists;
    in.Benchmark = bench;
    in.FactorReturn = factorReturn;
    in.ExcessReturn = excess;
    for (const auto& g : groupReturns) in.GroupReturns.emplace_back(g);
    in.LongShort = longShort;
    in.Segments = &options.Segments;
    in.Method = options.SegmentReturnAggregationMethod;
    in.AnnualizationFactor = options.AnnualizationFactor;
    in.DateInputs = dateInputs;
    in.RowDetail = work.SegmentRowDetail;
    // The call returns only after Build has finished, so capturing the local in and summary by
    // reference is fine. Build has to run before the moves below empty the series.
    WithConcurrency(options.ParallelByDate, options.MaxDegreeOfParallelism,
                    [&] { summary = IcSegmentSummaryMath::Build(in); });
  }

  IcAnalysisResult r;
  // From here on the vectors are moved from and must not be read again. Each series gets the same
  // dates, already masked if DropNa was set.
  r.Ic = IcMetrics(MetricSeries(dates, Share(std::move(ic))), MetricSeries(dates, Share(std::move(rankIc))));
  r.Portfolio = IcPortfolioMetrics{MetricSeries(dates, Share(std::move(bench))), options.AnnualizationFactor};
  std::vector<DoubleArray> returnsArrays, icArrays;
  for (auto& g : groupReturns) returnsArrays.push_back(Share(std::move(g)));
  for (auto& g : groupIcs) icArrays.push_back(Share(std::move(g)));
  r.Quantiles = BuildQuantileMetrics(dates, returnsArrays, icArrays, Share(std::move(longShort)));
  r.SegmentSummary = std::move(summary);
  r.CrossSectionCount = MetricSeries(dates, Share(std::move(cs)));
  return r;
}

}  // namespace vantor
