#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/ic_analysis_options.h"
#include "analysis/ic_analysis_result.h"
#include "analysis/ic_cross_section_data.h"
#include "core/array.h"
#include "core/date_time.h"

namespace vantor {

// The effective per-date preprocessing of the factor.
struct ResolvedFactorNormalize {
  FactorNormalizeMethod Method = FactorNormalizeMethod::None;
  double Q = 0;
};

// Trimmed column names of a validated configuration; absent where the mode needs none.
struct ValidatedIcColumns {
  std::optional<std::string> IndustryColumn;
  std::optional<std::string> SizeColumn;
};

// The entry points of the IC analysis.
struct FactorAnalytics {
  // Validates options (defaults when null), then analyses. The buckets of data are rewritten in place
  // (preprocessed factors, neutralised factors and labels).
  static IcAnalysisResult AnalyzeIc(IcCrossSectionData& data, const IcAnalysisOptions* options = nullptr);
  static IcAnalysisResult AnalyzeIc(IcCrossSectionData& data, const IcAnalysisOptions& options) {
    return AnalyzeIc(data, &options);
  }
  // Expects validated options. work may leave out parts of the result (see IcAnalysisWork); what it keeps
  // has the same bytes as with everything computed.
  static IcAnalysisResult AnalyzeIcCollectedData(IcCrossSectionData& data, const IcAnalysisOptions& options,
                                                 const IcAnalysisWork& work = {});
  static IcAnalysisResult EmptyAnalysisResult(const IcAnalysisOptions& options);

  // Raises the first failing check.
  static ValidatedIcColumns ValidateOptions(const IcAnalysisOptions& options);
  static void ValidateSegments(const std::optional<std::vector<IcTimeSegment>>& segments);
  static std::string NormalizeColumnName(const std::optional<std::string>& name, std::string_view parameterName);
  static ResolvedFactorNormalize ResolveFactorNormalize(const IcAnalysisOptions& options);
  static IcAtomicMetrics ToAtomic(const IcAnalysisResult& result);

  // body(i) once for every i in [0, count): in parallel (at most maxDegreeOfParallelism at once, 0 = the
  // default concurrency) when parallel and count > 1, else in ascending order.
  static void ExecuteDateLoop(int32_t count, bool parallel, int32_t maxDegreeOfParallelism,
                              const std::function<void(int32_t)>& body);
  // The last finite group return minus the first; NaN when none is finite.
  static double ComputeQuantileLongShort(std::span<const double> values);
  static IcQuantileMetrics BuildQuantileMetrics(const Array<DateTime>& dates, const std::vector<DoubleArray>& groupReturns,
                                                const std::vector<DoubleArray>& groupIcs, const DoubleArray& longShort);
  // rows arrays of columns zeros each.
  static std::vector<std::vector<double>> CreateSeriesMatrix(int32_t rows, int32_t columns);
};

}  // namespace vantor
