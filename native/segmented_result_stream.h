#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/array.h"
#include "native/arrow/arrow_result_stream.h"
#include "native/native_loaded_state.h"

namespace vantor {

// The batches of a factor result: the flat rows of a loaded state with one computed column per factor,
// cut into batches as the caller pulls them. Holds the state and the columns until it is released.
class SegmentedResultArrowArrayStream : public ArrowBatchSource {
 public:
  // What a utf8 column's int32 offsets can address.
  static constexpr int64_t kMaxTextBytes = std::numeric_limits<int32_t>::max();
  static constexpr int64_t kDateTextBytes = 19;  // "yyyy-MM-dd HH:mm:ss"

  // Each column holds state->TotalRows values.
  SegmentedResultArrowArrayStream(NativeLoadedStatePtr state, const std::vector<std::string>& factorNames,
                                  std::vector<DoubleArray> columns, int32_t rowsPerBatch,
                                  int64_t maxTextBytes = kMaxTextBytes);

  const std::vector<ArrowField>& Fields() const override { return fields_; }
  bool Next(ArrowOwnedArray& out) override;

  // The rows of the batch that starts at flat row `start`: at most maxRows and the rows left, and no more
  // than keep each text column within maxTextBytes; at least one.
  static int32_t ResolveBatchRows(const NativeLoadedState& state, int32_t start, int32_t maxRows,
                                  int64_t maxTextBytes);

 private:
  ArrowOwnedArray BuildDateStringArray(int32_t start, int32_t count) const;
  ArrowOwnedArray BuildStringArray(int32_t start, int32_t count) const;
  ArrowOwnedArray BuildDoubleArray(const DoubleArray& column, int32_t start, int32_t count) const;

  NativeLoadedStatePtr state_;
  std::vector<ArrowField> fields_;
  std::vector<DoubleArray> columns_;
  int32_t rowsPerBatch_;
  int64_t maxTextBytes_;
  int32_t next_ = 0;
  // Each analysis date's text, formatted once: kDateTextBytes per date.
  std::vector<char> dateTexts_;
};

}  // namespace vantor
