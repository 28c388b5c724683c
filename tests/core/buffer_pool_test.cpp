#include "core/buffer_pool.h"

#include <gtest/gtest.h>

#include "core/array.h"

namespace vantor {
namespace {

constexpr int32_t kLarge = static_cast<int32_t>(BufferPool::kMinBytes / sizeof(double));

TEST(BufferPool, LargeArraysOfAScopeReuseTheirBuffers) {
  auto pool = std::make_shared<BufferPool>();
  {
    BufferPool::Scope scope(pool.get());
    double* out;
    const double* first;
    {
      DoubleArray a = DoubleArray::Allocate(2 * kLarge, out);
      first = a.Data();
      EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
    }
    EXPECT_EQ(pool->RetainedBytes(), 2 * BufferPool::kMinBytes);
    // A request that fits takes the kept buffer, unless it needs less than half of it.
    DoubleArray again = DoubleArray::Allocate(kLarge + 8, out);
    EXPECT_EQ(again.Data(), first);
    EXPECT_EQ(pool->RetainedBytes(), 0u);
    { DoubleArray big = DoubleArray::Allocate(5 * kLarge, out); }
    bool* flags;
    BoolArray half = BoolArray::Allocate(static_cast<int32_t>(BufferPool::kMinBytes), flags);
    DoubleArray small = DoubleArray::Allocate(8, out);  // below the pool's size: the allocator's
    EXPECT_EQ(pool->RetainedBytes(), 5 * BufferPool::kMinBytes);
  }
  EXPECT_EQ(pool->RetainedBytes(), 8 * BufferPool::kMinBytes);
  // Outside the scope arrays come from the allocator; after Close a returned buffer is freed.
  double* out;
  DoubleArray outside = DoubleArray::Allocate(kLarge, out);
  pool->Close();
  EXPECT_EQ(pool->RetainedBytes(), 0u);
  DoubleArray kept;
  {
    BufferPool::Scope scope(pool.get());
    kept = DoubleArray::Allocate(kLarge, out);
  }
  kept = DoubleArray();
  EXPECT_EQ(pool->RetainedBytes(), 0u);
}

TEST(BufferPool, ScopesNestAndRestore) {
  auto a = std::make_shared<BufferPool>(), b = std::make_shared<BufferPool>();
  EXPECT_EQ(BufferPool::Current(), nullptr);
  {
    BufferPool::Scope sa(a.get());
    {
      BufferPool::Scope sb(b.get());
      EXPECT_EQ(BufferPool::Current(), b.get());
    }
    EXPECT_EQ(BufferPool::Current(), a.get());
  }
  EXPECT_EQ(BufferPool::Current(), nullptr);
  // A pool with nothing to keep frees every return.
  auto none = std::make_shared<BufferPool>(0);
  BufferPool::Scope s(none.get());
  double* out;
  { DoubleArray x = DoubleArray::Allocate(kLarge, out); }
  EXPECT_EQ(none->RetainedBytes(), 0u);
}

}  // namespace
}  // namespace vantor
