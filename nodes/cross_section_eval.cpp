/*
 * Evaluates a node's operand once per workspace instrument, collects the results as rows in
 * workspace order, and keeps one computed panel so that later requests for other instruments can
 * take their row from it. Two forms run side by side: in the union form every row has the
 * context's length, while in the jagged form each row keeps the length of its own instrument.
 * EvaluateCrossSection tries the jagged cache, then a jagged snapshot, then the union cache, then
 * a union snapshot, and hands a new panel back through SetJaggedPanel or SetPanel. Cache keys
 * carry the workspace's identity and version, so a version change turns the next lookup into a
 * miss.
 */
#include "nodes/cross_section_eval.h"

#include <algorithm>
#include <limits>

#include "core/errors.h"
#include "core/parallel_for.h"
#include "core/text.h"

namespace vantor {

namespace {

std::string CurrentName(const EvalContext& context) { return context.Data().Instrument().value_or(""); }

bool HasUsableWorkspace(const EvalContext& context) {
  return context.Workspace() != nullptr && context.Workspace()->Count() > 0;
}

bool IsJagged(const EvalContext& context) {
  return HasUsableWorkspace(context) && context.Workspace()->Mode() == WorkspaceCrossInstrumentMode::Jagged;
}

// The operand's values over an expected number of rows; a series of another length is never read.
DoubleArray RowOf(const Series& series, std::string_view name, int32_t expected, int32_t currentLength) {
  DoubleArray row = SeriesUtil::ToDoubleArray(series);
  // A null result counts as an empty row, so it passes only where zero rows are expected and
  // otherwise ends in the length error.
  if (row.IsNull()) row = DoubleArray::Filled(0, 0);
  if (row.Size() != expected)
    CrossSectionEval::ThrowLengthMismatch(name, row.Size(), currentLength);
  return row;
}

// Every index but skip, one after the other or in the parallel loop.
template <class Fn>
void ForOthers(size_t count, size_t skip, bool parallel, Fn&& fn) {
  if (!parallel) {
    for (size_t i = 0; i < count; ++i)
      if (i != skip) fn(i);
    return;
  }
  // Here fn runs concurrently for different indices, so it may write only to the slot of its own
  // index; the callers size their row vectors beforehand and need no lock.
  ParallelFor(static_cast<int64_t>(count), [&](int64_t i) {
    if (static_cast<size_t>(i) != skip) fn(static_cast<size_t>(i));
  });
}

bool RunInParallel(int64_t others, int64_t values) {
  // Both limits must be met: 9 others with 270000 values run in parallel, while 7 others stay
  // serial however long their rows are.
  return others >= CrossSectionEval::kParallelMinOthers && values >= CrossSectionEval::kParallelMinValues;
}

}  // namespace

namespace {
// A few panels' worth; never destroyed, so rows released during static destruction still find it.
ScratchPool<double>& PanelPool() {
  static auto* pool = new ScratchPool<double>(4);
  return *pool;
}
}  // namespace

PanelBuffer::PanelBuffer(const std::vector<int32_t>& lengths, bool fillNaN) : lengths_(lengths) {
  // The sum is kept in size_t because many int32 lengths together can exceed the int32 range.
  size_t total = 0;
  for (int32_t n : lengths_) total += n > 0 ? static_cast<size_t>(n) : 0;
  block_ = std::make_shared<ScratchPool<double>::Lease>(PanelPool().Rent(total));
  // Without fillNaN nothing here initialises the block, so whoever fills the panel must write
  // every element before handing it out.
  if (fillNaN) std::fill(block_->Data(), block_->Data() + total, std::numeric_limits<double>::quiet_NaN());
  rows_.reserve(lengths_.size());
  double* p = block_->Data();
  // Row starts are running offsets into the block: lengths 3, 0 and 2 give offsets 0, 3 and 3 in a
  // block of 5. A length of zero or less takes no space, matching the total above.
  for (int32_t n : lengths_) {
    rows_.push_back(p);
    p += n > 0 ? n : 0;
  }
}

MatrixPtr PanelBuffer::Finish() {
  auto m = std::make_shared<Matrix>();
  m->reserve(rows_.size());
  // The type-erased pointer shares ownership with block_, so the block outlives this buffer while
  // a row still refers to it. Row() still points into the same memory, so writing after Finish()
  // would change rows already handed out.
  std::shared_ptr<const void> owner = block_;
  for (size_t k = 0; k < rows_.size(); ++k) m->push_back(DoubleArray::Wrap(owner, rows_[k], lengths_[k]));
  return m;
}

void CrossSectionEval::ThrowLengthMismatch(std::string_view name, int64_t length, int64_t currentLength) {
  throw InvalidOperationError("Instrument '" + std::string(name) + "' length " + FormatNumber(length) +
                              " != current length " + FormatNumber(currentLength) + ". " +
                              "Align calendars before evaluating cross-sectional operators.");
}

// The key names no instrument: one entry serves the whole workspace, and the instrument is looked
// up afterwards in the entry's own index. Length is part of it because union rows all have the
// context's length.
CrossSectionEval::CacheKey CrossSectionEval::BuildCacheKey(const EvalContext& context) {
  const FactorWorkspace* ws = context.Workspace();
  return CacheKey{ws ? ws->Identity() : 0, ws ? ws->Version() : 0, context.Length(), context.Float32Arithmetic()};
}

// Length is left out because jagged rows differ in length; TryGetJaggedPanel compares the found
// row with the context instead.
CrossSectionEval::JaggedCacheKey CrossSectionEval::BuildJaggedCacheKey(const EvalContext& context) {
  const FactorWorkspace* ws = context.Workspace();
  return JaggedCacheKey{ws ? ws->Identity() : 0, ws ? ws->Version() : 0, context.Float32Arithmetic()};
}

WorkspaceMetadata CrossSectionEval::WorkspaceMetadataCache::Get(const FactorWorkspace& workspace) {
  // The lock covers the build and the copy returned, so threads arriving together build once and
  // none reads metadata_ while it is being replaced.
  std::lock_guard lock(mutex_);
  if (workspace.Version() != builtVersion_) {
    metadata_ = WorkspaceMetadata::Build(workspace);
    // Recorded only after Build succeeds; if Build throws, the next call tries again.
    builtVersion_ = workspace.Version();
  }
  return metadata_;
}

WorkspaceMetadata CrossSectionEval::GetWorkspaceMetadata(const FactorWorkspace& workspace) {
  return workspace.Attached<WorkspaceMetadataCache>().Get(workspace);
}

DoubleArray CrossSectionEval::EvaluateForInstrument(const EvalContext& context, const Node& operand,
                                                    std::string_view name, const FactorDataPtr& data) {
  // Checked before evaluating, so a misaligned calendar fails without computing the operand; RowOf
  // then checks the length of the result as well.
  if (data->Length() != context.Length()) ThrowLengthMismatch(name, data->Length(), context.Length());
  // A separate context per instrument keeps the workspace and arithmetic mode, so a
  // cross-sectional operator nested in the operand works on the same workspace.
  EvalContext other(data, context.WorkspacePtr(), context.NodeCount(), context.Float32Arithmetic());
  return RowOf(operand.Evaluate(other), name, data->Length(), context.Length());
}

DoubleArray CrossSectionEval::EvaluateJaggedForInstrument(const EvalContext& context, const Node& operand,
                                                          std::string_view name, const FactorDataPtr& data) {
  EvalContext other(data, context.WorkspacePtr(), context.NodeCount(), context.Float32Arithmetic());
  // The instrument's own length serves as both expected and reported length, as jagged rows need
  // not match the context.
  return RowOf(operand.Evaluate(other), name, data->Length(), data->Length());
}

CrossSectionEval::Snapshot CrossSectionEval::BuildSnapshot(EvalContext& context, const Node& operand,
                                                           ExprSnapshotCache& cache) {
  const std::string current = CurrentName(context);
  if (!HasUsableWorkspace(context)) {
    auto rows = std::make_shared<Matrix>();
    rows->push_back(RowOf(operand.Evaluate(context), current, context.Length(), context.Length()));
    return {rows, 0};
  }
  const WorkspaceMetadata metadata = GetWorkspaceMetadata(*context.Workspace());
  const CacheKey key = BuildCacheKey(context);
  SnapshotTemplate hit;
  if (cache.TryGet(key, hit)) {
    // A hit whose index lacks the current instrument falls through, and a snapshot with an extra
    // row is built below.
    if (const int32_t* pos = hit.IndexByInstrument->Find(current)) return {hit.Rows, *pos};
  }

  const int32_t index = IsBlank(current) ? -1 : metadata.IndexOf(current);
  const bool found = index >= 0;
  const size_t workspaceCount = metadata.Count();
  // An instrument from outside the workspace is appended last.
  const size_t currentRow = found ? static_cast<size_t>(index) : workspaceCount;
  // With 5 workspace instruments, a current one among them gives 5 rows; one from outside gives 6
  // and currentRow 5, which the loop over 5 below never reaches, so nothing is skipped.
  auto rows = std::make_shared<Matrix>(found ? workspaceCount : workspaceCount + 1);
  (*rows)[currentRow] = RowOf(operand.Evaluate(context), current, context.Length(), context.Length());

  const int64_t others = static_cast<int64_t>(rows->size()) - 1;
  const bool parallel = RunInParallel(others, static_cast<int64_t>(context.Length()) * others);
  const auto& names = *metadata.Instruments;
  const auto& datas = *metadata.Datas;
  ForOthers(workspaceCount, currentRow, parallel,
            [&](size_t i) { (*rows)[i] = EvaluateForInstrument(context, operand, names[i], datas[i]); });

  // A snapshot with an appended row is not stored, since that row belongs to an instrument the key
  // does not identify.
  if (found) cache.Set(key, SnapshotTemplate{metadata.IndexByInstrument, rows});
  return {rows, static_cast<int32_t>(currentRow)};
}

bool CrossSectionEval::TryBuildJaggedSnapshot(EvalContext& context, const Node& operand, JaggedSnapshot& snapshot) {
  const std::string current = CurrentName(context);
  // Each false return leaves snapshot untouched and sends the caller on to the union form.
  if (!IsJagged(context) || IsBlank(current)) return false;
  auto layout = WorkspaceJaggedCrossSectionLayout::Get(context.Workspace());
  const int32_t index = layout->IndexOf(current);
  if (index < 0) return false;
  const auto& datas = *layout->Datas;
  const auto& names = *layout->Instruments;
  const size_t cur = static_cast<size_t>(index);

  auto rows = std::make_shared<Matrix>(datas.size());
  // The current row comes from the context's own data but is read at the layout's rows: lengths must agree.
  (*rows)[cur] = RowOf(operand.Evaluate(context), current, datas[cur]->Length(), datas[cur]->Length());

  int64_t others = 0;
  // Lengths vary between instruments, so the work is summed row by row instead of multiplied as in
  // BuildSnapshot.
  for (size_t j = 0; j < datas.size(); ++j)
    if (j != cur) others += datas[j]->Length();
  const bool parallel = RunInParallel(static_cast<int64_t>(datas.size()) - 1, others);
  ForOthers(datas.size(), cur, parallel,
            [&](size_t j) { (*rows)[j] = EvaluateJaggedForInstrument(context, operand, names[j], datas[j]); });

  // Assigned only once all rows exist, so an exception during evaluation leaves the caller's
  // snapshot as it was.
  snapshot = JaggedSnapshot{std::move(layout), std::move(rows), index};
  return true;
}

bool CrossSectionEval::TryGetPanel(const PanelCache& cache, const EvalContext& context, DoubleArray& row) {
  const std::string current = CurrentName(context);
  if (!HasUsableWorkspace(context) || IsBlank(current)) return false;
  PanelTemplate hit;
  if (!cache.TryGet(BuildCacheKey(context), hit)) return false;
  const int32_t* pos = hit.IndexByInstrument->Find(current);
  // A valid entry can still lack this instrument; that counts as a miss and row stays unchanged.
  if (pos == nullptr) return false;
  row = (*hit.Panel)[static_cast<size_t>(*pos)];
  return true;
}

bool CrossSectionEval::TryGetJaggedPanel(const JaggedPanelCache& cache, const EvalContext& context,
                                         DoubleArray& row) {
  const std::string current = CurrentName(context);
  if (!IsJagged(context) || IsBlank(current)) return false;
  PanelTemplate hit;
  if (!cache.TryGet(BuildJaggedCacheKey(context), hit)) return false;
  const int32_t* pos = hit.IndexByInstrument->Find(current);
  if (pos == nullptr) return false;
  const DoubleArray& found = (*hit.Panel)[static_cast<size_t>(*pos)];
  // Another data object under a workspace name must not receive a row of another length.
  if (found.Size() != context.Length()) ThrowLengthMismatch(current, context.Length(), found.Size());
  row = found;
  return true;
}

bool CrossSectionEval::TryPrepareWorkspacePanelStore(const EvalContext& context, size_t snapshotRowCount,
                                                     std::shared_ptr<const std::vector<std::string>>& names) {
  const std::string current = CurrentName(context);
  if (!HasUsableWorkspace(context) || IsBlank(current)) return false;
  const WorkspaceMetadata metadata = GetWorkspaceMetadata(*context.Workspace());
  if (metadata.IndexOf(current) < 0) return false;
  names = metadata.Instruments;
  // Instruments from outside the workspace were turned away above; this guards against a snapshot
  // whose row count no longer matches the metadata. On false, names may already be set, so only
  // the return value tells whether to store.
  return snapshotRowCount == names->size();
}

void CrossSectionEval::SetPanel(PanelCache& cache, const EvalContext& context,
                                const std::shared_ptr<const std::vector<std::string>>& names, MatrixPtr panel) {
  // An unsuitable panel is silently not cached; the caller can still use it for its own result.
  if (context.Workspace() == nullptr || !names || !panel || names->size() != panel->size()) return;
  const WorkspaceMetadata metadata = GetWorkspaceMetadata(*context.Workspace());
  // The same names object means the ready-made index fits. A different one means the metadata was
  // rebuilt since names was obtained, so the index is made from names to keep positions in step
  // with the panel's rows.
  auto index = metadata.Instruments == names ? metadata.IndexByInstrument : WorkspaceMetadata::BuildIndexByName(*names);
  cache.Set(BuildCacheKey(context), PanelTemplate{std::move(index), std::move(panel)});
}

void CrossSectionEval::SetJaggedPanel(JaggedPanelCache& cache, const EvalContext& context,
                                      const WorkspaceJaggedCrossSectionLayout::LayoutPtr& layout, MatrixPtr panel) {
  // The panel must hold one row per layout instrument, because the layout's index is stored with
  // it and later used to pick rows.
  if (context.Workspace() == nullptr || !layout || !panel ||
      panel->size() != static_cast<size_t>(layout->InstrumentCount()))
    return;
  cache.Set(BuildJaggedCacheKey(context), PanelTemplate{layout->IndexByInstrument, std::move(panel)});
}

void CrossSectionEval::FillJaggedEntry(PanelBuffer& panel,
                                       const WorkspaceJaggedCrossSectionLayout::JaggedBucketEntry& entry,
                                       double value) {
  double* row = panel.Row(static_cast<size_t>(entry.InstrumentIndex));
  // The end is exclusive: an entry from 4 to 7 writes rows 4, 5 and 6, giving every row of the run
  // the same value.
  std::fill(row + entry.RowStart, row + entry.RowEndExclusive, value);
}

}  // namespace vantor
