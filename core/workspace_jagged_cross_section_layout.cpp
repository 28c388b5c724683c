#include "core/workspace_jagged_cross_section_layout.h"

#include <algorithm>

#include "core/errors.h"

namespace vantor {

namespace {

constexpr const char* kNeedsDates = "Jagged cross-sectional operators require dates to be provided.";

const Array<DateTime>& DatesOf(const FactorData& data) {
  if (data.Dates().IsNull()) throw InvalidOperationError(kNeedsDates);
  return data.Dates();
}

// The distinct run dates of one instrument, ascending.
std::vector<int64_t> DistinctDates(const Array<DateTime>& dates) {
  std::vector<int64_t> out;
  bool ascending = true;
  for (int32_t k = 0; k < dates.Size(); ++k) {
    const int64_t t = dates[k].Ticks;
    if (!out.empty() && out.back() == t) continue;
    if (!out.empty() && out.back() > t) ascending = false;
    out.push_back(t);
  }
  if (!ascending) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

// Union of sorted distinct lists by pairwise merging: O(total * log(lists)) whatever the overlap.
std::vector<int64_t> MergeAll(std::vector<std::vector<int64_t>> lists) {
  if (lists.empty()) return {};
  while (lists.size() > 1) {
    std::vector<std::vector<int64_t>> next;
    next.reserve((lists.size() + 1) / 2);
    for (size_t i = 0; i + 1 < lists.size(); i += 2) {
      std::vector<int64_t> merged;
      merged.reserve(std::max(lists[i].size(), lists[i + 1].size()));
      std::set_union(lists[i].begin(), lists[i].end(), lists[i + 1].begin(), lists[i + 1].end(),
                     std::back_inserter(merged));
      next.push_back(std::move(merged));
    }
    if (lists.size() % 2 == 1) next.push_back(std::move(lists.back()));
    lists = std::move(next);
  }
  return std::move(lists.front());
}

// True when the instrument's runs ascend and every run date is already in all (sorted, distinct): the
// usual case of instruments on one calendar, checked without copying anything.
bool CoveredAscending(const Array<DateTime>& dates, const std::vector<int64_t>& all) {
  size_t p = 0;
  int64_t previous = std::numeric_limits<int64_t>::min();
  for (int32_t k = 0; k < dates.Size(); ++k) {
    const int64_t t = dates[k].Ticks;
    if (k > 0 && t == previous) continue;
    if (k > 0 && t < previous) return false;
    while (p < all.size() && all[p] < t) ++p;
    if (p == all.size() || all[p] != t) return false;
    previous = t;
  }
  return true;
}

// The distinct dates of every instrument, ascending.
std::vector<int64_t> UnionOfDates(const std::vector<FactorDataPtr>& datas) {
  constexpr int kDirectMerges = 16;  // then the rest is merged pairwise, so the cost never turns quadratic
  std::vector<int64_t> all;
  std::vector<std::vector<int64_t>> pending;
  int merges = 0;
  for (const auto& data : datas) {
    const Array<DateTime>& dates = DatesOf(*data);
    if (CoveredAscending(dates, all)) continue;
    std::vector<int64_t> list = DistinctDates(dates);
    if (merges < kDirectMerges) {
      std::vector<int64_t> merged;
      merged.reserve(all.size() + list.size());
      std::set_union(all.begin(), all.end(), list.begin(), list.end(), std::back_inserter(merged));
      all = std::move(merged);
      ++merges;
    } else {
      pending.push_back(std::move(list));
    }
  }
  if (!pending.empty()) {
    pending.push_back(std::move(all));
    all = MergeAll(std::move(pending));
  }
  return all;
}

// Visits every run [start, end) of the instrument with its bucket. Runs usually arrive in ascending
// order, so the bucket after the previous one is tried before a binary search.
template <class Fn>
void ForEachRun(const Array<DateTime>& dates, const std::vector<int64_t>& buckets, Fn&& fn) {
  const int32_t n = dates.Size();
  size_t hint = 0;
  int32_t k = 0;
  while (k < n) {
    const int64_t t = dates[k].Ticks;
    int32_t j = k + 1;
    while (j < n && dates[j].Ticks == t) ++j;
    size_t b = hint;
    for (int step = 0; step < 4 && b < buckets.size() && buckets[b] < t; ++step) ++b;
    if (b >= buckets.size() || buckets[b] != t) {
      auto from = b < buckets.size() && buckets[b] < t ? buckets.begin() + static_cast<ptrdiff_t>(b) : buckets.begin();
      b = static_cast<size_t>(std::lower_bound(from, buckets.end(), t) - buckets.begin());
    }
    fn(static_cast<int32_t>(b), k, j);
    hint = b + 1;
    k = j;
  }
}

}  // namespace

int32_t WorkspaceJaggedCrossSectionLayout::Layout::IndexOf(std::string_view name) const {
  const int32_t* hit = IndexByInstrument->Find(name);
  return hit == nullptr ? -1 : *hit;
}

WorkspaceJaggedCrossSectionLayout::LayoutPtr WorkspaceJaggedCrossSectionLayout::EmptyLayout() {
  auto layout = std::make_shared<Layout>();
  WorkspaceMetadata empty = WorkspaceMetadata::Empty();
  layout->Instruments = empty.Instruments;
  layout->Datas = empty.Datas;
  layout->IndexByInstrument = empty.IndexByInstrument;
  layout->BucketOffsets = {0};
  return layout;
}

WorkspaceJaggedCrossSectionLayout::LayoutPtr WorkspaceJaggedCrossSectionLayout::Get(const FactorWorkspace* workspace) {
  if (workspace == nullptr || workspace->Mode() != WorkspaceCrossInstrumentMode::Jagged)
    throw InvalidOperationError("Jagged cross-section layout requires a jagged-projected workspace.");
  return workspace->Attached<LayoutCache>().Get(*workspace);
}

WorkspaceJaggedCrossSectionLayout::LayoutPtr WorkspaceJaggedCrossSectionLayout::LayoutCache::Get(
    const FactorWorkspace& workspace) {
  std::lock_guard lock(mutex_);
  if (workspace.Version() != builtVersion_) {
    layout_ = Build(workspace);  // a failure keeps the previous layout and version
    builtVersion_ = workspace.Version();
  }
  return layout_;
}

WorkspaceJaggedCrossSectionLayout::LayoutPtr WorkspaceJaggedCrossSectionLayout::Build(
    const FactorWorkspace& workspace) {
  WorkspaceMetadata metadata = WorkspaceDateProjection::GetMetadata(workspace);
  const auto& datas = *metadata.Datas;
  auto layout = std::make_shared<Layout>();
  layout->Instruments = metadata.Instruments;
  layout->Datas = metadata.Datas;
  layout->IndexByInstrument = metadata.IndexByInstrument;

  const std::vector<int64_t> buckets = UnionOfDates(datas);

  std::vector<int64_t> counts(buckets.size(), 0);
  int64_t total = 0;
  for (const auto& data : datas)
    ForEachRun(data->Dates(), buckets, [&](int32_t b, int32_t, int32_t) {
      ++counts[static_cast<size_t>(b)];
      ++total;
    });
  if (total > std::numeric_limits<int32_t>::max()) throw OverflowError("Arithmetic operation resulted in an overflow.");

  layout->BucketOffsets.resize(buckets.size() + 1);
  int32_t offset = 0, maxSize = 0;
  for (size_t b = 0; b < buckets.size(); ++b) {
    layout->BucketOffsets[b] = offset;
    offset += static_cast<int32_t>(counts[b]);
    maxSize = std::max(maxSize, static_cast<int32_t>(counts[b]));
  }
  layout->BucketOffsets[buckets.size()] = offset;
  layout->MaxBucketSize = maxSize;

  layout->Entries.resize(static_cast<size_t>(total));
  std::vector<int32_t> cursor(layout->BucketOffsets.begin(), layout->BucketOffsets.end() - 1);
  for (size_t i = 0; i < datas.size(); ++i)
    ForEachRun(datas[i]->Dates(), buckets, [&](int32_t b, int32_t start, int32_t end) {
      layout->Entries[static_cast<size_t>(cursor[static_cast<size_t>(b)]++)] =
          JaggedBucketEntry{static_cast<int32_t>(i), start, end, end - 1};
    });
  return layout;
}

}  // namespace vantor
