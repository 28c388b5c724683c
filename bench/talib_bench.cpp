// Every function of the TA-Lib-compatible layer over one million bars at TA-Lib's default parameters.
// The "per_row" counter is the time per input row.

#include <benchmark/benchmark.h>

#include "bench/bench_bars.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "extension/talib/ta_layer.h"

namespace {

using namespace vantor::talib;

// Times C-style TA_ functions that write into caller-supplied buffers. Each entry of kCases pairs
// a name with a lambda that adapts one function to the common Fn signature, and kRegistered turns
// the entries into benchmarks that all go through Run. kCases has to stay above kRegistered,
// because objects in one source file are initialised in order of definition and the registration
// loop reads the table.
constexpr int kRows = vantor::bench::kBarRows;
using vantor::bench::Bars;
const Bars& Data() { return vantor::bench::BarData(); }

using Fn = std::function<TA_RetCode(const Bars&, int*, int*, double*, double*, double*)>;

void Run(benchmark::State& state, const Fn& fn) {
  const Bars& b = Data();
  // Three full-length buffers are allocated for each case, even those that write one output, so a
  // single call shape fits all and allocation stays outside the timed loop.
  std::vector<double> o0(kRows), o1(kRows), o2(kRows);
  int beg = 0;
  int nb = 0;
  for (auto _ : state) {
    // A code other than TA_SUCCESS marks the benchmark as failed, so a rejected call is not
    // reported as a fast one.
    if (fn(b, &beg, &nb, o0.data(), o1.data(), o2.data()) != TA_SUCCESS) state.SkipWithError("failed");
    // Letting the pointer escape and then clobbering memory makes the compiler treat the written
    // results as observed.
    benchmark::DoNotOptimize(o0.data());
    benchmark::ClobberMemory();
  }
  // The flag multiplies kRows by the iteration count and divides by the time, and kInvert takes
  // the reciprocal. At 5 ms per iteration, a million rows give 2e8 rows per second, shown as 5 ns
  // per row.
  state.counters["per_row"] =
      benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// TA-Lib's end index is inclusive, so the range 0 to kRows - 1 covers every bar.
constexpr int E = kRows - 1;
// A sentinel that makes TA-Lib substitute its own default for an integer parameter; cast to
// TA_MAType it does the same for the average type.
constexpr int D = TA_INTEGER_DEFAULT;
constexpr double R = TA_REAL_DEFAULT;
#define CL b.close.data()
// Expands to three arguments and, like the other input macros, needs a Bars named b in scope.
#define HLC b.high.data(), b.low.data(), b.close.data()
#define HL b.high.data(), b.low.data()
// Unused outputs are left unnamed, so an expression can refer only to the buffers its macro
// offers: o here, p as well in TWO, and q in THREE.
#define ONE(expr) [](const Bars& b, int* s, int* n, double* o, double*, double*) { return expr; }
#define TWO(expr) [](const Bars& b, int* s, int* n, double* o, double* p, double*) { return expr; }
#define THREE(expr) [](const Bars& b, int* s, int* n, double* o, double* p, double* q) { return expr; }

// TA-Lib's default MA for TA_MA is a 30-row SMA; the EMA figure is TA_MA with type EMA.
const std::vector<std::pair<const char*, Fn>> kCases = {
    {"EMA", ONE(TA_MA(0, E, CL, D, TA_MAType_EMA, s, n, o))},
    {"WMA", ONE(TA_WMA(0, E, CL, D, s, n, o))},
    {"KAMA", ONE(TA_KAMA(0, E, CL, D, s, n, o))},
    {"MFI", ONE(TA_MFI(0, E, HLC, b.volume.data(), D, s, n, o))},
    {"RSI", ONE(TA_RSI(0, E, CL, D, s, n, o))},
    {"ATR", ONE(TA_ATR(0, E, HLC, D, s, n, o))},
    {"BBANDS", THREE(TA_BBANDS(0, E, CL, D, R, R, static_cast<TA_MAType>(D), s, n, o, p, q))},
    {"STOCH", TWO(TA_STOCH(0, E, HLC, D, D, static_cast<TA_MAType>(D), D, static_cast<TA_MAType>(D), s, n, o, p))},
    {"AROON", TWO(TA_AROON(0, E, HL, D, s, n, o, p))},
    {"LINEARREG", ONE(TA_LINEARREG(0, E, CL, D, s, n, o))},
    {"MACD", THREE(TA_MACD(0, E, CL, D, D, D, s, n, o, p, q))},
    {"CCI", ONE(TA_CCI(0, E, HLC, D, s, n, o))},
    {"MAMA", TWO(TA_MAMA(0, E, CL, R, R, s, n, o, p))},
    {"APO", ONE(TA_APO(0, E, CL, D, D, static_cast<TA_MAType>(D), s, n, o))},
    {"PPO", ONE(TA_PPO(0, E, CL, D, D, static_cast<TA_MAType>(D), s, n, o))},
    {"AROONOSC", ONE(TA_AROONOSC(0, E, HL, D, s, n, o))},
    {"BOP", ONE(TA_BOP(0, E, b.open.data(), HLC, s, n, o))},
    {"CMO", ONE(TA_CMO(0, E, CL, D, s, n, o))},
    {"DEMA", ONE(TA_DEMA(0, E, CL, D, s, n, o))},
    {"LINEARREG_ANGLE", ONE(TA_LINEARREG_ANGLE(0, E, CL, D, s, n, o))},
    {"LINEARREG_INTERCEPT", ONE(TA_LINEARREG_INTERCEPT(0, E, CL, D, s, n, o))},
    {"LINEARREG_SLOPE", ONE(TA_LINEARREG_SLOPE(0, E, CL, D, s, n, o))},
    {"MOM", ONE(TA_MOM(0, E, CL, D, s, n, o))},
    {"OBV", ONE(TA_OBV(0, E, CL, b.volume.data(), s, n, o))},
    {"ROC", ONE(TA_ROC(0, E, CL, D, s, n, o))},
    {"ROCP", ONE(TA_ROCP(0, E, CL, D, s, n, o))},
    {"ROCR", ONE(TA_ROCR(0, E, CL, D, s, n, o))},
    {"SAREXT", ONE(TA_SAREXT(0, E, HL, R, R, R, R, R, R, R, R, s, n, o))},
    {"TEMA", ONE(TA_TEMA(0, E, CL, D, s, n, o))},
    {"TRANGE", ONE(TA_TRANGE(0, E, HLC, s, n, o))},
    {"TRIMA", ONE(TA_TRIMA(0, E, CL, D, s, n, o))},
    {"TRIX", ONE(TA_TRIX(0, E, CL, D, s, n, o))},
    {"TSF", ONE(TA_TSF(0, E, CL, D, s, n, o))},
};

// Runs during static initialisation, before the main that BENCHMARK_MAIN supplies. Each lambda
// copies its fn, so it does not rely on the loop variable.
const bool kRegistered = [] {
  for (const auto& [name, fn] : kCases) {
    // The minimum over repetitions is the figure least disturbed by other work on the machine.
    benchmark::RegisterBenchmark(name, [fn](benchmark::State& st) { Run(st, fn); })
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
