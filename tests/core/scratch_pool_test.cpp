/*
 * Checks that a lease's destructor hands its buffer back to the pool, on normal exit and during
 * unwinding, for later reuse up to a limit. Inner scopes end the leases before the retained counts
 * are read.
 */
#include "core/scratch_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantor {
namespace {

TEST(ScratchPool, ReusesReturnedBuffers) {
  ScratchPool<double> pool;
  double* first;
  {
    auto lease = pool.Rent(100);
    EXPECT_EQ(lease.Size(), 100u);
    EXPECT_GE(lease.Capacity(), 100u);
    first = lease.Data();
    EXPECT_EQ(pool.Outstanding(), 1u);
  }
  EXPECT_EQ(pool.Outstanding(), 0u);
  EXPECT_EQ(pool.RetainedCount(), 1u);
  {
    auto smaller = pool.Rent(10);
    // The retained buffer of at least 100 elements serves a request for 10, while Size reports the
    // 10 asked for.
    EXPECT_EQ(smaller.Data(), first);
    EXPECT_EQ(smaller.Size(), 10u);
    auto larger = pool.Rent(1000);  // nothing retained fits: a new buffer
    EXPECT_NE(larger.Data(), first);
  }
  EXPECT_EQ(pool.RetainedCount(), 2u);
  auto empty = pool.Rent(0);
  EXPECT_NE(empty.Data(), nullptr);
}

TEST(ScratchPool, ReturnsOnExceptionAndReleasesHeldReferences) {
  ScratchPool<std::shared_ptr<int>> pool;
  auto held = std::make_shared<int>(7);
  try {
    auto lease = pool.Rent(3);
    lease[0] = held;
    lease[2] = held;
    // Three owners: held itself plus slots 0 and 2.
    EXPECT_EQ(held.use_count(), 3);
    throw std::runtime_error("fail");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(pool.Outstanding(), 0u);
  EXPECT_EQ(pool.RetainedCount(), 1u);
  EXPECT_EQ(held.use_count(), 1);  // the pool keeps no reference alive
}

TEST(ScratchPool, KeepsAtMostItsLimit) {
  ScratchPool<int> pool(2);
  {
    // All three must be out at once; rented in turn, one buffer could serve them all and the limit
    // of 2 would go untested.
    auto a = pool.Rent(1), b = pool.Rent(1), c = pool.Rent(1);
  }
  EXPECT_EQ(pool.RetainedCount(), 2u);
}

TEST(ScratchPool, ConcurrentRenting) {
  ScratchPool<int> pool;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 500; ++i) {
        // Sizes cycle through 1 to 7, so threads compete for buffers of differing capacity.
        auto lease = pool.Rent(static_cast<size_t>(1 + (i % 7)));
        for (size_t k = 0; k < lease.Size(); ++k) lease[k] = t;
        for (size_t k = 0; k < lease.Size(); ++k) ASSERT_EQ(lease[k], t);  // never shared while rented
      }
    });
  // Joining first ends every lease, so the count below is final and no thread outlives the pool it
  // references.
  for (auto& th : threads) th.join();
  EXPECT_EQ(pool.Outstanding(), 0u);
}

}  // namespace
}  // namespace vantor
