#include "core/workspace_jagged_cross_section_layout.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <cstdlib>
#include <new>

#include "core/errors.h"

namespace vantor {

namespace {

constexpr const char* kNeedsDates = "Jagged cross-sectional operators require dates to be provided.";
// Workspaces with fewer rows are built on the calling thread.
constexpr int64_t kParallelRows = 250000;

// fn(begin, end) over [0, count), split across the workers when parallel. Isolated: the build runs under
// the layout lock, so a waiting thread must not pick up outside work that could want the same lock.
template <class Fn>
void ForRanges(size_t count, bool parallel, Fn&& fn) {
  if (!parallel || count < 2) {
    fn(size_t{0}, count);
    return;
  }
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count),
                      [&](const tbb::blocked_range<size_t>& r) { fn(r.begin(), r.end()); });
  });
}

const Array<DateTime>& DatesOf(const FactorData& data) {
  if (data.Dates().IsNull()) throw InvalidOperationError(kNeedsDates);
  return data.Dates();
}

// The distinct run dates of one instrument, ascending; ascending tells whether the rows were.
std::vector<int64_t> DistinctDates(const Array<DateTime>& dates, bool& ascending) {
  std::vector<int64_t> out;
  ascending = true;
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
// usual case of instruments on one calendar, checked without copying anything. strict tells, when true
// is returned, whether no date repeats.
bool CoveredAscending(const Array<DateTime>& dates, const std::vector<int64_t>& all, bool& strict) {
  strict = true;
  if (dates.Size() == 0) return true;
  // A late listing starts far into the calendar: find the start instead of walking to it.
  size_t p = static_cast<size_t>(std::lower_bound(all.begin(), all.end(), dates[0].Ticks) - all.begin());
  // Most often the rows are the calendar's dates from there on, one each: compared in one straight pass.
  const size_t n = static_cast<size_t>(dates.Size());
  if (p + n <= all.size()) {
    // Branch-free over plain arrays, so that the compiler compares several dates per instruction.
    const DateTime* d = dates.Data();
    const int64_t* a = all.data() + p;
    uint64_t differ = 0;
    for (size_t k = 0; k < n; ++k) differ |= static_cast<uint64_t>(d[k].Ticks ^ a[k]);
    if (differ == 0) return true;
  }
  int64_t previous = std::numeric_limits<int64_t>::min();
  for (int32_t k = 0; k < dates.Size(); ++k) {
    const int64_t t = dates[k].Ticks;
    if (k > 0 && t == previous) {
      strict = false;
      continue;
    }
    if (k > 0 && t < previous) return false;
    while (p < all.size() && all[p] < t) ++p;
    if (p == all.size() || all[p] != t) return false;
    previous = t;
  }
  return true;
}

// The distinct dates of every instrument, ascending; whether every instrument's rows ascend, and which
// ones ascend strictly (strict[i], for the instruments of the range).
std::vector<int64_t> UnionOfDates(const std::vector<FactorDataPtr>& datas, size_t begin, size_t end, bool& ascending,
                                  std::vector<char>& strict) {
  ascending = true;
  constexpr int kDirectMerges = 16;  // then the rest is merged pairwise, so the cost never turns quadratic
  std::vector<int64_t> all;
  std::vector<std::vector<int64_t>> pending;
  int merges = 0;
  for (size_t i = begin; i < end; ++i) {
    const Array<DateTime>& dates = DatesOf(*datas[i]);
    bool rowsStrict;
    if (CoveredAscending(dates, all, rowsStrict)) {
      strict[i] = rowsStrict;
      continue;
    }
    bool rowsAscend;
    std::vector<int64_t> list = DistinctDates(dates, rowsAscend);
    ascending = ascending && rowsAscend;
    strict[i] = rowsAscend && list.size() == static_cast<size_t>(dates.Size());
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

// Chunks of instruments merged on their own, then together.
std::vector<int64_t> ParallelUnionOfDates(const std::vector<FactorDataPtr>& datas, bool parallel, bool& ascending,
                                          std::vector<char>& strict) {
  const size_t n = datas.size();
  strict.assign(n, 0);
  const size_t chunks = parallel ? std::min<size_t>(64, n / 16) : 1;
  if (chunks <= 1) return UnionOfDates(datas, 0, n, ascending, strict);
  std::vector<std::vector<int64_t>> parts(chunks);
  std::vector<char> ascends(chunks);
  ForRanges(chunks, true, [&](size_t b, size_t e) {
    for (size_t c = b; c < e; ++c) {
      bool a;
      parts[c] = UnionOfDates(datas, c * n / chunks, (c + 1) * n / chunks, a, strict);
      ascends[c] = a;
    }
  });
  ascending = std::all_of(ascends.begin(), ascends.end(), [](char a) { return a != 0; });
  return MergeAll(std::move(parts));
}

// Visits every run [start, end) of rows [from, to) with its bucket. Runs usually arrive in ascending
// order, so the bucket after the previous one is tried before a binary search.
template <class Fn>
void ForEachRun(const DateTime* dates, int32_t from, int32_t to, size_t hint, const std::vector<int64_t>& buckets,
                Fn&& fn) {
  const int32_t n = to;
  int32_t k = from;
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
template <class Fn>
void ForEachRun(const Array<DateTime>& dates, const std::vector<int64_t>& buckets, Fn&& fn) {
  ForEachRun(dates.Data(), 0, dates.Size(), 0, buckets, fn);
}

using Layout = WorkspaceJaggedCrossSectionLayout::Layout;
using Entry = WorkspaceJaggedCrossSectionLayout::JaggedBucketEntry;

// Room in EntryOfRow for the rows of every instrument that is not placed by its first bucket.
void SizeEntryOfRow(Layout& layout, const std::vector<FactorDataPtr>& datas) {
  layout.RowOffsets.resize(datas.size() + 1);
  int64_t rows = 0;
  for (size_t i = 0; i < datas.size(); ++i) {
    layout.RowOffsets[i] = rows;
    if (layout.FirstBucket[i] < 0) rows += datas[i]->Length();
  }
  layout.RowOffsets[datas.size()] = rows;
  layout.EntryOfRow.resize(static_cast<size_t>(rows));
}

void SetBucketOffsets(Layout& layout, const std::vector<int64_t>& counts) {
  int64_t total = 0;
  for (int64_t c : counts) total += c;
  if (total > std::numeric_limits<int32_t>::max()) throw OverflowError("Arithmetic operation resulted in an overflow.");
  layout.BucketOffsets.resize(counts.size() + 1);
  int32_t offset = 0, maxSize = 0;
  for (size_t b = 0; b < counts.size(); ++b) {
    layout.BucketOffsets[b] = offset;
    offset += static_cast<int32_t>(counts[b]);
    maxSize = std::max(maxSize, static_cast<int32_t>(counts[b]));
  }
  layout.BucketOffsets[counts.size()] = offset;
  layout.MaxBucketSize = maxSize;
}

// Any calendar, on the calling thread, in one block.
void BuildGeneral(Layout& layout, const std::vector<FactorDataPtr>& datas, const std::vector<int64_t>& buckets) {
  layout.FirstBucket.assign(datas.size(), -1);
  SizeEntryOfRow(layout, datas);
  std::vector<int64_t> counts(buckets.size(), 0);
  for (const auto& data : datas)
    ForEachRun(data->Dates(), buckets, [&](int32_t b, int32_t, int32_t) { ++counts[static_cast<size_t>(b)]; });
  SetBucketOffsets(layout, counts);
  std::vector<int32_t> cursor(layout.BucketOffsets.begin(), layout.BucketOffsets.end() - 1);
  for (size_t i = 0; i < datas.size(); ++i)
    ForEachRun(datas[i]->Dates(), buckets, [&](int32_t b, int32_t start, int32_t end) {
      const int32_t p = cursor[static_cast<size_t>(b)]++;
      std::fill(layout.EntryOfRow.begin() + layout.RowOffsets[i] + start,
                layout.EntryOfRow.begin() + layout.RowOffsets[i] + end, p);
    });
  const size_t n = datas.size();
  layout.BlockBuckets = {0, static_cast<int32_t>(buckets.size())};
  layout.BlockRowStarts.assign(2 * n, 0);
  for (size_t i = 0; i < n; ++i) layout.BlockRowStarts[n + i] = datas[i]->Length();
}

// Ascending calendars: counts, offsets and the entry of every row in parallel passes, the last one over
// blocks of buckets so that each pass writes to a few places at a time.
void BuildAscending(Layout& layout, const std::vector<FactorDataPtr>& datas, const std::vector<int64_t>& buckets,
                    const std::vector<char>& strict, bool parallel) {
  const size_t n = datas.size();
  const size_t nb = buckets.size();
  std::vector<const DateTime*> dates(n);
  for (size_t i = 0; i < n; ++i) dates[i] = datas[i]->Dates().Data();

  // The usual instrument lists every bucket of a stretch once (no gap, no repeated date): its row k lies in
  // bucket dense[i] + k, and the passes below need not read its dates again. Strictly ascending rows that
  // are as many as the buckets from their first date to their last are exactly those buckets. -1 for
  // the others.
  std::vector<int32_t> dense(n);
  ForRanges(n, parallel, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const int32_t len = datas[i]->Length();
      dense[i] = -1;
      if (len == 0) {
        dense[i] = 0;
      } else if (strict[i]) {
        const auto b0 = std::lower_bound(buckets.begin(), buckets.end(), dates[i][0].Ticks);
        const auto b1 = std::upper_bound(b0, buckets.end(), dates[i][len - 1].Ticks);
        if (b1 - b0 == len) dense[i] = static_cast<int32_t>(b0 - buckets.begin());
      }
    }
  });

  layout.FirstBucket = dense;
  SizeEntryOfRow(layout, datas);

  struct Counts {
    std::vector<int64_t> Direct, Steps;  // runs of sparse instruments; +1/-1 at the ends of dense stretches
  };
  tbb::enumerable_thread_specific<Counts> local(
      [nb] { return Counts{std::vector<int64_t>(nb, 0), std::vector<int64_t>(nb + 1, 0)}; });
  ForRanges(n, parallel, [&](size_t b, size_t e) {
    Counts& counts = local.local();
    for (size_t i = b; i < e; ++i) {
      if (dense[i] >= 0) {
        counts.Steps[static_cast<size_t>(dense[i])] += 1;
        counts.Steps[static_cast<size_t>(dense[i]) + static_cast<size_t>(datas[i]->Length())] -= 1;
        continue;
      }
      ForEachRun(dates[i], 0, datas[i]->Length(), 0, buckets,
                 [&](int32_t bucket, int32_t, int32_t) { ++counts.Direct[static_cast<size_t>(bucket)]; });
    }
  });
  std::vector<int64_t> counts(nb, 0), steps(nb + 1, 0);
  for (const auto& part : local)
    for (size_t b = 0; b < nb; ++b) counts[b] += part.Direct[b], steps[b] += part.Steps[b];
  int64_t level = 0;
  for (size_t b = 0; b < nb; ++b) counts[b] += (level += steps[b]);
  SetBucketOffsets(layout, counts);
  layout.BlockBuckets = {0};
  const int64_t blockEntries = WorkspaceJaggedCrossSectionLayout::BlockEntries(layout.BucketOffsets.back());
  int64_t inBlock = 0;
  for (size_t b = 0; b < nb; ++b) {
    inBlock += counts[b];
    if (inBlock >= blockEntries || b + 1 == nb) {
      layout.BlockBuckets.push_back(static_cast<int32_t>(b + 1));
      inBlock = 0;
    }
  }
  const size_t blocks = layout.BlockBuckets.size() - 1;
  layout.BlockRowStarts.resize((blocks + 1) * n);
  ForRanges(n, parallel, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (dense[i] >= 0) {
        for (size_t c = 0; c < blocks; ++c)
          layout.BlockRowStarts[c * n + i] = std::clamp(layout.BlockBuckets[c] - dense[i], 0, datas[i]->Length());
        layout.BlockRowStarts[blocks * n + i] = datas[i]->Length();
        continue;
      }
      const DateTime* from = dates[i];
      const DateTime* end = dates[i] + datas[i]->Length();
      for (size_t c = 0; c < blocks; ++c) {
        const int64_t first = buckets[static_cast<size_t>(layout.BlockBuckets[c])];
        from = std::lower_bound(from, end, first, [](const DateTime& d, int64_t t) { return d.Ticks < t; });
        layout.BlockRowStarts[c * n + i] = static_cast<int32_t>(from - dates[i]);
      }
      layout.BlockRowStarts[blocks * n + i] = datas[i]->Length();
    }
  });

  // Only the instruments not placed by their first bucket need the entry of each row; the others just
  // take their places in the buckets' counts.
  if (std::all_of(dense.begin(), dense.end(), [](int32_t d) { return d >= 0; })) return;
  constexpr size_t kAhead = 8;  // each instrument's stretch is short: request the next ones early
  ForRanges(blocks, parallel, [&](size_t cb, size_t ce) {
    std::vector<int32_t> cursor;
    for (size_t c = cb; c < ce; ++c) {
      const int32_t b0 = layout.BlockBuckets[c];
      cursor.assign(layout.BucketOffsets.begin() + b0, layout.BucketOffsets.begin() + layout.BlockBuckets[c + 1]);
      const int32_t* first = layout.BlockRowStarts.data() + c * n;
      const int32_t* last = first + n;
      for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n && dense[i + kAhead] < 0) {
          const size_t j = i + kAhead;
          const size_t bytes = static_cast<size_t>(std::max(last[j] - first[j], 0)) * sizeof(DateTime);
          for (size_t o = 0; o < bytes && o < 1024; o += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(dates[j] + first[j]) + o);
        }
        if (dense[i] >= 0) {
          int32_t* places = cursor.data() + (dense[i] + first[i] - b0);  // row k lies in bucket dense[i] + k
          for (int32_t k = 0; k < last[i] - first[i]; ++k) ++places[k];
          continue;
        }
        int32_t* rowEntry = layout.EntryOfRow.data() + layout.RowOffsets[i];
        ForEachRun(dates[i], first[i], last[i], static_cast<size_t>(b0), buckets,
                   [&](int32_t bucket, int32_t start, int32_t stop) {
                     std::fill(rowEntry + start, rowEntry + stop, cursor[static_cast<size_t>(bucket - b0)]++);
                   });
      }
    }
  });
}

}  // namespace

namespace {

constexpr size_t kPooledBytes = size_t{1} << 20;
constexpr size_t kRetainedBlocks = 4;

struct LayoutMemoryPool {
  std::mutex mutex;
  std::vector<std::pair<void*, size_t>> free;               // retained blocks and their sizes
  std::unordered_map<void*, size_t> outstanding;             // size of every block handed out
};
// Never destroyed: layouts released during static destruction still find it.
LayoutMemoryPool& Pool() {
  static auto* pool = new LayoutMemoryPool();
  return *pool;
}

}  // namespace

void* AllocateLayoutMemory(size_t bytes) {
  if (bytes < kPooledBytes) return ::operator new(bytes);
  LayoutMemoryPool& pool = Pool();
  std::lock_guard lock(pool.mutex);
  // The smallest retained block that fits without wasting more than half of it.
  size_t best = pool.free.size();
  for (size_t i = 0; i < pool.free.size(); ++i) {
    const size_t size = pool.free[i].second;
    if (size >= bytes && size / 2 <= bytes && (best == pool.free.size() || size < pool.free[best].second)) best = i;
  }
  std::pair<void*, size_t> block;
  if (best != pool.free.size()) {
    block = pool.free[best];
    pool.free.erase(pool.free.begin() + static_cast<ptrdiff_t>(best));
  } else {
    block = {::operator new(bytes), bytes};
  }
  try {
    pool.outstanding.emplace(block.first, block.second);
  } catch (...) {
    ::operator delete(block.first);
    throw;
  }
  return block.first;
}

void ReleaseLayoutMemory(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kPooledBytes) {
    ::operator delete(p);
    return;
  }
  LayoutMemoryPool& pool = Pool();
  std::lock_guard lock(pool.mutex);
  auto it = pool.outstanding.find(p);
  const size_t size = it == pool.outstanding.end() ? bytes : it->second;
  if (it != pool.outstanding.end()) pool.outstanding.erase(it);
  if (pool.free.size() >= kRetainedBlocks) {
    // Keep the larger blocks: drop the smallest of the retained ones and this one.
    auto smallest = std::min_element(pool.free.begin(), pool.free.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    if (smallest->second >= size) {
      ::operator delete(p);
      return;
    }
    ::operator delete(smallest->first);
    pool.free.erase(smallest);
  }
  try {
    pool.free.emplace_back(p, size);
  } catch (...) {
    ::operator delete(p);
  }
}

const WorkspaceJaggedCrossSectionLayout::Layout::EntryArray& WorkspaceJaggedCrossSectionLayout::Layout::Entries() const {
  std::call_once(entriesOnce_, [this] {
    EntryArray entries(static_cast<size_t>(EntryCount()));
    const size_t n = Datas ? Datas->size() : 0;
    // Instruments in order take the next place of each bucket they are in, as the build assigned them.
    std::vector<int32_t> cursor(BucketOffsets.begin(), BucketOffsets.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      const int32_t length = (*Datas)[i]->Length();
      if (FirstBucket[i] >= 0) {
        for (int32_t k = 0; k < length; ++k)
          entries[static_cast<size_t>(cursor[static_cast<size_t>(FirstBucket[i] + k)]++)] =
              JaggedBucketEntry{static_cast<int32_t>(i), k, k + 1, k};
        continue;
      }
      const int32_t* entryOf = EntryOfRow.data() + RowOffsets[i];
      for (int32_t k = 0; k < length;) {
        int32_t j = k + 1;
        while (j < length && entryOf[j] == entryOf[k]) ++j;
        const size_t b = static_cast<size_t>(std::upper_bound(BucketOffsets.begin(), BucketOffsets.end(), entryOf[k]) -
                                             BucketOffsets.begin()) - 1;
        ++cursor[b];
        entries[static_cast<size_t>(entryOf[k])] = JaggedBucketEntry{static_cast<int32_t>(i), k, j, j - 1};
        k = j;
      }
    }
    entries_ = std::move(entries);
  });
  return entries_;
}

int64_t WorkspaceJaggedCrossSectionLayout::BlockEntries(int64_t total) {
  const int64_t workers = std::max<int64_t>(
      1, std::min<int64_t>(tbb::this_task_arena::max_concurrency(),
                           static_cast<int64_t>(tbb::global_control::active_value(
                               tbb::global_control::max_allowed_parallelism))));
  return std::clamp<int64_t>(total / (2 * workers), 65536, 524288);
}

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
  layout->RowOffsets = {0};
  layout->BlockBuckets = {0};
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

  int64_t rows = 0;
  for (const auto& data : datas) rows += DatesOf(*data).Size();

  const bool parallel = rows >= kParallelRows;
  bool ascending;
  std::vector<char> strict;
  const std::vector<int64_t> buckets = ParallelUnionOfDates(datas, parallel, ascending, strict);
  if (ascending)
    BuildAscending(*layout, datas, buckets, strict, parallel);
  else
    BuildGeneral(*layout, datas, buckets);
  return layout;
}

}  // namespace vantor
