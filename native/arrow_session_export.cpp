#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/buffer_pool.h"
#include "core/errors.h"
#include "core/eval_context.h"
#include "core/parallel_for.h"
#include "core/shared_subexpression_plan.h"
#include "core/text.h"
#include "native/arrow/arrow_result_stream.h"
#include "native/arrow_session_runner.h"
#include "native/native_call_context.h"
#include "native/native_run_config.h"
#include "native/segmented_result_stream.h"

namespace vantor {

int32_t ArrowSessionRunner::ResolveRowsPerBatch(int64_t totalRows, int64_t factorCount) {
  constexpr int64_t kBudgetBytes = 1'200'000'000;
  constexpr int64_t kMinRows = 100'000;
  const int64_t bytesPerRow = (std::max<int64_t>(factorCount, 0) + 1) * 8 + 16;
  int64_t budget = bytesPerRow <= 1 ? kBudgetBytes : std::max<int64_t>(kBudgetBytes / bytesPerRow, 1);
  const int64_t requested = std::max(totalRows, kMinRows);
  if (budget < kMinRows) return static_cast<int32_t>(kMinRows);
  return static_cast<int32_t>(std::min(budget, requested));
}

void ArrowSessionRunner::FillNaInPlace(double* column, int64_t length, double value) {
  for (int64_t i = 0; i < length; ++i)
    if (std::isnan(column[i])) column[i] = value;
}

namespace {

std::atomic<int32_t> gFactorParallelism{0};

constexpr size_t kHugePage = size_t{2} << 20;
// Smaller blocks come from the heap like any array.
constexpr size_t kMappedColumnBytes = 4 * kHugePage;

// One block holding every factor column of a call, kept until the last column is released. A large block
// comes straight from the kernel, aligned and advised to use transparent huge pages where the kernel
// offers them, so that its first writes fault once per 2 MB rather than once per 4 KB.
std::vector<double*> AllocateColumns(size_t factors, int32_t rows, std::vector<DoubleArray>& columns) {
  const size_t perColumn = rows > 0 ? static_cast<size_t>(rows) : 0;
  if (factors != 0 && perColumn > std::numeric_limits<size_t>::max() / sizeof(double) / factors) throw std::bad_alloc();
  const size_t bytes = factors * perColumn * sizeof(double);
  std::shared_ptr<void> owner;
  double* base = nullptr;
  if (bytes >= kMappedColumnBytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = (bytes + page - 1) / page * page;
    const size_t mapped = length + kHugePage;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t raw = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = (raw + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    const size_t head = start - raw, tail = mapped - head - length;
    if (head != 0) munmap(p, head);
    if (tail != 0) munmap(reinterpret_cast<void*>(start + length), tail);
    auto* block = reinterpret_cast<void*>(start);
    madvise(block, length, MADV_HUGEPAGE);  // refused where the kernel has no such pages: nothing lost
    owner = std::shared_ptr<void>(block, [length](void* q) { munmap(q, length); });
    base = static_cast<double*>(block);
  } else {
    std::shared_ptr<double[]> heap(new double[bytes / sizeof(double) + 1]);
    base = heap.get();
    owner = std::move(heap);
  }
  std::vector<double*> outs(factors);
  columns.clear();
  columns.reserve(factors);
  for (size_t f = 0; f < factors; ++f) {
    outs[f] = base + f * perColumn;
    columns.push_back(DoubleArray::Wrap(owner, outs[f], rows > 0 ? rows : 0));
  }
  return outs;
}

// Today's order, factor by factor and instrument by instrument: its first failure is the one reported.
void EvaluateInOrder(const NativeLoadedState& s, const std::vector<CompiledFactorPtr>& compiled,
                     const std::vector<std::string>& names, const std::vector<double*>& outs) {
  for (size_t f = 0; f < compiled.size(); ++f) {
    for (size_t i = 0; i < s.InstrumentData.size(); ++i) {
      DoubleArray series = ArrowSessionRunner::EvaluateExpressionSeries(s, *compiled[f], i);
      if (series.IsNull() || series.Size() != s.RowCounts[i])
        throw InvalidOperationError("Factor '" + names[f] + "' returned " + FormatNumber(series.Size()) +
                                    " values for instrument '" + s.Instruments[i] + "', expected " +
                                    FormatNumber(s.RowCounts[i]) + ".");
      if (s.RowCounts[i] > 0)
        std::memcpy(outs[f] + s.RowOffsets[i], series.Data(), static_cast<size_t>(s.RowCounts[i]) * sizeof(double));
    }
  }
}

// Instrument by instrument, the factors of one instrument in order with the sub-trees they share computed
// once; in the parallel loop when asked, each instrument's factors then cut into as many runs as keep the
// cores busy when instruments are few (sub-trees are shared within a run). Each (factor, instrument)
// evaluation has its own context and writes only its own rows. False when any evaluation failed: the
// caller then runs the call in order to report the error that order meets first.
bool EvaluateShared(const NativeLoadedState& s, const std::vector<CompiledFactorPtr>& compiled,
                    const std::vector<double*>& outs, const std::optional<double>& fill, bool parallel) {
  const size_t count = s.InstrumentData.size(), factors = compiled.size();
  if (count == 0 || factors == 0) return true;
  size_t runs = 1;
  if (parallel) {
    const size_t threads = std::min(static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())),
                                    tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    const size_t slots = 2 * std::max<size_t>(1, threads);
    runs = std::min(factors, (slots + count - 1) / count);
  }
  std::vector<size_t> bounds(runs + 1);
  for (size_t r = 0; r <= runs; ++r) bounds[r] = r * factors / runs;
  std::vector<SharedSubexpressionPlan> plans;
  plans.reserve(runs);
  for (size_t r = 0; r < runs; ++r)
    plans.emplace_back(std::span<const CompiledFactorPtr>(compiled.data() + bounds[r], bounds[r + 1] - bounds[r]));

  // Large intermediates go back to this pool between evaluations rather than to the system.
  auto pool = std::make_shared<BufferPool>();
  std::atomic<bool> failed{false};
  auto evaluate = [&](size_t i, size_t run) {
    BufferPool::Scope scope(pool.get());
    try {
      const SharedSubexpressionPlan& plan = plans[run];
      SharedSubexpressionPlan::Store store(plan);
      const int32_t rows = s.RowCounts[i];
      for (size_t f = bounds[run]; f < bounds[run + 1]; ++f) {
        if (failed.load(std::memory_order_relaxed)) return;
        EvalContext context(s.InstrumentData[i], s.Workspace, compiled[f]->NodeCount(), false);
        plan.Prepare(f - bounds[run], store, context);
        const FactorValue value = compiled[f]->EvaluateIn(context);
        double* out = outs[f] + s.RowOffsets[i];
        if (value.Kind == FactorValueKind::Bool) {
          if (value.Bools.IsNull() || value.Bools.Size() != rows) throw IndexOutOfRange();
          for (int32_t k = 0; k < rows; ++k) out[k] = value.Bools[k] ? 1.0 : 0.0;
        } else {
          if (value.Doubles.IsNull() || value.Doubles.Size() != rows) throw IndexOutOfRange();
          if (rows > 0) std::memcpy(out, value.Doubles.Data(), static_cast<size_t>(rows) * sizeof(double));
        }
        if (fill) ArrowSessionRunner::FillNaInPlace(out, rows, *fill);
        plan.Finish(f - bounds[run], context, store);
      }
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
    }
  };
  // The first instrument ahead of the others: a cross-sectional node builds its panel there once, in its
  // own parallel loop, and every other instrument reads it from the node's cache.
  if (runs == 1)
    evaluate(0, 0);
  else
    ParallelFor(static_cast<int64_t>(runs), [&](int64_t r) { evaluate(0, static_cast<size_t>(r)); });
  if (failed.load()) {
    pool->Close();
    return false;
  }
  const auto rest = static_cast<int64_t>((count - 1) * runs);
  auto task = [&](int64_t t) {
    evaluate(1 + static_cast<size_t>(t) / runs, static_cast<size_t>(t) % runs);
  };
  if (parallel)
    ParallelFor(rest, task);
  else
    for (int64_t t = 0; t < rest && !failed.load(std::memory_order_relaxed); ++t) task(t);
  pool->Close();
  return !failed.load();
}

}  // namespace

void ArrowSessionRunner::SetFactorParallelism(FactorParallelism mode) {
  gFactorParallelism.store(static_cast<int32_t>(mode), std::memory_order_relaxed);
}

ArrowArrayStream* ArrowSessionRunner::EvaluateAndExport(const NativeLoadedStatePtr& state,
                                                        const NativeRunConfig& runConfig, NativeCallContext& context) {
  if (!state) throw ArgumentNullError("state");
  // Everything compiles before anything is evaluated.
  std::vector<CompiledFactorPtr> compiled;
  compiled.reserve(runConfig.Factors.size());
  for (const std::string& factor : runConfig.Factors) compiled.push_back(context.GetOrCompile(factor));
  std::vector<std::string> names = runConfig.ResolveFactorNames();

  const NativeLoadedState& s = *state;
  std::vector<DoubleArray> columns;
  const std::vector<double*> outs = AllocateColumns(compiled.size(), s.TotalRows, columns);
  const auto mode = static_cast<FactorParallelism>(gFactorParallelism.load(std::memory_order_relaxed));
  const bool parallel =
      mode == FactorParallelism::Always ||
      (mode == FactorParallelism::Auto &&
       static_cast<int64_t>(s.TotalRows) * static_cast<int64_t>(compiled.size()) >= kParallelMinCells);
  if (!EvaluateShared(s, compiled, outs, runConfig.FillNaValue, parallel)) {
    EvaluateInOrder(s, compiled, names, outs);
    if (runConfig.FillNaValue)
      for (double* out : outs) FillNaInPlace(out, s.TotalRows, *runConfig.FillNaValue);
  }

  const int32_t rowsPerBatch = std::max<int32_t>(1, ResolveRowsPerBatch(s.TotalRows, static_cast<int64_t>(compiled.size())));
  auto source = std::make_unique<SegmentedResultArrowArrayStream>(state, names, std::move(columns), rowsPerBatch);
  auto* stream = static_cast<ArrowArrayStream*>(std::calloc(1, sizeof(ArrowArrayStream)));
  if (stream == nullptr) throw std::bad_alloc();
  try {
    ExportArrowStream(std::move(source), stream);
  } catch (...) {
    std::free(stream);
    throw;
  }
  return stream;
}

}  // namespace vantor
