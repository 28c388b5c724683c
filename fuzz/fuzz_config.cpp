// Load and run configuration JSON (alias templates and computed fields included), through the C interface.
// The input is the load configuration, a NUL, then the run configuration. A handle first holds a valid
// dataset; a refused load must leave it answering exactly as before.

#include <cstdint>
#include <string>

#include "capi_checks.h"

using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string input(reinterpret_cast<const char*>(bytes), size);
  size_t cut = input.find('\0');
  std::string load = input.substr(0, cut);
  std::string run = cut == std::string::npos ? std::string("{\"factors\":[\"$close\"]}") : input.substr(cut + 1);
  const char* baseline = "{\"factors\":[\"$close\", \"Mean($open, 3)\"]}";

  vn_engine_handle h = vn_create_engine();
  if (h == 0) Fault("no engine");
  if (LoadFixed(h, "{}") != VN_SUCCESS) Fault("the fixed panel did not load");
  int64_t rows = ComputeChecked(h, baseline);
  if (rows != 24) Fault("the fixed panel did not compute");

  int32_t status = LoadFixed(h, load.c_str());
  if (status != VN_SUCCESS && ComputeChecked(h, baseline) != rows) Fault("a failed load lost the loaded dataset");
  ComputeChecked(h, run.c_str());
  // The run configuration against a handle whose load may have replaced its alias templates.
  ComputeChecked(h, run.c_str());

  if (vn_dispose_engine(h) != VN_SUCCESS) Fault("dispose failed");
  ArrowArrayStream* out = nullptr;
  if (vn_compute_factors(h, run.c_str(), &out) != VN_INVALID_ARGUMENT || out != nullptr)
    Fault("a disposed handle answered");
  return 0;
}
