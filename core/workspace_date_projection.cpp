/*
 * Carries a series from the dates of one instrument over to those of another. A projection map has
 * one entry per target date, holding the source row with the same date or -1, and the Project
 * methods read the series through it. Metadata and maps are cached per workspace under one mutex
 * and dropped when the workspace's version changes. TryProjectSeriesToCurrent ties this together:
 * it returns the series itself if both sides share their dates, otherwise uses a cached map where
 * allowed and builds one on the spot where not.
 */
#include "core/workspace_date_projection.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "core/errors.h"
#include "core/text.h"

namespace vantor {

// Returns -1 for an unknown name. IndexByInstrument is dereferenced unchecked; Empty and Build
// both set it.
int32_t WorkspaceMetadata::IndexOf(std::string_view name) const {
  const int32_t* hit = IndexByInstrument->Find(name);
  return hit == nullptr ? -1 : *hit;
}

WorkspaceMetadata WorkspaceMetadata::Empty() {
  WorkspaceMetadata m;
  m.Instruments = std::make_shared<const std::vector<std::string>>();
  m.Datas = std::make_shared<const std::vector<FactorDataPtr>>();
  m.IndexByInstrument = std::make_shared<const CaseInsensitiveMap<int32_t>>();
  return m;
}

// The stored values are positions in names, so the index fits only that list in that order.
std::shared_ptr<const CaseInsensitiveMap<int32_t>> WorkspaceMetadata::BuildIndexByName(
    const std::vector<std::string>& names) {
  auto index = std::make_shared<CaseInsensitiveMap<int32_t>>();
  index->Reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) index->Set(names[i], static_cast<int32_t>(i));
  return index;
}

WorkspaceMetadata WorkspaceMetadata::Build(const FactorWorkspace& workspace) {
  auto names = std::make_shared<std::vector<std::string>>(workspace.Instruments());
  // Sorting a copy makes the order depend on the names alone, not on the order in which the
  // workspace lists them.
  std::sort(names->begin(), names->end(),
            [](const std::string& a, const std::string& b) { return CompareOrdinal(a, b) < 0; });
  // Filled in the sorted order, so that position i means the same instrument in Instruments, in
  // Datas and in the index.
  auto datas = std::make_shared<std::vector<FactorDataPtr>>();
  datas->reserve(names->size());
  for (const auto& name : *names) datas->push_back(workspace.Get(name));
  WorkspaceMetadata m;
  // The index must be built before names is moved from, as the pointer is null afterwards.
  m.IndexByInstrument = BuildIndexByName(*names);
  m.Instruments = std::move(names);
  m.Datas = std::move(datas);
  m.Mode = workspace.Mode();
  return m;
}

size_t WorkspaceDateProjection::InstrumentPairKeyHash::operator()(const InstrumentPairKey& k) const {
  size_t a = std::hash<std::string>{}(k.SourceInstrument);
  size_t b = std::hash<std::string>{}(k.TargetInstrument);
  // The shifts make the order of the pair count; a plain a ^ b would hash (A, B) like (B, A), and
  // every pair of equal names to 0.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// Takes no lock itself: Get and TryGetProjectionMap call it with mutex_ held.
void WorkspaceDateProjection::WorkspaceMetadataCache::EnsureFresh(const FactorWorkspace& workspace) {
  if (workspace.Version() == builtVersion_) return;
  // Build first so that a failure leaves the previous members and version in place.
  WorkspaceMetadata fresh = WorkspaceMetadata::Build(workspace);
  metadata_ = std::move(fresh);
  // The maps hold row numbers that belong to the previous data's dates, so they must go together
  // with the old metadata.
  projectionMaps_.clear();
  builtVersion_ = workspace.Version();
}

// Returns a copy that shares the constant lists, so a caller can go on using it after another call
// has rebuilt the cache.
WorkspaceMetadata WorkspaceDateProjection::WorkspaceMetadataCache::Get(const FactorWorkspace& workspace) {
  std::lock_guard lock(mutex_);
  EnsureFresh(workspace);
  return metadata_;
}

bool WorkspaceDateProjection::WorkspaceMetadataCache::TryGetProjectionMap(const FactorWorkspace& workspace,
                                                                          std::string_view sourceInstrument,
                                                                          std::string_view targetInstrument,
                                                                          ProjectionMap& map) {
  // The lock is held while a map is built, so threads asking for the same pair wait and then find
  // the finished map.
  std::lock_guard lock(mutex_);
  EnsureFresh(workspace);
  InstrumentPairKey key{std::string(sourceInstrument), std::string(targetInstrument)};
  if (auto it = projectionMaps_.find(key); it != projectionMaps_.end()) {
    map = it->second;
    return true;
  }
  int32_t s = metadata_.IndexOf(sourceInstrument);
  int32_t t = metadata_.IndexOf(targetInstrument);
  if (s >= 0 && t >= 0) {
    const auto& sourceDates = (*metadata_.Datas)[static_cast<size_t>(s)]->Dates();
    const auto& targetDates = (*metadata_.Datas)[static_cast<size_t>(t)]->Dates();
    if (!sourceDates.IsNull() && !targetDates.IsNull()) {
      ProjectionMap built = BuildProjectionMap(targetDates.Span(), sourceDates.Span());
      projectionMaps_.insert_or_assign(std::move(key), built);
      map = std::move(built);
      return true;
    }
  }
  // Reached when either instrument is unknown or has null dates. Nothing is cached for the pair,
  // so the next call looks again.
  map = ProjectionMap::Filled(0, 0);
  return false;
}

WorkspaceMetadata WorkspaceDateProjection::GetMetadata(const FactorWorkspace& workspace) {
  return workspace.Attached<WorkspaceMetadataCache>().Get(workspace);
}

ProjectionMap WorkspaceDateProjection::BuildProjectionMap(std::span<const DateTime> target,
                                                          std::span<const DateTime> source) {
  const size_t nt = target.size(), ns = source.size();
  // Map sizes and row numbers are int32, so a longer target could not be represented.
  if (nt > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw ArgumentOutOfRangeError("targetDates");
  int32_t* map;
  ProjectionMap result = ProjectionMap::Allocate(static_cast<int32_t>(nt), map);
  // Target dates without a match are skipped by the merge below and keep this -1.
  std::fill(map, map + nt, -1);
  // Merges the two date lists in a single pass, which needs both in ascending order. Target days
  // {1, 2, 2, 4} against source days {1, 2, 2, 3} give {0, 2, 2, -1}.
  size_t i = 0, j = 0;
  while (i < ns && j < nt) {
    const DateTime t = target[j], s = source[i];
    if (t < s) {
      while (j < nt && target[j] == t) ++j;
    } else if (s < t) {
      while (i < ns && source[i] == s) ++i;
    } else {
      while (i < ns && source[i] == s) ++i;
      // i has just passed the run of equal source dates, so i - 1 is its last row: among
      // duplicates the last one wins, for every target row of that date.
      const int32_t last = static_cast<int32_t>(i - 1);
      while (j < nt && target[j] == t) map[j++] = last;
    }
  }
  return result;
}

DoubleArray WorkspaceDateProjection::ProjectDoubles(const Series& series, const ProjectionMap& map) {
  const int32_t n = map.Size();
  double* out;
  DoubleArray result = DoubleArray::Allocate(n, out);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (series.IsScalar) {
    // A scalar has no rows to look up, yet target dates the source lacks still become NaN.
    for (int32_t t = 0; t < n; ++t) out[t] = map[t] >= 0 ? series.ScalarDouble : nan;
    return result;
  }
  if (series.Doubles.IsNull()) throw InvalidOperationError("Double series array is null.");
  const double* src = series.Doubles.Data();
  const int32_t len = series.Doubles.Size();
  for (int32_t t = 0; t < n; ++t) {
    const int32_t r = map[t];
    // The upper bound covers a series with fewer values than the source has dates; rows beyond its
    // end become NaN.
    out[t] = r >= 0 && r < len ? src[r] : nan;
  }
  return result;
}

BoolArray WorkspaceDateProjection::ProjectBools(const Series& series, const ProjectionMap& map) {
  const int32_t n = map.Size();
  bool* out;
  BoolArray result = BoolArray::Allocate(n, out);
  if (series.IsScalar) {
    for (int32_t t = 0; t < n; ++t) out[t] = map[t] >= 0 && series.ScalarBool;
    return result;
  }
  if (series.Bools.IsNull()) throw InvalidOperationError("Bool series array is null.");
  const bool* src = series.Bools.Data();
  const int32_t len = series.Bools.Size();
  for (int32_t t = 0; t < n; ++t) {
    const int32_t r = map[t];
    // A bool has no value for "missing", so unmatched dates and rows past the end become false.
    out[t] = r >= 0 && r < len && src[r];
  }
  return result;
}

Series WorkspaceDateProjection::ProjectSeries(const Series& series, const ProjectionMap& map) {
  switch (series.Kind) {
    case SeriesKind::Double:
      return Series::From(ProjectDoubles(series, map), series.Precision);
    case SeriesKind::Bool:
      return Series::From(ProjectBools(series, map));
  }
  // Reached when Kind holds something other than Double or Bool.
  throw ArgumentOutOfRangeError("Kind");
}

// Cached maps are looked up by instrument name, so data carrying the same name but other dates
// would get wrong rows. A false return tells the caller to build its own map.
bool WorkspaceDateProjection::TryGetCanonicalProjectionMap(const FactorWorkspace& workspace,
                                                           std::string_view sourceInstrument,
                                                           const FactorData& currentData, ProjectionMap& map) {
  map = ProjectionMap();
  const std::string target = currentData.Instrument().value_or("");
  if (IsBlank(target)) return false;
  auto& cache = workspace.Attached<WorkspaceMetadataCache>();
  WorkspaceMetadata metadata = cache.Get(workspace);
  int32_t pos = metadata.IndexOf(target);
  if (pos < 0) return false;
  // Only the workspace's own data of the instrument may use the cached map.
  if (!(*metadata.Datas)[static_cast<size_t>(pos)]->Dates().SameAs(currentData.Dates())) return false;
  return cache.TryGetProjectionMap(workspace, sourceInstrument, target, map);
}

// sourceData should be the workspace's own data for sourceInstrument, because a cached map is
// built from the workspace's dates, not from the ones passed in. On a false return, which happens
// when either side has null dates, result is an empty double series.
bool WorkspaceDateProjection::TryProjectSeriesToCurrent(const FactorWorkspace& workspace,
                                                        std::string_view sourceInstrument,
                                                        const FactorData& sourceData, const Series& series,
                                                        const FactorData& currentData, Series& result) {
  result = Series::From(DoubleArray::Filled(0, 0));
  const auto& sourceDates = sourceData.Dates();
  const auto& currentDates = currentData.Dates();
  if (sourceDates.IsNull() || currentDates.IsNull()) return false;
  // With the same dates on both sides the rows already line up, so the series is passed on without
  // a map.
  if (sourceDates.SameAs(currentDates)) {
    result = series;
    return true;
  }
  // The fallback map is used for this call only and is not put into the cache.
  ProjectionMap map;
  if (!TryGetCanonicalProjectionMap(workspace, sourceInstrument, currentData, map))
    map = BuildProjectionMap(currentDates.Span(), sourceDates.Span());
  result = ProjectSeries(series, map);
  return true;
}

}  // namespace vantor
