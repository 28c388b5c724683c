#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/date_time.h"

namespace vantor {

// Per-date normalisation of the factor.
enum class FactorNormalizeMethod : int32_t { None = 0, Standard = 1, Robust = 2 };

// How the returns of one segment are folded into one number.
enum class TimeSegmentAggregationMethod : int32_t { Mean = 0, Product = 1, Sum = 2 };

// A named [Start, End) range of the summary; an absent bound is unbounded.
struct IcTimeSegment {
  std::optional<std::string> Name;
  std::optional<DateTime> Start;
  std::optional<DateTime> End;

  friend bool operator==(const IcTimeSegment&, const IcTimeSegment&) = default;
};

// The settings of one IC analysis; a default-constructed instance holds the defaults.
struct IcAnalysisOptions {
  double AnnualizationFactor = 252;
  // 0: the default concurrency; otherwise an upper bound of concurrent dates.
  int32_t MaxDegreeOfParallelism = 0;
  bool ParallelByDate = true;
  bool DropNa = false;
  double WinsorizeLimits = 0;
  bool StandardizeFactorByDate = false;
  ::vantor::FactorNormalizeMethod FactorNormalizeMethod = ::vantor::FactorNormalizeMethod::None;
  double FactorNormalizeQ = 0.05;
  int32_t QuantileGroups = 5;
  TimeSegmentAggregationMethod SegmentReturnAggregationMethod = TimeSegmentAggregationMethod::Sum;
  // Absent: one segment "total_summary" over all dates.
  std::optional<std::vector<IcTimeSegment>> Segments;
  // 0 none, 1 industry demeaning, 2 regression on industry and size.
  int32_t NeutralizationMode = 0;
  std::optional<std::string> IndustryColumn;
  std::optional<std::string> SizeColumn;
  bool NeutralizeLabels = true;
  bool LogTransformSize = true;
};

// What an analysis computes. The default is everything, as AnalyzeIc gives it; a caller that hands out
// only part of a result may leave the rest out, and each part left out holds the values named here.
struct IcAnalysisWork {
  // Quantiles.QuantileIcs, the per-date IC inside each quantile group. Left out: no series.
  bool GroupIcs = true;
  // SegmentSummary.Rows (and the per-date inputs behind them). Left out: no rows.
  bool SegmentSummary = true;
  // The row members the summary batch does not show: the cross-section and unique-value counts, FactorIr,
  // LongIr and the long and short aggregates. Left out: TotalCrossSectionCount and SegmentFactorUniqueCount
  // 0, the others NaN (and so the long and short net values NaN).
  bool SegmentRowDetail = true;
};

// Upper bound of IcAnalysisOptions::QuantileGroups: the per-date work arrays grow with it.
inline constexpr int32_t kMaxQuantileGroups = 1000;

}  // namespace vantor
