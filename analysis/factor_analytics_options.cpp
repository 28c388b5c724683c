/*
 * Checks the analysis options and reduces the two ways of asking for factor preprocessing to one
 * method and one clipping limit. ValidateOptions goes through the settings in a fixed order and
 * throws at the first bad one, handing segments and column names to their own helpers.
 * ResolveFactorNormalize relies on the check that the two preprocessing paths are not combined, so
 * it should be given validated options.
 */
#include <cmath>
#include <set>
#include <string>

#include "analysis/factor_analytics.h"
#include "core/errors.h"
#include "core/text.h"

namespace vantor {
namespace {

void Require(bool ok, const char* message) {
  if (!ok) throw ArgumentOutOfRangeError("options", message);
}

// The upper end is excluded because the limits clip at the quantiles v and 1 - v: at 0.5 both
// would be the median and every value would collapse onto it.
bool FiniteIn(double v, double lo, double hiExclusive) { return std::isfinite(v) && v >= lo && v < hiExclusive; }

// The enum has a fixed int32_t base, so a cast can put a number such as 7 into it; an unlisted
// value is refused here.
bool IsNormalizeMethod(FactorNormalizeMethod m) {
  return m == FactorNormalizeMethod::None || m == FactorNormalizeMethod::Standard || m == FactorNormalizeMethod::Robust;
}

bool IsAggregationMethod(TimeSegmentAggregationMethod m) {
  return m == TimeSegmentAggregationMethod::Mean || m == TimeSegmentAggregationMethod::Product ||
         m == TimeSegmentAggregationMethod::Sum;
}

}  // namespace

ValidatedIcColumns FactorAnalytics::ValidateOptions(const IcAnalysisOptions& options) {
  Require(std::isfinite(options.AnnualizationFactor) && options.AnnualizationFactor > 0,
          "AnnualizationFactor must be > 0.");
  Require(options.MaxDegreeOfParallelism >= 0, "MaxDegreeOfParallelism must be >= 0.");
  Require(FiniteIn(options.WinsorizeLimits, 0, 0.5), "WinsorizeLimits must be in [0, 0.5).");
  Require(IsNormalizeMethod(options.FactorNormalizeMethod), "FactorNormalizeMethod is invalid.");
  Require(FiniteIn(options.FactorNormalizeQ, 0, 0.5), "FactorNormalizeQ must be in [0, 0.5).");
  // FactorNormalizeQ is not part of this test: its default of 0.05 has no effect while the method
  // is None.
  if (options.FactorNormalizeMethod != FactorNormalizeMethod::None &&
      (options.StandardizeFactorByDate || options.WinsorizeLimits > 0))
    throw InvalidArgumentError(
        "FactorNormalizeMethod cannot be used together with WinsorizeLimits/StandardizeFactorByDate. Use one "
        "preprocessing path only.",
        "options");
  // With a single group the long-short return would be that group minus itself.
  Require(options.QuantileGroups >= 2, "QuantileGroups must be >= 2.");
  Require(options.QuantileGroups <= kMaxQuantileGroups, "QuantileGroups must be <= 1000.");
  Require(IsAggregationMethod(options.SegmentReturnAggregationMethod), "SegmentReturnAggregationMethod is invalid.");
  ValidateSegments(options.Segments);
  Require(options.NeutralizationMode >= 0 && options.NeutralizationMode <= 2, "NeutralizationMode is invalid.");
  ValidatedIcColumns columns;
  // Column names are checked only for the modes that need them, so a blank IndustryColumn is
  // accepted in mode 0.
  if (options.NeutralizationMode == 1 || options.NeutralizationMode == 2)
    columns.IndustryColumn = NormalizeColumnName(options.IndustryColumn, "IndustryColumn");
  if (options.NeutralizationMode == 2) columns.SizeColumn = NormalizeColumnName(options.SizeColumn, "SizeColumn");
  return columns;
}

// An absent list is valid, but a list that is given and empty is an error. Segments may overlap
// and come in any order; only names and bounds are checked.
void FactorAnalytics::ValidateSegments(const std::optional<std::vector<IcTimeSegment>>& segments) {
  if (!segments) return;
  if (segments->empty()) throw InvalidArgumentError("Segments cannot be empty when provided.", "Segments");
  std::set<std::string> names;
  for (size_t i = 0; i < segments->size(); ++i) {
    const IcTimeSegment& s = (*segments)[i];
    if (!s.Name || IsBlank(*s.Name))
      throw InvalidArgumentError("Segments[" + std::to_string(i) + "] name cannot be empty.", "Segments");
    // Names are compared after trimming, so "train" and " train " collide. The segment itself
    // keeps its name as given.
    if (!names.insert(Trim(*s.Name)).second)
      throw InvalidArgumentError("Segments contains duplicate segment name: " + *s.Name, "Segments");
    // The end is exclusive, so equal bounds would hold no date and are refused. A segment with an
    // open side skips the test.
    if (s.Start && s.End && s.End->Ticks <= s.Start->Ticks)
      throw InvalidArgumentError("Segments[" + *s.Name + "] requires End > Start under [Start, End) semantics.",
                                 "Segments");
  }
}

// An absent name and one that trims to nothing fail in the same way, with parameterName telling
// which option was at fault.
std::string FactorAnalytics::NormalizeColumnName(const std::optional<std::string>& name,
                                                 std::string_view parameterName) {
  std::string trimmed = name ? Trim(*name) : std::string();
  if (trimmed.empty()) throw InvalidArgumentError("Column cannot be empty.", std::string(parameterName));
  return trimmed;
}

ResolvedFactorNormalize FactorAnalytics::ResolveFactorNormalize(const IcAnalysisOptions& options) {
  if (options.FactorNormalizeMethod != FactorNormalizeMethod::None)
    return {options.FactorNormalizeMethod, options.FactorNormalizeQ};
  if (options.StandardizeFactorByDate || options.WinsorizeLimits > 0)
    return {FactorNormalizeMethod::Standard, options.WinsorizeLimits};
  return {FactorNormalizeMethod::None, 0};
}

// Leaves out the segment summary and keeps the rest of the result.
IcAtomicMetrics FactorAnalytics::ToAtomic(const IcAnalysisResult& result) {
  return IcAtomicMetrics{result.Ic, result.Portfolio, result.CrossSectionCount, result.Quantiles};
}

}  // namespace vantor
