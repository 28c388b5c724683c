#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/factor_data.h"
#include "core/workspace_date_projection.h"

namespace vantor {

// Groups a jagged workspace's rows by date: one bucket per distinct date, ascending, listing for each
// instrument that has the date the run of its rows carrying it.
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
    std::vector<JaggedBucketEntry> Entries;
    int32_t MaxBucketSize = 0;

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
};

}  // namespace vantor
