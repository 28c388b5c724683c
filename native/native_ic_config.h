#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/ic_analysis_options.h"
#include "native/json_document.h"

namespace vantor {

// The analysis settings both IC configurations share, with the keys' defaults.
struct NativeIcAnalysisSettings {
  bool DropNa = false;
  double AnnualizationFactor = 252;
  bool ParallelByDate = true;
  int32_t MaxDegreeOfParallelism = 0;
  double WinsorizeLimits = 0;
  bool StandardizeFactorByDate = false;
  ::vantor::FactorNormalizeMethod FactorNormalizeMethod = ::vantor::FactorNormalizeMethod::None;
  double FactorNormalizeQ = 0.05;
  int32_t QuantileGroups = 5;
  std::optional<std::vector<IcTimeSegment>> Segments;
  TimeSegmentAggregationMethod SegmentReturnAggregationMethod = TimeSegmentAggregationMethod::Sum;

  // Reads the keys from "segmentReturnAggregationMethod" on, in their fixed order. Ranges are left to
  // the analysis's own validation.
  static NativeIcAnalysisSettings Read(const JsonValue& root);
  // New options with these settings; the neutralisation members keep their defaults.
  IcAnalysisOptions ToAnalysisOptions() const;

  static ::vantor::FactorNormalizeMethod ParseFactorNormalizeMethod(const std::optional<std::string>& text);
  static TimeSegmentAggregationMethod ParseSegmentAggregationMethod(const std::optional<std::string>& text);
  static std::optional<std::vector<IcTimeSegment>> ReadSegments(const JsonValue& object, std::string_view key);
  // A bound: null is open; a string is a date text read at its UTC clock (FormatError when it is none).
  static std::optional<DateTime> ReadNullableDateTime(const JsonValue& element, std::string_view path);
};

// The configuration of vn_analyze_ic_atomic and vn_analyze_ic_summary: two loaded fields.
struct NativeAnalyzeIcConfig : NativeIcAnalysisSettings {
  std::string FactorColumn;
  std::string LabelColumn;

  static NativeAnalyzeIcConfig Parse(std::string_view text);
};

// The configuration of vn_compute_ic_summary: two expressions over the loaded fields.
struct NativeComputeIcSummaryConfig : NativeIcAnalysisSettings {
  std::string Factor;
  std::string Label;
  // Read and checked; the result streams have fixed column names.
  std::string FactorName = "factor";
  std::string LabelName = "label";

  static NativeComputeIcSummaryConfig Parse(std::string_view text);
};

}  // namespace vantor
