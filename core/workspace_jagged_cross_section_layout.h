#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/factor_data.h"
#include "core/workspace_date_projection.h"

namespace vantor {

// Memory of large layout arrays: blocks of released layouts are kept (a few, for reuse by the next build)
// so that rebuilding for a new workspace does not fault in fresh pages; small requests go to the heap.
void* AllocateLayoutMemory(size_t bytes);
void ReleaseLayoutMemory(void* p, size_t bytes) noexcept;

// Leaves new elements uninitialised: the layout's large arrays are written once, in parallel passes, so
// zeroing them first would cost a sequential pass and fault every page on one thread.
template <class T>
struct UninitializedAllocator {
  using value_type = T;
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateLayoutMemory(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { ReleaseLayoutMemory(p, n * sizeof(T)); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  friend bool operator==(const UninitializedAllocator&, const UninitializedAllocator<U>&) {
    return true;
  }
};

class WorkspaceJaggedCrossSectionLayout {
 public:
  struct JaggedBucketEntry {
    int32_t InstrumentIndex;
    int32_t RowStart;
    int32_t RowEndExclusive;
    int32_t LastRowIndex;
    friend bool operator==(const JaggedBucketEntry&, const JaggedBucketEntry&) = default;
  };

  // Immutable once built; shared by every node and instrument of a workspace version.
  struct Layout {
    std::shared_ptr<const std::vector<std::string>> Instruments;
    std::shared_ptr<const std::vector<FactorDataPtr>> Datas;
    std::shared_ptr<const CaseInsensitiveMap<int32_t>> IndexByInstrument;
    std::vector<int32_t> BucketOffsets;  // bucket count + 1 elements
    int32_t MaxBucketSize = 0;

    using EntryArray = std::vector<JaggedBucketEntry, UninitializedAllocator<JaggedBucketEntry>>;
    // Every entry, grouped by bucket in ascending date order, within a bucket by instrument. Derived
    // from FirstBucket and EntryOfRow on first use: the panels never read them, so a build does not
    // write them.
    const EntryArray& Entries() const;
    int32_t EntryCount() const { return BucketOffsets.empty() ? 0 : BucketOffsets.back(); }

    // For the panel passes, which walk each instrument's rows in order instead of the entries: blocks of
    // consecutive buckets with each instrument's first row in each block (BlockRowStarts[c * instruments
    // + i]; the row after the last block is the instrument's length; instruments whose dates do not
    // ascend get one block), and where each row goes. Most instruments list every bucket of a stretch
    // once: FirstBucket[i] = b says that row k lies in bucket b + k, and its place there follows the
    // instruments before it. The others (FirstBucket[i] = -1) have the entry of every row in EntryOfRow,
    // from RowOffsets[i] on; instruments placed by their first bucket have no rows there.
    std::vector<int32_t> FirstBucket;
    std::vector<int64_t> RowOffsets;
    std::vector<int32_t, UninitializedAllocator<int32_t>> EntryOfRow;
    std::vector<int32_t> BlockBuckets;  // block count + 1 bucket indexes
    std::vector<int32_t> BlockRowStarts;

    mutable std::once_flag entriesOnce_;
    mutable EntryArray entries_;

    int32_t BlockCount() const { return static_cast<int32_t>(BlockBuckets.size()) - 1; }
    const int32_t* BlockRows(int32_t block) const {
      return BlockRowStarts.data() + static_cast<size_t>(block) * Instruments->size();
    }
    int32_t BucketCount() const { return static_cast<int32_t>(BucketOffsets.size()) - 1; }
    int32_t InstrumentCount() const { return static_cast<int32_t>(Instruments->size()); }
    // Position of the name, or -1.
    int32_t IndexOf(std::string_view name) const;
  };
  using LayoutPtr = std::shared_ptr<const Layout>;

  // Attached to the workspace; the lock covers the check and the whole rebuild.
  class LayoutCache {
   public:
    LayoutPtr Get(const FactorWorkspace& workspace);

   private:
    std::mutex mutex_;
    LayoutPtr layout_ = EmptyLayout();
    int32_t builtVersion_ = std::numeric_limits<int32_t>::min();
  };

  static LayoutPtr Get(const FactorWorkspace* workspace);
  static LayoutPtr Build(const FactorWorkspace& workspace);
  static LayoutPtr EmptyLayout();
  // The entries a block of buckets aims at for a panel of total entries: large blocks keep each
  // instrument's stretch of rows long, enough of them keep every worker busy.
  static int64_t BlockEntries(int64_t total);
};

}  // namespace vantor
