// The C entry points: each hands its arguments to a body that catches everything.
#include "native/native_exports.h"
#include "native/native_handle_registry.h"
#include "vantor_factor.h"

using vantor::NativeExports;

extern "C" {

VN_API int32_t vn_get_abi_version(void) { return 3; }

// Returns 0 when creation throws, so there is then no handle to ask for an error text.
VN_API vn_engine_handle vn_create_engine(void) { return NativeExports::vn_create_engine(); }

VN_API int32_t vn_dispose_engine(vn_engine_handle handle) { return NativeExports::vn_dispose_engine(handle); }

VN_API const char* vn_get_last_error(vn_engine_handle handle) {
  return vantor::NativeHandleRegistry::GetLastErrorPointer(handle);
}

// The text sits in static storage: it stays valid for the life of the process and must not be
// freed.
VN_API const char* vn_get_build_info(void) { return NativeExports::vn_get_build_info(); }

VN_API int32_t vn_load_data(vn_engine_handle handle, struct ArrowArrayStream* input, const char* json) {
  return NativeExports::vn_load_data(handle, input, json);
}

// On failure a non-null out receives a null stream; on success the caller owns the stream and
// gives it back through vn_release_array_stream.
VN_API int32_t vn_compute_factors(vn_engine_handle handle, const char* json, struct ArrowArrayStream** out) {
  return NativeExports::vn_compute_factors(handle, json, out);
}

VN_API int32_t vn_analyze_ic_atomic(vn_engine_handle handle, const char* json, struct ArrowArrayStream** out) {
  return NativeExports::vn_analyze_ic_atomic(handle, json, out);
}

VN_API int32_t vn_analyze_ic_summary(vn_engine_handle handle, const char* json, struct ArrowArrayStream** out) {
  return NativeExports::vn_analyze_ic_summary(handle, json, out);
}

VN_API int32_t vn_compute_ic_summary(vn_engine_handle handle, const char* json, struct ArrowArrayStream** out) {
  return NativeExports::vn_compute_ic_summary(handle, json, out);
}

// Accepts null. The struct itself goes to std::free, so a stream the caller placed on the stack or
// inside another object must not be passed here.
VN_API void vn_release_array_stream(struct ArrowArrayStream* stream) { NativeExports::vn_release_array_stream(stream); }

}
