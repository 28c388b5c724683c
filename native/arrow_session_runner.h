#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// A growable list of trivially copyable rows in one malloc block: new rows are left uninitialised (they
// are written in one pass after a resize), growth and the final trim go through realloc, which extends
// or trims a block in place where it can, and the block can be handed to an Array without a copy. A list
// may also be a view of rows inside a block that others share (an import arena): it is handed on with
// that block as owner, and copied into a block of its own only if it has to grow.
template <class T>
class RowList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  using value_type = T;
  RowList() = default;
  RowList(const RowList&) = delete;
  RowList& operator=(const RowList&) = delete;
  RowList(RowList&& o) noexcept
      : data_(o.data_), size_(o.size_), capacity_(o.capacity_), owner_(std::move(o.owner_)) {
    o.Forget();
  }
  RowList& operator=(RowList&& o) noexcept {
    if (this != &o) {
      FreeOwn();
      data_ = o.data_;
      size_ = o.size_;
      capacity_ = o.capacity_;
      owner_ = std::move(o.owner_);
      o.Forget();
    }
    return *this;
  }
  ~RowList() { FreeOwn(); }

  // The n rows at data, which `owner` keeps alive.
  static RowList View(std::shared_ptr<void> owner, T* data, size_t n) {
    RowList list;
    list.owner_ = std::move(owner);
    list.data_ = data;
    list.size_ = list.capacity_ = n;
    return list;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  operator std::span<const T>() const { return {data_, size_}; }

  // Grows geometrically; rows past the old size are uninitialised.
  void resize(size_t n) {
    if (n > capacity_) Reallocate(std::max(n, capacity_ * 2));
    size_ = n;
  }
  void push_back(const T& v) {
    if (size_ == capacity_) Reallocate(std::max<size_t>(16, capacity_ * 2));
    data_[size_++] = v;
  }
  // Gives up the spare capacity, in place where the allocator can.
  void shrink_to_fit() {
    if (capacity_ > size_ && size_ > 0 && owner_ == nullptr) Reallocate(size_);
  }
  // The block, trimmed to the rows, owned by the returned pointer; the list is left empty.
  std::shared_ptr<T> Release() {
    if (owner_ != nullptr) {
      std::shared_ptr<T> view(std::move(owner_), data_);
      Forget();
      return view;
    }
    shrink_to_fit();
    std::shared_ptr<T> block(data_ != nullptr ? data_ : static_cast<T*>(Allocate(1)), [](T* p) { std::free(p); });
    Forget();
    return block;
  }

 private:
  static void* Allocate(size_t n) {
    void* p = std::malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void Reallocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (owner_ != nullptr) {
      T* p = static_cast<T*>(Allocate(n));
      if (size_ > 0) std::memcpy(p, data_, std::min(size_, n) * sizeof(T));
      owner_.reset();
      data_ = p;
      capacity_ = n;
      return;
    }
    void* p = std::realloc(data_, n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = n;
  }
  void FreeOwn() {
    if (owner_ == nullptr) std::free(data_);
  }
  void Forget() {
    data_ = nullptr;
    size_ = capacity_ = 0;
    owner_.reset();
  }
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::shared_ptr<void> owner_;  // set for a view
};

using ValueList = RowList<double>;
using DateList = RowList<DateTime>;

// One instrument's rows during the import, in stream order: row k is element k of every list.
struct InstrumentBuffer {
  std::string Name;
  DateList Dates;
  std::vector<ValueList> Values;  // one per source field, in source-field order
  int32_t BatchSlot = -1;         // the import's index of this buffer among those a batch (or a group of
                                  // batches being written) touches, or -1
  // During the import: the buffer's rows in the import's arenas (one per column), one piece per group
  // of batches written, in stream order; joined into the lists above when the stream ends.
  struct Piece {
    int64_t rows;
    size_t block;   // in every column's arena
    size_t offset;  // of the piece's first row in that block, in bytes
  };
  std::vector<Piece> Pieces;
};

// Buffers by instrument name, compared without regard to case; a buffer is registered under the name as
// first met, and insertion order is kept.
class InstrumentBufferMap {
 public:
  InstrumentBuffer& GetOrAdd(std::string_view name, size_t fieldCount);
  // The buffer of a cell's text as it stands in the column (untrimmed, any case), when it was met
  // before; a hash of the bytes only, without trimming or case folding. Safe to call from several
  // threads while nothing is added.
  InstrumentBuffer* FindRaw(std::string_view raw) const;
  // The same, trying first the text remembered right after the one at `hint` (updated to the text
  // found): rows that cycle through the instruments in one order, date by date, then skip the hash.
  InstrumentBuffer* FindRaw(std::string_view raw, size_t& hint) const;
  void RememberRaw(std::string_view raw, InstrumentBuffer* buffer);
  size_t Size() const { return buffers_.size(); }
  InstrumentBuffer& At(size_t i) { return *buffers_[i]; }
  const InstrumentBuffer& At(size_t i) const { return *buffers_[i]; }

 private:
  // Open addressing over the raw texts: one probe and one short comparison per row in the common case.
  struct RawSlot {
    uint64_t hash = 0;
    uint64_t a = 0, b = 0;  // the text's key words: with its length, the whole of a text of up to 16 bytes
    size_t length = 0;
    InstrumentBuffer* buffer = nullptr;  // null for an empty slot
    size_t key = 0;                      // index into rawKeys_
  };
  void GrowRaw();
  CaseInsensitiveMap<size_t> index_;
  std::vector<std::unique_ptr<InstrumentBuffer>> buffers_;
  std::vector<RawSlot> rawSlots_;
  std::vector<std::string> rawKeys_;
  std::vector<InstrumentBuffer*> rawBuffers_;  // per raw key
  const RawSlot* FindSlot(std::string_view raw) const;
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
