#pragma once

// Registers one benchmark per (name, window) for expression texts whose 'N' stands for the window,
// compiled once against the full extension vocabulary and evaluated over data() on every iteration.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/factor_engine.h"
#include "extension/factor_extension_registry.h"

namespace vantor::bench {

template <class Data>
void RegisterExpressionBenchmarks(const std::vector<std::pair<const char*, const char*>>& expressions, Data data,
                                  int64_t rows) {
  static FactorEngine engine([] {
    auto registry = std::make_shared<FactorOperatorRegistry>();
    FactorExtensionRegistry::RegisterDefaults(registry);
    return registry;
  }());
  for (const auto& [name, text] : expressions) {
    for (int32_t n : {5, 20, 60, 250}) {
      std::string expr = text;
      expr.replace(expr.find('N'), 1, std::to_string(n));
      CompiledFactorPtr f = engine.Compile(expr);
      benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(n)).c_str(),
                                   [f, data, rows](benchmark::State& state) {
                                     const FactorDataPtr& d = data();
                                     for (auto _ : state) benchmark::DoNotOptimize(f->Evaluate(d));
                                     state.SetItemsProcessed(state.iterations() * rows);
                                   })
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace vantor::bench
