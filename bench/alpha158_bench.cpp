// A whole vn_compute_factors call through the C interface: the Alpha158 expressions (bench/alpha158.txt, or
// the file named on the command line) over a generated daily panel of 500 instruments x 2,500 trading days
// with staggered listings, suspensions (all-NaN rows) and rare NaNs in volume and vwap. Prints load,
// compute and pull seconds, rows x factors per second, peak memory and a hash of every result bit, once
// per thread count (the fastest of --repeat calls on one load).
//
//   alpha158_bench [--threads=1,0] [--repeat=3] [--panel=500x2500] [--shared] [expressions.txt]
//   (threads 0 = every core; --panel gives instruments x days)
//
// --shared also lists the sub-expressions the call computes once for several places.

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <sys/resource.h>
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/factor_engine.h"
#include "core/shared_subexpression_plan.h"
#include "tests/native/arrow_test_stream.h"
#include "vantor_factor.h"

namespace {

using namespace vantor::testing;

// The two panel sizes are mutable because main overwrites them from --panel; that has to happen
// before Generate reads them.
int64_t kInstruments = 500;
int64_t kDays = 2'500;
constexpr int64_t kBatchRows = 65'536;
const char* const kFields[] = {"open", "high", "low", "close", "volume", "vwap"};
constexpr int kFieldCount = 6;

// A xorshift generator with a fixed start, so each run builds the same panel and hashes can be
// compared between runs. The state must not be zero, since the shifts and xors would then keep it
// at zero.
struct Rng {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  double Uniform() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The upper 53 bits divided by 2^53 give an exact double in [0, 1), so 1 is not reached.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
};

// The null first buffer is Arrow's absent validity bitmap: no entry is marked null, and missing
// values travel as NaN inside the data buffer.
TestArray Column(const char* format, std::string name, Bytes data, int64_t n) {
  TestArray c;
  c.format = format;
  c.name = std::move(name);
  c.length = n;
  c.buffers = {nullptr, std::move(data)};
  return c;
}

// Rows grouped by instrument, dates ascending.
struct Panel {
  // The columns are parallel: entry k of instrument, seconds and each field belongs to the same
  // row, so a row has to be appended to all of them.
  std::vector<int32_t> instrument;
  std::vector<int64_t> seconds;
  std::vector<std::vector<double>> fields = std::vector<std::vector<double>>(kFieldCount);
  int64_t Rows() const { return static_cast<int64_t>(instrument.size()); }
};

// The sequence of random draws defines the data. Adding, removing or reordering a draw changes the
// values after it and therefore the printed hash.
Panel Generate() {
  Panel p;
  Rng rng;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int64_t i = 0; i < kInstruments; ++i) {
    // A third listed from the start, the rest staggered over the period.
    const int64_t listed = rng.Uniform() < 0.35 ? 0 : static_cast<int64_t>(rng.Uniform() * 0.9 * kDays);
    double close = 10 + 90 * rng.Uniform();
    int64_t suspendedUntil = -1;
    for (int64_t d = listed; d < kDays; ++d) {
      // A suspension starts on the day it is drawn: at d = 10 a second draw of 0.5 gives 10 + 1 +
      // 10 = 21, so days 10 to 21 are NaN. While one is running, the first test short-circuits and
      // no number is drawn.
      if (d > suspendedUntil && rng.Uniform() < 0.002) suspendedUntil = d + 1 + static_cast<int64_t>(rng.Uniform() * 20);
      p.instrument.push_back(static_cast<int32_t>(i));
      p.seconds.push_back(1'262'304'000 + (d / 5 * 7 + d % 5) * 86'400);  // weekdays from 2010-01-01
      // A suspended day still adds a row, so an instrument has one row per day from its listing
      // onwards. close is left untouched, and trading resumes near the last price before the gap.
      if (d <= suspendedUntil) {
        for (auto& f : p.fields) f.push_back(nan);
        continue;
      }
      const double open = close * (1 + 0.02 * (rng.Uniform() - 0.5));
      close = open * (1 + 0.05 * (rng.Uniform() - 0.5));
      const double high = std::max(open, close) * (1 + 0.015 * rng.Uniform());
      const double low = std::min(open, close) * (1 - 0.015 * rng.Uniform());
      double volume = std::floor(1e5 + 5e6 * rng.Uniform());
      double vwap = (open + high + low + close) / 4;
      if (rng.Uniform() < 0.0005) volume = nan;
      if (rng.Uniform() < 0.0005) vwap = nan;
      const double values[kFieldCount] = {open, high, low, close, volume, vwap};
      for (int k = 0; k < kFieldCount; ++k) p.fields[static_cast<size_t>(k)].push_back(values[k]);
    }
  }
  return p;
}

// Cuts the panel into batches of at most kBatchRows rows without regard to instrument borders, so
// one instrument's history may continue in the next batch.
TestStream MakeStream(const Panel& p) {
  std::vector<TestArray> batches;
  for (int64_t start = 0; start < p.Rows(); start += kBatchRows) {
    const int64_t n = std::min(kBatchRows, p.Rows() - start);
    // An Arrow string column of n values needs n + 1 offsets, starting at 0 in each batch. Two
    // symbols such as SH600000 give 0, 8, 16, and symbol k occupies the bytes from offsets[k] up
    // to offsets[k + 1].
    std::vector<int32_t> offsets{0};
    std::string text;
    std::vector<int64_t> ts(p.seconds.begin() + start, p.seconds.begin() + start + n);
    for (int64_t k = 0; k < n; ++k) {
      text += "SH";
      text += std::to_string(600000 + p.instrument[static_cast<size_t>(start + k)]);
      offsets.push_back(static_cast<int32_t>(text.size()));
    }
    TestArray symbol;
    symbol.format = "u";
    symbol.name = "symbol";
    symbol.length = n;
    symbol.buffers = {nullptr, BytesOf(offsets), MakeBytes(text.data(), text.size())};
    std::vector<TestArray> cols{symbol, Column("tss:", "dt", BytesOf(ts), n)};
    for (int k = 0; k < kFieldCount; ++k) {
      const auto& f = p.fields[static_cast<size_t>(k)];
      cols.push_back(Column("g", kFields[k], MakeBytes(f.data() + start, static_cast<size_t>(n) * sizeof(double)), n));
    }
    batches.push_back(Batch(std::move(cols)));
  }
  return TestStream::Of(std::move(batches));
}

// name<TAB>expression per line (or the expression alone); blank lines and lines starting with # skipped.
std::vector<std::string> ReadExpressions(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the newline, so a file with CRLF endings would otherwise leave a
    // carriage return at the end of the expression.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const size_t tab = line.find('\t');
    // Only the first tab separates the name; later ones stay in the expression. The name itself is
    // dropped, as results are addressed by position.
    out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return out;
}

// Escapes quotes and backslashes so that an expression can sit inside the JSON request: a"b
// becomes "a\"b".
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The key includes its colon, as in VmRSS:, and must start the line. stoll skips the padding after
// it and stops before the unit. A key that is not found gives 0.
int64_t StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
  return 0;
}

// Processor seconds of every thread of the process so far.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Page faults of every thread of the process so far.
int64_t MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// On Linux, writing 5 here resets the process's peak resident size to its current size, so a later
// VmHWM covers only what follows. The stream's destructor flushes the write before the function
// returns.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Times are in seconds and memory is in kB. computeCpu adds up all threads, so it can exceed the
// wall time in compute.
struct RunFigures {
  double load = 0, compute = 0, pull = 0, computeCpu = 0;
  int64_t rows = 0, peakKb = 0, loadedKb = 0, computeFaults = 0;
  uint64_t hash = 0;
};

// One load, then the call `calls` times, each stream pulled and released before the next call; the
// figures of the fastest call.
RunFigures Run(const Panel& panel, const std::string& run, size_t factors, int calls) {
  RunFigures best;
  vn_engine_handle h = vn_create_engine();
  {
    ArrowArrayStream s{};
    MakeStream(panel).Export(&s);
    // The clock starts after the stream has been built and exported, which keeps the cost of
    // making test data out of the load time.
    auto t = std::chrono::steady_clock::now();
    if (vn_load_data(h, &s, "{}") != VN_SUCCESS) {
      std::fprintf(stderr, "load failed: %s\n", vn_get_last_error(h));
      std::exit(1);
    }
    best.load = Since(t);
  }
  for (int call = 0; call < calls; ++call) {
    RunFigures r;
    // The whole record may replace best below, so the single load time has to be carried into each
    // call's figures.
    r.load = best.load;
    r.loadedKb = StatusKb("VmRSS:");
    // The peak is reset before the fault and processor counters are read, so the work of resetting
    // is not charged to the call.
    ResetPeak();
    const int64_t faults = MinorFaults();
    const double cpu = CpuSeconds();
    auto t = std::chrono::steady_clock::now();
    ArrowArrayStream* out = nullptr;
    if (vn_compute_factors(h, run.c_str(), &out) != VN_SUCCESS) {
      std::fprintf(stderr, "compute failed: %s\n", vn_get_last_error(h));
      std::exit(1);
    }
    r.compute = Since(t);
    r.computeCpu = CpuSeconds() - cpu;
    r.computeFaults = MinorFaults() - faults;
    // Pull time: the stream's own calls; the hash is not counted.
    uint64_t hash = 1469598103934665603ull;
    for (;;) {
      ArrowArray batch{};
      t = std::chrono::steady_clock::now();
      const int rc = out->get_next(out, &batch);
      r.pull += Since(t);
      // An Arrow stream signals its end by success with a null release callback. An error code
      // also ends the loop; if rows are then missing from the kept call, main's row comparison
      // reports it.
      if (rc != 0 || batch.release == nullptr) break;
      r.rows += batch.length;
      for (size_t f = 0; f < factors; ++f) {
        // Factor columns follow two leading children, so factor f is child 2 + f, in the order of
        // the expressions in the request.
        const ArrowArray* c = batch.children[2 + f];
        // Reading the doubles as 64-bit integers makes the hash sensitive to the sign of zero and
        // to NaN bits. The Arrow offset counts elements, so it is added after the cast.
        const auto* v = static_cast<const uint64_t*>(c->buffers[1]) + c->offset;
        // Each step depends on the previous hash, so order matters: batch, then factor, then row.
        // With several factors, different batch boundaries would change the hash even for equal
        // values.
        for (int64_t k = 0; k < c->length; ++k) hash = (hash ^ v[k]) * 1099511628211ull;
      }
      t = std::chrono::steady_clock::now();
      batch.release(&batch);
      r.pull += Since(t);
    }
    t = std::chrono::steady_clock::now();
    vn_release_array_stream(out);
    r.pull += Since(t);
    r.peakKb = StatusKb("VmHWM:");
    r.hash = hash;
    // Repeated calls on the same load must agree bit for bit; otherwise the timings would describe
    // different results.
    if (call > 0 && r.hash != best.hash) {
      std::fprintf(stderr, "calls differ\n");
      std::exit(1);
    }
    // Only compute time decides which call is kept; its pull, memory and fault figures come along
    // with it, so they are not the minimum of each.
    if (call == 0 || r.compute < best.compute) best = r;
  }
  vn_dispose_engine(h);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // The default list lies beside this source file. If __FILE__ is a relative path, it is resolved
  // against the working directory.
  std::string path = (std::filesystem::path(__FILE__).parent_path() / "alpha158.txt").string();
  std::vector<int> threads{1, 0};
  int repeat = 3;
  bool listShared = false;
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    if (arg.rfind("--threads=", 0) == 0) {
      threads.clear();
      std::stringstream list(arg.substr(10));
      for (std::string item; std::getline(list, item, ',');) threads.push_back(std::stoi(item));
    } else if (arg.rfind("--panel=", 0) == 0) {
      const size_t x = arg.find('x', 8);
      // For --panel=500x2500 the x is at index 11, so substr(8, 3) yields 500. Without an x the
      // whole remainder is the instrument count and the days keep their default.
      kInstruments = std::max<int64_t>(1, std::stoll(arg.substr(8, x - 8)));
      kDays = x == std::string::npos ? kDays : std::max<int64_t>(1, std::stoll(arg.substr(x + 1)));
    } else if (arg == "--shared") {
      listShared = true;
    } else if (arg.rfind("--repeat=", 0) == 0) {
      repeat = std::max(1, std::stoi(arg.substr(9)));
    } else {
      path = arg;
    }
  }
  const std::vector<std::string> expressions = ReadExpressions(path);
  std::string run = "{\"factors\": [";
  for (size_t k = 0; k < expressions.size(); ++k) run += (k ? ", " : "") + JsonString(expressions[k]);
  run += "]}";

  if (listShared) {
    // This engine serves only the listing. Run creates its own through the C interface, so
    // compiling here stays outside the measured times.
    vantor::FactorEngine engine(nullptr);
    std::vector<vantor::CompiledFactorPtr> compiled;
    for (const std::string& e : expressions) compiled.push_back(engine.Compile(e));
    const vantor::SharedSubexpressionPlan plan(compiled);
    std::printf("%zu shared sub-expressions (places that read each):\n", plan.MergedCount());
    for (const std::string& line : plan.Describe()) std::printf("  %s\n", line.c_str());
  }

  const Panel panel = Generate();
  const int64_t rows = panel.Rows();
  // Counts seven columns of 8 bytes, one fewer than MakeStream emits: 1,000,000 rows give about
  // 53.4 MB.
  const double inputMb = static_cast<double>(rows) * (kFieldCount + 1) * 8 / 1048576.0;
  const double resultMb = static_cast<double>(rows) * static_cast<double>(expressions.size()) * 8 / 1048576.0;
  std::printf("%s: %zu expressions; panel %lld instruments x %lld days, %lld rows; input columns %.1f MB, "
              "result columns %.1f MB\n",
              path.c_str(), expressions.size(), static_cast<long long>(kInstruments),
              static_cast<long long>(kDays), static_cast<long long>(rows), inputMb, resultMb);
  for (int t : threads) {
    const int n = t > 0 ? t : tbb::info::default_concurrency();
    // The limit holds for as long as this object lives, so it must outlast Run. It ends with each
    // pass, because among coexisting limits TBB applies the smallest.
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(n));
    const RunFigures best = Run(panel, run, expressions.size(), repeat);
    if (best.rows != rows) {
      std::fprintf(stderr, "stream delivered %lld rows, expected %lld\n", static_cast<long long>(best.rows),
                   static_cast<long long>(rows));
      return 1;
    }
    // Uses the compute time alone: 1,000,000 rows and 158 expressions in 2 s give 7.9e7 per
    // second.
    const double rate = static_cast<double>(rows) * static_cast<double>(expressions.size()) / best.compute;
    std::printf("threads %2d: load %.3f s, compute %.3f s (%.3f s of processor time), pull %.3f s, %.3g rows x factors/s, "
                "RSS after load %.0f MB, peak RSS %.0f MB (%.2fx input+results), %lld page faults in the call, "
                "hash %016llx\n",
                n, best.load, best.compute, best.computeCpu, best.pull, rate, best.loadedKb / 1024.0, best.peakKb / 1024.0,
                best.peakKb / 1024.0 / (inputMb + resultMb), static_cast<long long>(best.computeFaults),
                static_cast<unsigned long long>(best.hash));
  }
  return 0;
}
