#pragma once

#include "native/arrow/arrow_format.h"
#include "native/arrow/arrow_owned.h"
#include "vantor_arrow_abi.h"

namespace vantor {

// The consumer side of the C stream interface. Construction takes the caller's stream over: it refuses a
// released stream, reads and imports the schema, and only when both succeed moves the structure into the
// reader and marks the caller's copy released. A failure before that leaves the stream with the caller.
// From then on the reader releases the stream exactly once, when it is destroyed.
class ArrowStreamReader {
 public:
  explicit ArrowStreamReader(ArrowArrayStream* caller);
  ~ArrowStreamReader();
  ArrowStreamReader(const ArrowStreamReader&) = delete;
  ArrowStreamReader& operator=(const ArrowStreamReader&) = delete;

  // The imported schema: a struct whose children are the columns.
  const ArrowType& Schema() const { return schema_; }

  // The next batch, owned by `out`; false at the end of the stream. A failing get_next raises an
  // InvalidOperationError with the stream's own error text.
  bool Next(ArrowOwnedArray& out);

 private:
  ArrowArrayStream stream_{};
  ArrowType schema_;
};

}  // namespace vantor
