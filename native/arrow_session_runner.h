#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/compiled_factor.h"
#include "core/date_time.h"
#include "core/factor_data.h"
#include "core/name_map.h"
#include "native/arrow/arrow_format.h"
#include "native/native_load_config.h"
#include "native/native_loaded_state.h"
#include "vantor_arrow_abi.h"

namespace vantor {

// Leaves new elements uninitialised: row buffers are resized and then written in one pass.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ValueList = std::vector<double, UninitializedAllocator<double>>;

// One instrument's rows during the import, in stream order: row k is element k of every list.
struct InstrumentBuffer {
  std::string Name;
  std::vector<DateTime> Dates;
  std::vector<ValueList> Values;  // one per source field, in source-field order
  int32_t BatchSlot = -1;         // the import's index of this buffer within the current batch, or -1
};

// Buffers by instrument name, compared without regard to case; a buffer is registered under the name as
// first met, and insertion order is kept.
class InstrumentBufferMap {
 public:
  InstrumentBuffer& GetOrAdd(std::string_view name, size_t fieldCount);
  // The buffer of a cell's text as it stands in the column (untrimmed, any case), when it was met
  // before; a hash of the bytes only, without trimming or case folding.
  InstrumentBuffer* FindRaw(std::string_view raw) const {
    auto it = raw_.find(raw);
    return it == raw_.end() ? nullptr : it->second;
  }
  void RememberRaw(std::string_view raw, InstrumentBuffer* buffer) { raw_.emplace(std::string(raw), buffer); }
  size_t Size() const { return buffers_.size(); }
  InstrumentBuffer& At(size_t i) { return *buffers_[i]; }
  const InstrumentBuffer& At(size_t i) const { return *buffers_[i]; }

 private:
  struct RawHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  CaseInsensitiveMap<size_t> index_;
  std::vector<std::unique_ptr<InstrumentBuffer>> buffers_;
  std::unordered_map<std::string, InstrumentBuffer*, RawHash, std::equal_to<>> raw_;
};

class NativeCallContext;
struct NativeRunConfig;

struct ImportedWorkspace {
  std::shared_ptr<FactorWorkspace> Workspace;
  std::vector<std::string> SourceFields;
};

// Imports the caller's Arrow stream into a workspace: validation, cell conversion, per-instrument
// buffers, then jagged or union alignment.
class ArrowSessionRunner {
 public:
  // Takes the stream over (see ArrowStreamReader) and releases it exactly once before returning or
  // failing. Errors carry the kinds the C boundary maps to status codes: InvalidDataError for input that
  // cannot be used, InvalidOperationError for failures the stream reports, FormatError for date text in
  // no accepted form, ArgumentOutOfRangeError for dates outside the representable range.
  static ImportedWorkspace ImportWorkspace(ArrowArrayStream* stream, std::string_view dateColumn,
                                           std::string_view instrumentColumn, FactorPanelAlignmentMode alignmentMode,
                                           bool assumeContract);

  // Index of the first column whose name equals name without regard to case; InvalidDataError when none.
  static int64_t FindArrowFieldIndex(const ArrowType& schema, std::string_view name);
  static std::vector<std::string> DiscoverSourceFields(const ArrowType& schema, int64_t dateIndex,
                                                       int64_t instrumentIndex);

  // Cell conversions.
  static DateTime ReadDateTimeFromTimestamp(int64_t value, ArrowTimeUnit unit);
  static DateTime ReadDateTimeFromDate32(int32_t days);
  static DateTime ReadDateTimeFromDate64(int64_t milliseconds);
  static DateTime ParseDateTime(std::string_view text);
  static double ParseDoubleOrNaN(std::string_view text);

  // Alignment.
  static std::shared_ptr<FactorWorkspace> BuildWorkspace(InstrumentBufferMap& buffers,
                                                         const std::vector<std::string>& sourceFields,
                                                         FactorPanelAlignmentMode alignmentMode, bool assumeContract);
  static bool IsSortedByDate(std::span<const DateTime> dates);
  static void StableSortByDate(InstrumentBuffer& buffer);
  static std::shared_ptr<FactorWorkspace> BuildJaggedWorkspace(InstrumentBufferMap& buffers,
                                                               const std::vector<std::string>& sourceFields);
  static std::shared_ptr<FactorWorkspace> BuildUnionWorkspace(InstrumentBufferMap& buffers,
                                                              const std::vector<std::string>& sourceFields);
  static std::vector<DateTime> BuildSortedUniqueDates(std::span<const DateTime> dates);
  static std::vector<DateTime> MergeUnion(std::span<const DateTime> a, std::span<const DateTime> b);

  // Computed fields: compiled through the handle's context, ordered by their dependencies, evaluated for
  // every instrument and added to the workspace as ordinary fields.
  struct ComputedFieldPlan {
    std::string Name;        // normalised like a field name
    std::string Expression;  // trimmed
    CompiledFactorPtr Compiled;
  };
  static ImportedWorkspace ApplyComputedFields(ImportedWorkspace imported, NativeCallContext& context,
                                               const StringDictionary& computedFields, bool float32);
  static std::vector<ComputedFieldPlan> ResolveComputedFieldPlans(const StringDictionary& computedFields,
                                                                  NativeCallContext& context);
  // Kahn's algorithm with a first-in first-out queue: independent fields keep their input order.
  static std::vector<ComputedFieldPlan> OrderComputedFieldPlans(std::vector<ComputedFieldPlan> plans);
  static void ApplyComputedFieldPlans(const std::shared_ptr<FactorWorkspace>& workspace,
                                      const std::vector<ComputedFieldPlan>& plans, bool float32);

  // The loaded state: instruments in ordinal order, rows flattened instrument-major.
  static NativeLoadedStatePtr BuildLoadedState(const ImportedWorkspace& imported, std::string_view dateColumn,
                                               std::string_view instrumentColumn);
  static std::vector<DateTime> BuildSortedAnalysisDates(std::span<const FactorDataPtr> data);
  // One float64 array per instrument, in the state's instrument order, evaluated in float64 over all rows;
  // booleans become 1.0 and 0.0. An array may be a loaded column itself: never write into it.
  static std::vector<DoubleArray> EvaluateExpressionSeriesByInstrument(const NativeLoadedState& state,
                                                                       const CompiledFactor& compiled);
  // The same for the instrument at that position of the state.
  static DoubleArray EvaluateExpressionSeries(const NativeLoadedState& state, const CompiledFactor& compiled,
                                              size_t instrument);

  // Factor export: every factor is evaluated during the call; the Arrow batches are built as the caller
  // pulls them. Returns a stream allocated with malloc, for vn_release_array_stream.
  static ArrowArrayStream* EvaluateAndExport(const NativeLoadedStatePtr& state, const NativeRunConfig& runConfig,
                                             NativeCallContext& context);
  static int32_t ResolveRowsPerBatch(int64_t totalRows, int64_t factorCount);
  // How the (factor, instrument) evaluations of a call are spread over the cores: by the amount of work,
  // or always / never in the parallel loop (tests compare the two).
  enum class FactorParallelism : int32_t { Auto = 0, Always = 1, Never = 2 };
  static void SetFactorParallelism(FactorParallelism mode);
  // Calls with fewer rows x factors than this stay on the calling thread.
  static constexpr int64_t kParallelMinCells = 1'000'000;
  static void FillNaInPlace(double* column, int64_t length, double value);
};

}  // namespace vantor
