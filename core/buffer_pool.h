#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vantor {

// Large array buffers of one call, kept for reuse between its evaluations instead of going back to the
// allocator (which hands large blocks back to the system, to fault them in again on the next use). Arrays
// allocated on a thread while a Scope of the pool is open draw from it; a buffer returns when its last
// reference goes, and after Close() it is simply freed, so arrays may outlive the call (node caches).
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // Smaller buffers stay with the allocator, which reuses them well.
  static constexpr size_t kMinBytes = size_t{64} << 10;

  explicit BufferPool(size_t maxRetainedBytes = size_t{256} << 20) : maxRetained_(maxRetainedBytes) {}
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // At least bytes, aligned to 64 bytes, contents left as they were.
  std::shared_ptr<void> Rent(size_t bytes);
  // Frees the buffers kept; buffers returned later are freed.
  void Close();
  size_t RetainedBytes() const;

  // The pool of the calling thread's open scope, or nullptr.
  static BufferPool* Current();

  class Scope {
   public:
    explicit Scope(BufferPool* pool);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    BufferPool* outer_;
  };

 private:
  struct Block {
    void* data;
    size_t capacity;
  };
  void Return(void* data, size_t capacity) noexcept;

  mutable std::mutex mutex_;
  std::vector<Block> free_;
  size_t retained_ = 0;
  size_t maxRetained_;
  bool closed_ = false;
};

}  // namespace vantor
