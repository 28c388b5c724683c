// IC analysis of 2,500 dates x 3,000 instruments (7.5M pairs, jagged: about 5% of the instruments missing
// on each date, a few NaN factors and labels), default options: the whole analysis and its steps, on one
// thread, on 8 and on all cores (argument 0). "Plain" runs the transcription of the tests (comparison
// sorts, a bin search per value, hash sets and maps) once and checks that the fast result has the same bytes.

#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <random>

#include "analysis/factor_analytics.h"
#include "analysis/ic_date_metrics.h"
#include "analysis/ic_segment_summary_math.h"
#include "tests/analysis/ic_reference.cpp"
#include "native/arrow_ic_analysis_runner.h"
#include "native/arrow_session_runner.h"
#include "tests/native/arrow_test_stream.h"
#include "vantor_factor.h"

namespace vantor {
namespace {

// Times IC analysis at three levels over generated panels: the C++ analysis and its separate
// stages, a reference form compared by result bytes, and the C calls on a loaded engine. The C++
// benchmarks copy one lazily built set of date buckets. RunDateLoop turns those into per-date
// results, which the summary benchmark then reads. The C calls share one engine loaded from a
// separately generated Arrow panel, and RunCall builds their JSON and consumes their output
// streams.
constexpr int32_t kDates = 2500;
constexpr int32_t kInstruments = 3000;

// Built once from a fixed seed. With about 5% of 3,000 instruments skipped, a date holds about
// 2,850 pairs, and bucket i belongs to date i.
const IcCrossSectionData& Data() {
  static const IcCrossSectionData data = [] {
    IcCrossSectionData d;
    std::mt19937_64 rng(42);
    std::normal_distribution<double> z(0, 1);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<DateTime> dates;
    for (int32_t i = 0; i < kDates; ++i) {
      // Consecutive days counted from the Unix epoch: day 15000 is 26 January 2011.
      dates.push_back(DateTime{DateTime::kUnixEpochTicks + (int64_t{15000} + i) * DateTime::kTicksPerDay});
      IcDateBucket b(kInstruments);
      for (int32_t k = 0; k < kInstruments; ++k) {
        // Skipping leaves gaps in k, so InstrumentIndex, not the position in the bucket,
        // identifies the instrument across dates. The three lists grow together and stay aligned.
        if (u(rng) < 0.05) continue;
        double f = z(rng);
        // The label carries a weak factor signal, a correlation of about 0.05. It is computed
        // before the NaN replacement, so a missing factor does not also make the label NaN.
        double l = 0.05 * f + z(rng);
        if (u(rng) < 0.001) f = NAN;
        if (u(rng) < 0.001) l = NAN;
        b.Factor.push_back(f);
        b.Label.push_back(l * 0.01);
        b.InstrumentIndex.push_back(k);
      }
      d.Buckets.push_back(std::move(b));
    }
    d.Dates = Array<DateTime>::FromVector(dates);
    return d;
  }();
  return data;
}

// threads 1: sequential; 0: all cores.
IcAnalysisOptions Options(int threads) {
  IcAnalysisOptions o;
  // Options(1) gives false and 1, Options(8) true and 8, Options(0) true and 0.
  o.ParallelByDate = threads != 1;
  o.MaxDegreeOfParallelism = threads;
  return o;
}

// Default options leave the buckets as they are, so one copy serves every iteration.
void BM_AnalyzeIc(benchmark::State& state) {
  // The shared data is const, so the benchmark works on its own copy, made outside the timing.
  IcCrossSectionData data = Data();
  const IcAnalysisOptions o = Options(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(FactorAnalytics::AnalyzeIc(data, o));
}
BENCHMARK(BM_AnalyzeIc)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Results by date: index i is the same date in each vector, and groups is indexed by group first,
// then date.
struct DateLoopOutput {
  std::vector<double> ic, rankIc, cs, bench, factorReturn, excess, longShort;
  std::vector<std::vector<double>> groups;
  std::vector<IcDateSummaryInputs> inputs;
};

// Runs the per-date stage alone. The vectors get their full size before the loop, so parallel
// bodies write to their own index i and need no lock.
DateLoopOutput RunDateLoop(IcCrossSectionData& data, const IcAnalysisOptions& o) {
  const size_t n = data.Buckets.size();
  DateLoopOutput out{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
                     std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
                     std::vector<std::vector<double>>(5, std::vector<double>(n)), std::vector<IcDateSummaryInputs>(n)};
  FactorAnalytics::ExecuteDateLoop(static_cast<int32_t>(n), o.ParallelByDate, o.MaxDegreeOfParallelism, [&](int32_t i) {
    // Local to one call, so dates running at once do not share these five-element buffers.
    double a[5], b[5];
    // Must come first: it fills a, which the group returns and the long-short value below read,
    // and the summary inputs of date i.
    IcDateMetrics m = IcDateMetricsMath::ComputeCore(data.Buckets[i], 5, FactorNormalizeMethod::None, 0, a, b, &out.inputs[i]);
    out.ic[i] = m.Ic, out.rankIc[i] = m.RankIc, out.cs[i] = m.CrossSectionCount, out.bench[i] = m.Benchmark;
    out.factorReturn[i] = m.FactorReturn, out.excess[i] = m.ExcessReturn;
    for (int g = 0; g < 5; ++g) out.groups[g][i] = a[g];
    out.longShort[i] = FactorAnalytics::ComputeQuantileLongShort(a);
  });
  return out;
}

void BM_DateLoop(benchmark::State& state) {
  IcCrossSectionData data = Data();
  const IcAnalysisOptions o = Options(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(RunDateLoop(data, o));
}
BENCHMARK(BM_DateLoop)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The segment summary and its costly parts, on the date loop's output.
void BM_Summary(benchmark::State& state) {
  IcCrossSectionData data = Data();
  const int threads = static_cast<int>(state.range(0));
  const int part = static_cast<int>(state.range(1));
  // Preparation outside the timing, on up to 8 threads whatever the benchmark's argument says.
  DateLoopOutput d = RunDateLoop(data, Options(8));
  IcSegmentSummaryMath::Inputs in;
  in.Dates = data.Dates.Span();
  in.Ic = d.ic, in.RankIc = d.rankIc, in.CrossSection = d.cs, in.Benchmark = d.bench;
  in.FactorReturn = d.factorReturn, in.ExcessReturn = d.excess, in.LongShort = d.longShort;
  for (const auto& g : d.groups) in.GroupReturns.emplace_back(g);
  for (const auto& b : data.Buckets) {
    // These are addresses into the buckets, so data must outlive in and its buckets must not be
    // moved or changed while in is used.
    in.FactorLists.push_back(&b.Factor);
    in.LabelLists.push_back(&b.Label);
    in.InstrumentLists.push_back(&b.InstrumentIndex);
  }
  // An empty optional passed by address, meaning that no segments are given; it must live as long
  // as in.
  std::optional<std::vector<IcTimeSegment>> none;
  in.Segments = &none;
  in.DateInputs = d.inputs;
  // The indices 0 to 2499, so parts 1 and 2 treat the whole period as one segment.
  std::vector<int32_t> all(data.Buckets.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int32_t>(i);
  // Limits the TBB work started inside execute to this many threads, the calling one included,
  // which is how the thread argument reaches functions that take no such option.
  tbb::task_arena arena(threads);
  for (auto _ : state) {
    arena.execute([&] {
      if (part == 0) benchmark::DoNotOptimize(IcSegmentSummaryMath::Build(in));
      if (part == 1) benchmark::DoNotOptimize(IcSegmentSummaryMath::CountSegmentFactorUniqueValues(in.FactorLists, all));
      if (part == 2) benchmark::DoNotOptimize(IcSegmentSummaryMath::FactorAutocorrelation(in.FactorLists, in.InstrumentLists, in.DateInputs, all));
    });
  }
  state.SetLabel(part == 0 ? "whole summary" : part == 1 ? "segment unique count" : "rank autocorrelation");
}
// Two thread counts times three parts give six runs.
BENCHMARK(BM_Summary)->ArgsProduct({{1, 8}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainForm(benchmark::State& state) {
  IcCrossSectionData data = Data();
  const IcAnalysisOptions o = Options(8);
  // The expected bytes are made once, before the timing; the timed pass covers the reference
  // analysis, its conversion to bytes and the comparison.
  std::string fast = ic_reference::ResultBytes(FactorAnalytics::AnalyzeIc(data, o));
  bool same = true;
  for (auto _ : state) same = ic_reference::ResultBytes(ic_reference::AnalyzeIc(data, o)) == fast;
  state.SetLabel(same ? "same bytes as the fast form" : "DIFFERENT BYTES");
}
BENCHMARK(BM_PlainForm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


// The C calls end to end on the same shape of panel, loaded once: fields factor, label and close of
// 3,000 instruments over 2,500 dates, about 5% of the rows missing. Arg: maxDegreeOfParallelism (1 also
// turns parallelByDate off). The stream is pulled and released inside the timing.
const vantor::testing::TestStream& LoadedPanel() {
  // One batch with rows grouped by instrument and in date order within each. It is generated once,
  // with its own seed, so its values differ from those in Data().
  static const vantor::testing::TestStream panel = [] {
    using namespace vantor::testing;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> z(0, 1);
    std::uniform_real_distribution<double> u(0, 1);
    // Arrow text offsets begin with 0 and then hold the end of each string: 0, 7, 14 for these
    // seven-byte symbols. Even 7,500,000 rows need only 52,500,000 bytes, well within int32.
    std::vector<int32_t> offsets{0}, days;
    std::string text;
    std::vector<double> factor, label, close;
    for (int32_t k = 0; k < kInstruments; ++k) {
      double c = 50;
      for (int32_t i = 0; i < kDates; ++i) {
        // The price moves before the row may be skipped, so it also changes over missing days. One
        // step multiplies it by 0.99 to 1.01, which keeps it positive.
        c *= 1 + 0.02 * (u(rng) - 0.5);
        if (u(rng) < 0.05) continue;
        text.append("S").append(std::to_string(100000 + k));
        offsets.push_back(static_cast<int32_t>(text.size()));
        days.push_back(15000 + i);
        const double f = z(rng);
        factor.push_back(u(rng) < 0.001 ? NAN : f);
        // Uses f itself, so a label stays finite where the stored factor became NaN.
        label.push_back(u(rng) < 0.001 ? NAN : 0.01 * (0.05 * f + z(rng)));
        close.push_back(c);
      }
    }
    const int64_t n = static_cast<int64_t>(days.size());
    auto column = [&](const char* format, const char* name, Bytes data) {
      TestArray a;
      a.format = format;
      a.name = name;
      a.length = n;
      // The null first buffer means no validity bitmap: missing values here are NaN in the data,
      // not Arrow nulls.
      a.buffers = {nullptr, std::move(data)};
      return a;
    };
    TestArray symbol = column("u", "symbol", BytesOf(offsets));
    // A text column needs its characters as a third buffer, after the offsets.
    symbol.buffers.push_back(MakeBytes(text.data(), text.size()));
    return TestStream::Of({Batch({symbol, column("tdD", "dt", BytesOf(days)), column("g", "factor", BytesOf(factor)),
                                  column("g", "label", BytesOf(label)), column("g", "close", BytesOf(close))})});
  }();
  return panel;
}

vn_engine_handle LoadedEngine() {
  // Loaded on the first call and kept for the whole process, so import cost stays outside the
  // timed loops. A failed load aborts, since the C benchmarks depend on it.
  static const vn_engine_handle engine = [] {
    vn_engine_handle h = vn_create_engine();
    ArrowArrayStream s{};
    LoadedPanel().Export(&s);
    if (vn_load_data(h, &s, "{}") != 0) std::abort();
    if (s.release != nullptr) s.release(&s);
    return h;
  }();
  return engine;
}

// Times one C entry point from the JSON options to the released result. keys is a list of JSON
// members without braces; it must not be empty, because a comma follows it.
void RunCall(benchmark::State& state, int32_t (*call)(vn_engine_handle, const char*, ArrowArrayStream**),
             const std::string& keys) {
  const vn_engine_handle h = LoadedEngine();
  const int64_t threads = state.range(0);
  // With 1 thread the text ends in "parallelByDate": false, "maxDegreeOfParallelism": 1}; with 8
  // it ends in true and 8.
  const std::string json = "{" + keys + ", \"parallelByDate\": " + (threads > 1 ? "true" : "false") +
                           ", \"maxDegreeOfParallelism\": " + std::to_string(threads) + "}";
  for (auto _ : state) {
    ArrowArrayStream* out = nullptr;
    if (call(h, json.c_str(), &out) != 0) {
      // SkipWithError only marks the run as failed, so the break is needed to leave the loop
      // before out is used.
      state.SkipWithError(vn_get_last_error(h));
      break;
    }
    ArrowSchema schema{};
    out->get_schema(out, &schema);
    // The schema and the batch belong to the caller and are released separately from the stream.
    schema.release(&schema);
    ArrowArray batch{};
    // Pulls one batch, so the timing includes handing over result data and not just the call.
    out->get_next(out, &batch);
    benchmark::DoNotOptimize(batch.length);
    batch.release(&batch);
    vn_release_array_stream(out);
  }
}

// The cross-section of the loaded fields alone.
void BM_CrossSectionFromLoadedFields(benchmark::State& state) {
  ArrowArrayStream s{};
  LoadedPanel().Export(&s);
  // Import and state building happen once, before the loop; only the cross-section is timed.
  ImportedWorkspace imported = ArrowSessionRunner::ImportWorkspace(&s, "dt", "symbol", FactorPanelAlignmentMode::Jagged, false);
  NativeLoadedStatePtr loaded = ArrowSessionRunner::BuildLoadedState(imported, "dt", "symbol");
  IcAnalysisOptions o = Options(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(ArrowIcAnalysisRunner::BuildCrossSectionDataFromLoadedFields(*loaded, "factor", "label", o));
}
BENCHMARK(BM_CrossSectionFromLoadedFields)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Members for RunCall to place between its braces; they name columns of LoadedPanel.
const char* const kLoadedKeys = "\"factorColumn\": \"factor\", \"labelColumn\": \"label\"";

void BM_CapiAnalyzeIcSummary(benchmark::State& state) { RunCall(state, vn_analyze_ic_summary, kLoadedKeys); }
BENCHMARK(BM_CapiAnalyzeIcSummary)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CapiAnalyzeIcAtomic(benchmark::State& state) { RunCall(state, vn_analyze_ic_atomic, kLoadedKeys); }
BENCHMARK(BM_CapiAnalyzeIcAtomic)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loaded fields as expressions (field references cost nothing), then a label that is evaluated.
void BM_CapiComputeIcSummary(benchmark::State& state) {
  RunCall(state, vn_compute_ic_summary,
          state.range(1) == 0 ? "\"factor\": \"$factor\", \"label\": \"$label\""
                              : "\"factor\": \"$factor\", \"label\": \"Ref($close, -5) / $close - 1\"");
  state.SetLabel(state.range(1) == 0 ? "loaded fields" : "label Ref($close, -5) / $close - 1");
}
BENCHMARK(BM_CapiComputeIcSummary)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantor

BENCHMARK_MAIN();
