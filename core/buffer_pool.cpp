/*
 * Hands out 64-byte aligned buffers as shared_ptr<void> whose deleter brings the memory back, so a
 * buffer moves between Rent and Return until closing or the retention limit sends it to the
 * allocator. One mutex guards the free list, its byte total and the closed flag. The current pool
 * is a per-thread pointer that nested scopes save and restore.
 */
#include "core/buffer_pool.h"

#include <new>

namespace vantor {

namespace {

constexpr std::align_val_t kAlignment{64};
thread_local BufferPool* tCurrent = nullptr;

void FreeBlock(void* data) noexcept { ::operator delete(data, kAlignment); }

}  // namespace

BufferPool::~BufferPool() { Close(); }

std::shared_ptr<void> BufferPool::Rent(size_t bytes) {
  void* data = nullptr;
  size_t capacity = 0;
  {
    std::lock_guard lock(mutex_);
    // Smallest kept block that fits, and no more than twice the request: a large block stays for a
    // large request.
    size_t best = free_.size();
    for (size_t i = 0; i < free_.size(); ++i) {
      const size_t c = free_[i].capacity;
      // For a request of 100 bytes a 201-byte block still passes (201 / 2 = 100), a 202-byte one
      // does not.
      if (c >= bytes && c / 2 <= bytes && (best == free_.size() || c < free_[best].capacity)) best = i;
    }
    if (best != free_.size()) {
      data = free_[best].data;
      capacity = free_[best].capacity;
      retained_ -= capacity;
      free_[best] = free_.back();
      free_.pop_back();
    }
  }
  if (data == nullptr) {
    capacity = bytes > 0 ? bytes : 1;
    data = ::operator new(capacity, kAlignment);
  }
  try {
    // The deleter holds a reference to the pool, which therefore outlives each buffer it lent. It
    // also carries the real capacity, so that Return adds back what Rent subtracted.
    return std::shared_ptr<void>(data, [pool = shared_from_this(), capacity](void* p) { pool->Return(p, capacity); });
  } catch (...) {
    FreeBlock(data);
    throw;
  }
}

void BufferPool::Return(void* data, size_t capacity) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && retained_ + capacity <= maxRetained_) {
      try {
        free_.push_back({data, capacity});
        retained_ += capacity;
        return;
      } catch (...) {
        // Not kept: freed below.
      }
    }
  }
  FreeBlock(data);
}

void BufferPool::Close() {
  std::vector<Block> blocks;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    blocks.swap(free_);
    retained_ = 0;
  }
  for (const Block& b : blocks) FreeBlock(b.data);
}

size_t BufferPool::RetainedBytes() const {
  std::lock_guard lock(mutex_);
  return retained_;
}

BufferPool* BufferPool::Current() { return tCurrent; }

BufferPool::Scope::Scope(BufferPool* pool) : outer_(tCurrent) { tCurrent = pool; }

BufferPool::Scope::~Scope() { tCurrent = outer_; }

}  // namespace vantor
