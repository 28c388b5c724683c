#pragma once

// A plain transcription of the analysis (comparison sorts, a bin search per value, hash sets and maps,
// sequential loops) that the fast forms must match bit for bit.

#include <string>

#include "analysis/factor_analytics.h"
#include "analysis/ic_date_metrics.h"
#include "analysis/ic_segment_summary_math.h"

namespace vantor::ic_reference {

IcDateMetrics ComputeCore(IcDateBucket& bucket, int32_t Q, FactorNormalizeMethod method, double q,
                          std::vector<double>& groupReturns, std::vector<double>& groupIcs);

IcSegmentSummary BuildSummary(const IcSegmentSummaryMath::Inputs& in);

// The whole analysis, sequential, validated options.
IcAnalysisResult AnalyzeIc(IcCrossSectionData& data, const IcAnalysisOptions& options);

// Every number of a result as bytes, so two results compare bit for bit.
std::string ResultBytes(const IcAnalysisResult& r);

double GroupMonotonicityScore(const std::vector<const std::vector<double>*>& factors,
                              const std::vector<const std::vector<double>*>& labels, std::span<const int32_t> I,
                              int32_t G);
int64_t CountSegmentFactorUniqueValues(const std::vector<const std::vector<double>*>& factors,
                                       std::span<const int32_t> I);
double FactorAutocorrelation(const std::vector<const std::vector<double>*>& factors,
                             const std::vector<const std::vector<int32_t>*>& instruments, std::span<const int32_t> I);

}  // namespace vantor::ic_reference
