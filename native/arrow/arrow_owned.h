/*
 * Ties the lifetime of a C array or schema to a C++ object. In both holders a null release
 * callback means there is nothing to free, so a move copies the struct and clears the source's
 * callback, leaving one owner.
 */
#pragma once

#include <utility>

#include "vantor_arrow_abi.h"

namespace vantor {

// Holds one C array and calls its release callback exactly once, when dropped or on Release().
class ArrowOwnedArray {
 public:
  ArrowOwnedArray() { array_.release = nullptr; }
  ~ArrowOwnedArray() { Release(); }
  ArrowOwnedArray(ArrowOwnedArray&& other) noexcept : array_(other.array_) { other.array_.release = nullptr; }
  ArrowOwnedArray& operator=(ArrowOwnedArray&& other) noexcept {
    // Without this test, self-assignment would release the array and then keep it.
    if (this != &other) {
      Release();
      array_ = other.array_;
      other.array_.release = nullptr;
    }
    return *this;
  }
  ArrowOwnedArray(const ArrowOwnedArray&) = delete;
  ArrowOwnedArray& operator=(const ArrowOwnedArray&) = delete;

  ArrowArray* get() { return &array_; }
  const ArrowArray* get() const { return &array_; }
  ArrowArray* operator->() { return &array_; }
  const ArrowArray* operator->() const { return &array_; }
  bool IsReleased() const { return array_.release == nullptr; }

  void Release() {
    if (array_.release != nullptr) array_.release(&array_);
    array_.release = nullptr;
  }
  // Moves the structure to `out` (which the receiver must release); this holder is left released.
  void MoveTo(ArrowArray* out) {
    *out = array_;
    // Clears only the callback; whatever out held before was overwritten without being released.
    array_.release = nullptr;
  }

 private:
  ArrowArray array_{};
};

// Unlike ArrowOwnedArray, this holder cannot be moved; a schema leaves it only through MoveTo.
class ArrowOwnedSchema {
 public:
  ArrowOwnedSchema() { schema_.release = nullptr; }
  ~ArrowOwnedSchema() { Release(); }
  ArrowOwnedSchema(const ArrowOwnedSchema&) = delete;
  ArrowOwnedSchema& operator=(const ArrowOwnedSchema&) = delete;

  ArrowSchema* get() { return &schema_; }
  const ArrowSchema* get() const { return &schema_; }
  void Release() {
    if (schema_.release != nullptr) schema_.release(&schema_);
    schema_.release = nullptr;
  }
  void MoveTo(ArrowSchema* out) {
    *out = schema_;
    schema_.release = nullptr;
  }

 private:
  ArrowSchema schema_{};
};

}  // namespace vantor
