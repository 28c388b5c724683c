#pragma once

// What a host needs to drive the library in tests: an engine that disposes itself, loads from test
// streams, and a reader that pulls a result stream into plain vectors, checking its layout as it goes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "native/arrow_result_reader.h"
#include "native/arrow_test_stream.h"
#include "vantor_factor.h"

namespace vantor::capi {

using namespace vantor::testing;

struct Engine {
  vn_engine_handle h = vn_create_engine();
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    if (h != 0) vn_dispose_engine(h);
  }
  std::string LastError() const {
    const char* e = vn_get_last_error(h);
    return e == nullptr ? std::string("<null>") : std::string(e);
  }
};

// Loads the test stream; a stream the library did not take over is released here.
inline int32_t Load(vn_engine_handle h, const TestStream& t, const char* json = "{}") {
  ArrowArrayStream s{};
  t.Export(&s);
  int32_t status = vn_load_data(h, &s, json);
  if (s.release != nullptr) s.release(&s);
  return status;
}

// Computes and reads the result; the status must be 0.
inline Table Compute(vn_engine_handle h, const char* json) {
  ArrowArrayStream* out = nullptr;
  int32_t status = vn_compute_factors(h, json, &out);
  const char* e = vn_get_last_error(h);
  EXPECT_EQ(status, 0) << (e ? e : "<null>");
  if (out == nullptr) return {};
  Table t = ReadAll(out);
  vn_release_array_stream(out);
  return t;
}

// A small panel: instrument column "symbol" (utf8), dates "dt" as date32 days, float64 fields.
struct PanelRow {
  std::string symbol;
  int32_t day;
  double close;
  double open;
};

inline TestStream Panel(const std::vector<PanelRow>& rows) {
  std::vector<std::optional<std::string>> symbols;
  std::vector<std::optional<int32_t>> days;
  std::vector<std::optional<double>> close, open;
  for (const PanelRow& r : rows) {
    symbols.push_back(r.symbol);
    days.push_back(r.day);
    close.push_back(r.close);
    open.push_back(r.open);
  }
  return TestStream::Of({Batch({Utf8("symbol", symbols), Date32("dt", days), Float64("close", close), Float64("open", open)})});
}

// 2024-01-01 is day 19723 after the epoch.
constexpr int32_t kJan1 = 19723;

}  // namespace vantor::capi
