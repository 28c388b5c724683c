// Many threads driving their own handles at once: create, load (good and refused), compute, read, dispose,
// while other threads release streams of earlier calls, some read only after their engine is gone. Every
// status and every value is checked, and once the last stream is released the process holds no more heap
// than before the run.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <malloc.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator statistics (their runtime has it; GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "capi_test_util.h"

namespace vantor::capi {
namespace {

// Bytes the process's heap holds right now.
int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

// instruments x days rows; close = seed + flat row number, open = 1.
TestStream Grid(int instruments, int days, double seed) {
  std::vector<std::optional<std::string>> symbols;
  std::vector<std::optional<int32_t>> dates;
  std::vector<std::optional<double>> close, open;
  for (int i = 0; i < instruments; ++i)
    for (int d = 0; d < days; ++d) {
      std::string name = "S";  // appended, not "S" + ...: GCC 12 warns falsely about the latter
      name += std::to_string(100 + i);
      symbols.push_back(name);
      dates.push_back(kJan1 + d);
      close.push_back(seed + static_cast<double>(close.size()));
      open.push_back(1.0);
    }
  return TestStream::Of({Batch({Utf8("symbol", symbols), Date32("dt", dates), Float64("close", close), Float64("open", open)})});
}

constexpr int kInstruments = 6;
constexpr int kDays = 250;
constexpr int kRows = kInstruments * kDays;
constexpr const char* kRun = R"j({"factors": ["$close", "$c2 - $close", "Ref($close, 1)", "CSRank($close)"]})j";

// A result stream and what its columns must hold.
struct Pending {
  ArrowArrayStream* stream = nullptr;
  double seed = 0;
};

// Empty when the table is what the grid of `seed` computes to, else what is wrong.
std::string CheckTable(const Table& t, double seed) {
  if (t.Rows() != kRows) return "rows " + std::to_string(t.Rows());
  for (int64_t r = 0; r < kRows; ++r) {
    const double close = seed + static_cast<double>(r);
    if (t[2].values[r] != close || t[3].values[r] != close) return "close at row " + std::to_string(r);
    const bool first = r % kDays == 0;
    if (first ? !std::isnan(t[4].values[r]) : t[4].values[r] != close - 1) return "ref at row " + std::to_string(r);
  }
  return {};
}

class Releasers {
 public:
  void Push(Pending p) {
    std::lock_guard lock(mutex_);
    queue_.push_back(p);
  }
  // Reads and releases queued streams until told to stop and the queue is empty.
  void Run(std::atomic<bool>& stop, std::atomic<int>& failures) {
    for (;;) {
      Pending p;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          if (stop.load()) return;
        } else {
          p = queue_.front();
          queue_.pop_front();
        }
      }
      if (p.stream == nullptr) {
        std::this_thread::yield();
        continue;
      }
      Table t = ReadAll(p.stream);
      if (!CheckTable(t, p.seed).empty()) ++failures;
      vn_release_array_stream(p.stream);
    }
  }

 private:
  std::mutex mutex_;
  std::deque<Pending> queue_;
};

// One round of a worker on its own handle: every call's status and output are checked; one stream is read
// before the dispose, one goes to the releasers (read here when there are none), one is read after.
void Round(double seed, Releasers* releasers, std::atomic<int>& failures) {
  auto fail = [&](vn_engine_handle h, const std::string& what) {
    ++failures;
    const char* e = vn_get_last_error(h);
    ADD_FAILURE() << "seed " << seed << ": " << what << ": " << (e ? e : "<null>");
  };
  auto readAndRelease = [&](const Pending& p) {
    std::string wrong = CheckTable(ReadAll(p.stream), p.seed);
    if (!wrong.empty()) fail(0, wrong);
    vn_release_array_stream(p.stream);
  };
  vn_engine_handle h = vn_create_engine();
  if (h == 0) return fail(h, "no engine");
  ArrowArrayStream* out = reinterpret_cast<ArrowArrayStream*>(1);
  if (vn_compute_factors(h, kRun, &out) != VN_INVALID_ARGUMENT || out != nullptr) fail(h, "compute before load");
  if (Load(h, Grid(kInstruments, kDays, seed), R"({"computedFields": {"c2": "$close * 2"}})") != VN_SUCCESS)
    fail(h, "load");
  // Refused loads keep the dataset: a bad configuration, then a stream without the date column.
  if (Load(h, Grid(2, 2, -1), R"({"alignmentMode": "diagonal"})") != VN_INVALID_ARGUMENT) fail(h, "bad config");
  if (Load(h, Grid(2, 2, -1), R"({"dateColumn": "when"})") != VN_INVALID_DATA) fail(h, "missing column");
  std::vector<Pending> mine;
  for (int k = 0; k < 3; ++k) {
    ArrowArrayStream* s = nullptr;
    if (vn_compute_factors(h, kRun, &s) != VN_SUCCESS || s == nullptr) {
      fail(h, "compute");
      continue;
    }
    if (std::string(vn_get_last_error(h)) != "") fail(h, "last error after a success");
    mine.push_back({s, seed});
  }
  ArrowArrayStream* bad = reinterpret_cast<ArrowArrayStream*>(1);
  if (vn_compute_factors(h, R"j({"factors": ["Mean($close"]})j", &bad) != VN_FAILURE || bad != nullptr)
    fail(h, "syntax error");
  if (!mine.empty()) readAndRelease(mine[0]);
  if (mine.size() > 1) {
    if (releasers != nullptr) releasers->Push(mine[1]);
    else readAndRelease(mine[1]);
  }
  if (vn_dispose_engine(h) != VN_SUCCESS) fail(h, "dispose");
  if (vn_dispose_engine(h) != VN_INVALID_ARGUMENT || vn_get_last_error(h) != nullptr) fail(h, "disposed twice");
  if (mine.size() > 2) readAndRelease(mine[2]);
}

// kWorkers threads run `rounds` rounds each while kReleasers threads release the streams handed to them.
void RunWorkers(int workers, int releaserCount, int rounds, std::atomic<int>& failures) {
  std::atomic<bool> stop{false};
  Releasers releasers;
  std::vector<std::thread> threads;
  for (int r = 0; r < releaserCount; ++r) threads.emplace_back([&] { releasers.Run(stop, failures); });
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w)
    pool.emplace_back([&, w] {
      for (int round = 0; round < rounds; ++round) Round(1e6 * w + 1e3 * round, &releasers, failures);
    });
  for (std::thread& t : pool) t.join();
  stop.store(true);
  for (std::thread& t : threads) t.join();
}

TEST(Stress, HandlesAndStreamsFromManyThreads) {
  constexpr int kWorkers = 8;
  constexpr int kReleasers = 2;
  std::atomic<int> failures{0};
  // A first run on as many threads sets up what lives for the whole process: the handle table, thread
  // pools, text tables, the scratch each pool worker keeps once it has taken part, and the C library's one
  // heap arena per thread running at once. The second run must end where the first one did.
  RunWorkers(kWorkers, kReleasers, 10, failures);
  ASSERT_EQ(failures.load(), 0);
  malloc_trim(0);
  const int64_t baseline = HeapInUse();

  RunWorkers(kWorkers, kReleasers, 40, failures);
  EXPECT_EQ(failures.load(), 0);
  malloc_trim(0);
  const int64_t after = HeapInUse();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers count exactly what is allocated; the slack is for pool workers that first take part now
  // and keep their scratch (at most ~24 KB seen; a second run in the same process adds nothing).
  const int64_t slack = 32 * 1024;
#else
  // The C library may open another heap arena (a few KB of headers) for a thread that finds the others busy.
  const int64_t slack = (kWorkers + kReleasers) * 4 * 1024;
#endif
  // One loaded state (~50 KB) or result stream (~70 KB) left behind is more than this.
  EXPECT_LE(after - baseline, slack) << "heap grew from " << baseline << " to " << after;
}

}  // namespace
}  // namespace vantor::capi
