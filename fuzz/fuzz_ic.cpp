// The IC calls: a fuzzed IC configuration, a NUL, then bytes that shape the panel (instruments, days,
// missing rows, NaN, infinite and tied values of the factor and the label). The panel is loaded, then the
// three IC calls run with the configuration and their result streams are read to the end.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capi_checks.h"

using namespace fuzzing;

namespace {

double Value(FuzzedDataProvider& in, int64_t row) {
  uint8_t b = in.remaining_bytes() > 0 ? in.ConsumeIntegral<uint8_t>() : static_cast<uint8_t>(row * 37);
  if (b < 12) return NAN;
  if (b == 12) return INFINITY;
  if (b == 13) return -INFINITY;
  if (b < 40) return 1.0;  // ties
  if (b == 40) return 1e308;
  return (b - 128) / 8.0;
}

// symbol, dt (date32), factor, label; rows of an instrument may be missing.
void Panel(Producer& p, FuzzedDataProvider& in) {
  const int instruments = in.ConsumeIntegralInRange<int>(1, 12);
  const int days = in.ConsumeIntegralInRange<int>(1, 60);
  std::vector<int32_t> offsets{0}, dates;
  std::string text;
  std::vector<double> factor, label;
  for (int i = 0; i < instruments; ++i)
    for (int d = 0; d < days; ++d) {
      if (in.remaining_bytes() > 0 && in.ConsumeIntegralInRange<int>(0, 15) == 15) continue;
      text += "I" + std::to_string(i);
      offsets.push_back(static_cast<int32_t>(text.size()));
      dates.push_back(19723 + d);
      factor.push_back(Value(in, static_cast<int64_t>(factor.size())));
      label.push_back(Value(in, static_cast<int64_t>(label.size()) + 11));
    }
  const int64_t rows = static_cast<int64_t>(dates.size());
  auto copy = [&](const void* src, size_t n) {
    uint8_t* b = p.Buffer(n);
    if (n > 0) std::memcpy(b, src, n);
    return b;
  };
  p.SetSchema(p.Schema("+s", "", {p.Schema("u", "symbol", {}), p.Schema("tdD", "dt", {}), p.Schema("g", "factor", {}),
                                  p.Schema("g", "label", {})}, 0));
  p.AddBatch(p.Array(rows, 0, 0, {nullptr}, {
      p.Array(rows, 0, 0, {nullptr, copy(offsets.data(), offsets.size() * 4), copy(text.data(), text.size())}, {}),
      p.Array(rows, 0, 0, {nullptr, copy(dates.data(), dates.size() * 4)}, {}),
      p.Array(rows, 0, 0, {nullptr, copy(factor.data(), factor.size() * 8)}, {}),
      p.Array(rows, 0, 0, {nullptr, copy(label.data(), label.size() * 8)}, {})}));
}

int64_t RunChecked(vn_engine_handle h, int32_t (*call)(vn_engine_handle, const char*, ArrowArrayStream**),
                   const char* json) {
  ArrowArrayStream* out = reinterpret_cast<ArrowArrayStream*>(1);
  int32_t status = call(h, json, &out);
  CheckStatus(h, status);
  if ((status == VN_SUCCESS) != (out != nullptr)) Fault("an IC stream that disagrees with the status");
  return out == nullptr ? -1 : Drain(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string input(reinterpret_cast<const char*>(bytes), size);
  size_t cut = input.find('\0');
  std::string json = input.substr(0, cut);
  FuzzedDataProvider in(cut == std::string::npos ? nullptr : bytes + cut + 1,
                        cut == std::string::npos ? 0 : size - cut - 1);

  vn_engine_handle h = vn_create_engine();
  Producer p;
  Panel(p, in);
  ArrowArrayStream s;
  p.Export(&s);
  int32_t status = vn_load_data(h, &s, "{}");
  CheckStatus(h, status);
  if (s.release != nullptr) s.release(&s);
  p.CheckReleased();
  if (status == VN_SUCCESS) {
    RunChecked(h, &vn_analyze_ic_atomic, json.c_str());
    RunChecked(h, &vn_analyze_ic_summary, json.c_str());
    RunChecked(h, &vn_compute_ic_summary, json.c_str());
  }
  vn_dispose_engine(h);
  return 0;
}
