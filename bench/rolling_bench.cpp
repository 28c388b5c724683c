// Each rolling kernel over one million rows, windows 5, 20, 60 and 250. bench/rolling_peer.py times the
// same operations in pandas on the same data (it rebuilds the series from the same generator).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bench/bench_expressions.h"
#include "bench/bench_series.h"
#include "core/factor_engine.h"
#include "core/rolling_ops.h"
#include "extension/factor_extension_registry.h"

namespace {

using vantor::DoubleArray;
using vantor::RollingOps;

using vantor::bench::kRows;
using vantor::bench::Series;
using vantor::bench::SplitMix;

// Times the rolling kernels along two routes: direct calls into RollingOps, and expression text
// compiled by an engine and evaluated on the same two series. The inputs sit in function-local
// statics, built on first use and then shared read-only by the benchmarks. main registers the
// direct kernels, two whole-history cases, the node expressions and the extension expressions, and
// only then initialises the library and runs. The block at the end of the file registers its
// benchmarks during static initialisation, so those are already in place when main starts.
const DoubleArray& X() {
  static const DoubleArray x = Series(0);
  return x;
}
const DoubleArray& Y() {
  static const DoubleArray y = Series(1);
  return y;
}

// Values of 1e-10 after a constant half: every row of a whole-history window meets the constant-window
// test (variance below 1e-16), which must not rescan the window.
const DoubleArray& TinyAfterConstant() {
  // The shift by 11 keeps 53 bits, which a double holds exactly, and the factor 0x1p-53 scales
  // them into [0, 1). Values therefore stay below 1e-10 and the variance of any window is at most
  // 2.5e-21, far under the 1e-16 threshold. The first half keeps the 0.0 it was filled with.
  static const DoubleArray t = [] {
    std::vector<double> v(kRows, 0.0);
    for (int32_t i = kRows / 2; i < kRows; ++i) v[i] = static_cast<double>(SplitMix(i) >> 11) * 0x1p-53 * 1e-10;
    return DoubleArray::FromVector(std::move(v));
  }();
  return t;
}

// Values near 1000 spread by about 7e-5: the variance sits where the drift repair triggers, which a
// whole-history window must not turn into a rescan of every prefix.
const DoubleArray& NearConstant() {
  // A uniform value in [0, 1) less 0.5, times 2.4e-4, lies within 1.2e-4 of zero. Its standard
  // deviation is 2.4e-4 / sqrt(12), about 6.9e-5, so the variance is near 4.8e-9 around a mean of
  // 1000. Changing either constant moves the series away from the case it is meant to hit.
  static const DoubleArray t = [] {
    std::vector<double> v(kRows);
    for (int32_t i = 0; i < kRows; ++i) v[i] = 1000 + (static_cast<double>(SplitMix(i) >> 11) * 0x1p-53 - 0.5) * 2.4e-4;
    return DoubleArray::FromVector(std::move(v));
  }();
  return t;
}

using Kernel = std::function<DoubleArray(int32_t)>;

// Wrapping each call in the same int32_t signature lets main register them in one loop. Several
// entries time one routine under two settings: a flag separates sum from mean, var from std and
// max from min, while median is Quantile at 0.5.
const std::vector<std::pair<const char*, Kernel>>& Kernels() {
  static const std::vector<std::pair<const char*, Kernel>> k = {
      {"ref", [](int32_t n) { return RollingOps::Ref(X(), n); }},
      {"delta", [](int32_t n) { return RollingOps::Delta(X(), n); }},
      {"sum", [](int32_t n) { return RollingOps::RollingSumMeanCore(X(), n, false); }},
      {"mean", [](int32_t n) { return RollingOps::RollingSumMeanCore(X(), n, true); }},
      {"count", [](int32_t n) { return RollingOps::Count(X(), n); }},
      {"var", [](int32_t n) { return RollingOps::RollingVarStdCore(X(), n, false); }},
      {"std", [](int32_t n) { return RollingOps::RollingVarStdCore(X(), n, true); }},
      {"skew", [](int32_t n) { return RollingOps::RollingSkewPandas(X(), n); }},
      {"kurt", [](int32_t n) { return RollingOps::RollingKurtPandas(X(), n); }},
      {"max", [](int32_t n) { return RollingOps::RollingExtrema(X(), n, true); }},
      {"min", [](int32_t n) { return RollingOps::RollingExtrema(X(), n, false); }},
      {"idxmax", [](int32_t n) { return RollingOps::RollingIdxExtrema(X(), n, true); }},
      {"idxmin", [](int32_t n) { return RollingOps::RollingIdxExtrema(X(), n, false); }},
      {"quantile", [](int32_t n) { return RollingOps::Quantile(X(), n, 0.25); }},
      {"median", [](int32_t n) { return RollingOps::Quantile(X(), n, 0.5); }},
      {"mad", [](int32_t n) { return RollingOps::Mad(X(), n); }},
      {"rank", [](int32_t n) { return RollingOps::Rank(X(), n); }},
      {"wma", [](int32_t n) { return RollingOps::Wma(X(), n); }},
      {"ema", [](int32_t n) { return RollingOps::Ema(X(), n); }},
      {"slope", [](int32_t n) { return RollingOps::Slope(X(), n); }},
      {"rsquare", [](int32_t n) { return RollingOps::Rsquare(X(), n); }},
      {"resi", [](int32_t n) { return RollingOps::Resi(X(), n); }},
      {"cov", [](int32_t n) { return RollingOps::Cov(X(), Y(), n); }},
      {"corr", [](int32_t n) { return RollingOps::Corr(X(), Y(), n); }},
  };
  return k;
}

// The nodes whose masks run further kernels (Corr, Rsquare) beside one that only wraps its kernel.
const std::vector<std::pair<const char*, const char*>>& Nodes() {
  // The capital N marks the window and main replaces only its first occurrence, so no other
  // capital N may come before it. The search is case-sensitive, which leaves the n in Mean alone.
  static const std::vector<std::pair<const char*, const char*>> k = {
      {"node_mean", "Mean($x, N)"},
      {"node_rsquare", "Rsquare($x, N)"},
      {"node_corr", "Corr($x, $y, N)"},
  };
  return k;
}

// The default extension operators, compiled against the default vocabulary.
const std::vector<std::pair<const char*, const char*>>& Extensions() {
  static const std::vector<std::pair<const char*, const char*>> k = {
      {"ext_rank_sub", "TSRankSub($x, $y, N)"},   {"ext_rank_div", "TSRankDiv($x, $y, N)"},
      {"ext_vwap", "TSVwap($x, $y, N)"},          {"ext_iv", "TSIv($x, N)"},
      {"ext_quantile_diff", "TSQuantileDiff($x, N, 0.25)"},
      {"ext_snr", "TSSnr($x, N)"},                {"ext_rolling_gap", "TSRollingGap($x, N)"},
      {"ext_auto_corr", "TSAutoCorr($x, N)"},     {"ext_xy_rsquare", "TSXyRsquare($x, $y, N)"},
      {"ext_bias", "TSBias($x, N)"},              {"ext_mar", "TSMar($x, N)"},
      {"ext_zscore", "TSZScore($x, N)"},
  };
  return k;
}

// Exposes the kernel inputs as $x and $y, so expression timings compare with direct ones on
// identical values. The data has no instrument name and an empty date array.
vantor::FactorDataPtr Data() {
  static const vantor::FactorDataPtr data = std::make_shared<const vantor::FactorData>(
      vantor::FieldList{{"x", X()}, {"y", Y()}}, std::nullopt, vantor::Array<vantor::DateTime>());
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, run] : Kernels()) {
    for (int32_t n : {5, 20, 60, 250}) {
      // The init capture copies the std::function, so the registered benchmark owns its kernel and
      // does not depend on the loop variable.
      benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(n)).c_str(),
                                   [run = run, n](benchmark::State& state) {
                                     // Both series are built here, before the timed loop. Without
                                     // these calls the first iteration would also pay for
                                     // generating a million rows.
                                     X();
                                     Y();
                                     for (auto _ : state) benchmark::DoNotOptimize(run(n));
                                     // Rows handled over the whole run, which the library turns
                                     // into rows per second.
                                     state.SetItemsProcessed(state.iterations() * kRows);
                                   })
          ->Unit(benchmark::kMillisecond);
    }
  }
  // The table holds function addresses, not arrays, so a series is generated only when its
  // benchmark actually runs.
  for (const auto& [name, series] : {std::pair{"std_tiny_whole_history", &TinyAfterConstant},
                                     std::pair{"std_near_constant_whole_history", &NearConstant}}) {
    // 2147483647 is the largest int32_t. It exceeds the row count, so each row's window reaches
    // back to row 0.
    benchmark::RegisterBenchmark((std::string(name) + "/2147483647").c_str(),
                                 [series = series](benchmark::State& state) {
                                   const DoubleArray& t = series();
                                   for (auto _ : state)
                                     benchmark::DoNotOptimize(RollingOps::RollingVarStdCore(t, 2147483647, true));
                                   state.SetItemsProcessed(state.iterations() * kRows);
                                 })
        ->Unit(benchmark::kMillisecond);
  }
  // Built with a null registry, unlike ExtensionEngine below, which is given one filled with the
  // default extensions.
  static vantor::FactorEngine engine(nullptr);
  for (const auto& [name, text] : Nodes()) {
    for (int32_t n : {5, 20, 250}) {
      std::string expr = text;
      // With n = 20, "Mean($x, N)" becomes "Mean($x, 20)". A text without a capital N would make
      // find return npos, and replace would throw std::out_of_range.
      expr.replace(expr.find('N'), 1, std::to_string(n));
      // Compiled at registration, so the loop times evaluation alone. This also means every node
      // expression is compiled at startup, even if a filter later leaves its benchmark out.
      vantor::CompiledFactorPtr f = engine.Compile(expr);
      benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(n)).c_str(),
                                   [f](benchmark::State& state) {
                                     // Data returns by value; binding the result to a const
                                     // reference keeps it alive to the end of the lambda, and the
                                     // call builds the fields before timing starts.
                                     const vantor::FactorDataPtr& data = Data();
                                     for (auto _ : state) benchmark::DoNotOptimize(f->Evaluate(data));
                                     state.SetItemsProcessed(state.iterations() * kRows);
                                   })
          ->Unit(benchmark::kMillisecond);
    }
  }
  vantor::bench::RegisterExpressionBenchmarks(Extensions(), [] { return Data(); }, kRows);
  benchmark::Initialize(&argc, argv);
  // Arguments the library did not consume end the program with status 1 before anything is timed.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// ---- Element-wise, smoothing and shape extension operators, compiled through the default names ----

#include "extension/factor_extension_registry.h"

namespace {

// The registry is filled and the engine built on the first call, which comes from the first
// extension benchmark to run. Later benchmarks share that engine.
vantor::FactorEngine& ExtensionEngine() {
  static vantor::FactorEngine engine([] {
    auto registry = std::make_shared<vantor::FactorOperatorRegistry>();
    vantor::FactorExtensionRegistry::RegisterDefaults(registry);
    return registry;
  }());
  return engine;
}

// Compiled on first run: registration happens during static initialisation.
void RegisterExtension(const std::string& name, const std::string& expr) {
  // A shared slot that starts out null. The library may call the benchmark function several times
  // while it settles on an iteration count, and the slot carries the compiled factor from one call
  // to the next. The extra pointer is needed because a by-value capture is const inside the
  // lambda.
  auto compiled = std::make_shared<vantor::CompiledFactorPtr>();
  benchmark::RegisterBenchmark(name.c_str(),
                               [compiled, expr](benchmark::State& state) {
                                 // Sits ahead of the timed loop, so compilation is not counted,
                                 // and the null test limits it to one compile per benchmark.
                                 if (!*compiled) *compiled = ExtensionEngine().Compile(expr);
                                 const vantor::FactorDataPtr& data = Data();
                                 for (auto _ : state) benchmark::DoNotOptimize((*compiled)->Evaluate(data));
                                 state.SetItemsProcessed(state.iterations() * kRows);
                               })
      ->Unit(benchmark::kMillisecond);
}

// The variable exists for the side effect of its initialiser, which registers the benchmarks
// before main runs. The value true only gives it something to hold.
const bool kExtensionBenchmarks = [] {
  // These take no window, so each is registered once under its bare name.
  const std::pair<const char*, const char*> elementwise[] = {
      {"ext_clip", "CSClip($x, 99, 101)"},    {"ext_fillna", "CSFillNa($x, 0)"}, {"ext_sin", "CSSin($x)"},
      {"ext_exp", "CSExp($x - 100)"},         {"ext_logret", "TSLogRet($x)"},     {"ext_pctsigmoid", "TSPctSigmoid($x)"},
      {"ext_extfeature", "CSExtFeature('x')"},
  };
  for (const auto& [name, expr] : elementwise) RegisterExtension(name, expr);
  // Only the window varies; other parameters, such as the 3 in TSDoubleSma, stay fixed.
  // ext_mode_ties passes signs of one-row changes instead of raw values, so its windows are full
  // of repeats.
  const std::pair<const char*, const char*> rolling[] = {
      {"ext_ultimatesmooth", "TSUltimateSmooth($x, N)"},
      {"ext_doublesma", "TSDoubleSma($x, 3, N)"},
      {"ext_kdjj", "TSKdjJ($x, N, 2)"},
      {"ext_rollingargmax", "TSRollingArgMax($x, N)"},
      {"ext_mode", "TSMode($x, N)"},
      {"ext_mode_ties", "TSMode(Sign(Delta($x, 1)), N)"},
      {"ext_deriv2", "TSDeriv2($x, N)"},
  };
  for (const auto& [name, text] : rolling) {
    for (int32_t n : {5, 20, 250}) {
      std::string expr = text;
      // For n = 20, "TSDoubleSma($x, 3, N)" becomes "TSDoubleSma($x, 3, 20)" and is registered as
      // ext_doublesma/20.
      expr.replace(expr.find('N'), 1, std::to_string(n));
      RegisterExtension(std::string(name) + "/" + std::to_string(n), expr);
    }
  }
  return true;
}();

}  // namespace
