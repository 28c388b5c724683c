// Cross-sectional panels of 1,000 and 3,000 instruments over 2,500 dates, in a union workspace (every
// instrument on every date) and a jagged one (1,000: every date; 3,000: staggered listings, about 4.9M
// rows), on one core and on all. Each iteration evaluates every instrument with a fresh node, as the engine
// does: the first builds the panel, the rest read their row. Jagged iterations also start from a fresh
// copy of the workspace, so the layout build is included; BM_JaggedLayoutBuild measures it apart.
// bench/xsection_peer.py builds the same data for pandas.
// Counters: peak_rss_mb is the process's resident high-water mark during the run (reset before it, after
// freed memory is handed back), base_rss_mb the resident size at its start.

#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include "bench_series.h"
#include "core/factor_data.h"
#include "nodes/cross_section_node.h"
#include "nodes/node.h"

namespace vantor {
namespace {

using bench::SplitMix;

constexpr int kDates = 2500;
constexpr int kListingSpread = 1750;  // staggered panels: instrument k is listed from day Start(k) on

class Field final : public Node {
 protected:
  Series EvaluateCore(EvalContext& c) const override { return Series::From(c.Data().GetField("close")); }
};

// A 20-row trailing mean: an operand with work of its own, as Mean($close, 20) would be.
class Mean20 final : public Node {
 protected:
  Series EvaluateCore(EvalContext& c) const override {
    const auto& x = c.Data().GetField("close");
    double* out;
    DoubleArray r = DoubleArray::Allocate(x.Size(), out);
    double sum = 0;
    int count = 0;
    for (int32_t i = 0; i < x.Size(); ++i) {
      if (!std::isnan(x[i])) sum += x[i], ++count;
      if (i >= 20 && !std::isnan(x[i - 20])) sum -= x[i - 20], --count;
      out[i] = count > 0 ? sum / count : NAN;
    }
    return Series::From(r);
  }
};

// Prices in steps of 0.01 between 0 and 9.99 (ties within a date), one value in 50 missing.
double Value(int instrument, int day) {
  const uint64_t r = SplitMix(static_cast<uint64_t>(instrument) * kDates + static_cast<uint64_t>(day));
  if (r % 50 == 0) return NAN;
  return static_cast<double>((r >> 11) % 1000) / 100.0;
}
int Start(int instrument, bool staggered) {
  return staggered ? static_cast<int>(SplitMix(static_cast<uint64_t>(instrument) + 7777777) % kListingSpread) : 0;
}

struct Panel {
  std::shared_ptr<FactorWorkspace> ws;
  std::vector<FactorDataPtr> datas;
};

Panel Make(int instruments, WorkspaceCrossInstrumentMode mode, bool staggered) {
  Panel p{std::make_shared<FactorWorkspace>(mode), {}};
  std::vector<DateTime> all(kDates);
  for (int i = 0; i < kDates; ++i) all[static_cast<size_t>(i)] = DateTime{(738000 + i) * DateTime::kTicksPerDay};
  auto calendar = Array<DateTime>::FromVector(all);
  for (int k = 0; k < instruments; ++k) {
    const int start = Start(k, staggered);
    std::vector<double> v;
    for (int day = start; day < kDates; ++day) v.push_back(Value(k, day));
    auto dates = start == 0 ? calendar : Array<DateTime>::FromVector({all.begin() + start, all.end()});
    char name[16];
    std::snprintf(name, sizeof name, "S%06d", k);
    p.datas.push_back(std::make_shared<const FactorData>(FieldList{{"close", DoubleArray::FromVector(v)}}, name, dates));
    p.ws->Add(name, p.datas.back());
  }
  return p;
}

const Panel& Get(int instruments, bool jagged) {
  static Panel u1 = Make(1000, WorkspaceCrossInstrumentMode::Union, false);
  static Panel u3 = Make(3000, WorkspaceCrossInstrumentMode::Union, false);
  static Panel j1 = Make(1000, WorkspaceCrossInstrumentMode::Jagged, false);
  static Panel j3 = Make(3000, WorkspaceCrossInstrumentMode::Jagged, true);
  if (jagged) return instruments == 1000 ? j1 : j3;
  return instruments == 1000 ? u1 : u3;
}

double StatusMb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::string(key).size();
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(n)) / 1024.0;
  return 0;
}
// Returns the resident size the run starts from.
double ResetPeakRss() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusMb("VmRSS:");
}
double PeakRssMb() { return StatusMb("VmHWM:"); }

int Threads(const benchmark::State& state) {
  return state.range(0) == 0 ? tbb::info::default_concurrency() : static_cast<int>(state.range(0));
}

// Args: threads (0: every core), instruments, jagged.
template <class Leaf>
void Run(benchmark::State& state, CrossSectionKind kind) {
  const int threads = Threads(state);
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
  const Panel& panel = Get(static_cast<int>(state.range(1)), state.range(2) != 0);
  const double base = ResetPeakRss();
  int64_t rows = 0;
  for (const auto& d : panel.datas) rows += d->Length();
  for (auto _ : state) {
    state.PauseTiming();
    // A copy is a new workspace: no layout, no panel built for it yet.
    auto ws = std::make_shared<FactorWorkspace>(*panel.ws);
    auto leaf = std::make_shared<Leaf>();
    auto node = std::make_shared<CrossSectionNode>(leaf, kind);
    leaf->Id = 0;
    node->Id = 1;
    state.ResumeTiming();
    double check = 0;
    for (const auto& d : panel.datas) {
      EvalContext context(d, ws, 2, false);
      check += node->Evaluate(context).Doubles[0];
    }
    benchmark::DoNotOptimize(check);
    state.PauseTiming();
    node.reset();
    ws.reset();
    state.ResumeTiming();
  }
  state.counters["threads"] = threads;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["base_rss_mb"] = base;
  state.counters["peak_rss_mb"] = PeakRssMb();
}

void BM_CSMean(benchmark::State& s) { Run<Field>(s, CrossSectionKind::Mean); }
void BM_CSZScore(benchmark::State& s) { Run<Field>(s, CrossSectionKind::Zscore); }
void BM_CSRank(benchmark::State& s) { Run<Field>(s, CrossSectionKind::Rank); }
void BM_CSMedian(benchmark::State& s) { Run<Field>(s, CrossSectionKind::Median); }
void BM_CSRankOfMean20(benchmark::State& s) { Run<Mean20>(s, CrossSectionKind::Rank); }

// The layout a jagged workspace builds once per version (a copy is a new workspace with empty caches).
void BM_JaggedLayoutBuild(benchmark::State& state) {
  const int threads = Threads(state);
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
  const Panel& panel = Get(static_cast<int>(state.range(1)), true);
  const double base = ResetPeakRss();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_shared<FactorWorkspace>(*panel.ws);
    state.ResumeTiming();
    benchmark::DoNotOptimize(WorkspaceJaggedCrossSectionLayout::Get(copy.get())->EntryCount());
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  state.counters["threads"] = threads;
  state.counters["base_rss_mb"] = base;
  state.counters["peak_rss_mb"] = PeakRssMb();
}

void Panels(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "instruments", "jagged"});
  for (int jagged : {0, 1})
    for (int instruments : {1000, 3000})
      for (int threads : {1, 0}) b->Args({threads, instruments, jagged});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
void Layouts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "instruments"});
  for (int instruments : {1000, 3000})
    for (int threads : {1, 0}) b->Args({threads, instruments});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_JaggedLayoutBuild)->Apply(Layouts);
BENCHMARK(BM_CSMean)->Apply(Panels);
BENCHMARK(BM_CSZScore)->Apply(Panels);
BENCHMARK(BM_CSRank)->Apply(Panels);
BENCHMARK(BM_CSMedian)->Apply(Panels);
BENCHMARK(BM_CSRankOfMean20)->Apply(Panels);

}  // namespace
}  // namespace vantor

BENCHMARK_MAIN();
