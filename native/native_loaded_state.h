#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/date_time.h"
#include "core/factor_data.h"

namespace vantor {

// A handle's loaded dataset flattened for export and analysis. Immutable once built and shared by the
// handle, its result streams and the analysis calls, so any number of readers may use it at once.
struct NativeLoadedState {
  FactorWorkspacePtr Workspace;
  std::string DateColumn;
  std::string InstrumentColumn;
  // Instrument names in ordinal order, and their data in the same order.
  std::vector<std::string> Instruments;
  std::vector<FactorDataPtr> InstrumentData;
  // Flat rows are instrument-major: instrument i owns rows RowOffsets[i] .. RowOffsets[i] + RowCounts[i] - 1.
  std::vector<int32_t> RowOffsets;
  std::vector<int32_t> RowCounts;
  std::vector<DateTime> RowDates;
  // The instrument of each flat row, as its index in Instruments (the name is Instruments[index]).
  std::vector<int32_t> RowInstruments;
  // Every date of every instrument, distinct and ascending.
  std::vector<DateTime> AnalysisDates;
  // Per instrument, the position of each row's date in AnalysisDates; instruments that share one date
  // array share one index array.
  std::vector<Array<int32_t>> RowDateIndexes;
  int32_t TotalRows = 0;
};

using NativeLoadedStatePtr = std::shared_ptr<const NativeLoadedState>;

}  // namespace vantor
