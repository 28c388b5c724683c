/*
 * Filters a date column and its parallel series to the same rows: the predicate runs once per
 * position, and the recorded indexes then drive each copy, keeping dates and series aligned.
 */
#include "analysis/series_masking.h"

namespace vantor {

MaskedSeries SeriesMasking::KeepRowsWithIndexes(const Array<DateTime>& dates,
                                                const std::vector<const std::vector<double>*>& series,
                                                const std::function<bool(int32_t)>& predicate) {
  MaskedSeries out;
  for (int32_t i = 0; i < dates.Size(); ++i) {
    if (predicate(i)) out.Indexes.push_back(i);
  }
  std::vector<DateTime> kept;
  kept.reserve(out.Indexes.size());
  for (int32_t i : out.Indexes) kept.push_back(dates[i]);
  out.Dates = Array<DateTime>::FromVector(std::move(kept));
  out.Series.reserve(series.size());
  for (const std::vector<double>* s : series) {
    std::vector<double> rows;
    rows.reserve(out.Indexes.size());
    // The access is unchecked, so each series must extend past the last kept index.
    for (int32_t i : out.Indexes) rows.push_back((*s)[static_cast<size_t>(i)]);
    out.Series.push_back(std::move(rows));
  }
  return out;
}

}  // namespace vantor
