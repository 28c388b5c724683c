/*
 * Turns an imported workspace into a loaded state, in which the rows of all instruments lie in one
 * flat sequence, and evaluates compiled factors against that state. Instruments are sorted first,
 * and the resulting position is the index shared by the per-instrument lists and the row-level
 * instrument numbers. Offsets and sizes are fixed on the calling thread before parallel tasks fill
 * the flat arrays, so tasks write to separate ranges without locks. The merged date axis must
 * exist before rows are mapped to positions on it. Evaluation then reads the finished state, one
 * instrument at a time.
 */
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/errors.h"
#include "core/text.h"
#include "native/arrow_session_import.h"
#include "native/arrow_session_runner.h"

namespace vantor {

namespace {

// Loaded states smaller than this (rows) are built on the calling thread.
constexpr int64_t kParallelRows = int64_t{1} << 16;

std::vector<DateTime> SortedAnalysisDates(std::span<const FactorDataPtr> data, bool parallel) {
  // One sort of every instrument's distinct dates; instruments on the first one's calendar (or sharing
  // its date array, as in union alignment) add nothing.
  const Array<DateTime>* first = nullptr;
  // Instruments without dates are passed over, so the reference calendar comes from the first one
  // that has rows; if none has, the axis is empty.
  for (const FactorDataPtr& d : data)
    if (!d->Dates().IsNull() && d->Dates().Size() > 0) {
      first = &d->Dates();
      break;
    }
  if (first == nullptr) return {};
  std::vector<DateTime> firstUnique = ArrowSessionRunner::BuildSortedUniqueDates(first->Span());
  std::vector<std::vector<DateTime>> others(data.size());
  RunImportTasks(static_cast<int64_t>(data.size()), parallel, [&](int64_t i) {
    const Array<DateTime>& dates = data[static_cast<size_t>(i)]->Dates();
    if (dates.IsNull() || dates.Size() == 0 || dates.SameAs(*first)) return;
    // This cheap test succeeds only when the dates are already ascending and distinct. With a
    // reference of {1, 2}, rows {1, 2} stop here, while {1, 1, 2} go on to be reduced and are
    // dropped by the comparison after that.
    if (std::equal(dates.begin(), dates.end(), firstUnique.begin(), firstUnique.end())) return;
    std::vector<DateTime> unique = ArrowSessionRunner::BuildSortedUniqueDates(dates.Span());
    if (unique != firstUnique) others[static_cast<size_t>(i)] = std::move(unique);
  });
  // Runs after the loop has finished, so each slot of others is complete; dates found in several
  // calendars are still repeated here until the sort and unique below.
  std::vector<DateTime> all = std::move(firstUnique);
  for (std::vector<DateTime>& unique : others) {
    all.insert(all.end(), unique.begin(), unique.end());
    unique = {};
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace

// Stays on the calling thread; BuildLoadedState uses the helper directly so that it can pass its
// own choice, with the same result.
std::vector<DateTime> ArrowSessionRunner::BuildSortedAnalysisDates(std::span<const FactorDataPtr> data) {
  return SortedAnalysisDates(data, false);
}

namespace {

// Position of each date in the ascending analysis dates; consecutive rows usually sit on the same or the
// next date, so that is tried before a binary search.
Array<int32_t> MapDates(const Array<DateTime>& dates, const std::vector<DateTime>& axis) {
  int32_t* out;
  Array<int32_t> indexes = Array<int32_t>::Allocate(dates.Size(), out);
  const size_t n = axis.size();
  size_t hint = 0;
  // The hint carries over from row to row. On axis {d1, d2, d3}, rows d1, d2, d2 give 0, 1, 1
  // without a search, and a following d1 steps back through the binary search, so rows need not be
  // in date order.
  for (int32_t k = 0; k < dates.Size(); ++k) {
    DateTime d = dates[k];
    if (hint < n && axis[hint] == d) {
    } else if (hint + 1 < n && axis[hint + 1] == d) {
      ++hint;
    } else {
      // lower_bound returns the first date not before d, which may be a later date or the end;
      // both mean d is not on the axis.
      hint = static_cast<size_t>(std::lower_bound(axis.begin(), axis.end(), d) - axis.begin());
      if (hint >= n || axis[hint] != d) throw InvalidOperationError("A row's date is missing from the analysis dates.");
    }
    out[k] = static_cast<int32_t>(hint);
  }
  return indexes;
}

}  // namespace

NativeLoadedStatePtr ArrowSessionRunner::BuildLoadedState(const ImportedWorkspace& imported,
                                                          std::string_view dateColumn,
                                                          std::string_view instrumentColumn) {
  if (!imported.Workspace) throw ArgumentNullError("imported");
  const FactorWorkspace& workspace = *imported.Workspace;
  auto state = std::make_shared<NativeLoadedState>();
  state->Workspace = imported.Workspace;
  state->DateColumn = std::string(dateColumn);
  state->InstrumentColumn = std::string(instrumentColumn);

  state->Instruments = workspace.Instruments();
  std::sort(state->Instruments.begin(), state->Instruments.end(),
            [](const std::string& a, const std::string& b) { return CompareOrdinal(a, b) < 0; });
  const size_t count = state->Instruments.size();
  // Instrument positions are stored per row as int32_t, so the count has to fit that type.
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw InvalidDataError("Too many instruments.");
  state->InstrumentData.reserve(count);
  state->RowOffsets.reserve(count);
  state->RowCounts.reserve(count);
  int64_t total = 0;
  for (const std::string& name : state->Instruments) {
    const FactorDataPtr& data = workspace.Get(name);
    // The fill below copies as many dates as the array holds into a range sized by Length(), so a
    // mismatch would leave a gap or run into the next instrument's rows.
    if (data->Dates().IsNull() || data->Dates().Size() != data->Length())
      throw InvalidOperationError("Instrument '" + name + "' has no date for every row.");
    state->InstrumentData.push_back(data);
    // The offset is the total before this instrument is added: lengths 3, 0 and 2 give offsets 0,
    // 3 and 3, and a total of 5. The cast cannot overflow because the previous pass has already
    // checked the total.
    state->RowOffsets.push_back(static_cast<int32_t>(total));
    state->RowCounts.push_back(data->Length());
    total += data->Length();
    if (total > std::numeric_limits<int32_t>::max())
      throw InvalidDataError("The loaded panel holds more than 2147483647 rows.");
  }
  state->TotalRows = static_cast<int32_t>(total);

  const bool parallel = total >= kParallelRows;
  state->RowDates.resize(static_cast<size_t>(total));
  state->RowInstruments.resize(static_cast<size_t>(total));
  RunImportTasks(static_cast<int64_t>(count), parallel, [&](int64_t k) {
    const size_t i = static_cast<size_t>(k);
    const Array<DateTime>& dates = state->InstrumentData[i]->Dates();
    const size_t offset = static_cast<size_t>(state->RowOffsets[i]);
    std::copy(dates.begin(), dates.end(), state->RowDates.begin() + static_cast<ptrdiff_t>(offset));
    std::fill_n(state->RowInstruments.begin() + static_cast<ptrdiff_t>(offset), dates.Size(), static_cast<int32_t>(i));
  });

  state->AnalysisDates = SortedAnalysisDates(state->InstrumentData, parallel);
  // Instruments that share one date array share one index array: the first of them maps it.
  std::vector<size_t> owner(count);
  {
    std::unordered_map<const DateTime*, size_t> first;
    for (size_t i = 0; i < count; ++i) {
      const Array<DateTime>& dates = state->InstrumentData[i]->Dates();
      auto [it, added] = first.try_emplace(dates.Data(), i);
      // An equal pointer is not enough, since arrays of different length could start at the same
      // address; such an instrument maps its own dates. An owner always owns itself, so one lookup
      // reaches the mapped array.
      owner[i] = !added && state->InstrumentData[it->second]->Dates().Size() == dates.Size() ? it->second : i;
    }
  }
  state->RowDateIndexes.resize(count);
  RunImportTasks(static_cast<int64_t>(count), parallel, [&](int64_t k) {
    const size_t i = static_cast<size_t>(k);
    if (owner[i] == i) state->RowDateIndexes[i] = MapDates(state->InstrumentData[i]->Dates(), state->AnalysisDates);
  });
  // Kept out of the parallel loop, where an owner's indexes might not be ready yet when another
  // instrument asks for them.
  for (size_t i = 0; i < count; ++i)
    if (owner[i] != i) state->RowDateIndexes[i] = state->RowDateIndexes[owner[i]];
  return state;
}

// The position is not range-checked; it must be below the number of instruments in the state.
DoubleArray ArrowSessionRunner::EvaluateExpressionSeries(const NativeLoadedState& state, const CompiledFactor& compiled,
                                                         size_t instrument) {
  FactorValue value = compiled.Evaluate(state.InstrumentData[instrument], state.Workspace, std::nullopt, std::nullopt, false);
  return value.Kind == FactorValueKind::Bool ? CompiledFactor::ToDoubleArray(value.Bools) : std::move(value.Doubles);
}

// Evaluates in order on the calling thread; if one instrument throws, the series already collected
// are discarded.
std::vector<DoubleArray> ArrowSessionRunner::EvaluateExpressionSeriesByInstrument(const NativeLoadedState& state,
                                                                                  const CompiledFactor& compiled) {
  std::vector<DoubleArray> series;
  series.reserve(state.InstrumentData.size());
  for (size_t i = 0; i < state.InstrumentData.size(); ++i) series.push_back(EvaluateExpressionSeries(state, compiled, i));
  return series;
}

}  // namespace vantor
