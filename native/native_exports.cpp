/*
 * Turns calls on an engine handle into work on its context, and turns exceptions into status codes
 * plus an error text stored for that handle. A call looks up the context, checks its raw pointers,
 * then runs its body inside Guard, where the JSON is parsed and the Arrow runners do the work.
 * Loading stores a dataset on the handle; the calls that return streams share StreamCall and need
 * that dataset to be there first. A call that succeeds clears the last error as its final step.
 */
#include "native/native_exports.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/errors.h"
#include "core/text.h"
#include "native/arrow_ic_analysis_runner.h"
#include "native/arrow_session_runner.h"
#include "native/native_call_context.h"
#include "native/native_handle_registry.h"
#include "native/native_ic_config.h"
#include "native/native_load_config.h"
#include "native/native_run_config.h"

#ifndef VN_VERSION_TEXT
#define VN_VERSION_TEXT ""
#endif

namespace vantor {

namespace {

constexpr int32_t kSuccess = 0;
constexpr int32_t kInvalidArgument = 1;
constexpr int32_t kInvalidData = 3;
constexpr int32_t kFailure = 5;

int32_t StatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument:
    case ErrorKind::ArgumentOutOfRange:
    case ErrorKind::ArgumentNull:
      return kInvalidArgument;
    case ErrorKind::InvalidData:
      return kInvalidData;
    default:
      return kFailure;
  }
}

// The guarded part of a working call: every failure becomes a status and the handle's last error.
template <class Body>
int32_t Guard(intptr_t handle, Body&& body) noexcept {
  // The bad_alloc handler has to stay above the std::exception one, its base class, or it would
  // never be reached. Nothing may escape, since Guard is noexcept and an exception leaving it
  // would end the process.
  try {
    return body();
  } catch (const FactorError& e) {
    // Malformed JSON is an invalid-argument error too.
    return NativeExports::Fail(handle, StatusOf(e.Kind()), e.what());
  } catch (const std::bad_alloc&) {
    return NativeExports::Fail(handle, kFailure, "Out of memory.");
  } catch (const std::exception& e) {
    return NativeExports::Fail(handle, kFailure, e.what());
  } catch (...) {
    return NativeExports::Fail(handle, kFailure, "Unknown error.");
  }
}

// Null is tested first, so IsBlank is not called with a null pointer.
bool IsBlankText(const char* json) { return json == nullptr || IsBlank(json); }

}  // namespace

int32_t NativeExports::Fail(intptr_t handle, int32_t code, std::string_view message) noexcept {
  // Messages quote the caller's bytes (schema names, the stream's own error text); the text handed out
  // stays UTF-8.
  if (!IsValidUtf8(message)) {
    // Building the repaired copy allocates and may throw, which must not leave this noexcept
    // function; the message is then stored unchanged below.
    try {
      NativeHandleRegistry::SetLastError(handle, Utf8Text(message));
      return code;
    } catch (...) {
    }
  }
  NativeHandleRegistry::SetLastError(handle, message);
  return code;
}

std::string NativeExports::Utf8Text(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 16);
  // The loop has no step of its own: it ends only because DecodeUtf8 moves pos forward, on
  // malformed bytes as well.
  for (size_t pos = 0; pos < bytes.size();) AppendUtf8(text, DecodeUtf8(bytes, pos));
  return text;
}

std::string NativeExports::ConfigText(const char* json) { return json == nullptr ? std::string() : Utf8Text(json); }

std::string NativeExports::BuildBuildInfo(std::string_view version) {
  // Up to four dot-separated numbers, missing ones 0.
  std::string numbers[4] = {"0", "0", "0", "0"};
  size_t part = 0, pos = 0;
  while (part < 4 && pos < version.size()) {
    size_t end = version.find('.', pos);
    if (end == std::string_view::npos) end = version.size();
    std::string_view piece = version.substr(pos, end - pos);
    // The first piece that is not all digits ends the scan and the rest stay 0: "1.2.3-rc1" stops
    // at "3-rc1" and gives 1.2.0.0. A fifth number is ignored, as part has reached 4.
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) break;
    numbers[part++] = std::string(piece);
    // After the last piece this is one past the size, which the loop condition catches: for "1.2",
    // end is 3 and pos becomes 4.
    pos = end + 1;
  }
  if (part == 0) return "Vantor.Factor.Native/0.0.0.0";
  return "Vantor.Factor.Native/" + numbers[0] + "." + numbers[1] + "." + numbers[2] + "." + numbers[3];
}

intptr_t NativeExports::vn_create_engine() noexcept {
  try {
    return NativeHandleRegistry::Create();
  } catch (...) {
    return 0;
  }
}

int32_t NativeExports::vn_dispose_engine(intptr_t handle) noexcept {
  return NativeHandleRegistry::Remove(handle) ? kSuccess : kInvalidArgument;
}

const char* NativeExports::vn_get_build_info() noexcept {
  // Built once, safely under concurrent first calls, into storage that lives as long as the process.
  static char text[96];
  // The initialiser of a function-local static runs once while other threads wait, so text is
  // filled before any caller gets the pointer.
  static const bool built = []() noexcept {
    try {
      // snprintf cuts a longer text to 95 characters and still terminates it.
      std::snprintf(text, sizeof text, "%s", BuildBuildInfo(VN_VERSION_TEXT).c_str());
    } catch (...) {
      std::snprintf(text, sizeof text, "%s", "Vantor.Factor.Native/0.0.0.0");
    }
    return true;
  }();
  (void)built;
  return text;
}

void NativeExports::vn_release_array_stream(ArrowArrayStream* stream) noexcept {
  if (stream == nullptr) return;
  // The callback frees what the stream holds, not the struct, which is freed separately below. A
  // null release marks a stream already released under the Arrow C stream convention, so only the
  // struct is left to free.
  if (stream->release != nullptr) stream->release(stream);
  std::free(stream);
}

int32_t NativeExports::vn_load_data(intptr_t handle, ArrowArrayStream* input, const char* json) noexcept {
  // This reference keeps the context alive to the end of the call even if the handle is disposed
  // meanwhile.
  NativeCallContextPtr context = NativeHandleRegistry::TryGet(handle);
  // Without a context there is nowhere to keep a message, so only the status is returned.
  if (!context) return kInvalidArgument;
  if (input == nullptr) return Fail(handle, kInvalidArgument, "Input ArrowArrayStream pointer cannot be null.");
  if (IsBlankText(json)) return Fail(handle, kInvalidArgument, "Config JSON cannot be empty.");
  return Guard(handle, [&] {
    NativeLoadConfig config = NativeLoadConfig::Parse(ConfigText(json));
    // Comes before the computed fields, which are handed this context and so see the engine built
    // with the new templates.
    context->ConfigureAliasTemplates(config.AliasTemplates);
    ImportedWorkspace imported = ArrowSessionRunner::ImportWorkspace(
        input, config.DateColumn, config.InstrumentColumn, config.AlignmentMode, config.AssumeContract);
    if (config.ComputedFields && !config.ComputedFields->Empty())
      imported = ArrowSessionRunner::ApplyComputedFields(std::move(imported), *context, *config.ComputedFields,
                                                         config.ComputedFieldsFloat32Arithmetic);
    NativeLoadedStatePtr state =
        ArrowSessionRunner::BuildLoadedState(imported, config.DateColumn, config.InstrumentColumn);
    // Disposed while loading: the message has no handle left to go to.
    if (!NativeHandleRegistry::SetLoadedState(handle, std::move(state)))
      return Fail(handle, kInvalidArgument, "Invalid engine handle.");
    // Done last, so that a successful load leaves no message from an earlier failure behind.
    NativeHandleRegistry::ClearLastError(handle);
    return kSuccess;
  });
}

namespace {

// The frame of the stream-returning calls: unguarded first checks, then the loaded state before the
// configuration is parsed, then the call's work. *out is written only once the stream stands.
template <class Work>
int32_t StreamCall(intptr_t handle, const char* json, ArrowArrayStream** out, Work&& work) noexcept {
  // Checked before the handle, and returns the status alone: no error text is stored for a null
  // out.
  if (out == nullptr) return kInvalidArgument;
  *out = nullptr;
  NativeCallContextPtr context = NativeHandleRegistry::TryGet(handle);
  if (!context) return kInvalidArgument;
  if (IsBlankText(json)) return NativeExports::Fail(handle, kInvalidArgument, "Config JSON cannot be empty.");
  return Guard(handle, [&] {
    // Holding the dataset here lets the work finish on it even if a disposal drops the context's
    // own reference.
    NativeLoadedStatePtr state = context->LoadedState();
    // Thrown before the JSON is parsed, so a call with malformed JSON and no dataset reports the
    // missing dataset.
    if (!state) throw InvalidArgumentError("No dataset loaded. Call vn_load_data first.");
    // If this throws, *out keeps the null written at the start, so a caller never sees a half-made
    // stream.
    ArrowArrayStream* stream = work(state, *context, NativeExports::ConfigText(json));
    *out = stream;
    NativeHandleRegistry::ClearLastError(handle);
    return kSuccess;
  });
}

}  // namespace

int32_t NativeExports::vn_compute_factors(intptr_t handle, const char* json, ArrowArrayStream** out) noexcept {
  // The context goes along with the parsed configuration because expressions are compiled through
  // its current engine.
  return StreamCall(handle, json, out, [](const NativeLoadedStatePtr& state, NativeCallContext& context, const std::string& text) {
    return ArrowSessionRunner::EvaluateAndExport(state, NativeRunConfig::Parse(text), context);
  });
}

int32_t NativeExports::vn_analyze_ic_atomic(intptr_t handle, const char* json, ArrowArrayStream** out) noexcept {
  // Leaves the context parameter unnamed: this analysis works from the loaded state and the
  // configuration alone.
  return StreamCall(handle, json, out, [](const NativeLoadedStatePtr& state, NativeCallContext&, const std::string& text) {
    return ArrowIcAnalysisRunner::RunAtomic(*state, NativeAnalyzeIcConfig::Parse(text));
  });
}

int32_t NativeExports::vn_analyze_ic_summary(intptr_t handle, const char* json, ArrowArrayStream** out) noexcept {
  // Parses the same configuration type as vn_analyze_ic_atomic, so a change to
  // NativeAnalyzeIcConfig affects both calls.
  return StreamCall(handle, json, out, [](const NativeLoadedStatePtr& state, NativeCallContext&, const std::string& text) {
    return ArrowIcAnalysisRunner::RunSummary(*state, NativeAnalyzeIcConfig::Parse(text));
  });
}

int32_t NativeExports::vn_compute_ic_summary(intptr_t handle, const char* json, ArrowArrayStream** out) noexcept {
  // Unlike vn_analyze_ic_summary, this passes the context on to the runner and reads a
  // configuration type of its own.
  return StreamCall(handle, json, out, [](const NativeLoadedStatePtr& state, NativeCallContext& context, const std::string& text) {
    return ArrowIcAnalysisRunner::RunComputedSummary(*state, context, NativeComputeIcSummaryConfig::Parse(text));
  });
}

}  // namespace vantor
