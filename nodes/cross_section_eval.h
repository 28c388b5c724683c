#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/array.h"
#include "core/eval_context.h"
#include "core/scratch_pool.h"
#include "core/workspace_date_projection.h"
#include "core/workspace_jagged_cross_section_layout.h"
#include "nodes/node.h"
#include "nodes/single_entry_cache.h"

namespace vantor {

// One float64 row per instrument; rows are shared read-only.
using Matrix = std::vector<DoubleArray>;
using MatrixPtr = std::shared_ptr<const Matrix>;

// A panel being filled: one contiguous block cut into rows of the given lengths. Finish() hands the rows
// out read-only, each keeping the block alive. Blocks come from a small pool of their own and go back to
// it when the last row is released, so a recomputed panel reuses memory instead of faulting in new pages.
class PanelBuffer {
 public:
  PanelBuffer(const std::vector<int32_t>& lengths, bool fillNaN);
  size_t RowCount() const { return rows_.size(); }
  double* Row(size_t k) { return rows_[k]; }
  int32_t RowLength(size_t k) const { return lengths_[k]; }
  MatrixPtr Finish();

 private:
  std::shared_ptr<ScratchPool<double>::Lease> block_;
  std::vector<double*> rows_;
  std::vector<int32_t> lengths_;
};

// Gathers a cross-sectional operand's values for every instrument of the workspace and caches, per node,
// the panel computed from them.
class CrossSectionEval {
 public:
  struct Snapshot {
    MatrixPtr Rows;
    int32_t CurrentRow = 0;
  };
  struct JaggedSnapshot {
    WorkspaceJaggedCrossSectionLayout::LayoutPtr Layout;
    MatrixPtr Rows;
    int32_t CurrentIndex = 0;
  };
  // Workspace is the workspace's Identity(), 0 without one.
  struct CacheKey {
    uint64_t Workspace = 0;
    int32_t Version = 0;
    int32_t Length = 0;
    bool Float32Arithmetic = false;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
  };
  struct JaggedCacheKey {
    uint64_t Workspace = 0;
    int32_t Version = 0;
    bool Float32Arithmetic = false;
    friend bool operator==(const JaggedCacheKey&, const JaggedCacheKey&) = default;
  };
  struct SnapshotTemplate {
    std::shared_ptr<const CaseInsensitiveMap<int32_t>> IndexByInstrument;
    MatrixPtr Rows;
  };
  struct PanelTemplate {
    std::shared_ptr<const CaseInsensitiveMap<int32_t>> IndexByInstrument;
    MatrixPtr Panel;
  };
  using ExprSnapshotCache = SingleEntryCache<CacheKey, SnapshotTemplate>;
  using PanelCache = SingleEntryCache<CacheKey, PanelTemplate>;
  using JaggedPanelCache = SingleEntryCache<JaggedCacheKey, PanelTemplate>;

  // What a cross-sectional node owns: its panels, and the snapshot of its operand (a node's operand is
  // its own, so the operand's snapshot cache lives with the node).
  struct NodeCaches {
    ExprSnapshotCache Snapshot;
    PanelCache Panel;
    JaggedPanelCache JaggedPanel;
  };

  // Attached to the workspace; kept apart from the date projection's metadata, ordered the same way.
  class WorkspaceMetadataCache {
   public:
    WorkspaceMetadata Get(const FactorWorkspace& workspace);

   private:
    std::mutex mutex_;
    int32_t builtVersion_ = std::numeric_limits<int32_t>::min();
    WorkspaceMetadata metadata_ = WorkspaceMetadata::Empty();
  };

  // Parallel loop thresholds: other instruments, and values to compute for them.
  static constexpr int64_t kParallelMinOthers = 8;
  static constexpr int64_t kParallelMinValues = 250000;

  static Snapshot BuildSnapshot(EvalContext& context, const Node& operand, ExprSnapshotCache& cache);
  static bool TryBuildJaggedSnapshot(EvalContext& context, const Node& operand, JaggedSnapshot& snapshot);
  static bool TryGetPanel(const PanelCache& cache, const EvalContext& context, DoubleArray& row);
  static bool TryGetJaggedPanel(const JaggedPanelCache& cache, const EvalContext& context, DoubleArray& row);
  static bool TryPrepareWorkspacePanelStore(const EvalContext& context, size_t snapshotRowCount,
                                            std::shared_ptr<const std::vector<std::string>>& names);
  static void SetPanel(PanelCache& cache, const EvalContext& context,
                       const std::shared_ptr<const std::vector<std::string>>& names, MatrixPtr panel);
  static void SetJaggedPanel(JaggedPanelCache& cache, const EvalContext& context,
                             const WorkspaceJaggedCrossSectionLayout::LayoutPtr& layout, MatrixPtr panel);
  static void FillJaggedEntry(PanelBuffer& panel, const WorkspaceJaggedCrossSectionLayout::JaggedBucketEntry& entry,
                              double value);

  static DoubleArray EvaluateForInstrument(const EvalContext& context, const Node& operand, std::string_view name,
                                           const FactorDataPtr& data);
  static DoubleArray EvaluateJaggedForInstrument(const EvalContext& context, const Node& operand,
                                                 std::string_view name, const FactorDataPtr& data);

  static CacheKey BuildCacheKey(const EvalContext& context);
  static JaggedCacheKey BuildJaggedCacheKey(const EvalContext& context);
  static WorkspaceMetadata GetWorkspaceMetadata(const FactorWorkspace& workspace);

  // The calendar-length error.
  [[noreturn]] static void ThrowLengthMismatch(std::string_view name, int64_t length, int64_t currentLength);
};

}  // namespace vantor
