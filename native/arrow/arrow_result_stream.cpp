/*
 * Wraps an ArrowBatchSource in the callbacks of the C stream interface. ExportArrowStream puts the
 * source into a heap-allocated StreamState and hangs it on private_data, where each callback finds
 * it again; get_schema and get_next run it inside Guarded, and Release deletes it. The state also
 * keeps the last error text, which the next successful guarded call clears, so a consumer has to
 * read it before calling again.
 */
#include "native/arrow/arrow_result_stream.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>

namespace vantor {

namespace {

struct StreamState {
  std::unique_ptr<ArrowBatchSource> source;
  std::string lastError;
  bool hasError = false;
};

StreamState* StateOf(ArrowArrayStream* s) { return static_cast<StreamState*>(s->private_data); }

// Runs fn, turning every exception into an error code and the stream's last error.
template <class Fn>
int Guarded(ArrowArrayStream* s, Fn&& fn) noexcept {
  StreamState* state = StateOf(s);
  try {
    fn(*state);
    state->hasError = false;
    state->lastError.clear();
    return 0;
  } catch (const std::bad_alloc&) {
    state->hasError = true;
    try {
      state->lastError = "Out of memory.";
    } catch (...) {
      // Storing the text failed as well, so GetLastError gives null, but the caller still gets
      // ENOMEM.
      state->hasError = false;
    }
    return ENOMEM;
  } catch (const std::exception& e) {
    state->hasError = true;
    try {
      state->lastError = e.what();
    } catch (...) {
      state->hasError = false;
    }
    return EIO;
  } catch (...) {
    state->hasError = true;
    try {
      state->lastError = "Unknown error.";
    } catch (...) {
      state->hasError = false;
    }
    return EIO;
  }
}

int GetSchema(ArrowArrayStream* s, ArrowSchema* out) {
  if (s == nullptr || s->release == nullptr || out == nullptr) return EINVAL;
  return Guarded(s, [&](StreamState& st) { ExportStructSchema(st.source->Fields(), out); });
}

int GetNext(ArrowArrayStream* s, ArrowArray* out) {
  if (s == nullptr || s->release == nullptr || out == nullptr) return EINVAL;
  return Guarded(s, [&](StreamState& st) {
    ArrowOwnedArray batch;
    if (st.source->Next(batch)) {
      batch.MoveTo(out);
    } else {
      // The end of the stream is an array already released.
      *out = ArrowArray{};
      out->release = nullptr;
    }
  });
}

const char* GetLastError(ArrowArrayStream* s) {
  if (s == nullptr || s->release == nullptr) return nullptr;
  StreamState* state = StateOf(s);
  return state->hasError ? state->lastError.c_str() : nullptr;
}

void Release(ArrowArrayStream* s) {
  if (s == nullptr || s->release == nullptr) return;
  delete StateOf(s);
  s->private_data = nullptr;
  // The null release marks the stream as finished: a second Release returns at once, and GetSchema
  // and GetNext answer EINVAL instead of touching the deleted state.
  s->release = nullptr;
}

}  // namespace

void ExportArrowStream(std::unique_ptr<ArrowBatchSource> source, ArrowArrayStream* out) {
  // This allocation is the one step here that can throw, and it comes before `out` is written, so
  // a failure leaves `out` as it was.
  auto state = std::make_unique<StreamState>();
  state->source = std::move(source);
  out->get_schema = &GetSchema;
  out->get_next = &GetNext;
  out->get_last_error = &GetLastError;
  out->private_data = state.release();
  out->release = &Release;
}

}  // namespace vantor
