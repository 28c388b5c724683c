#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "analysis/ic_analysis_options.h"
#include "analysis/ic_analysis_result.h"
#include "analysis/ic_cross_section_data.h"
#include "core/array.h"
#include "native/arrow/arrow_builders.h"
#include "native/arrow/arrow_owned.h"
#include "native/arrow/arrow_result_stream.h"
#include "native/native_loaded_state.h"
#include "vantor_arrow_abi.h"

namespace vantor {

class NativeCallContext;
struct NativeAnalyzeIcConfig;
struct NativeComputeIcSummaryConfig;

// One record batch: a struct array over its fields (its length is the struct's).
struct IcRecordBatch {
  std::vector<ArrowField> Fields;
  ArrowOwnedArray Columns;
};

// Connects a loaded dataset to the IC analysis and hands the results out as one-batch Arrow streams.
struct ArrowIcAnalysisRunner {
  // Per-date results of two loaded fields.
  static ArrowArrayStream* RunAtomic(const NativeLoadedState& state, const NativeAnalyzeIcConfig& config);
  // Segment summary of two loaded fields.
  static ArrowArrayStream* RunSummary(const NativeLoadedState& state, const NativeAnalyzeIcConfig& config);
  // Segment summary of two expressions compiled through the handle's context.
  static ArrowArrayStream* RunComputedSummary(const NativeLoadedState& state, NativeCallContext& context,
                                              const NativeComputeIcSummaryConfig& config);

  // The loaded columns themselves (factor before label, instrument by instrument); key-not-found for the
  // first instrument without one.
  static IcCrossSectionData BuildCrossSectionDataFromLoadedFields(const NativeLoadedState& state,
                                                                  std::string_view factorColumn,
                                                                  std::string_view labelColumn,
                                                                  const IcAnalysisOptions& concurrency = {});
  // One bucket per date with at least one finite (factor, label) pair, entries ordered by instrument and
  // then by row. Counted per block of instruments and date, then scattered in parallel to prefix offsets.
  // The options only bound the concurrency; the result is the same for any.
  static IcCrossSectionData BuildCrossSectionData(const NativeLoadedState& state,
                                                  const std::vector<DoubleArray>& factorSeries,
                                                  const std::vector<DoubleArray>& labelSeries,
                                                  const IcAnalysisOptions& concurrency = {});

  // What each stream shows, and so all the analysis computes for it.
  static constexpr IcAnalysisWork kAtomicWork{.GroupIcs = false, .SegmentSummary = false, .SegmentRowDetail = false};
  static constexpr IcAnalysisWork kSummaryWork{.GroupIcs = false, .SegmentSummary = true, .SegmentRowDetail = false};

  // The number columns of the summary batch after observation_count, before the group aggregates.
  struct SummaryNumberColumn {
    const char* Name;
    double IcSegmentSummaryRow::*Member;
  };
  static std::span<const SummaryNumberColumn> SummaryNumberColumns();

  static IcRecordBatch BuildAtomicBatch(const IcAtomicMetrics& atomic, std::string_view dateColumnName);
  static IcRecordBatch BuildSummaryBatch(const IcSegmentSummary& summary, int32_t quantileGroups);
  // A stream allocated with malloc (for vn_release_array_stream) that yields the batch and then ends.
  static ArrowArrayStream* ExportSingleBatch(IcRecordBatch batch);

  static ArrowOwnedArray BuildStringArray(const std::vector<std::string>& texts);
  // The values' own buffer, shared rather than copied.
  static ArrowOwnedArray BuildDoubleArray(const DoubleArray& values);
  static ArrowOwnedArray BuildDoubleArray(const std::vector<double>& values);
  static ArrowOwnedArray BuildInt32Array(const std::vector<int32_t>& values);

  // Yields its batch once, then the end of the stream on every later pull.
  class SingleBatchArrowArrayStream : public ArrowBatchSource {
   public:
    explicit SingleBatchArrowArrayStream(IcRecordBatch batch) : batch_(std::move(batch)) {}
    const std::vector<ArrowField>& Fields() const override { return batch_.Fields; }
    bool Next(ArrowOwnedArray& out) override;

   private:
    IcRecordBatch batch_;
    bool delivered_ = false;
  };
};

}  // namespace vantor
