#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "capi_test_util.h"

namespace vantor::capi {
namespace {

// instruments x days rows; close = seed + flat row number.
TestStream Grid(int instruments, int days, double seed) {
  std::vector<std::optional<std::string>> symbols;
  std::vector<std::optional<int32_t>> dates;
  std::vector<std::optional<double>> close, open;
  for (int i = 0; i < instruments; ++i)
    for (int d = 0; d < days; ++d) {
      std::string name = "I";
      name += std::to_string(1000 + i);
      symbols.push_back(name);
      dates.push_back(kJan1 + d);
      close.push_back(seed + static_cast<double>(close.size()));
      open.push_back(1.0);
    }
  return TestStream::Of({Batch({Utf8("symbol", symbols), Date32("dt", dates), Float64("close", close), Float64("open", open)})});
}

// Disposes once the other thread is about to enter its call, after a delay that grows with the round,
// so that the disposal lands at different points of the call.
void DisposeAfter(vn_engine_handle h, const std::atomic<bool>& started, int round) {
  while (!started.load()) {
  }
  volatile int spin = 0;
  for (int i = 0; i < round * 20'000; ++i) spin = spin + 1;
  EXPECT_EQ(vn_dispose_engine(h), VN_SUCCESS);
}

constexpr const char* kFactors =
    R"j({"factors": ["$close", "$close * 2", "$close - $open", "Abs($close) / ($open + 1)", "$close > $open"]})j";

TEST(Concurrency, CallsOnDifferentHandles) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      vn_engine_handle h = vn_create_engine();
      const double seed = 1000.0 * t;
      if (Load(h, Grid(20, 50, seed), R"({"computedFields": {"c2": "$close * 2"}})") != VN_SUCCESS) ++failures;
      for (int round = 0; round < 5; ++round) {
        ArrowArrayStream* out = nullptr;
        if (vn_compute_factors(h, R"({"factors": ["$c2 - $close", "$close > 0"]})", &out) != VN_SUCCESS) {
          ++failures;
          continue;
        }
        ArrowArray batch{};
        if (out->get_next(out, &batch) != 0 || batch.length != 1000) ++failures;
        const auto* v = static_cast<const double*>(batch.children[2]->buffers[1]);
        for (int64_t r = 0; r < batch.length; ++r)
          if (v[r] != seed + static_cast<double>(r)) ++failures;
        batch.release(&batch);
        vn_release_array_stream(out);
      }
      if (std::string(vn_get_last_error(h)) != "") ++failures;
      vn_dispose_engine(h);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A disposal racing a call frees nothing the call uses: the call either sees the handle gone (1) or
// completes (0), and a stream it returns is whole.
TEST(Concurrency, DisposeRacingCompute) {
  const TestStream grid = Grid(40, 500, 0);
  for (int round = 0; round < 20; ++round) {
    vn_engine_handle h = vn_create_engine();
    ASSERT_EQ(Load(h, grid), VN_SUCCESS);
    std::atomic<bool> started{false};
    int32_t status = -1;
    ArrowArrayStream* out = nullptr;
    std::thread worker([&] {
      started.store(true);
      status = vn_compute_factors(h, kFactors, &out);
    });
    DisposeAfter(h, started, round);
    worker.join();
    ASSERT_TRUE(status == VN_SUCCESS || status == VN_INVALID_ARGUMENT) << status;
    if (status == VN_SUCCESS) {
      Table t = ReadAll(out);
      EXPECT_EQ(t.Rows(), 20'000);
      EXPECT_EQ(t[2].values.back(), 19'999);
      vn_release_array_stream(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(vn_get_last_error(h), nullptr);
  }
}

TEST(Concurrency, DisposeRacingLoad) {
  const TestStream grid = Grid(40, 500, 0);
  for (int round = 0; round < 20; ++round) {
    vn_engine_handle h = vn_create_engine();
    TestStream t = grid;
    t.counters = std::make_shared<ReleaseCounters>();
    ArrowArrayStream s{};
    t.Export(&s);
    std::atomic<bool> started{false};
    int32_t status = -1;
    std::thread worker([&] {
      started.store(true);
      status = vn_load_data(h, &s, R"({"computedFields": {"x": "$close + $open"}})");
    });
    DisposeAfter(h, started, round);
    worker.join();
    // Gone before the call looked it up, or during the load: 1 either way, unless the load finished first.
    EXPECT_TRUE(status == VN_SUCCESS || status == VN_INVALID_ARGUMENT) << status;
    if (s.release != nullptr) {
      EXPECT_EQ(status, VN_INVALID_ARGUMENT);
      s.release(&s);
    }
    EXPECT_EQ(t.counters->streamReleases, 1);
  }
}

// Streams over one loaded state are read on other threads while the engine loads anew.
TEST(Concurrency, StreamsReadWhileTheEngineLoads) {
  Engine e;
  ASSERT_EQ(Load(e.h, Grid(10, 100, 0)), VN_SUCCESS);
  std::vector<ArrowArrayStream*> streams(4, nullptr);
  for (ArrowArrayStream*& s : streams) ASSERT_EQ(vn_compute_factors(e.h, kFactors, &s), VN_SUCCESS);
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (ArrowArrayStream* s : streams)
    readers.emplace_back([s, &failures] {
      Table t = ReadAll(s);
      if (t.Rows() != 1000 || t[3].values[999] != 2 * 999.0) ++failures;
      vn_release_array_stream(s);
    });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Load(e.h, Grid(5, 10, 100)), VN_SUCCESS);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Compute(e.h, R"({"factors": ["$close"]})").Rows(), 50);
}

}  // namespace
}  // namespace vantor::capi
