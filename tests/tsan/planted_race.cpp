// A race planted on purpose: iterations of one ParallelFor write the same slot with nothing ordering
// them. The ThreadSanitizer build must report it; if it does not, TSan cannot see through the parallel
// loops and a clean run of the suite proves nothing.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/parallel_for.h"

namespace {

// Not volatile and not atomic: a plain shared slot.
double slot = 0;

}  // namespace

int main() {
  std::atomic<int> arrived{0};
  // Many iterations, so that some two of them run on different threads with nothing between their
  // writes: with only two, the report came and went with the scheduling.
  vantor::ParallelFor(64, [&](int64_t i) {
    // The first iterations wait until a second thread has one, so that more than one thread takes part;
    // relaxed, so that the meeting itself orders nothing.
    arrived.fetch_add(1, std::memory_order_relaxed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived.load(std::memory_order_relaxed) < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    slot = static_cast<double>(i + 1);
  });
  std::printf("slot %g\n", slot);
  return 0;
}
