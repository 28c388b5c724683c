// Compile throughput: distinct expressions per second (every iteration misses the cache).
#include <benchmark/benchmark.h>

#include <string>

#include "core/factor_engine.h"

namespace {

// Measures how fast a FactorEngine compiles expression text, in items per second. Two loops build
// a new string per pass from a rising counter, one of them through alias templates. A third
// repeats one string that is already cached, and the last has four threads share one engine. The
// distinct-text loops empty the cache at intervals with the clock paused.
std::string Expression(int64_t i) {
  std::string n = std::to_string(i);
  return "If(Abs($close - " + n + ") / ($high + $low * 0.5) > Sign($open - " + n + "), Log($volume + " + n +
         "), -($close ** 2)) + ($a < $b < " + n + ")";
}

void BM_CompileDistinct(benchmark::State& state) {
  vantor::FactorEngine engine(std::make_shared<vantor::FactorOperatorRegistry>());
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.Compile(Expression(i++)));
    // i is already incremented here, so the first clear comes after 16384 compiles, when the low
    // 14 bits return to zero.
    if ((i & 0x3FFF) == 0) {  // keep the cache from growing without bound
      state.PauseTiming();
      engine.ClearCompilationCache();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileDistinct);

void BM_CompileDistinctWithTemplates(benchmark::State& state) {
  // Declared before the engine that receives its address, so it is destroyed after it.
  vantor::parsing::AliasTemplateMap templates = {{"Norm(x, y)", "(x - y) / Abs(y)"}, {"Sq(x)", "x * x"}};
  vantor::FactorEngine engine(std::make_shared<vantor::FactorOperatorRegistry>(), &templates);
  int64_t i = 0;
  for (auto _ : state) {
    std::string n = std::to_string(i++);
    benchmark::DoNotOptimize(engine.Compile("Norm(Sq($close + " + n + "), $open) > Sq(Log($volume)) | $a > " + n));
    if ((i & 0x3FFF) == 0) {
      state.PauseTiming();
      engine.ClearCompilationCache();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileDistinctWithTemplates);

void BM_CompileCached(benchmark::State& state) {
  vantor::FactorEngine engine(std::make_shared<vantor::FactorOperatorRegistry>());
  const std::string text = Expression(7);
  // Fills the cache before timing starts, so the timed calls find this text compiled.
  engine.Compile(text);
  for (auto _ : state) benchmark::DoNotOptimize(engine.Compile(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileCached);

void BM_CompileDistinctThreads(benchmark::State& state) {
  static vantor::FactorEngine* engine = nullptr;
  // Thread 0 creates the shared engine before its loop; the library holds all threads at the loop
  // start until each has arrived.
  if (state.thread_index() == 0) engine = new vantor::FactorEngine(std::make_shared<vantor::FactorOperatorRegistry>());
  // Separate ranges keep texts distinct across threads: thread 1 starts at 1099511627776.
  int64_t i = static_cast<int64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->Compile(Expression(i++)));
    if ((i & 0x3FFF) == 0) {
      state.PauseTiming();
      engine->ClearCompilationCache();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete engine;
    engine = nullptr;
  }
}
BENCHMARK(BM_CompileDistinctThreads)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
