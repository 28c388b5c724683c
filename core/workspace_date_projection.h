#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/array.h"
#include "core/date_time.h"
#include "core/factor_data.h"
#include "core/name_map.h"
#include "core/series.h"

namespace vantor {

// A workspace's instruments in ordinal name order, their data and a case-insensitive index.
// The members are built once per workspace version and shared read-only; copies are cheap.
struct WorkspaceMetadata {
  std::shared_ptr<const std::vector<std::string>> Instruments;
  std::shared_ptr<const std::vector<FactorDataPtr>> Datas;
  std::shared_ptr<const CaseInsensitiveMap<int32_t>> IndexByInstrument;
  WorkspaceCrossInstrumentMode Mode = WorkspaceCrossInstrumentMode::Union;

  size_t Count() const { return Instruments->size(); }
  // Position of the name, or -1.
  int32_t IndexOf(std::string_view name) const;

  static WorkspaceMetadata Empty();
  static WorkspaceMetadata Build(const FactorWorkspace& workspace);
  // names[i] -> i; a later equal name overwrites an earlier one.
  static std::shared_ptr<const CaseInsensitiveMap<int32_t>> BuildIndexByName(const std::vector<std::string>& names);
};

// Element t: the source row whose date equals target row t's date, or -1.
using ProjectionMap = Array<int32_t>;

// Carries a series computed on one instrument onto another instrument's rows by exact date match.
class WorkspaceDateProjection {
 public:
  struct InstrumentPairKey {
    std::string SourceInstrument;
    std::string TargetInstrument;
    friend bool operator==(const InstrumentPairKey&, const InstrumentPairKey&) = default;
  };
  struct InstrumentPairKeyHash {
    size_t operator()(const InstrumentPairKey& k) const;
  };

  // Attached to the workspace; every member is guarded by the lock and rebuilt when the version moves.
  class WorkspaceMetadataCache {
   public:
    WorkspaceMetadata Get(const FactorWorkspace& workspace);
    bool TryGetProjectionMap(const FactorWorkspace& workspace, std::string_view sourceInstrument,
                             std::string_view targetInstrument, ProjectionMap& map);

   private:
    void EnsureFresh(const FactorWorkspace& workspace);  // lock held

    std::mutex mutex_;
    std::unordered_map<InstrumentPairKey, ProjectionMap, InstrumentPairKeyHash> projectionMaps_;
    int32_t builtVersion_ = std::numeric_limits<int32_t>::min();
    WorkspaceMetadata metadata_ = WorkspaceMetadata::Empty();
  };

  static WorkspaceMetadata GetMetadata(const FactorWorkspace& workspace);

  // False when either side has no dates; otherwise result is the series on currentData's rows.
  static bool TryProjectSeriesToCurrent(const FactorWorkspace& workspace, std::string_view sourceInstrument,
                                        const FactorData& sourceData, const Series& series,
                                        const FactorData& currentData, Series& result);

  // Merge join of two ascending date arrays; each target row of a run maps to the last row of the
  // matching source run.
  static ProjectionMap BuildProjectionMap(std::span<const DateTime> targetDates, std::span<const DateTime> sourceDates);

  static Series ProjectSeries(const Series& series, const ProjectionMap& map);
  static DoubleArray ProjectDoubles(const Series& series, const ProjectionMap& map);
  static BoolArray ProjectBools(const Series& series, const ProjectionMap& map);

  // The cached map for (sourceInstrument, current instrument); only for the workspace's own data object
  // of the current instrument (same date array).
  static bool TryGetCanonicalProjectionMap(const FactorWorkspace& workspace, std::string_view sourceInstrument,
                                           const FactorData& currentData, ProjectionMap& map);
};

}  // namespace vantor
