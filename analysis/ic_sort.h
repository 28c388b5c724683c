#pragma once

#include <cstdint>
#include <cstring>

namespace vantor::ic_sort {

// The order of IcDateMetricsMath::IndexComparer as an unsigned key: NaN lowest (all NaN equal), then the
// numbers ascending with -0 and +0 equal. Sorting positions stably by this key gives the comparer's order,
// because equal values are ordered by position.
inline uint64_t CanonicalKey(double v) {
  if (v != v) return 0;
  if (v == 0) v = 0.0;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Negative numbers flip every bit, others only the sign bit; branch-free, as signs are unpredictable.
  const uint64_t mask = static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63) | 0x8000000000000000ull;
  return bits ^ mask;
}

// Sorts order[0..n) (the positions to order, in their tie-break order) by CanonicalKey(values[order[k]]),
// stably. keys and keysTmp/orderTmp are scratch of at least n entries.
void SortPositionsByValue(const double* values, int32_t* order, int32_t n, uint64_t* keys, uint64_t* keysTmp,
                          int32_t* orderTmp);

// order[k] = k, then SortPositionsByValue with scratch from the shared pool.
void SortedOrder(const double* values, int32_t* order, int32_t n);

}  // namespace vantor::ic_sort
