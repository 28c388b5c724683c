// The Qa-compatible rolling and pairwise operators, compiled as expressions and evaluated over one
// million rows with windows 5, 20 and 250. bench/qa_operators_peer.py times pandas' rolling
// equivalents on the same data (the generator of bench/rolling_bench.cpp).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/factor_engine.h"
#include "extension/factor_extension_registry.h"

namespace {

using vantor::DoubleArray;

constexpr int32_t kRows = 1000000;

uint64_t SplitMix(uint64_t i) {
  uint64_t z = i * 0x9E3779B97F4A7C15ull + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A random walk around 100 with about one value in 128 missing; `salt` makes a second series.
DoubleArray Series(uint64_t salt) {
  std::vector<double> v(kRows);
  double level = 100;
  for (int32_t i = 0; i < kRows; ++i) {
    const uint64_t r = SplitMix(static_cast<uint64_t>(i) + salt * kRows);
    level += static_cast<double>(r >> 11) * 0x1p-53 - 0.5;
    v[i] = (r & 127) == 0 ? std::numeric_limits<double>::quiet_NaN() : level;
  }
  return DoubleArray::FromVector(std::move(v));
}

vantor::FactorDataPtr Data() {
  static const vantor::FactorDataPtr data = std::make_shared<const vantor::FactorData>(
      vantor::FieldList{{"x", Series(0)}, {"y", Series(1)}}, std::nullopt, vantor::Array<vantor::DateTime>());
  return data;
}

// N is replaced by the window.
const std::vector<std::pair<const char*, const char*>>& Operators() {
  static const std::vector<std::pair<const char*, const char*>> k = {
      {"sum", "TSSum($x, N)"},
      {"mean", "TSMean($x, N)"},
      {"std", "TSStd($x, N)"},
      {"var", "TSVar($x, N)"},
      {"zscore", "TSZScore($x, N)"},
      {"max", "TSMax($x, N)"},
      {"min", "TSMin($x, N)"},
      {"median", "TSMedian($x, N)"},
      {"rank", "TSRank($x, N)"},
      {"skew", "TSSkew($x, N)"},
      {"kurt", "TSKurt($x, N)"},
      {"mad", "TSMad($x, N)"},
      {"quantile", "TSQuantile($x, 0.25, N)"},
      {"percentile", "TSPercentile($x, 0.3, N)"},
      {"count", "TSCount($x > 100, N)"},
      {"prod", "TSProd($x / 100, N)"},
      {"decaylinear", "TSDecayLinear($x, N)"},
      {"argmax", "TSArgMax($x, N)"},
      {"highday", "TSHighDay($x, N)"},
      {"sumif", "TSSumIf($x, N, $y > 100)"},
      {"corr", "TSCorr($x, $y, N)"},
      {"corr_sequence", "TSCorr($x, TSSequence(N), 20)"},
      {"cov", "TSCovariance($x, $y, N)"},
      {"regbeta", "TSRegBeta($y, $x, N)"},
      {"bbupper", "TSBbUpper($x, N)"},
      // NaN rows of $x make the window series vary: the per-row path.
      {"bbupper_per_row", "TSBbUpper($x, $x * 0 + N)"},
      {"sma", "TSSma($x, N)"},
      {"sma_alpha", "TSSma($x, N, 1)"},
      {"macd", "TSMacdCompat($x, N, 26)"},
      {"rsi", "TSRsiCompat($x, N)"},
  };
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  auto registry = std::make_shared<vantor::FactorOperatorRegistry>();
  vantor::FactorExtensionRegistry::RegisterDefaults(registry);
  static vantor::FactorEngine engine(registry);
  for (const auto& [name, text] : Operators()) {
    for (int32_t n : {5, 20, 250}) {
      std::string expr = text;
      expr.replace(expr.find('N'), 1, std::to_string(n));
      vantor::CompiledFactorPtr f = engine.Compile(expr);
      benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(n)).c_str(),
                                   [f](benchmark::State& state) {
                                     const vantor::FactorDataPtr& data = Data();
                                     for (auto _ : state) benchmark::DoNotOptimize(f->Evaluate(data));
                                     state.SetItemsProcessed(state.iterations() * kRows);
                                   })
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
