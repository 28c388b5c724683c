// vn_compute_factors through the C interface: 50 element-wise factors over a 2,000,000-row panel
// (1,000 instruments x 2,000 dates, OHLCV), pulling the whole result stream. Reports rows x factors per
// second, the share of the time spent evaluating (inside vn_compute_factors), exporting (pulling the
// Arrow batches) and releasing the stream (freeing the factor columns), and the peak memory the call and
// the pull add to the loaded panel. With trim:1 freed memory goes back to the system before each
// iteration, so every iteration pays for fresh pages; trim:0 leaves the allocator as it is.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "tests/native/arrow_test_stream.h"
#include "vantor_factor.h"

namespace {

using namespace vantor::testing;

constexpr int64_t kInstruments = 1'000;
constexpr int64_t kDates = 2'000;
constexpr int64_t kRows = kInstruments * kDates;
constexpr int64_t kBatchRows = 65'536;

// The null first buffer means no validity bitmap, which Arrow reads as a column without nulls.
TestArray Column(const char* format, std::string name, Bytes data, int64_t n) {
  TestArray c;
  c.format = format;
  c.name = std::move(name);
  c.length = n;
  c.buffers = {nullptr, std::move(data)};
  return c;
}

// Builds the panel batch by batch from a fixed nonzero seed, so each run loads identical data.
// Rows are ordered by instrument, then by date.
TestStream MakePanel() {
  std::vector<TestArray> batches;
  uint64_t state = 88172645463325252ull;
  auto uniform = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  // Holds the latest close of each instrument outside the batch loop, so a price walk cut by a
  // batch border continues from where it stopped.
  std::vector<double> last(kInstruments, 50.0);
  for (int64_t start = 0; start < kRows; start += kBatchRows) {
    const int64_t n = std::min(kBatchRows, kRows - start);
    std::vector<int32_t> offsets{0};
    std::string text;
    std::vector<int64_t> ts(static_cast<size_t>(n));
    std::vector<std::vector<double>> f(5, std::vector<double>(static_cast<size_t>(n)));
    for (int64_t k = 0; k < n; ++k) {
      // The row number alone gives instrument and date: row 65,536, the first of the second batch,
      // is instrument 32 and date 1,536.
      const int64_t r = start + k, i = r / kDates, d = r % kDates;
      text += "SYM";
      text += std::to_string(100000 + i);
      offsets.push_back(static_cast<int32_t>(text.size()));
      ts[static_cast<size_t>(k)] = 1'500'000'000 + d * 86'400;
      // c is a reference into last, so assigning the new close below also stores it as the
      // starting point for the next date.
      double& c = last[static_cast<size_t>(i)];
      const double open = c * (1 + 0.01 * (uniform() - 0.5));
      c = open * (1 + 0.04 * (uniform() - 0.5));
      f[0][static_cast<size_t>(k)] = open;
      f[1][static_cast<size_t>(k)] = std::max(open, c) * (1 + 0.01 * uniform());
      f[2][static_cast<size_t>(k)] = std::min(open, c) * (1 - 0.01 * uniform());
      f[3][static_cast<size_t>(k)] = c;
      f[4][static_cast<size_t>(k)] = 1e5 + 1e6 * uniform();
    }
    TestArray symbol;
    symbol.format = "u";
    symbol.name = "symbol";
    symbol.length = n;
    symbol.buffers = {nullptr, BytesOf(offsets), MakeBytes(text.data(), text.size())};
    std::vector<TestArray> cols{symbol, Column("tss:", "dt", BytesOf(ts), n)};
    const char* names[] = {"open", "high", "low", "close", "volume"};
    for (int j = 0; j < 5; ++j) cols.push_back(Column("g", names[j], BytesOf(f[static_cast<size_t>(j)]), n));
    batches.push_back(Batch(std::move(cols)));
  }
  return TestStream::Of(std::move(batches));
}

// Ten element-wise forms, five constants each: 50 distinct texts, one of them boolean per constant.
std::string RunConfig() {
  const char* forms[] = {
      "($close - $open) / ($open + K)",
      "($high - $low) / ($close + K)",
      "Log($volume + K)",
      "If($close > $open, $volume, -$volume) * K",
      "($close - $low) / ($high - $low + K)",
      "Abs($close - $open) * K + $high",
      "Greater($close, $open) - Less($high, $low) * K",
      "($high + $low + $close) / 3 - $open * K",
      "Sign($close - $open) * Power($volume, 1 / (K + 1))",
      "And($close > $open, $volume > K * 100000)",
  };
  std::string json = R"({"factors": [)";
  bool first = true;
  for (int k = 1; k <= 5; ++k)
    for (const char* form : forms) {
      json += first ? "\"" : ", \"";
      for (const char* c = form; *c != '\0'; ++c) {
        // Each capital K in a form is replaced, so no function or field name there may contain
        // one. The constant is written as a single character, which limits k to one digit.
        if (*c == 'K')
          json += static_cast<char>('0' + k);
        else
          json += *c;
      }
      json += "\"";
      first = false;
    }
  return json + "]}";
}

// Finds the line starting with key and reads the number after it, in kB; stoll ignores the padding
// and the unit. Returns 0 when no line matches.
int64_t StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
  return 0;
}

// Lowers the kernel's recorded peak resident size to the current size, so VmHWM afterwards
// reflects only the iteration that follows.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The engine is loaded once ahead of the timed loop, so iterations measure only computing, pulling
// and releasing. The counters at the end combine sums and maxima gathered over the iterations.
void BM_ComputeFactors(benchmark::State& state) {
  const bool trim = state.range(0) == 1;
  vn_engine_handle h = vn_create_engine();
  {
    ArrowArrayStream s{};
    MakePanel().Export(&s);
    if (vn_load_data(h, &s, "{}") != VN_SUCCESS) {
      state.SkipWithError(vn_get_last_error(h));
      return;
    }
  }
  const std::string run = RunConfig();
  double evaluation = 0, exporting = 0, releasing = 0;
  int64_t peakExtraKb = 0, batches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Trimming has to come before the peak reset and the baseline reading, so that both start from
    // the reduced memory level.
    if (trim) malloc_trim(0);
    ResetPeak();
    const int64_t baseKb = StatusKb("VmRSS:");
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    ArrowArrayStream* out = nullptr;
    if (vn_compute_factors(h, run.c_str(), &out) != VN_SUCCESS) {
      state.SkipWithError(vn_get_last_error(h));
      break;
    }
    auto t1 = std::chrono::steady_clock::now();
    int64_t rows = 0;
    batches = 0;
    for (;;) {
      ArrowArray batch{};
      if (out->get_next(out, &batch) != 0 || batch.release == nullptr) break;
      rows += batch.length;
      ++batches;
      // Keeps the pulled batch observable to the compiler. Only the pointer to the last column's
      // values is used; the values are not read, so no scan of the data enters the export time.
      benchmark::DoNotOptimize(batch.children[batch.n_children - 1]->buffers[1]);
      batch.release(&batch);
    }
    auto t2 = std::chrono::steady_clock::now();
    vn_release_array_stream(out);
    auto t3 = std::chrono::steady_clock::now();
    state.PauseTiming();
    // VmHWM is a high-water mark, so reading it after the stream's release still shows the peak of
    // the call and the pull. The largest increase over the iterations is kept.
    peakExtraKb = std::max(peakExtraKb, StatusKb("VmHWM:") - baseKb);
    if (rows != kRows) state.SkipWithError("missing rows");
    state.ResumeTiming();
    // The benchmark's own timer gives one total per iteration; these separate clock readings split
    // it into the three phases. The shares below divide by their sum and so add up to 1.
    evaluation += Seconds(t1 - t0);
    exporting += Seconds(t2 - t1);
    releasing += Seconds(t3 - t2);
  }
  vn_dispose_engine(h);
  const double total = evaluation + exporting + releasing;
  // The benchmark library multiplies this value by the iteration count and divides by the elapsed
  // time: 2,000,000 x 50 is 1e8 per iteration, so 0.5 s each gives 2e8 per second. The 50 must
  // match the ten forms times five constants in RunConfig.
  state.counters["rows_x_factors_per_s"] =
      benchmark::Counter(static_cast<double>(kRows) * 50, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["evaluation_share"] = total > 0 ? evaluation / total : 0;
  state.counters["export_share"] = total > 0 ? exporting / total : 0;
  state.counters["release_share"] = total > 0 ? releasing / total : 0;
  state.counters["batches"] = static_cast<double>(batches);
  state.counters["peak_extra_MB"] = static_cast<double>(peakExtraKb) / 1024.0;
  // Computed, not measured: 1e8 doubles of 8 bytes come to about 763 MB, a yardstick for the
  // measured peak.
  state.counters["factor_columns_MB"] = static_cast<double>(kRows) * 50 * 8 / (1024.0 * 1024.0);
}

// The iteration count is fixed at three, so the library does not choose its own number of these
// long calls.
BENCHMARK(BM_ComputeFactors)->ArgName("trim")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
