#include "native/arrow/arrow_stream_reader.h"

#include <string>

#include "core/errors.h"

namespace vantor {

namespace {

[[noreturn]] void StreamFail(ArrowArrayStream* s, int code, const char* call) {
  const char* text = s->get_last_error != nullptr ? s->get_last_error(s) : nullptr;
  if (text != nullptr && *text != '\0') throw InvalidOperationError(text);
  throw InvalidOperationError(std::string("Input Arrow stream ") + call + " failed with error code " +
                              std::to_string(code) + ".");
}

}  // namespace

ArrowStreamReader::ArrowStreamReader(ArrowArrayStream* caller) {
  if (caller == nullptr) throw ArgumentNullError("stream");
  if (caller->release == nullptr) throw InvalidArgumentError("Input Arrow stream has already been released.");
  if (caller->get_schema == nullptr || caller->get_next == nullptr)
    throw InvalidArgumentError("Input Arrow stream has no get_schema or get_next callback.");
  ArrowOwnedSchema schema;
  int rc = caller->get_schema(caller, schema.get());
  if (rc != 0) {
    // As for get_next: whatever the producer left in the schema is not ours to release after a failure.
    schema.get()->release = nullptr;
    StreamFail(caller, rc, "get_schema");
  }
  if (schema.get()->release == nullptr) throw InvalidDataError("Arrow schema cannot be imported: the schema is released.");
  schema_ = ImportArrowSchema(*schema.get());
  if (schema_.id != ArrowTypeId::Struct)
    throw InvalidDataError(std::string("Arrow schema cannot be imported: a stream's schema must be a struct, got ") +
                           ArrowClassName(schema_) + ".");
  // Taken over: from here on the library releases the stream, the caller's copy is marked released.
  stream_ = *caller;
  caller->release = nullptr;
}

ArrowStreamReader::~ArrowStreamReader() {
  if (stream_.release != nullptr) stream_.release(&stream_);
}

bool ArrowStreamReader::Next(ArrowOwnedArray& out) {
  out.Release();
  int rc = stream_.get_next(&stream_, out.get());
  if (rc != 0) {
    // Whatever the producer left in `out` is not trusted after a failure.
    out.get()->release = nullptr;
    StreamFail(&stream_, rc, "get_next");
  }
  return !out.IsReleased();
}

}  // namespace vantor
