#include "analysis/ic_sort.h"

#include <algorithm>
#include <utility>

#include "core/scratch_pool.h"

namespace vantor::ic_sort {

void SortPositionsByValue(const double* values, int32_t* order, int32_t n, uint64_t* keys, uint64_t* keysTmp,
                          int32_t* orderTmp) {
  if (n < 2) return;
  for (int32_t k = 0; k < n; ++k) keys[k] = CanonicalKey(values[order[k]]);
  if (n <= 48) {
    // Stable insertion sort on the keys.
    for (int32_t i = 1; i < n; ++i) {
      uint64_t key = keys[i];
      int32_t pos = order[i];
      int32_t j = i;
      while (j > 0 && keys[j - 1] > key) {
        keys[j] = keys[j - 1];
        order[j] = order[j - 1];
        --j;
      }
      keys[j] = key;
      order[j] = pos;
    }
    return;
  }
  // Stable LSD radix passes over the top four bytes, then a stable insertion pass on the full keys: keys
  // that agree in their top 32 bits are rare in real data, so the pass moves little. When it would move
  // much (many keys equal at the top), the low bytes get their radix passes too; either way equal keys
  // stay in position order, so the result is the stable sort.
  uint64_t* src = keys;
  uint64_t* dst = keysTmp;
  int32_t* srcOrder = order;
  int32_t* dstOrder = orderTmp;
  auto radixPasses = [&](int firstByte, int lastByte) {
    uint32_t hist[8][256] = {};
    for (int32_t k = 0; k < n; ++k) {
      uint64_t key = src[k];
      for (int d = firstByte; d <= lastByte; ++d) ++hist[d][(key >> (8 * d)) & 0xFF];
    }
    for (int d = firstByte; d <= lastByte; ++d) {
      uint32_t* h = hist[d];
      const uint32_t firstDigit = static_cast<uint32_t>((src[0] >> (8 * d)) & 0xFF);
      if (h[firstDigit] == static_cast<uint32_t>(n)) continue;
      uint32_t sum = 0;
      for (int b = 0; b < 256; ++b) {
        uint32_t c = h[b];
        h[b] = sum;
        sum += c;
      }
      const int shift = 8 * d;
      for (int32_t k = 0; k < n; ++k) {
        uint32_t b = static_cast<uint32_t>((src[k] >> shift) & 0xFF);
        uint32_t at = h[b]++;
        dst[at] = src[k];
        dstOrder[at] = srcOrder[k];
      }
      std::swap(src, dst);
      std::swap(srcOrder, dstOrder);
    }
  };
  radixPasses(4, 7);
  int64_t budget = 4 * static_cast<int64_t>(n);
  bool sorted = true;
  for (int32_t i = 1; i < n && sorted; ++i) {
    uint64_t key = src[i];
    if (src[i - 1] <= key) continue;
    int32_t pos = srcOrder[i];
    int32_t j = i;
    while (j > 0 && src[j - 1] > key) {
      src[j] = src[j - 1];
      srcOrder[j] = srcOrder[j - 1];
      --j;
    }
    src[j] = key;
    srcOrder[j] = pos;
    budget -= i - j;
    sorted = budget >= 0;
  }
  if (!sorted) radixPasses(0, 7);
  if (srcOrder != order) std::copy(srcOrder, srcOrder + n, order);
  if (src != keys) std::copy(src, src + n, keys);
}

void SortedOrder(const double* values, int32_t* order, int32_t n) {
  for (int32_t k = 0; k < n; ++k) order[k] = k;
  if (n < 2) return;
  auto keys = ScratchPool<uint64_t>::Shared().Rent(2 * static_cast<size_t>(n));
  auto orderTmp = ScratchPool<int32_t>::Shared().Rent(static_cast<size_t>(n));
  SortPositionsByValue(values, order, n, keys.Data(), keys.Data() + n, orderTmp.Data());
}

}  // namespace vantor::ic_sort
