#pragma once

// The benchmark data: one million rows of a random walk around 100 with about one value in 128
// missing. bench/rolling_peer.py rebuilds the same series for pandas.

#include <cstdint>
#include <limits>
#include <vector>

#include "core/array.h"

namespace vantor::bench {

constexpr int32_t kRows = 1000000;

inline uint64_t SplitMix(uint64_t i) {
  uint64_t z = i * 0x9E3779B97F4A7C15ull + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// `salt` makes a second series.
inline DoubleArray Series(uint64_t salt) {
  std::vector<double> v(kRows);
  double level = 100;
  for (int32_t i = 0; i < kRows; ++i) {
    const uint64_t r = SplitMix(static_cast<uint64_t>(i) + salt * kRows);
    level += static_cast<double>(r >> 11) * 0x1p-53 - 0.5;
    v[i] = (r & 127) == 0 ? std::numeric_limits<double>::quiet_NaN() : level;
  }
  return DoubleArray::FromVector(std::move(v));
}

}  // namespace vantor::bench
