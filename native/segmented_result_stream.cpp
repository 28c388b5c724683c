/*
 * Cuts a loaded state's flat rows and their computed factor columns into Arrow batches, one per
 * call of Next. The constructor checks the columns against the state and formats each analysis
 * date once. Next then asks ResolveBatchRows how many rows fit, builds the date, instrument and
 * factor arrays for that range, and moves its cursor on. The cursor is plain unsynchronised state,
 * so pulls on one stream must not overlap.
 */
#include "native/segmented_result_stream.h"

#include <algorithm>
#include <string_view>

#include "core/errors.h"

namespace vantor {

SegmentedResultArrowArrayStream::SegmentedResultArrowArrayStream(NativeLoadedStatePtr state,
                                                                 const std::vector<std::string>& factorNames,
                                                                 std::vector<DoubleArray> columns,
                                                                 int32_t rowsPerBatch, int64_t maxTextBytes)
    : state_(std::move(state)),
      columns_(std::move(columns)),
      rowsPerBatch_(std::max<int32_t>(1, rowsPerBatch)),
      maxTextBytes_(std::clamp<int64_t>(maxTextBytes, kDateTextBytes, kMaxTextBytes)) {
  // Must come before the checks and field setup below, which read through state_. The initialisers
  // above only move the pointer.
  if (!state_) throw ArgumentNullError("state");
  if (factorNames.size() != columns_.size()) throw InvalidArgumentError("One column per factor name is required.");
  for (const DoubleArray& c : columns_)
    if (c.IsNull() || c.Size() != state_->TotalRows)
      throw InvalidArgumentError("Every factor column must hold one value per loaded row.");
  fields_.reserve(columns_.size() + 2);
  // The date and instrument columns come first, then the factors; Next must push its arrays in
  // this same order. In Arrow's format strings "u" is utf8 and "g" is float64.
  fields_.push_back(ArrowField{state_->DateColumn, "u", false});
  fields_.push_back(ArrowField{state_->InstrumentColumn, "u", false});
  for (const std::string& name : factorNames) fields_.push_back(ArrowField{name, "g", true});
  // Fixed-width slots without separators: the text of date d starts at byte d * 19, which is how
  // BuildDateStringArray finds it.
  dateTexts_.resize(state_->AnalysisDates.size() * static_cast<size_t>(kDateTextBytes));
  for (size_t d = 0; d < state_->AnalysisDates.size(); ++d)
    state_->AnalysisDates[d].WriteDateTimeText(dateTexts_.data() + d * static_cast<size_t>(kDateTextBytes));
}

int32_t SegmentedResultArrowArrayStream::ResolveBatchRows(const NativeLoadedState& state, int32_t start,
                                                          int32_t maxRows, int64_t maxTextBytes) {
  // The only case that gives 0; a valid start gives at least one row.
  if (start < 0 || start >= state.TotalRows) return 0;
  int64_t limit = std::min<int64_t>(std::max<int32_t>(maxRows, 1), state.TotalRows - start);
  // Each row takes 19 bytes of date text, so a limit of 100 bytes allows 5 rows.
  limit = std::min(limit, maxTextBytes / kDateTextBytes);
  // Instrument names: rows are instrument-major, so the batch crosses whole runs of one name.
  int64_t rows = 0, bytes = 0;
  auto i = static_cast<size_t>(state.RowInstruments[static_cast<size_t>(start)]);
  int64_t row = start;
  while (rows < limit && i < state.Instruments.size()) {
    // The first run may be entered in the middle, so what remains is counted from row and not from
    // the run's offset.
    const int64_t runEnd = static_cast<int64_t>(state.RowOffsets[i]) + state.RowCounts[i];
    int64_t take = std::min(runEnd - row, limit - rows);
    const auto length = static_cast<int64_t>(state.Instruments[i].size());
    // Only whole names may be added. With 10 of 30 bytes used and a 6-byte name, 3 more rows fit,
    // so a take of 5 stops the batch after 3. An empty name costs nothing, and testing for it
    // first avoids dividing by zero.
    if (length > 0 && take > (maxTextBytes - bytes) / length) {
      rows += (maxTextBytes - bytes) / length;
      break;
    }
    bytes += take * length;
    rows += take;
    row += take;
    ++i;
  }
  // One row is returned even when a single name exceeds the limit; otherwise Next would hand out
  // empty batches without ever advancing.
  return static_cast<int32_t>(std::max<int64_t>(rows, 1));
}

namespace {

// Calls fn(instrument, firstRow, endRow) for each instrument's run of rows within start .. start + count - 1,
// rows counted within the instrument.
template <class Fn>
void ForEachRun(const NativeLoadedState& s, int32_t start, int32_t count, Fn&& fn) {
  for (int32_t r = start; r < start + count;) {
    const auto i = static_cast<size_t>(s.RowInstruments[static_cast<size_t>(r)]);
    // Clipped to the batch: for a run owning rows 5 to 9 and a batch starting at 7 with count 10,
    // fn gets first row 2 and end row 5.
    const int32_t end = std::min(start + count, s.RowOffsets[i] + s.RowCounts[i]);
    fn(i, r - s.RowOffsets[i], end - s.RowOffsets[i]);
    r = end;
  }
}

}  // namespace

ArrowOwnedArray SegmentedResultArrowArrayStream::BuildDateStringArray(int32_t start, int32_t count) const {
  const NativeLoadedState& s = *state_;
  ArrowUtf8Builder builder;
  builder.Reserve(count, count * kDateTextBytes);
  ForEachRun(s, start, count, [&](size_t i, int32_t first, int32_t end) {
    // Maps each row of the instrument to its date's position in AnalysisDates, and so to its slot
    // in dateTexts_.
    const int32_t* dates = s.RowDateIndexes[i].Data();
    for (int32_t k = first; k < end; ++k)
      builder.Append(std::string_view(dateTexts_.data() + static_cast<size_t>(dates[k]) * kDateTextBytes, kDateTextBytes));
  });
  return builder.Finish();
}

ArrowOwnedArray SegmentedResultArrowArrayStream::BuildStringArray(int32_t start, int32_t count) const {
  const NativeLoadedState& s = *state_;
  // A first pass adds up the exact name bytes so that the builder can reserve them before the
  // second pass appends.
  int64_t bytes = 0;
  ForEachRun(s, start, count, [&](size_t i, int32_t first, int32_t end) {
    bytes += static_cast<int64_t>(end - first) * static_cast<int64_t>(s.Instruments[i].size());
  });
  ArrowUtf8Builder builder;
  builder.Reserve(count, bytes);
  ForEachRun(s, start, count, [&](size_t i, int32_t first, int32_t end) {
    const std::string_view name = s.Instruments[i];
    for (int32_t k = first; k < end; ++k) builder.Append(name);
  });
  return builder.Finish();
}

ArrowOwnedArray SegmentedResultArrowArrayStream::BuildDoubleArray(const DoubleArray& column, int32_t start,
                                                                  int32_t count) const {
  // Passes the column's owner along with a pointer to row start, so the values themselves are not
  // copied in this method.
  return WrapFloat64Array(column.Owner(), column.Data() + start, count);
}

// Returns false once the rows are used up, leaving out untouched. Ten rows at four per batch come
// out as 4, 4 and 2 when the text limit doesn't cut them shorter.
bool SegmentedResultArrowArrayStream::Next(ArrowOwnedArray& out) {
  if (next_ >= state_->TotalRows) return false;
  const int32_t count = ResolveBatchRows(*state_, next_, rowsPerBatch_, maxTextBytes_);
  std::vector<ArrowOwnedArray> arrays;
  arrays.reserve(columns_.size() + 2);
  arrays.push_back(BuildDateStringArray(next_, count));
  arrays.push_back(BuildStringArray(next_, count));
  for (const DoubleArray& column : columns_) arrays.push_back(BuildDoubleArray(column, next_, count));
  out = MakeStructArray(count, std::move(arrays));
  // Advanced only once the batch stands: a failed pull loses no rows.
  next_ += count;
  return true;
}

}  // namespace vantor
