// The engine's own TA-Lib-compatible routines over one million bars at TA-Lib's default parameters, and the
// operator path (compiled TA-Lib names, the shared multi-output runs). "per_row" is the time per input row.

#include <benchmark/benchmark.h>

#include "bench/bench_bars.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/factor_engine.h"
#include "extension/factor_extension_registry.h"
#include "extension/talib_compat_operators.h"

namespace {

using namespace vantor;
using T = TalibCompatOperators;

// Measures the engine's TA-Lib-compatible routines along two routes. Own calls a static routine
// directly on the bar columns, while Expression compiles operator text and evaluates it on the
// same bars wrapped as factor data by Instrument. Both do their setup before the timed loop and
// finish with PerRow, so their figures can be compared row for row.
constexpr int kRows = vantor::bench::kBarRows;
using vantor::bench::Bars;
const Bars& Data() { return vantor::bench::BarData(); }

// kRows is the count for one iteration, since the flag already scales by the number of iterations;
// passing a total would count them twice. An iteration of 2 ms over a million rows shows as 2 ns.
void PerRow(benchmark::State& state) {
  state.counters["per_row"] =
      benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Own(benchmark::State& state, const std::function<DoubleArray(const Bars&)>& fn) {
  const Bars& b = Data();
  // The returned array is a temporary that dies at the end of the statement, so each iteration
  // also pays for releasing its result.
  for (auto _ : state) benchmark::DoNotOptimize(fn(b).Data());
  PerRow(state);
}

// These one-letter macros replace every matching token below them, so they must stay after the
// includes and no later code can use the letters as identifiers. They expect a parameter named b.
#define H b.high
#define L b.low
#define C b.close
#define V b.volume
BENCHMARK_CAPTURE(Own, AD, [](const Bars& b) { return T::Ad(H, L, C, V); });
// Parameters are written out as numbers here, 3 and 10 being the fast and slow periods, with no
// default sentinel involved.
BENCHMARK_CAPTURE(Own, ADOSC, [](const Bars& b) { return T::AdOsc(H, L, C, V, 3, 10); });
BENCHMARK_CAPTURE(Own, BETA, [](const Bars& b) { return T::Beta(H, L, 5); });
// High and low serve simply as two series of equal length to correlate over 30 rows.
BENCHMARK_CAPTURE(Own, CORREL, [](const Bars& b) { return T::Correl(H, L, 30); });
BENCHMARK_CAPTURE(Own, VAR, [](const Bars& b) { return T::Var(C, 5); });
BENCHMARK_CAPTURE(Own, STDDEV, [](const Bars& b) { return T::StdDev(C, 5, 1.0); });
BENCHMARK_CAPTURE(Own, SAR, [](const Bars& b) { return T::Sar(H, L, 0.02, 0.2); });
BENCHMARK_CAPTURE(Own, MIDPOINT, [](const Bars& b) { return T::MidPoint(C, 14); });
BENCHMARK_CAPTURE(Own, MIDPRICE, [](const Bars& b) { return T::MidPrice(H, L, 14); });
BENCHMARK_CAPTURE(Own, DX, [](const Bars& b) { return T::Dx(H, L, C, 14); });
BENCHMARK_CAPTURE(Own, ADX, [](const Bars& b) { return T::Adx(H, L, C, 14); });
// The last argument picks the direction: true for plus, false for minus, as in the movement pair
// below.
BENCHMARK_CAPTURE(Own, PLUS_DI, [](const Bars& b) { return T::DirectionalIndicator(H, L, C, 14, true); });
BENCHMARK_CAPTURE(Own, MINUS_DI, [](const Bars& b) { return T::DirectionalIndicator(H, L, C, 14, false); });
BENCHMARK_CAPTURE(Own, PLUS_DM, [](const Bars& b) { return T::DirectionalMovement(H, L, 14, true); });
BENCHMARK_CAPTURE(Own, MINUS_DM, [](const Bars& b) { return T::DirectionalMovement(H, L, 14, false); });

// Built once and shared. FromVector takes its vector by value, so each column is copied and the
// bars stay untouched. The field names must match the $ names in the expressions.
FactorDataPtr Instrument() {
  static const FactorDataPtr data = [] {
    const Bars& b = Data();
    FieldList fields = {{"open", DoubleArray::FromVector(b.open)},    {"high", DoubleArray::FromVector(b.high)},
                        {"low", DoubleArray::FromVector(b.low)},      {"close", DoubleArray::FromVector(b.close)},
                        {"volume", DoubleArray::FromVector(b.volume)}};
    return std::make_shared<const FactorData>(fields, std::nullopt, Array<DateTime>());
  }();
  return data;
}

// Whole expressions through the engine: the sibling sums cost one shared run, not one per operator.
void Expression(benchmark::State& state, const char* text) {
  // Registry, engine and compiled factor are made afresh on each call of this function, all ahead
  // of the timed loop, so only evaluation is measured.
  auto registry = std::make_shared<FactorOperatorRegistry>();
  FactorExtensionRegistry::RegisterDefaults(registry);
  FactorEngine engine(registry);
  CompiledFactorPtr f = engine.Compile(text);
  FactorDataPtr data = Instrument();
  for (auto _ : state) benchmark::DoNotOptimize(f->Evaluate(data).Doubles.Data());
  PerRow(state);
}

BENCHMARK_CAPTURE(Expression, TSRsi, "TSRsi($close)");
BENCHMARK_CAPTURE(Expression, TSMacd, "TSMacd($close)");
// Set against TSMacd alone, this shows what the two sibling outputs and the additions cost on top
// of one run. BandTrio stands in the same relation to TSBbUp.
BENCHMARK_CAPTURE(Expression, MacdTrio, "TSMacd($close) + TSMacdSig($close) + TSMacdHist($close)");
BENCHMARK_CAPTURE(Expression, TSBbUp, "TSBbUp($close)");
BENCHMARK_CAPTURE(Expression, BandTrio, "TSBbUp($close) + TSBbMid($close) + TSBbLow($close)");
// Two outputs over the same high and low inputs, combined by a subtraction.
BENCHMARK_CAPTURE(Expression, AroonPair, "TSAroonUp($high, $low) - TSAroonDown($high, $low)");
BENCHMARK_CAPTURE(Expression, TSAdx, "TSAdx($high, $low, $close)");

}  // namespace

BENCHMARK_MAIN();
