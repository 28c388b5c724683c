// Import of a 5,000,000-row panel (2,000 instruments, timestamp[ns] dates, utf8 symbols, six float64
// fields) delivered in batches of 65,536 rows, in jagged and union alignment. Rows come either grouped by
// instrument or date by date (every row a different instrument), on one thread or on every core. Reports
// rows and input bytes per second and the peak memory the import adds, against the size of the input
// buffers.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "native/arrow_session_runner.h"
#include "tests/native/arrow_test_stream.h"

namespace {

using namespace vantor;
using namespace vantor::testing;

constexpr int64_t kRows = 5'000'000;
constexpr int64_t kInstruments = 2'000;
constexpr int64_t kBatchRows = 65'536;
constexpr int kFields = 6;

struct Input {
  TestStream stream;
  size_t bytes = 0;
};

// Row r of the panel: instrument-major puts each instrument's dates together, date-major puts each
// date's instruments together.
Input MakeInput(bool dateMajor) {
  Input in;
  const int64_t dates = kRows / kInstruments;
  std::vector<TestArray> batches;
  for (int64_t start = 0; start < kRows; start += kBatchRows) {
    int64_t n = std::min(kBatchRows, kRows - start);
    std::vector<int32_t> offsets{0};
    std::string text;
    std::vector<int64_t> ts(static_cast<size_t>(n));
    std::vector<std::vector<double>> fields(kFields, std::vector<double>(static_cast<size_t>(n)));
    for (int64_t k = 0; k < n; ++k) {
      int64_t r = start + k;
      int64_t instrument = dateMajor ? r % kInstruments : r / dates;
      int64_t date = dateMajor ? r / kInstruments : r % dates;
      text += "SYM" + std::to_string(100000 + instrument);
      offsets.push_back(static_cast<int32_t>(text.size()));
      ts[static_cast<size_t>(k)] = (1'600'000'000 + date * 86'400) * 1'000'000'000LL;
      for (int f = 0; f < kFields; ++f) fields[static_cast<size_t>(f)][static_cast<size_t>(k)] = r * 0.5 + f;
    }
    TestArray symbol;
    symbol.format = "u";
    symbol.name = "symbol";
    symbol.length = n;
    symbol.buffers = {nullptr, BytesOf(offsets), MakeBytes(text.data(), text.size())};
    TestArray dt;
    dt.format = "tsn:";
    dt.name = "dt";
    dt.length = n;
    dt.buffers = {nullptr, BytesOf(ts)};
    std::vector<TestArray> cols{symbol, dt};
    for (int f = 0; f < kFields; ++f) {
      TestArray c;
      c.format = "g";
      c.name = "f" + std::to_string(f);
      c.length = n;
      c.buffers = {nullptr, BytesOf(fields[static_cast<size_t>(f)])};
      cols.push_back(std::move(c));
    }
    in.bytes += offsets.size() * 4 + text.size() + ts.size() * 8 + kFields * static_cast<size_t>(n) * 8;
    batches.push_back(Batch(std::move(cols)));
  }
  in.stream = TestStream::Of(std::move(batches));
  return in;
}

const Input& InputFor(bool dateMajor) {
  static Input byInstrument = MakeInput(false);
  static Input byDate = MakeInput(true);
  return dateMajor ? byDate : byInstrument;
}

int64_t StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
  return 0;
}

// Resets the peak resident size to the current one (Linux).
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

void BM_Import(benchmark::State& state) {
  const bool unionMode = state.range(0) == 1;
  const bool dateMajor = state.range(1) == 1;
  const int threads = state.range(2) > 0 ? static_cast<int>(state.range(2)) : tbb::info::default_concurrency();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
  const Input& in = InputFor(dateMajor);
  int64_t peakExtraKb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ArrowArrayStream s{};
    in.stream.Export(&s);
    // Memory freed by the previous iteration goes back to the system first, so that the baseline is
    // what is live now.
    malloc_trim(0);
    ResetPeak();
    int64_t baseKb = StatusKb("VmRSS:");
    state.ResumeTiming();
    {
      ImportedWorkspace w = ArrowSessionRunner::ImportWorkspace(
          &s, "dt", "symbol", unionMode ? FactorPanelAlignmentMode::Union : FactorPanelAlignmentMode::Jagged, false);
      benchmark::DoNotOptimize(w.Workspace.get());
      state.PauseTiming();
      peakExtraKb = std::max(peakExtraKb, StatusKb("VmHWM:") - baseKb);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.bytes));
  state.counters["threads"] = threads;
  state.counters["input_MB"] = static_cast<double>(in.bytes) / 1e6;
  state.counters["peak_extra_MB"] = static_cast<double>(peakExtraKb) * 1024 / 1e6;
  state.counters["peak_over_input"] = static_cast<double>(peakExtraKb) * 1024 / static_cast<double>(in.bytes);
}

// Arguments: alignment (0 jagged, 1 union), row order (0 grouped by instrument, 1 date by date), threads
// (0 for every core).
BENCHMARK(BM_Import)
    ->ArgNames({"union", "dateMajor", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
