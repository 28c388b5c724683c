#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/array.h"
#include "core/date_time.h"

namespace vantor {

struct MaskedSeries {
  Array<DateTime> Dates;
  // The kept rows of every series, in the order the series were given.
  std::vector<std::vector<double>> Series;
  // The kept positions, ascending.
  std::vector<int32_t> Indexes;
};

struct SeriesMasking {
  // Keeps the positions i (ascending) for which predicate(i) holds.
  static MaskedSeries KeepRowsWithIndexes(const Array<DateTime>& dates,
                                          const std::vector<const std::vector<double>*>& series,
                                          const std::function<bool(int32_t)>& predicate);
};

}  // namespace vantor
