// Cross-sectional panels over 3,000 instruments x 2,500 dates: CSRank and CSZScore in a union workspace and
// CSMean over a jagged calendar, on all cores and on one. Each iteration uses a fresh node (empty caches)
// and evaluates every instrument, as the engine does: the first builds the panel, the rest read their row.
// Counters: peak_rss_mb is the process's resident high-water mark during the run (reset before it, after
// freed memory is handed back), base_rss_mb the resident size at its start (the panels' input data), so
// that peak - base is what the evaluation itself needed.

#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/factor_data.h"
#include "nodes/cross_section_node.h"
#include "nodes/node.h"

namespace vantor {
namespace {

constexpr int kInstruments = 3000;
constexpr int kDates = 2500;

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

struct Panel {
  std::shared_ptr<FactorWorkspace> ws;
  std::vector<FactorDataPtr> datas;
};

Panel MakeUnion() {
  Panel p{std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union), {}};
  std::mt19937_64 rng(1);
  std::normal_distribution<double> n(0, 1);
  std::vector<DateTime> d(kDates);
  for (int i = 0; i < kDates; ++i) d[static_cast<size_t>(i)] = DateTime{(738000 + i) * DateTime::kTicksPerDay};
  auto dates = Array<DateTime>::FromVector(d);
  for (int k = 0; k < kInstruments; ++k) {
    std::vector<double> v(kDates);
    for (auto& x : v) x = rng() % 50 == 0 ? NAN : std::round(n(rng) * 100) / 100;
    std::string name = "S";
    name += std::to_string(100000 + k);
    p.datas.push_back(std::make_shared<const FactorData>(FieldList{{"close", DoubleArray::FromVector(v)}}, name, dates));
    p.ws->Add(name, p.datas.back());
  }
  return p;
}

// Each instrument lists about 2,500 of 2,700 calendar days (its own gaps, a late start for some).
Panel MakeJagged() {
  Panel p{std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged), {}};
  std::mt19937_64 rng(2);
  std::normal_distribution<double> n(0, 1);
  for (int k = 0; k < kInstruments; ++k) {
    std::vector<DateTime> d;
    std::vector<double> v;
    for (int day = 0; day < 2700 && static_cast<int>(d.size()) < kDates; ++day) {
      if (rng() % 14 == 0) continue;
      d.push_back(DateTime{(738000 + day) * DateTime::kTicksPerDay});
      v.push_back(rng() % 50 == 0 ? NAN : n(rng));
    }
    std::string name = "J";
    name += std::to_string(100000 + k);
    p.datas.push_back(std::make_shared<const FactorData>(FieldList{{"close", DoubleArray::FromVector(v)}}, name,
                                                         Array<DateTime>::FromVector(d)));
    p.ws->Add(name, p.datas.back());
  }
  return p;
}

const Panel& Union() {
  static Panel p = MakeUnion();
  return p;
}
const Panel& JaggedP() {
  static Panel p = MakeJagged();
  return p;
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

template <class Leaf>
void Run(benchmark::State& state, const Panel& panel, CrossSectionKind kind) {
  const int threads = state.range(0) == 0 ? tbb::info::default_concurrency() : static_cast<int>(state.range(0));
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
  // The jagged layout is built once per workspace version and shared by every node: built beforehand
  // (BM_JaggedLayoutBuild measures it).
  if (panel.ws->Mode() == WorkspaceCrossInstrumentMode::Jagged) WorkspaceJaggedCrossSectionLayout::Get(panel.ws.get());
  const double base = ResetPeakRss();
  for (auto _ : state) {
    auto leaf = std::make_shared<Leaf>();
    auto node = std::make_shared<CrossSectionNode>(leaf, kind);
    leaf->Id = 0;
    node->Id = 1;
    double check = 0;
    for (const auto& d : panel.datas) {
      EvalContext context(d, panel.ws, 2, false);
      check += node->Evaluate(context).Doubles[0];
    }
    benchmark::DoNotOptimize(check);
  }
  state.counters["threads"] = threads;
  state.counters["base_rss_mb"] = base;
  state.counters["peak_rss_mb"] = PeakRssMb();
}

void BM_CSRank(benchmark::State& s) { Run<Field>(s, Union(), CrossSectionKind::Rank); }
void BM_CSZScore(benchmark::State& s) { Run<Field>(s, Union(), CrossSectionKind::Zscore); }
void BM_JaggedCSMean(benchmark::State& s) { Run<Field>(s, JaggedP(), CrossSectionKind::Mean); }
void BM_CSRankOfMean20(benchmark::State& s) { Run<Mean20>(s, Union(), CrossSectionKind::Rank); }
void BM_JaggedCSMeanOfMean20(benchmark::State& s) { Run<Mean20>(s, JaggedP(), CrossSectionKind::Mean); }

// The layout a jagged workspace builds once per version (a copy is a new workspace with empty caches).
void BM_JaggedLayoutBuild(benchmark::State& state) {
  const Panel& panel = JaggedP();
  const double base = ResetPeakRss();
  for (auto _ : state) {
    FactorWorkspace copy(*panel.ws);
    benchmark::DoNotOptimize(WorkspaceJaggedCrossSectionLayout::Get(&copy)->Entries.size());
  }
  state.counters["base_rss_mb"] = base;
  state.counters["peak_rss_mb"] = PeakRssMb();
}
BENCHMARK(BM_JaggedLayoutBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

// 0: every core; 1: one.
BENCHMARK(BM_CSRank)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CSZScore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JaggedCSMean)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CSRankOfMean20)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JaggedCSMeanOfMean20)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantor

BENCHMARK_MAIN();
