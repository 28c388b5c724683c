#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vantor_arrow_abi.h"

namespace vantor {

// The bodies behind the C exports. None of them lets an exception out.
struct NativeExports {
  static int32_t vn_dispose_engine(intptr_t handle) noexcept;
  static int32_t vn_load_data(intptr_t handle, ArrowArrayStream* input, const char* json) noexcept;
  static int32_t vn_compute_factors(intptr_t handle, const char* json, ArrowArrayStream** out) noexcept;
  static int32_t vn_analyze_ic_atomic(intptr_t handle, const char* json, ArrowArrayStream** out) noexcept;
  static int32_t vn_analyze_ic_summary(intptr_t handle, const char* json, ArrowArrayStream** out) noexcept;
  static int32_t vn_compute_ic_summary(intptr_t handle, const char* json, ArrowArrayStream** out) noexcept;
  // 0 when no engine can be built.
  static intptr_t vn_create_engine() noexcept;
  static const char* vn_get_build_info() noexcept;
  static void vn_release_array_stream(ArrowArrayStream* stream) noexcept;

  // Stores the message as the handle's last error when the handle is registered; returns the code.
  static int32_t Fail(intptr_t handle, int32_t code, std::string_view message) noexcept;
  // "Vantor.Factor.Native/" and the library version in four numbers ("0.0.0.0" when none is known).
  static std::string BuildBuildInfo(std::string_view version);

  // The configuration text: null is empty; bytes that are not UTF-8 become U+FFFD.
  static std::string ConfigText(const char* json);
  // The bytes with every invalid UTF-8 sequence replaced by U+FFFD, as for the configuration text.
  static std::string Utf8Text(std::string_view bytes);
};

}  // namespace vantor
