// The Qa-compatible rolling and pairwise operators, compiled as expressions and evaluated over one
// million rows with windows 5, 20 and 250. bench/qa_operators_peer.py times pandas' rolling
// equivalents on the same data (bench/bench_series.h).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_expressions.h"
#include "bench_series.h"
#include "core/factor_engine.h"

namespace {

using vantor::bench::kRows;
using vantor::bench::Series;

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
  vantor::bench::RegisterExpressionBenchmarks(Operators(), [] { return Data(); }, kRows);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
