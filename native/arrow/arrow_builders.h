#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native/arrow/arrow_owned.h"
#include "vantor_arrow_abi.h"

namespace vantor {

// A growable heap buffer whose memory moves into an exported array without a copy.
class ArrowBufferBuilder {
 public:
  ArrowBufferBuilder() = default;
  ~ArrowBufferBuilder();
  ArrowBufferBuilder(const ArrowBufferBuilder&) = delete;
  ArrowBufferBuilder& operator=(const ArrowBufferBuilder&) = delete;

  void Reserve(size_t bytes);
  void Append(const void* data, size_t bytes) {
    if (size_ + bytes > capacity_) Grow(size_ + bytes);
    if (bytes > 0) std::memcpy(data_ + size_, data, bytes);
    size_ += bytes;
  }
  size_t Size() const { return size_; }
  // Hands the memory over (to be freed with std::free); the builder is empty afterwards.
  void* Take();

 private:
  void Grow(size_t needed);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Builders of arrays without nulls; each Finish() yields an array that owns its buffers.
class ArrowFloat64Builder {
 public:
  void Reserve(int64_t n) { values_.Reserve(static_cast<size_t>(n) * sizeof(double)); }
  void Append(double v) {
    values_.Append(&v, sizeof v);
    ++length_;
  }
  void AppendValues(const double* v, int64_t n) {
    values_.Append(v, static_cast<size_t>(n) * sizeof(double));
    length_ += n;
  }
  int64_t Length() const { return length_; }
  ArrowOwnedArray Finish();

 private:
  ArrowBufferBuilder values_;
  int64_t length_ = 0;
};

class ArrowInt32Builder {
 public:
  void Reserve(int64_t n) { values_.Reserve(static_cast<size_t>(n) * sizeof(int32_t)); }
  void Append(int32_t v) {
    values_.Append(&v, sizeof v);
    ++length_;
  }
  int64_t Length() const { return length_; }
  ArrowOwnedArray Finish();

 private:
  ArrowBufferBuilder values_;
  int64_t length_ = 0;
};

class ArrowUtf8Builder {
 public:
  ArrowUtf8Builder();
  void Reserve(int64_t n, int64_t bytes);
  // Raises InvalidOperationError once the column would pass the 2 GiB that int32 offsets address.
  void Append(std::string_view text);
  int64_t Length() const { return length_; }
  ArrowOwnedArray Finish();

 private:
  ArrowBufferBuilder offsets_;
  ArrowBufferBuilder data_;
  int64_t length_ = 0;
};

// A float64 array without nulls over memory that `owner` keeps alive until the array is released: a slice
// of a shared column goes out without a copy.
ArrowOwnedArray WrapFloat64Array(std::shared_ptr<const void> owner, const double* values, int64_t length);

// A struct array of `length` rows over the given columns (each of that length), without nulls.
ArrowOwnedArray MakeStructArray(int64_t length, std::vector<ArrowOwnedArray> columns);

struct ArrowField {
  std::string name;
  std::string format;  // "u", "g", "i"
  bool nullable = false;
};

// Fills `out` with a struct schema of the fields; `out` owns everything and frees it on release.
void ExportStructSchema(const std::vector<ArrowField>& fields, ArrowSchema* out);

}  // namespace vantor
