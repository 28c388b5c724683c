#pragma once

#include <memory>
#include <vector>

#include "native/arrow/arrow_builders.h"
#include "native/arrow/arrow_owned.h"
#include "vantor_arrow_abi.h"

namespace vantor {

// The producer behind an exported stream: its fields and, on demand, its batches. Read by one thread at
// a time; it holds whatever data its batches are built from.
class ArrowBatchSource {
 public:
  virtual ~ArrowBatchSource() = default;
  virtual const std::vector<ArrowField>& Fields() const = 0;
  // Builds the next batch (a struct array over the fields) into `out`; false at the end of the stream.
  virtual bool Next(ArrowOwnedArray& out) = 0;
};

// Fills `out` with a C stream over the source. The stream owns the source until its release callback
// runs. No exception leaves a callback: a failure becomes a non-zero result and the stream's last error.
void ExportArrowStream(std::unique_ptr<ArrowBatchSource> source, ArrowArrayStream* out);

}  // namespace vantor
