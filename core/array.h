#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/buffer_pool.h"

namespace vantor {

// An immutable, reference-counted buffer of T. Copies share the buffer; nothing writes into it once
// it has been handed out. A default-constructed Array is absent (null), distinct from an empty one.
template <class T>
class Array {
 public:
  Array() = default;

  // A new buffer of n elements left uninitialised for the caller to fill through the returned pointer
  // before the Array is shared.
  static Array Allocate(int32_t n, T*& out) {
    size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    if constexpr (std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>) {
      // Inside a call that keeps its large buffers for reuse.
      if (count * sizeof(T) >= BufferPool::kMinBytes) {
        if (BufferPool* pool = BufferPool::Current()) {
          std::shared_ptr<void> block = pool->Rent(count * sizeof(T));
          out = static_cast<T*>(block.get());
          Array a;
          a.data_ = out;
          a.size_ = n;
          a.owner_ = std::move(block);
          return a;
        }
      }
    }
    std::shared_ptr<T[]> buf(new T[count > 0 ? count : 1]);
    out = buf.get();
    Array a;
    a.data_ = buf.get();
    a.size_ = count > 0 ? n : 0;
    a.owner_ = std::move(buf);
    return a;
  }

  static Array Filled(int32_t n, T value) {
    T* p;
    Array a = Allocate(n, p);
    for (int32_t i = 0; i < a.size_; ++i) p[i] = value;
    return a;
  }

  static Array FromVector(std::vector<T> values) {
    auto holder = std::make_shared<std::vector<T>>(std::move(values));
    Array a;
    a.data_ = holder->data();
    a.size_ = static_cast<int32_t>(holder->size());
    a.owner_ = std::move(holder);
    return a;
  }

  static Array Copy(const T* src, int32_t n) {
    T* p;
    Array a = Allocate(n, p);
    if (n > 0) std::memcpy(p, src, static_cast<size_t>(n) * sizeof(T));
    return a;
  }

  // A view of memory owned by someone else, kept alive by owner.
  static Array Wrap(std::shared_ptr<const void> owner, const T* data, int32_t n) {
    Array a;
    a.owner_ = std::move(owner);
    a.data_ = data;
    a.size_ = n;
    return a;
  }

  bool IsNull() const { return owner_ == nullptr; }
  explicit operator bool() const { return owner_ != nullptr; }
  int32_t Size() const { return size_; }
  const T* Data() const { return data_; }
  const T& operator[](int32_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  std::span<const T> Span() const { return {data_, static_cast<size_t>(size_)}; }
  // Same buffer (identity), not equal contents.
  bool SameAs(const Array& other) const { return data_ == other.data_ && size_ == other.size_ && owner_ == other.owner_; }
  const std::shared_ptr<const void>& Owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  const T* data_ = nullptr;
  int32_t size_ = 0;
};

using DoubleArray = Array<double>;
using BoolArray = Array<bool>;

}  // namespace vantor
