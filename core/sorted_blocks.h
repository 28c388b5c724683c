#pragma once

// A window's sorted values from blocks sorted once: the rows are cut into blocks of B >= window rows,
// each block's valid values sorted once by buckets of order-preserving keys. Every window that ends in
// block j lies within block j and the last `window` rows of block j - 1, so their two sorted runs are
// merged once per block and the window itself is a bit per merged value: an insert or an erase is one
// bit and a count per word, the k-th value a search of those counts and a select in one word, a rank a
// count and a popcount. Nothing moves per row, so the cost hardly grows with the window, as a sorted
// buffer's moves do.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VN_BLOCKS_BMI2 1
#else
#define VN_BLOCKS_BMI2 0
#endif

#include "core/rolling_window_state.h"

namespace vantor::rolling {

namespace blocks {

// Unsigned keys in the order of Before(): negatives flipped whole, the rest with the sign bit set, so
// that -0 sorts just before +0 and equal keys are equal bits.
inline uint64_t OrderKey(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  return b ^ (static_cast<uint64_t>(static_cast<int64_t>(b) >> 63) | (uint64_t{1} << 63));
}

// The position of the k-th (0-based) set bit of w, which has more than k.
inline int32_t SelectInWord(uint64_t w, int64_t k) {
  int32_t at = 0;
  for (const int32_t half : {32, 16, 8}) {
    const uint64_t low = w & ((uint64_t{1} << half) - 1);
    const int64_t c = std::popcount(low);
    const bool up = k >= c;
    k -= up ? c : 0;
    w = up ? w >> half : low;
    at += up ? half : 0;
  }
  for (; k > 0; --k) w &= w - 1;
  return at + std::countr_zero(w);
}

// Keys (with their rows) in order by buckets of equal width over their range, about four a key;
// buckets of more than kSmallBucket keys again the same way, then one insertion pass puts each small
// bucket in order (its keys move only within it).
inline constexpr int64_t kSmallBucket = 16;

inline void SortBuckets(uint64_t* k, uint16_t* r, uint64_t* tk, uint16_t* tr, int64_t m) {
  uint64_t lo = ~uint64_t{0}, hi = 0;
  for (int64_t i = 0; i < m; ++i) {
    lo = std::min(lo, k[i]);
    hi = std::max(hi, k[i]);
  }
  if (lo >= hi) return;
  const int bits = std::min<int>(11, std::bit_width(static_cast<uint64_t>(m)) + 1);
  const int shift = std::max(0, static_cast<int>(std::bit_width(hi - lo)) - bits);
  const int buckets = 1 << bits;
  // start[b]: the first slot of bucket b, start[buckets] = m.
  uint16_t start[2049];
  std::memset(start, 0, sizeof(uint16_t) * static_cast<size_t>(buckets + 1));
  bool big = false;
  for (int64_t i = 0; i < m; ++i) big |= ++start[((k[i] - lo) >> shift) + 1] > kSmallBucket;
  uint16_t sum = 0;
  for (int b = 1; b <= buckets; ++b) {
    sum = static_cast<uint16_t>(sum + start[b]);
    start[b] = sum;
  }
  uint16_t at[2048];
  std::memcpy(at, start, sizeof(uint16_t) * static_cast<size_t>(buckets));
  for (int64_t i = 0; i < m; ++i) {
    const uint64_t key = k[i];
    const uint16_t o = at[(key - lo) >> shift]++;
    tk[o] = key;
    tr[o] = r[i];
  }
  std::memcpy(k, tk, static_cast<size_t>(m) * sizeof *k);
  std::memcpy(r, tr, static_cast<size_t>(m) * sizeof *r);
  // With no bits shifted out, a bucket holds equal keys.
  if (!big || shift == 0) return;
  for (int b = 0; b < buckets; ++b) {
    const int64_t c = start[b + 1] - start[b];
    if (c > kSmallBucket) SortBuckets(k + start[b], r + start[b], tk, tr, c);
  }
}

inline void SortKeys(uint64_t* k, uint16_t* r, uint64_t* tk, uint16_t* tr, int64_t m) {
  SortBuckets(k, r, tk, tr, m);
  for (int64_t i = 1; i < m; ++i) {
    const uint64_t key = k[i];
    const uint16_t row = r[i];
    int64_t j = i;
    for (; j > 0 && k[j - 1] > key; --j) {
      k[j] = k[j - 1];
      r[j] = r[j - 1];
    }
    k[j] = key;
    r[j] = row;
  }
}

#if VN_BLOCKS_BMI2
__attribute__((target("bmi2"))) inline int32_t SelectInWordBmi2(uint64_t w, int64_t k) {
  return std::countr_zero(_pdep_u64(uint64_t{1} << k, w));
}

// c[i] += 1 for i > up, -= 1 for i > down, over the 48 counts.
__attribute__((target("avx2"))) inline void AddAboveAvx2(int16_t* c, int64_t up, int64_t down) {
  const __m256i u = _mm256_set1_epi16(static_cast<int16_t>(up)), w = _mm256_set1_epi16(static_cast<int16_t>(down));
  __m256i lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i sixteen = _mm256_set1_epi16(16);
  for (int j = 0; j < 3; ++j, lane = _mm256_add_epi16(lane, sixteen)) {
    __m256i* at = reinterpret_cast<__m256i*>(c + 16 * j);
    // A true comparison is -1.
    const __m256i step = _mm256_sub_epi16(_mm256_cmpgt_epi16(lane, w), _mm256_cmpgt_epi16(lane, u));
    _mm256_store_si256(at, _mm256_add_epi16(_mm256_load_si256(at), step));
  }
}

// How many of the 48 counts are <= k.
__attribute__((target("avx2,popcnt"))) inline int64_t CountAtMostAvx2(const int16_t* c, int64_t k) {
  const __m256i kv = _mm256_set1_epi16(static_cast<int16_t>(std::min<int64_t>(k, 32767)));
  int64_t above = 0;
  for (int j = 0; j < 3; ++j) {
    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(c + 16 * j));
    above += std::popcount(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(v, kv))));
  }
  return 48 - above / 2;
}

inline bool HaveAvx2Bmi2() {
  static const bool have =
      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("avx2");
  return have;
}
#else
inline bool HaveAvx2Bmi2() { return false; }
#endif

}  // namespace blocks

inline constexpr int64_t kSortedBlocksMaxWindow = 1024;

// kCounts: the counts of the value inserted last are asked for (each slot then knows its run of equal
// values).
template <bool kCounts = true>
class SortedBlocks {
 public:
  // Windows of n rows (0: expanding) over `rows` values, holding at most cap = WindowCapacity(n, rows)
  // of them (1 <= cap <= kSortedBlocksMaxWindow). fast: AVX2, pdep and popcnt where the processor has them.
  SortedBlocks(const double* x, int64_t rows, int64_t cap, bool fast = true)
      : x_(x),
        rows_(rows),
        cap_(cap),
        block_(std::max<int64_t>(kMinBlock, (cap + 63) & ~int64_t{63})),
        stride_(block_ + 2),
        fast_(fast && blocks::HaveAvx2Bmi2()),
        words_((cap_ + block_ + 63) / 64),
        keys_(new uint64_t[static_cast<size_t>(stride_) * 3]()),
        rel_(new uint16_t[static_cast<size_t>(stride_) * 3]()),
        val_(new double[Slots()]),
        slotOf_(new uint16_t[Slots()]),
        runStart_(new uint16_t[kCounts ? Slots() : 1]),
        runEnd_(new uint16_t[kCounts ? Slots() : 1]),
        bits_(new uint64_t[static_cast<size_t>(words_)]()) {}

  bool Wide() const { return fast_; }

  // Called before row `row` erases or inserts: at a block's first row the merged order is rebuilt for
  // the windows ending in that block, holding the rows held now.
  void Advance(int64_t row) {
    if (row == next_) Rebuild(row);
  }
  void Insert(int64_t row, double) {
    const int64_t p = slotOf_[row - base_];
    bits_[p >> 6] |= uint64_t{1} << (p & 63);
    AddAbove(p >> 6, 1);
    ++size_;
    last_ = p;
  }
  void Erase(int64_t row, double) {
    const int64_t p = slotOf_[row - base_];
    bits_[p >> 6] &= ~(uint64_t{1} << (p & 63));
    AddAbove(p >> 6, -1);
    --size_;
  }
  // An erase and an insert with one update of the counts.
  void Replace(int64_t out, double, int64_t row, double) {
    const int64_t q = slotOf_[out - base_];
    bits_[q >> 6] &= ~(uint64_t{1} << (q & 63));
    const int64_t p = slotOf_[row - base_];
    bits_[p >> 6] |= uint64_t{1} << (p & 63);
    Move(q >> 6, p >> 6);
    last_ = p;
  }
  int64_t Size() const { return size_; }
  double At(int64_t k) const { return val_[Select(k)]; }
  // The (k-1)-th and k-th values, k >= 1.
  void AtPair(int64_t k, double& below, double& at) const {
    const int64_t p = Select(k - 1);
    below = val_[p];
    at = val_[NextAfter(p)];
  }
  // Held values < v, <= v (NaN: none): the merged values are sorted, so each predicate holds on a prefix.
  int64_t CountLess(double v) const {
    return Prefix(std::partition_point(val_.get(), val_.get() + merged_, [v](double e) { return e < v; }) - val_.get());
  }
  int64_t CountLessEqual(double v) const {
    return Prefix(std::partition_point(val_.get(), val_.get() + merged_, [v](double e) { return e <= v; }) - val_.get());
  }
  // The counts below and equal to the value inserted last, from the run of equal values it sits in.
  void CountsOfLast(double, int64_t& less, int64_t& equal) const
    requires kCounts
  {
    const int64_t from = runStart_[last_];
    less = Prefix(from);
    equal = Prefix(runEnd_[last_]) - less;
  }

 private:
  // Smaller blocks would spend more per row on merging the previous block's rows than they save.
  static constexpr int64_t kMinBlock = 1024;

  // before_[w]: the slots held in words below w; every entry past the last word holds the size. Kept
  // in 16-bit lanes, updated and searched a vector at a time where AVX2 is there (all 48 entries), else
  // one at a time up to the one after the last word.
  void AddAbove(int64_t w, int16_t d) {
#if VN_BLOCKS_BMI2
    if (fast_) return d > 0 ? blocks::AddAboveAvx2(before_, w, kCountWords) : blocks::AddAboveAvx2(before_, kCountWords, w);
#endif
    for (int64_t i = 0; i <= words_; ++i) before_[i] = static_cast<int16_t>(before_[i] + (i > w ? d : 0));
  }
  // A slot of word from left, one of word to entered.
  void Move(int64_t from, int64_t to) {
#if VN_BLOCKS_BMI2
    if (fast_) return blocks::AddAboveAvx2(before_, to, from);
#endif
    for (int64_t i = 0; i <= words_; ++i) before_[i] = static_cast<int16_t>(before_[i] + (i > to) - (i > from));
  }
  int64_t Select(int64_t k) const {
    // The word that holds it: the last whose count before is <= k.
    int64_t w = -1;
#if VN_BLOCKS_BMI2
    if (fast_) {
      w = blocks::CountAtMostAvx2(before_, k) - 1;
    } else
#endif
    {
      for (int64_t i = 0; i <= words_; ++i) w += before_[i] <= k;
    }
    k -= before_[w];
#if VN_BLOCKS_BMI2
    if (fast_) return w * 64 + blocks::SelectInWordBmi2(bits_[w], k);
#endif
    return w * 64 + blocks::SelectInWord(bits_[w], k);
  }
  // The next set bit after slot p (there is one).
  int64_t NextAfter(int64_t p) const {
    int64_t w = p >> 6;
    uint64_t rest = bits_[w] & (~uint64_t{1} << (p & 63));
    while (rest == 0) rest = bits_[++w];
    return w * 64 + std::countr_zero(rest);
  }
  // Set bits among slots [0, end).
  int64_t Prefix(int64_t end) const {
    const int64_t w = end >> 6;
    const int64_t s = before_[w];
    return (end & 63) != 0 ? s + std::popcount(bits_[w] & ((uint64_t{1} << (end & 63)) - 1)) : s;
  }

  size_t Slots() const { return static_cast<size_t>(cap_ + block_); }
  void Rebuild(int64_t start);

  const double* x_;
  int64_t rows_;
  int64_t cap_;
  int64_t block_;
  // Runs of keys and rows take stride_ slots: a sentinel before and after block_ of them.
  int64_t stride_;
  bool fast_;
  // Merged slots: the previous block's last cap rows and this block's.
  int64_t words_;
  // At most 32 words, and the entry after them.
  static constexpr int64_t kCountWords = 48;
  alignas(32) int16_t before_[kCountWords] = {};
  // Three runs: this block's sorted keys and rows, the previous block's, and scratch; rows are
  // relative to their block's first row.
  std::unique_ptr<uint64_t[]> keys_;
  std::unique_ptr<uint16_t[]> rel_;
  int64_t prevCount_ = 0;
  int64_t curRun_ = 0;
  // The merged order: values, the slot of each row (indexed by row - base_), with kCounts each slot's
  // run of equal values [runStart_, runEnd_), and a bit per slot held.
  std::unique_ptr<double[]> val_;
  std::unique_ptr<uint16_t[]> slotOf_;
  std::unique_ptr<uint16_t[]> runStart_;
  std::unique_ptr<uint16_t[]> runEnd_;
  std::unique_ptr<uint64_t[]> bits_;
  int64_t merged_ = 0;
  int64_t base_ = 0;
  int64_t next_ = 0;
  int64_t size_ = 0;
  int64_t last_ = 0;
};

template <bool kCounts>
void SortedBlocks<kCounts>::Rebuild(int64_t start) {
  const int64_t end = std::min(start + block_, rows_);
  next_ = end;
  // This block's run takes the slot the one before the previous had.
  const int64_t prevRun = curRun_;
  curRun_ = curRun_ == 0 ? 1 : 0;
  uint64_t* keys = keys_.get() + curRun_ * stride_ + 1;
  uint16_t* rel = rel_.get() + curRun_ * stride_ + 1;
  uint64_t* heldKeys = keys_.get() + 2 * stride_ + 1;
  uint16_t* heldRel = rel_.get() + 2 * stride_ + 1;
  int64_t m = 0;
  for (int64_t r = start; r < end; ++r) {
    const double v = x_[r];
    keys[m] = blocks::OrderKey(v);
    rel[m] = static_cast<uint16_t>(r - start);
    m += !IsNaN(v);
  }
  blocks::SortKeys(keys, rel, heldKeys, heldRel, m);

  // The rows held now are the previous block's rows from start - cap on (none at the first block),
  // their slots numbered from base_ = start - cap.
  base_ = start - cap_;
  int64_t held = 0;
  if (start > 0) {
    const uint64_t* pk = keys_.get() + prevRun * stride_ + 1;
    const uint16_t* pr = rel_.get() + prevRun * stride_ + 1;
    const int64_t keepFrom = block_ - cap_;
    for (int64_t i = 0; i < prevCount_; ++i) {
      heldKeys[held] = pk[i];
      heldRel[held] = static_cast<uint16_t>(pr[i] - keepFrom);
      held += pr[i] >= keepFrom;
    }
  }
  prevCount_ = m;

  // Merged from both ends at once, two independent chains: the front takes the held run's key on ties,
  // the back this block's, so that they meet in one merged order. Real keys lie strictly between the
  // sentinels 0 and ~0.
  keys[-1] = heldKeys[-1] = 0;
  keys[m] = heldKeys[held] = ~uint64_t{0};
  std::fill(bits_.get(), bits_.get() + words_, 0);
  const int64_t total = held + m;
  const int64_t frontSteps = (total + 1) / 2;
  const uint16_t curSlot = static_cast<uint16_t>(cap_);
  int64_t fa = 0, fb = 0, ba = held - 1, bb = m - 1;
  uint64_t frontWord = 0, backWord = 0;
  // Selections by masks, so that no branch depends on which run a key comes from.
  auto put = [&](int64_t p, uint16_t rh, uint16_t rc, bool cur, uint64_t& word, bool wordEnds) {
    const uint64_t pick = -static_cast<uint64_t>(cur);
    const uint16_t row = static_cast<uint16_t>(rh ^ ((rh ^ rc) & pick));
    val_[p] = x_[base_ + row];
    slotOf_[row] = static_cast<uint16_t>(p);
    word |= static_cast<uint64_t>(!cur) << (p & 63);
    if (wordEnds) {
      bits_[p >> 6] |= word;
      word = 0;
    }
  };
  auto front = [&](int64_t p) {
    const uint64_t kh = heldKeys[fa], kc = keys[fb];
    const bool cur = kc < kh;
    put(p, heldRel[fa], static_cast<uint16_t>(rel[fb] + curSlot), cur, frontWord, (p & 63) == 63);
    fa += !cur;
    fb += cur;
  };
  for (int64_t t = 0; t < total - frontSteps; ++t) {
    front(t);
    const int64_t q = total - 1 - t;
    const uint64_t kh = heldKeys[ba], kc = keys[bb];
    const bool cur = kc >= kh;
    put(q, heldRel[ba], static_cast<uint16_t>(rel[bb] + curSlot), cur, backWord, (q & 63) == 0);
    ba -= !cur;
    bb -= cur;
  }
  if (frontSteps > total - frontSteps) front(frontSteps - 1);
  if (frontWord != 0) bits_[(frontSteps - 1) >> 6] |= frontWord;
  if (backWord != 0) bits_[frontSteps >> 6] |= backWord;
  merged_ = total;
  size_ = held;
  int16_t sum = 0;
  for (int64_t w = 0; w < kCountWords; ++w) {
    before_[w] = sum;
    if (w < words_) sum = static_cast<int16_t>(sum + std::popcount(bits_[w]));
  }

  if constexpr (!kCounts) return;
  if (total == 0) return;
  uint16_t run = 0;
  runStart_[0] = 0;
  for (int64_t p = 1; p < total; ++p) {
    run = val_[p] == val_[p - 1] ? run : static_cast<uint16_t>(p);
    runStart_[p] = run;
  }
  run = static_cast<uint16_t>(total);
  runEnd_[total - 1] = run;
  for (int64_t p = total - 2; p >= 0; --p) {
    run = val_[p] == val_[p + 1] ? run : static_cast<uint16_t>(p + 1);
    runEnd_[p] = run;
  }
}

}  // namespace vantor::rolling
