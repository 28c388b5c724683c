#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "native/arrow/arrow_format.h"
#include "vantor_arrow_abi.h"

namespace vantor {

// A validated column of a record batch: row i of the batch is physical element offset + i of the arrays'
// buffers. Produced only by ValidateColumn, so the typed readers below never check again.
struct ArrowArrayView {
  const ArrowType* type = nullptr;
  const ArrowArray* array = nullptr;
  int64_t length = 0;  // rows of the batch
  int64_t offset = 0;  // the child's offset plus the batch's offset
  const uint8_t* validity = nullptr;  // null when every row is valid

  bool IsValid(int64_t i) const {
    if (validity == nullptr) return true;
    int64_t bit = offset + i;
    return ((validity[bit >> 3] >> (bit & 7)) & 1) != 0;
  }
};

// The top-level struct of one batch, checked against the stream's schema.
struct ArrowBatchView {
  const ArrowArray* array = nullptr;
  int64_t length = 0;
  int64_t offset = 0;
};

// Checks the struct array of a batch: its layout, its child count and that no row of it is null. Raises
// InvalidDataError saying what is wrong.
ArrowBatchView ValidateBatch(const ArrowType& schema, const ArrowArray* batch);

// Checks column `index` of the batch. With deep set, the buffers of the types the session reads are
// checked through (offsets, string views, UTF-8) so that every later read stays within what the
// producer declared; otherwise only the layout (lengths, buffer and child counts) is checked, which
// suffices for columns that are never read. Raises InvalidDataError naming the column.
ArrowArrayView ValidateColumn(const ArrowType& schema, const ArrowBatchView& batch, int64_t index, bool deep);

// Typed readers over a validated view. Get(i) is the value of row i; IsValid(i) its validity.
template <class T>
class ArrowPrimitiveReader {
 public:
  explicit ArrowPrimitiveReader(const ArrowArrayView& v)
      : view_(v), values_(static_cast<const T*>(v.array->buffers[1]) + v.offset) {}
  bool IsValid(int64_t i) const { return view_.IsValid(i); }
  T Get(int64_t i) const { return values_[i]; }
  bool HasNulls() const { return view_.validity != nullptr; }

 private:
  ArrowArrayView view_;
  const T* values_;
};

class ArrowUtf8Reader {
 public:
  explicit ArrowUtf8Reader(const ArrowArrayView& v)
      : view_(v),
        offsets_(v.length > 0 ? static_cast<const int32_t*>(v.array->buffers[1]) + v.offset : nullptr),
        data_(static_cast<const char*>(v.array->buffers[2])) {}
  bool IsValid(int64_t i) const { return view_.IsValid(i); }
  // The text of row i; the empty text for a null row.
  std::string_view Get(int64_t i) const {
    if (!view_.IsValid(i)) return {};
    int32_t b = offsets_[i], e = offsets_[i + 1];
    return e > b ? std::string_view(data_ + b, static_cast<size_t>(e - b)) : std::string_view();
  }

 private:
  ArrowArrayView view_;
  const int32_t* offsets_;
  const char* data_;
};

class ArrowStringViewReader {
 public:
  explicit ArrowStringViewReader(const ArrowArrayView& v)
      : view_(v),
        views_(v.length > 0 ? static_cast<const uint8_t*>(v.array->buffers[1]) + v.offset * 16 : nullptr),
        buffers_(reinterpret_cast<const char* const*>(v.array->buffers + 2)) {}
  bool IsValid(int64_t i) const { return view_.IsValid(i); }
  std::string_view Get(int64_t i) const {
    if (!view_.IsValid(i)) return {};
    const uint8_t* p = views_ + i * 16;
    int32_t len;
    std::memcpy(&len, p, 4);
    if (len <= 12) return std::string_view(reinterpret_cast<const char*>(p + 4), static_cast<size_t>(len));
    int32_t buffer, offset;
    std::memcpy(&buffer, p + 8, 4);
    std::memcpy(&offset, p + 12, 4);
    return std::string_view(buffers_[buffer] + offset, static_cast<size_t>(len));
  }

 private:
  ArrowArrayView view_;
  const uint8_t* views_;
  const char* const* buffers_;
};

// 128-bit decimals: the unscaled two's-complement integer, little-endian.
class ArrowDecimal128Reader {
 public:
  explicit ArrowDecimal128Reader(const ArrowArrayView& v)
      : view_(v),
        values_(static_cast<const uint8_t*>(v.array->buffers[1]) + v.offset * 16),
        scale_(v.type->scale) {}
  bool IsValid(int64_t i) const { return view_.IsValid(i); }
  __int128 GetUnscaled(int64_t i) const {
    unsigned __int128 u;
    std::memcpy(&u, values_ + i * 16, 16);
    return static_cast<__int128>(u);
  }
  // The nearest float64 of unscaled * 10^-scale.
  double GetDouble(int64_t i) const;
  int32_t Scale() const { return scale_; }

 private:
  ArrowArrayView view_;
  const uint8_t* values_;
  int32_t scale_;
};

// The nearest float64 of unscaled * 10^-scale.
double Decimal128ToDouble(__int128 unscaled, int32_t scale);

}  // namespace vantor
