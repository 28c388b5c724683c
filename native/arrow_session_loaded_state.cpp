#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/errors.h"
#include "core/text.h"
#include "native/arrow_session_runner.h"

namespace vantor {

std::vector<DateTime> ArrowSessionRunner::BuildSortedAnalysisDates(std::span<const FactorDataPtr> data) {
  // One sort of every instrument's distinct dates; instruments that share a date array (union
  // alignment) or repeat the previous calendar add nothing.
  std::vector<DateTime> all;
  const DateTime* lastData = nullptr;
  int32_t lastSize = -1;
  std::vector<DateTime> previous;
  for (const FactorDataPtr& d : data) {
    const Array<DateTime>& dates = d->Dates();
    if (dates.IsNull() || dates.Size() == 0) continue;
    if (dates.Data() == lastData && dates.Size() == lastSize) continue;
    lastData = dates.Data();
    lastSize = dates.Size();
    std::vector<DateTime> unique = BuildSortedUniqueDates(dates.Span());
    if (unique == previous) continue;
    all.insert(all.end(), unique.begin(), unique.end());
    previous = std::move(unique);
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

namespace {

// Position of each date in the ascending analysis dates; consecutive rows usually sit on the same or the
// next date, so that is tried before a binary search.
Array<int32_t> MapDates(const Array<DateTime>& dates, const std::vector<DateTime>& axis) {
  int32_t* out;
  Array<int32_t> indexes = Array<int32_t>::Allocate(dates.Size(), out);
  const size_t n = axis.size();
  size_t hint = 0;
  for (int32_t k = 0; k < dates.Size(); ++k) {
    DateTime d = dates[k];
    if (hint < n && axis[hint] == d) {
    } else if (hint + 1 < n && axis[hint + 1] == d) {
      ++hint;
    } else {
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
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw InvalidDataError("Too many instruments.");
  state->InstrumentData.reserve(count);
  state->RowOffsets.reserve(count);
  state->RowCounts.reserve(count);
  int64_t total = 0;
  for (const std::string& name : state->Instruments) {
    const FactorDataPtr& data = workspace.Get(name);
    if (data->Dates().IsNull() || data->Dates().Size() != data->Length())
      throw InvalidOperationError("Instrument '" + name + "' has no date for every row.");
    state->InstrumentData.push_back(data);
    state->RowOffsets.push_back(static_cast<int32_t>(total));
    state->RowCounts.push_back(data->Length());
    total += data->Length();
    if (total > std::numeric_limits<int32_t>::max())
      throw InvalidDataError("The loaded panel holds more than 2147483647 rows.");
  }
  state->TotalRows = static_cast<int32_t>(total);

  state->RowDates.resize(static_cast<size_t>(total));
  state->RowInstruments.resize(static_cast<size_t>(total));
  for (size_t i = 0; i < count; ++i) {
    const Array<DateTime>& dates = state->InstrumentData[i]->Dates();
    const size_t offset = static_cast<size_t>(state->RowOffsets[i]);
    std::copy(dates.begin(), dates.end(), state->RowDates.begin() + static_cast<ptrdiff_t>(offset));
    std::fill_n(state->RowInstruments.begin() + static_cast<ptrdiff_t>(offset), dates.Size(), static_cast<int32_t>(i));
  }

  state->AnalysisDates = BuildSortedAnalysisDates(state->InstrumentData);
  state->RowDateIndexes.reserve(count);
  std::unordered_map<const DateTime*, Array<int32_t>> shared;
  for (size_t i = 0; i < count; ++i) {
    const Array<DateTime>& dates = state->InstrumentData[i]->Dates();
    auto it = shared.find(dates.Data());
    if (it != shared.end() && it->second.Size() == dates.Size()) {
      state->RowDateIndexes.push_back(it->second);
      continue;
    }
    Array<int32_t> indexes = MapDates(dates, state->AnalysisDates);
    shared[dates.Data()] = indexes;
    state->RowDateIndexes.push_back(std::move(indexes));
  }
  return state;
}

DoubleArray ArrowSessionRunner::EvaluateExpressionSeries(const NativeLoadedState& state, const CompiledFactor& compiled,
                                                         size_t instrument) {
  FactorValue value = compiled.Evaluate(state.InstrumentData[instrument], state.Workspace, std::nullopt, std::nullopt, false);
  return value.Kind == FactorValueKind::Bool ? CompiledFactor::ToDoubleArray(value.Bools) : std::move(value.Doubles);
}

std::vector<DoubleArray> ArrowSessionRunner::EvaluateExpressionSeriesByInstrument(const NativeLoadedState& state,
                                                                                  const CompiledFactor& compiled) {
  std::vector<DoubleArray> series;
  series.reserve(state.InstrumentData.size());
  for (size_t i = 0; i < state.InstrumentData.size(); ++i) series.push_back(EvaluateExpressionSeries(state, compiled, i));
  return series;
}

}  // namespace vantor
