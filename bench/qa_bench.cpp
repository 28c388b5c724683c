// The Qa-compatible kernels over one million rows, windows 5, 20 and 250 (the span for the
// exponentially weighted mean). bench/qa_peer.py times pandas' equivalents on the same data.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_series.h"
#include "extension/qa_compat_math.h"

namespace {

using vantor::DoubleArray;
using vantor::QaCompatMath;
using vantor::bench::kRows;

// Times rolling and exponentially weighted kernels on two generated series. A table pairs names
// with functions that take just a window, and main registers each pair at three windows before the
// library runs them. The series are built on first use and then shared, so the kernels work on the
// same input.
const DoubleArray& X() {
  static const DoubleArray x = vantor::bench::Series(0);
  return x;
}
const DoubleArray& Y() {
  static const DoubleArray y = vantor::bench::Series(1);
  return y;
}

using Kernel = std::function<DoubleArray(int32_t)>;

const std::vector<std::pair<const char*, Kernel>>& Kernels() {
  // Wrapping the calls hides their differing arguments. qa_std builds the whole variance array and
  // then converts it, while qa_std_one_walk gets the deviation from a single call.
  static const std::vector<std::pair<const char*, Kernel>> k = {
      {"qa_sum", [](int32_t w) { return QaCompatMath::RollingSumLikePandas(X(), w, 1); }},
      {"qa_mean", [](int32_t w) { return QaCompatMath::RollingMeanLikePandas(X(), w, 1); }},
      {"qa_var", [](int32_t w) { return QaCompatMath::RollingVarLikePandas(X(), w, 1, 1); }},
      {"qa_std",
       [](int32_t w) { return QaCompatMath::StdFromVarianceLikePandas(QaCompatMath::RollingVarLikePandas(X(), w, 1, 1)); }},
      {"qa_std_one_walk", [](int32_t w) { return QaCompatMath::RollingStdLikePandas(X(), w, 1, 1); }},
      {"qa_cov", [](int32_t w) { return QaCompatMath::RollingCovLikePandas(X(), Y(), w, 2, 1); }},
      {"qa_corr", [](int32_t w) { return QaCompatMath::RollingCorrLikePandas(X(), Y(), w, 2, 1); }},
      {"qa_ewm_span", [](int32_t w) { return QaCompatMath::EwmSpanAdjustTrue(X(), w); }},
      {"qa_sum_skipnan", [](int32_t w) { return QaCompatMath::RollingSumSkipNaNPreserveInf(X(), w); }},
      {"qa_mean_skipnan", [](int32_t w) { return QaCompatMath::RollingMeanSkipNaNPreserveInf(X(), w); }},
  };
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, run] : Kernels()) {
    for (int32_t w : {5, 20, 250}) {
      // Names join kernel and window, as in "qa_sum/5"; ten kernels at three windows give 30
      // benchmarks.
      benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(w)).c_str(),
                                   [run = run, w](benchmark::State& state) {
                                     // Builds both series before the clock starts; otherwise the
                                     // first timed pass could include generating them.
                                     X();
                                     Y();
                                     for (auto _ : state) benchmark::DoNotOptimize(run(w));
                                     state.SetItemsProcessed(state.iterations() * kRows);
                                   })
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows, so what is left is an error and nothing is run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
