#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantor {

// A thread-safe pool of reusable scratch buffers of T. A rented buffer comes back through its lease's
// destructor, so it returns on every path, exceptions included. Buffers hold leftovers of earlier use:
// renters initialise what they read.
template <class T>
class ScratchPool {
 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), buffer_(std::move(other.buffer_)),
          capacity_(other.capacity_), length_(other.length_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) pool_->Return(std::move(buffer_), capacity_, length_);
    }

    // The first Size() entries are the caller's; the buffer may be larger.
    T* Data() const { return buffer_.get(); }
    size_t Size() const { return length_; }
    size_t Capacity() const { return capacity_; }
    std::span<T> Span() const { return {buffer_.get(), length_}; }
    T& operator[](size_t i) const { return buffer_[i]; }

   private:
    friend class ScratchPool;
    Lease(ScratchPool* pool, std::unique_ptr<T[]> buffer, size_t capacity, size_t length)
        : pool_(pool), buffer_(std::move(buffer)), capacity_(capacity), length_(length) {}

    ScratchPool* pool_;
    std::unique_ptr<T[]> buffer_;
    size_t capacity_;
    size_t length_;
  };

  explicit ScratchPool(size_t maxRetained = 32) : maxRetained_(maxRetained) {}
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;

  // A buffer of at least minimumLength entries.
  Lease Rent(size_t minimumLength) {
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Smallest retained buffer that fits, so large buffers stay for large requests.
      size_t best = free_.size();
      for (size_t i = 0; i < free_.size(); ++i) {
        if (free_[i].capacity >= minimumLength && (best == free_.size() || free_[i].capacity < free_[best].capacity))
          best = i;
      }
      if (best != free_.size()) {
        Buffer b = std::move(free_[best]);
        free_[best] = std::move(free_.back());
        free_.pop_back();
        return Lease(this, std::move(b.data), b.capacity, minimumLength);
      }
    }
    size_t capacity = minimumLength > 0 ? minimumLength : 1;
    try {
      return Lease(this, std::unique_ptr<T[]>(new T[capacity]), capacity, minimumLength);
    } catch (...) {
      outstanding_.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
  }

  // Leases not yet returned, and buffers kept for reuse.
  size_t Outstanding() const { return outstanding_.load(std::memory_order_relaxed); }
  size_t RetainedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
  }

  // The process-wide pool for T.
  static ScratchPool& Shared() {
    static ScratchPool pool;
    return pool;
  }

 private:
  struct Buffer {
    std::unique_ptr<T[]> data;
    size_t capacity;
  };

  void Return(std::unique_ptr<T[]> data, size_t capacity, size_t length) noexcept {
    // Entries that hold references (shared arrays) must not keep them alive inside the pool.
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (size_t i = 0; i < length; ++i) data[i] = T{};
    }
    outstanding_.fetch_sub(1, std::memory_order_relaxed);
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      if (free_.size() < maxRetained_) free_.push_back(Buffer{std::move(data), capacity});
    } catch (...) {
      // Could not keep it: the buffer is simply freed.
    }
  }

  mutable std::mutex mutex_;
  std::vector<Buffer> free_;
  size_t maxRetained_;
  std::atomic<size_t> outstanding_{0};
};

}  // namespace vantor
