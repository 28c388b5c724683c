#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/parallel_for.h"
#include "native/arrow_session_runner.h"

namespace vantor {

// How the import spreads its work over the platform's threads. The workspace, and every error, are the
// same whichever is chosen; only the speed differs.
struct ImportParallelism {
  // A batch (rows x columns read) or a workspace build (rows x columns) smaller than this stays on the
  // calling thread: below it, waking workers costs more than they save.
  int64_t minCells = int64_t{1} << 17;
  // Rows of a batch handled by one task.
  int64_t chunkRows = 8192;
  // Batches are read (and checked) one by one as they arrive and their rows written, instrument by
  // instrument, into the import's own memory together once they hold this many cells (rows x columns
  // read). The default writes and releases each
  // batch before asking for the next, so no more than one of the caller's batches is ever held; tests
  // force larger groups to check that grouping never changes the workspace.
  int64_t heldCells = 1;

  static ImportParallelism Default() { return {}; }
  static ImportParallelism Sequential() { return {std::numeric_limits<int64_t>::max(), 8192, 1}; }
  // Every batch and build in parallel, in tasks of `chunkRows` rows, written `heldCells` at a time.
  static ImportParallelism Forced(int64_t chunkRows, int64_t heldCells) { return {0, chunkRows, heldCells}; }

  bool Parallel(int64_t cells) const { return cells >= minCells; }
  // The reading of one batch (lookups, date checks) is a parallel loop of its own, over fewer rows than
  // the writing of many: smaller tasks keep every thread busy.
  int64_t ReadChunkRows() const { return std::max<int64_t>(1, chunkRows / 4); }
};

// Runs fn(i) for every i in [0, count), one after the other or in the parallel loop. A failure is raised
// as thrown, and of several the one of the lowest index: the one a loop in index order meets first.
template <class Fn>
void RunImportTasks(int64_t count, bool parallel, Fn&& fn) {
  if (!parallel || count <= 1) {
    for (int64_t i = 0; i < count; ++i) fn(i);
    return;
  }
  std::atomic<int64_t> firstFailed{std::numeric_limits<int64_t>::max()};
  std::exception_ptr failure;
  std::mutex mutex;
  ParallelFor(count, [&](int64_t i) {
    if (i > firstFailed.load(std::memory_order_relaxed)) return;
    try {
      fn(i);
    } catch (...) {
      std::lock_guard lock(mutex);
      if (i < firstFailed.load(std::memory_order_relaxed)) {
        firstFailed.store(i, std::memory_order_relaxed);
        failure = std::current_exception();
      }
    }
  });
  if (failure) std::rethrow_exception(failure);
}

// ArrowSessionRunner::ImportWorkspace and BuildWorkspace with a chosen parallelism.
ImportedWorkspace ImportWorkspaceWith(ArrowArrayStream* stream, std::string_view dateColumn,
                                      std::string_view instrumentColumn, FactorPanelAlignmentMode alignmentMode,
                                      bool assumeContract, const ImportParallelism& parallelism);
std::shared_ptr<FactorWorkspace> BuildWorkspaceWith(InstrumentBufferMap& buffers,
                                                    const std::vector<std::string>& sourceFields,
                                                    FactorPanelAlignmentMode alignmentMode,
                                                    const ImportParallelism& parallelism);

}  // namespace vantor
