#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/errors.h"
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
  columns.reserve(compiled.size());
  for (size_t f = 0; f < compiled.size(); ++f) {
    double* out;
    DoubleArray column = DoubleArray::Allocate(s.TotalRows, out);
    // Instrument by instrument, each result copied while it is still in cache and then dropped.
    for (size_t i = 0; i < s.InstrumentData.size(); ++i) {
      DoubleArray series = EvaluateExpressionSeries(s, *compiled[f], i);
      if (series.IsNull() || series.Size() != s.RowCounts[i])
        throw InvalidOperationError("Factor '" + names[f] + "' returned " + FormatNumber(series.Size()) +
                                    " values for instrument '" + s.Instruments[i] + "', expected " +
                                    FormatNumber(s.RowCounts[i]) + ".");
      if (s.RowCounts[i] > 0)
        std::memcpy(out + s.RowOffsets[i], series.Data(), static_cast<size_t>(s.RowCounts[i]) * sizeof(double));
    }
    if (runConfig.FillNaValue) FillNaInPlace(out, s.TotalRows, *runConfig.FillNaValue);
    columns.push_back(std::move(column));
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
