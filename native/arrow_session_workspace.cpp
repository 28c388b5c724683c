/*
 * Turns buffered rows, one buffer per instrument, into a factor workspace. BuildWorkspaceWith
 * first puts each buffer in date order, then either keeps each instrument's own dates (jagged) or
 * places all instruments on one shared date axis with NaN in the gaps (union). The builders depend
 * on that order but do not check it, and they move the lists out of the buffers, so a buffer map
 * can be built from only once. Parallel tasks need no locks because each one writes only to its
 * own buffer or result slot.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>

#include "core/errors.h"
#include "core/text.h"
#include "native/arrow_session_import.h"
#include "native/arrow_session_runner.h"

namespace vantor {

// Equal neighbours count as sorted, so repeated dates alone do not trigger a sort. Empty and
// one-row lists are sorted.
bool ArrowSessionRunner::IsSortedByDate(std::span<const DateTime> dates) {
  for (size_t i = 1; i < dates.size(); ++i)
    if (dates[i] < dates[i - 1]) return false;
  return true;
}

// Sorts row numbers instead of rows, then applies the same order to the dates and to each value
// list so that rows stay together. Dates 3, 1, 3 give the order 1, 0, 2. Stability matters: the
// union build takes the last row of a repeated date, so equal dates must keep their arrival order.
void ArrowSessionRunner::StableSortByDate(InstrumentBuffer& buffer) {
  const DateList& dates = buffer.Dates;
  std::vector<int32_t> order(dates.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return dates[a] < dates[b]; });
  DateList sortedDates;
  sortedDates.resize(dates.size());
  for (size_t k = 0; k < order.size(); ++k) sortedDates[k] = dates[static_cast<size_t>(order[k])];
  // dates refers to this very list, so it can be replaced only once the order and the sorted copy
  // are complete.
  buffer.Dates = std::move(sortedDates);
  for (ValueList& values : buffer.Values) {
    ValueList sorted;
    sorted.resize(values.size());
    // Each value list must hold as many entries as there are dates, since the row numbers index it
    // directly.
    for (size_t k = 0; k < order.size(); ++k) sorted[k] = values[static_cast<size_t>(order[k])];
    values = std::move(sorted);
  }
}

// Compares each date only with the last one kept, so the input must be sorted: 1, 1, 2 gives 1, 2,
// but 1, 2, 1 would keep all three.
std::vector<DateTime> ArrowSessionRunner::BuildSortedUniqueDates(std::span<const DateTime> dates) {
  std::vector<DateTime> out;
  out.reserve(dates.size());
  for (DateTime d : dates)
    if (out.empty() || out.back() != d) out.push_back(d);
  return out;
}

// Both inputs must be sorted and free of repeats for the result to be so too. A date found in both
// is written once and passed in both: 1, 3 and 2, 3 give 1, 2, 3.
std::vector<DateTime> ArrowSessionRunner::MergeUnion(std::span<const DateTime> a, std::span<const DateTime> b) {
  if (a.empty()) return {b.begin(), b.end()};
  if (b.empty()) return {a.begin(), a.end()};
  std::vector<DateTime> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      out.push_back(a[i++]);
    } else if (b[j] < a[i]) {
      out.push_back(b[j++]);
    } else {
      out.push_back(a[i]);
      ++i;
      ++j;
    }
  }
  // The loop ends when one input runs out, so at most one of these two appends adds anything.
  out.insert(out.end(), a.begin() + static_cast<ptrdiff_t>(i), a.end());
  out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(j), b.end());
  out.shrink_to_fit();
  return out;
}

namespace {

// Buffer indexes in ordinal order of their names.
std::vector<size_t> OrdinalOrder(const InstrumentBufferMap& buffers) {
  std::vector<size_t> order(buffers.Size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return CompareOrdinal(buffers.At(a).Name, buffers.At(b).Name) < 0; });
  return order;
}

// Hands a row list's block to a shared column without copying its elements (only trimming spare
// capacity, in place where the allocator can).
template <class T>
Array<T> ToArray(RowList<T>&& list) {
  const auto n = static_cast<int32_t>(list.size());
  std::shared_ptr<T> block = list.Release();
  // Taken in its own statement because the order in which call arguments are evaluated is not
  // fixed: block could already be empty if get() were called beside the move.
  const T* data = block.get();
  return Array<T>::Wrap(std::move(block), data, n);
}

template <class T>
Array<T> ToArray(std::vector<T>&& list) {
  if (list.capacity() > list.size()) list.shrink_to_fit();
  // The vector moves into a shared holder that the array keeps as its owner. The element pointer
  // is read from the holder, after the move.
  auto holder = std::make_shared<std::vector<T>>(std::move(list));
  return Array<T>::Wrap(holder, holder->data(), static_cast<int32_t>(holder->size()));
}

}  // namespace

namespace {

// Estimates the work as rows times columns, with one more column for the dates: 1,000 rows and 4
// fields make 5,000 cells. The result decides whether tasks run in parallel.
int64_t Cells(const InstrumentBufferMap& buffers, size_t fields) {
  int64_t rows = 0;
  for (size_t i = 0; i < buffers.Size(); ++i) rows += static_cast<int64_t>(buffers.At(i).Dates.size());
  return rows * static_cast<int64_t>(fields + 1);
}

// Each instrument's data is built on its own (in parallel when there is enough of it) and added in
// ordinal order afterwards; a failure is the one the first instrument in that order meets.
template <class Build>
std::shared_ptr<FactorWorkspace> BuildInOrder(InstrumentBufferMap& buffers, WorkspaceCrossInstrumentMode mode,
                                              bool parallel, Build&& build) {
  const std::vector<size_t> order = OrdinalOrder(buffers);
  std::vector<FactorDataPtr> data(order.size());
  std::vector<std::exception_ptr> failures(order.size());
  // k is a position in name order, not a buffer index. Exceptions are stored by position instead
  // of leaving the task, so which error is reported does not depend on timing.
  RunImportTasks(static_cast<int64_t>(order.size()), parallel, [&](int64_t k) {
    try {
      data[static_cast<size_t>(k)] = build(buffers.At(order[static_cast<size_t>(k)]));
    } catch (...) {
      failures[static_cast<size_t>(k)] = std::current_exception();
    }
  });
  auto workspace = std::make_shared<FactorWorkspace>(mode);
  for (size_t k = 0; k < order.size(); ++k) {
    if (failures[k]) std::rethrow_exception(failures[k]);
    const InstrumentBuffer& b = buffers.At(order[k]);
    workspace->Add(b.Name, std::move(data[k]));
  }
  return workspace;
}

// Repeated dates stay as separate rows here. Each buffer's value lists must follow the order of
// sourceFields, because names and columns are paired by index.
std::shared_ptr<FactorWorkspace> BuildJagged(InstrumentBufferMap& buffers, const std::vector<std::string>& sourceFields,
                                             bool parallel) {
  return BuildInOrder(buffers, WorkspaceCrossInstrumentMode::Jagged, parallel, [&](InstrumentBuffer& b) {
    FieldList fields;
    fields.reserve(sourceFields.size());
    for (size_t f = 0; f < sourceFields.size(); ++f) fields.emplace_back(sourceFields[f], ToArray(std::move(b.Values[f])));
    Array<DateTime> dates = ToArray(std::move(b.Dates));
    // The name is not moved out, because BuildInOrder reads it again when adding the result to the
    // workspace.
    return std::make_shared<const FactorData>(fields, b.Name, std::move(dates));
  });
}

std::shared_ptr<FactorWorkspace> BuildUnion(InstrumentBufferMap& buffers, const std::vector<std::string>& sourceFields,
                                            bool parallel) {
  // The sorted, distinct union of every instrument's dates. Merging instrument by instrument costs
  // instruments x axis when calendars differ; one sort of all distinct dates per instrument does not.
  // An instrument on the first one's calendar adds nothing.
  const size_t count = buffers.Size();
  std::vector<DateTime> first = count > 0 ? ArrowSessionRunner::BuildSortedUniqueDates(buffers.At(0).Dates)
                                          : std::vector<DateTime>{};
  std::vector<std::vector<DateTime>> others(count);
  RunImportTasks(static_cast<int64_t>(count), parallel, [&](int64_t i) {
    // The first instrument's dates are already in first.
    if (i == 0) return;
    const DateList& dates = buffers.At(static_cast<size_t>(i)).Dates;
    if (std::equal(dates.begin(), dates.end(), first.begin(), first.end())) return;
    std::vector<DateTime> unique = ArrowSessionRunner::BuildSortedUniqueDates(dates);
    // Catches an instrument that differs from the first only by repeats: 1, 2, 2 fails the
    // comparison above against 1, 2 but is equal once made distinct.
    if (unique != first) others[static_cast<size_t>(i)] = std::move(unique);
  });
  std::vector<DateTime> axis = std::move(first);
  for (std::vector<DateTime>& unique : others) {
    axis.insert(axis.end(), unique.begin(), unique.end());
    unique = {};
  }
  // With 1, 3 in first and 2, 3 from another instrument, the list 1, 3, 2, 3 becomes 1, 2, 3, 3
  // and then 1, 2, 3.
  std::sort(axis.begin(), axis.end());
  axis.erase(std::unique(axis.begin(), axis.end()), axis.end());
  const int64_t axisLength = static_cast<int64_t>(axis.size());
  // Dividing avoids an overflowing product, and the first test avoids dividing by zero. With 1,000
  // dates, up to 2,147,483 instruments pass. The check also guarantees that the axis length fits
  // the int32 sizes used below.
  if (axisLength > 0 && static_cast<int64_t>(count) > std::numeric_limits<int32_t>::max() / axisLength)
    throw InvalidDataError("Union alignment of " + std::to_string(count) + " instruments over " +
                           std::to_string(axisLength) + " dates would hold more than 2147483647 rows.");
  Array<DateTime> shared = ToArray(std::move(axis));
  const int32_t n = shared.Size();
  const DateTime* dates = shared.Data();
  return BuildInOrder(buffers, WorkspaceCrossInstrumentMode::Union, parallel, [&](InstrumentBuffer& b) {
    const size_t rows = b.Dates.size();
    FieldList fields;
    fields.reserve(sourceFields.size());
    bool repeats = false;
    // Comparing neighbours is enough because the dates are sorted.
    for (size_t r = 1; r < rows && !repeats; ++r) repeats = b.Dates[r] == b.Dates[r - 1];
    if (!repeats) {
      // One row per date: each row moves to its date's place on the axis, within its own list (from
      // the back, so that no row is overwritten before it has moved), and the gaps become NaN. A full
      // calendar moves nothing.
      std::vector<int32_t> place(rows);
      size_t k = 0;
      // Each row's date is on the axis, so the inner search ends, and k only moves forward. On the
      // axis 1, 2, 3, 5 the rows 2, 5 get places 1, 3.
      for (size_t r = 0; r < rows; ++r) {
        while (dates[k] < b.Dates[r]) ++k;
        place[r] = static_cast<int32_t>(k++);
      }
      for (size_t f = 0; f < sourceFields.size(); ++f) {
        ValueList& list = b.Values[f];
        // Without repeats, as many rows as axis dates means the two calendars are the same.
        if (rows != static_cast<size_t>(n)) {
          list.resize(static_cast<size_t>(n));
          double* column = list.data();
          int64_t next = n;  // places at and after next are done
          // A row's place is never before its row number, so writes reach only rows already moved.
          // Values 7, 8 with places 1, 3 on four dates: 8 goes to 3, NaN to 2, 7 to 1, and the
          // loop after this one puts NaN at 0. With no rows, that loop fills the whole column.
          for (size_t r = rows; r-- > 0;) {
            const int64_t to = place[r];
            for (int64_t g = to + 1; g < next; ++g) column[g] = std::numeric_limits<double>::quiet_NaN();
            column[to] = column[r];
            next = to;
          }
          for (int64_t g = 0; g < next; ++g) column[g] = std::numeric_limits<double>::quiet_NaN();
        }
        fields.emplace_back(sourceFields[f], ToArray(std::move(list)));
      }
    } else {
      // Repeated dates can make the rows outnumber the axis, so they are copied into new columns
      // instead of moved in place.
      std::vector<double*> columns(sourceFields.size());
      for (size_t f = 0; f < sourceFields.size(); ++f) {
        fields.emplace_back(sourceFields[f], DoubleArray::Allocate(n, columns[f]));
        // Filling with NaN first lets the loop below simply skip dates without a row.
        std::fill(columns[f], columns[f] + n, std::numeric_limits<double>::quiet_NaN());
      }
      size_t r = 0;
      // On the axis 1, 2, 3, rows dated 1, 1, 3 with values 4, 5, 6 give 5, NaN, 6.
      for (int32_t k = 0; k < n && r < rows; ++k) {
        DateTime d = dates[k];
        while (r < rows && b.Dates[r] < d) ++r;
        if (r >= rows || b.Dates[r] != d) continue;
        // Of several rows on one date, the last supplies the values.
        while (r + 1 < rows && b.Dates[r + 1] == d) ++r;
        for (size_t f = 0; f < sourceFields.size(); ++f) columns[f][k] = b.Values[f][r];
        ++r;
      }
    }
    // The buffer is no longer needed; free it before more instruments' columns are allocated.
    b.Dates = {};
    for (ValueList& v : b.Values) v = {};
    return std::make_shared<const FactorData>(fields, b.Name, shared);
  });
}

}  // namespace

// Neither this nor BuildUnionWorkspace sorts, so the caller must pass buffers already in date
// order. Both run without parallel tasks.
std::shared_ptr<FactorWorkspace> ArrowSessionRunner::BuildJaggedWorkspace(InstrumentBufferMap& buffers,
                                                                          const std::vector<std::string>& sourceFields) {
  return BuildJagged(buffers, sourceFields, false);
}

std::shared_ptr<FactorWorkspace> ArrowSessionRunner::BuildUnionWorkspace(InstrumentBufferMap& buffers,
                                                                         const std::vector<std::string>& sourceFields) {
  return BuildUnion(buffers, sourceFields, false);
}

std::shared_ptr<FactorWorkspace> ArrowSessionRunner::BuildWorkspace(InstrumentBufferMap& buffers,
                                                                    const std::vector<std::string>& sourceFields,
                                                                    FactorPanelAlignmentMode alignmentMode,
                                                                    bool /*assumeContract*/) {
  return BuildWorkspaceWith(buffers, sourceFields, alignmentMode, ImportParallelism::Default());
}

std::shared_ptr<FactorWorkspace> BuildWorkspaceWith(InstrumentBufferMap& buffers,
                                                    const std::vector<std::string>& sourceFields,
                                                    FactorPanelAlignmentMode alignmentMode,
                                                    const ImportParallelism& parallelism) {
  // Decided once, before any list is moved out, and used for both the sorting and the building.
  const bool parallel = parallelism.Parallel(Cells(buffers, sourceFields.size()));
  // Sorted even under the contract: the contract only selects a faster reading of the rows and must
  // yield the same workspace; the sortedness test is one pass.
  RunImportTasks(static_cast<int64_t>(buffers.Size()), parallel, [&](int64_t i) {
    InstrumentBuffer& b = buffers.At(static_cast<size_t>(i));
    if (!ArrowSessionRunner::IsSortedByDate(b.Dates)) ArrowSessionRunner::StableSortByDate(b);
  });
  switch (alignmentMode) {
    case FactorPanelAlignmentMode::Union:
      return BuildUnion(buffers, sourceFields, parallel);
    case FactorPanelAlignmentMode::Jagged:
      return BuildJagged(buffers, sourceFields, parallel);
    default:
      throw ArgumentOutOfRangeError("alignmentMode");
  }
}

}  // namespace vantor
