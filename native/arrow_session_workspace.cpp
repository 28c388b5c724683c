#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/errors.h"
#include "core/text.h"
#include "native/arrow_session_runner.h"

namespace vantor {

bool ArrowSessionRunner::IsSortedByDate(std::span<const DateTime> dates) {
  for (size_t i = 1; i < dates.size(); ++i)
    if (dates[i] < dates[i - 1]) return false;
  return true;
}

void ArrowSessionRunner::StableSortByDate(InstrumentBuffer& buffer) {
  const std::vector<DateTime>& dates = buffer.Dates;
  std::vector<int32_t> order(dates.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return dates[a] < dates[b]; });
  std::vector<DateTime> sortedDates(dates.size());
  for (size_t k = 0; k < order.size(); ++k) sortedDates[k] = dates[static_cast<size_t>(order[k])];
  buffer.Dates = std::move(sortedDates);
  for (ValueList& values : buffer.Values) {
    ValueList sorted(values.size());
    for (size_t k = 0; k < order.size(); ++k) sorted[k] = values[static_cast<size_t>(order[k])];
    values = std::move(sorted);
  }
}

std::vector<DateTime> ArrowSessionRunner::BuildSortedUniqueDates(std::span<const DateTime> dates) {
  std::vector<DateTime> out;
  out.reserve(dates.size());
  for (DateTime d : dates)
    if (out.empty() || out.back() != d) out.push_back(d);
  return out;
}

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

// Moves a row list into a shared column without copying its elements (only trimming spare capacity).
template <class List>
auto ToArray(List&& list) {
  using T = typename std::decay_t<List>::value_type;
  if (list.capacity() > list.size()) list.shrink_to_fit();
  auto holder = std::make_shared<std::decay_t<List>>(std::move(list));
  return Array<T>::Wrap(holder, holder->data(), static_cast<int32_t>(holder->size()));
}

}  // namespace

std::shared_ptr<FactorWorkspace> ArrowSessionRunner::BuildJaggedWorkspace(InstrumentBufferMap& buffers,
                                                                          const std::vector<std::string>& sourceFields) {
  auto workspace = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  for (size_t index : OrdinalOrder(buffers)) {
    InstrumentBuffer& b = buffers.At(index);
    FieldList fields;
    fields.reserve(sourceFields.size());
    for (size_t f = 0; f < sourceFields.size(); ++f) fields.emplace_back(sourceFields[f], ToArray(std::move(b.Values[f])));
    Array<DateTime> dates = ToArray(std::move(b.Dates));
    workspace->Add(b.Name, std::make_shared<const FactorData>(fields, b.Name, std::move(dates)));
  }
  return workspace;
}

std::shared_ptr<FactorWorkspace> ArrowSessionRunner::BuildUnionWorkspace(InstrumentBufferMap& buffers,
                                                                         const std::vector<std::string>& sourceFields) {
  // The sorted, distinct union of every instrument's dates. Merging instrument by instrument costs
  // instruments x axis when calendars differ; one sort of all distinct dates per instrument does not.
  std::vector<DateTime> axis;
  for (size_t i = 0; i < buffers.Size(); ++i) {
    std::vector<DateTime> unique = BuildSortedUniqueDates(buffers.At(i).Dates);
    if (i == 0) {
      axis = std::move(unique);
    } else if (!unique.empty() && !axis.empty() && unique.size() == axis.size() &&
               std::equal(unique.begin(), unique.end(), axis.begin())) {
      continue;  // the common case: the same calendar again
    } else {
      axis.insert(axis.end(), unique.begin(), unique.end());
    }
  }
  std::sort(axis.begin(), axis.end());
  axis.erase(std::unique(axis.begin(), axis.end()), axis.end());
  const int64_t axisLength = static_cast<int64_t>(axis.size());
  if (axisLength > 0 && static_cast<int64_t>(buffers.Size()) > std::numeric_limits<int32_t>::max() / axisLength)
    throw InvalidDataError("Union alignment of " + std::to_string(buffers.Size()) + " instruments over " +
                           std::to_string(axisLength) + " dates would hold more than 2147483647 rows.");
  Array<DateTime> shared = ToArray(std::move(axis));
  const int32_t n = shared.Size();
  const DateTime* dates = shared.Data();
  auto workspace = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
  for (size_t index : OrdinalOrder(buffers)) {
    InstrumentBuffer& b = buffers.At(index);
    std::vector<double*> columns(sourceFields.size());
    FieldList fields;
    fields.reserve(sourceFields.size());
    for (size_t f = 0; f < sourceFields.size(); ++f) {
      fields.emplace_back(sourceFields[f], DoubleArray::Allocate(n, columns[f]));
      std::fill(columns[f], columns[f] + n, std::numeric_limits<double>::quiet_NaN());
    }
    const size_t rows = b.Dates.size();
    size_t r = 0;
    for (int32_t k = 0; k < n && r < rows; ++k) {
      DateTime d = dates[k];
      while (r < rows && b.Dates[r] < d) ++r;
      if (r >= rows || b.Dates[r] != d) continue;
      // Of several rows on one date, the last supplies the values.
      while (r + 1 < rows && b.Dates[r + 1] == d) ++r;
      for (size_t f = 0; f < sourceFields.size(); ++f) columns[f][k] = b.Values[f][r];
      ++r;
    }
    // The buffer is no longer needed; free it before the next instrument's columns are allocated.
    b.Dates = {};
    for (ValueList& v : b.Values) v = {};
    workspace->Add(b.Name, std::make_shared<const FactorData>(fields, b.Name, shared));
  }
  return workspace;
}

std::shared_ptr<FactorWorkspace> ArrowSessionRunner::BuildWorkspace(InstrumentBufferMap& buffers,
                                                                    const std::vector<std::string>& sourceFields,
                                                                    FactorPanelAlignmentMode alignmentMode,
                                                                    bool /*assumeContract*/) {
  // Sorted even under the contract: the contract only selects a faster reading of the rows and must
  // yield the same workspace; the sortedness test is one pass.
  for (size_t i = 0; i < buffers.Size(); ++i)
    if (!IsSortedByDate(buffers.At(i).Dates)) StableSortByDate(buffers.At(i));
  switch (alignmentMode) {
    case FactorPanelAlignmentMode::Union:
      return BuildUnionWorkspace(buffers, sourceFields);
    case FactorPanelAlignmentMode::Jagged:
      return BuildJaggedWorkspace(buffers, sourceFields);
    default:
      throw ArgumentOutOfRangeError("alignmentMode");
  }
}

}  // namespace vantor
