#pragma once

// Ordered window structures of the time-series kernels, shared with the extension operators: the index
// ring (monotonic queues, the NaN queue of the extreme positions), the sorted buffer, the sorted blocks
// (core/sorted_blocks.h) and the rank tree, and the quantile interpolation.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VN_ORDER_AVX2 1
#else
#define VN_ORDER_AVX2 0
#endif

#include "core/rolling_window_state.h"
#include "core/sorted_blocks.h"

namespace vantor::rolling {

// Smallest power of two >= n (n >= 1), so ring positions wrap with a mask.
inline int64_t RingCapacity(int64_t n) {
  int64_t c = 1;
  while (c < n) c <<= 1;
  return c;
}

// Row indices in a ring of fixed capacity: a monotonic queue of extremes, or a queue of NaN rows.
class IndexRing {
 public:
  explicit IndexRing(int64_t capacity)
      : mask_(RingCapacity(capacity > 0 ? capacity : 1) - 1), buf_(new int64_t[static_cast<size_t>(mask_ + 1)]) {}
  bool Empty() const { return head_ == tail_; }
  int64_t Front() const { return buf_[head_ & mask_]; }
  int64_t Back() const { return buf_[(tail_ - 1) & mask_]; }
  void PushBack(int64_t v) { buf_[tail_++ & mask_] = v; }
  void PopBack() { --tail_; }
  void PopFront() { ++head_; }
  void DropBefore(int64_t first) {
    while (head_ != tail_ && Front() < first) ++head_;
  }

 private:
  int64_t mask_;
  std::unique_ptr<int64_t[]> buf_;
  // Running positions; only their low bits address the ring.
  int64_t head_ = 0;
  int64_t tail_ = 0;
};

inline bool Better(double v, double than, bool isMax) { return isMax ? v > than : v < than; }

// Total order on non-NaN values with -0 before +0: keys that compare equal are then the same bits,
// so every structure below yields the same sorted sequence a full sort of the window would.
inline bool Before(double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

// Values below a and at most b among [p, end) (NaNs are neither), two lanes at a time where SSE2 is there.
inline void CountBelowAndAtMost(const double* p, const double* end, double a, double b, int64_t& below,
                                int64_t& atMost) {
  below = 0;
  atMost = 0;
#if defined(__SSE2__)
  const __m128d va = _mm_set1_pd(a), vb = _mm_set1_pd(b);
  __m128i lt0 = _mm_setzero_si128(), lt1 = lt0, le0 = lt0, le1 = lt0;
  for (; end - p >= 4; p += 4) {
    const __m128d x = _mm_loadu_pd(p), y = _mm_loadu_pd(p + 2);
    // A true comparison is all ones, -1 per lane.
    lt0 = _mm_sub_epi64(lt0, _mm_castpd_si128(_mm_cmplt_pd(x, va)));
    lt1 = _mm_sub_epi64(lt1, _mm_castpd_si128(_mm_cmplt_pd(y, va)));
    le0 = _mm_sub_epi64(le0, _mm_castpd_si128(_mm_cmple_pd(x, vb)));
    le1 = _mm_sub_epi64(le1, _mm_castpd_si128(_mm_cmple_pd(y, vb)));
  }
  alignas(16) int64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(lt0, lt1));
  below = lanes[0] + lanes[1];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(le0, le1));
  atMost = lanes[0] + lanes[1];
#endif
  for (; p < end; ++p) {
    below += *p < a;
    atMost += *p <= b;
  }
}

inline void CountBelowAndAtMost(const double* p, const double* end, double v, int64_t& below, int64_t& atMost) {
  CountBelowAndAtMost(p, end, v, v, below, atMost);
}

// The four-lane forms of the sorted buffer's moves and of counting over a window, used where the
// processor has AVX2 (checked once at run time): they select per slot, so that nothing branches on the
// data, and give the same slots and counts as the two-lane forms.
namespace blocks {

#if VN_ORDER_AVX2
__attribute__((target("avx2"))) inline int64_t SumLanes(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_cvtsi128_si64(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s)));
}

// The first of the values equal to v (not zero, held in the sorted slots [0, width) of s) erased: the
// slots from it on take the slot above, chosen by comparing values, so that no count comes first.
__attribute__((target("avx2"))) inline void EraseAvx2(double* s, int64_t width, double v) {
  const __m256d vv = _mm256_set1_pd(v);
  __m256d cur = _mm256_loadu_pd(s);
  int64_t k = 0;
  for (; k < width - 4; k += 4) {
    const __m256d after = _mm256_loadu_pd(s + k + 4);
    const __m256d next = _mm256_shuffle_pd(cur, _mm256_permute2f128_pd(cur, after, 0x21), 0x5);
    _mm256_storeu_pd(s + k, _mm256_blendv_pd(cur, next, _mm256_cmp_pd(cur, vv, _CMP_NLT_UQ)));
    cur = after;
  }
  const __m256d next = _mm256_blend_pd(_mm256_permute4x64_pd(cur, 0xf9), _mm256_set1_pd(kNaN), 0x8);
  _mm256_storeu_pd(s + k, _mm256_blendv_pd(cur, next, _mm256_cmp_pd(cur, vv, _CMP_NLT_UQ)));
}

// v (not zero) inserted after its equals into the sorted slots [0, width) of s, whose top slot is free:
// the slots after v's take the slot below, chosen by comparing values. Returns v's slot.
__attribute__((target("avx2"))) inline int64_t InsertAvx2(double* s, int64_t width, double v) {
  const __m256d vv = _mm256_set1_pd(v);
  // Below slot 0 comes nothing after v.
  __m256d before = _mm256_set1_pd(-kInf);
  __m256i after = _mm256_setzero_si256();
  for (int64_t k = 0; k < width; k += 4) {
    const __m256d cur = _mm256_loadu_pd(s + k);
    const __m256d prev = _mm256_shuffle_pd(_mm256_permute2f128_pd(before, cur, 0x21), cur, 0x5);
    // After v: greater, or NaN past the values.
    const __m256d curAfter = _mm256_cmp_pd(cur, vv, _CMP_NLE_UQ);
    __m256d r = _mm256_blendv_pd(cur, vv, curAfter);
    r = _mm256_blendv_pd(r, prev, _mm256_cmp_pd(prev, vv, _CMP_NLE_UQ));
    _mm256_storeu_pd(s + k, r);
    after = _mm256_sub_epi64(after, _mm256_castpd_si256(curAfter));
    before = cur;
  }
  return width - SumLanes(after);
}

// One value replaced in the sorted slots [0, width) of s: the value at slot from leaves, v goes into
// slot to, the slots between move one towards from. Every slot is selected over the whole width from
// the slot below, itself or the slot above, all loaded before the store, so that neither the work nor
// a branch depends on the distance moved. Slot width - 1 never takes from above and slot 0 never
// from below, so the blocks at the ends take any neighbour.
__attribute__((target("avx2"))) inline void ReplaceAvx2(double* s, int64_t width, int64_t from, int64_t to,
                                                        double v) {
  const __m256i f = _mm256_set1_epi64x(from), t = _mm256_set1_epi64x(to), one = _mm256_set1_epi64x(1);
  const __m256i fBelow = _mm256_sub_epi64(f, one), fAbove = _mm256_add_epi64(f, one);
  const __m256d vv = _mm256_set1_pd(v);
  __m256i idx = _mm256_set_epi64x(3, 2, 1, 0);
  const __m256i four = _mm256_set1_epi64x(4);
  __m256d cur = _mm256_loadu_pd(s), before = cur;
  for (int64_t k = 0; k < width; k += 4) {
    const __m256d after = _mm256_loadu_pd(s + std::min(k + 4, width - 4));
    // The slot below / above each of this block's, through the neighbouring blocks.
    const __m256d prev = _mm256_shuffle_pd(_mm256_permute2f128_pd(before, cur, 0x21), cur, 0x5);
    const __m256d next = _mm256_shuffle_pd(cur, _mm256_permute2f128_pd(cur, after, 0x21), 0x5);
    const __m256i down = _mm256_and_si256(_mm256_cmpgt_epi64(idx, fBelow), _mm256_cmpgt_epi64(t, idx));
    const __m256i up = _mm256_and_si256(_mm256_cmpgt_epi64(idx, t), _mm256_cmpgt_epi64(fAbove, idx));
    __m256d r = _mm256_blendv_pd(cur, next, _mm256_castsi256_pd(down));
    r = _mm256_blendv_pd(r, prev, _mm256_castsi256_pd(up));
    r = _mm256_blendv_pd(r, vv, _mm256_castsi256_pd(_mm256_cmpeq_epi64(idx, t)));
    _mm256_storeu_pd(s + k, r);
    before = cur;
    cur = after;
    idx = _mm256_add_epi64(idx, four);
  }
}

// Values < v and <= v among [p, end), as the two-lane CountBelowAndAtMost counts them. The loads start
// at p rounded down to 32 bytes when that stays within [base, end) (the values before p are counted
// and taken off again), so that no load straddles two cache lines.
__attribute__((target("avx2"))) inline void CountRangeAvx2(const double* base, const double* p, const double* end,
                                                           double v, int64_t& below, int64_t& atMost) {
  int64_t extraBelow = 0, extraAtMost = 0;
  const uintptr_t aligned = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{31};
  if (aligned >= reinterpret_cast<uintptr_t>(base)) {
    const double* a = base + (aligned - reinterpret_cast<uintptr_t>(base)) / sizeof(double);
    for (const double* q = a; q < p; ++q) {
      extraBelow += *q < v;
      extraAtMost += *q <= v;
    }
    p = a;
  }
  const __m256d vv = _mm256_set1_pd(v);
  __m256i lt0 = _mm256_setzero_si256(), lt1 = lt0, le0 = lt0, le1 = lt0;
  for (; end - p >= 8; p += 8) {
    const __m256d x = _mm256_loadu_pd(p), y = _mm256_loadu_pd(p + 4);
    lt0 = _mm256_sub_epi64(lt0, _mm256_castpd_si256(_mm256_cmp_pd(x, vv, _CMP_LT_OQ)));
    lt1 = _mm256_sub_epi64(lt1, _mm256_castpd_si256(_mm256_cmp_pd(y, vv, _CMP_LT_OQ)));
    le0 = _mm256_sub_epi64(le0, _mm256_castpd_si256(_mm256_cmp_pd(x, vv, _CMP_LE_OQ)));
    le1 = _mm256_sub_epi64(le1, _mm256_castpd_si256(_mm256_cmp_pd(y, vv, _CMP_LE_OQ)));
  }
  if (end - p >= 4) {
    const __m256d x = _mm256_loadu_pd(p);
    lt0 = _mm256_sub_epi64(lt0, _mm256_castpd_si256(_mm256_cmp_pd(x, vv, _CMP_LT_OQ)));
    le0 = _mm256_sub_epi64(le0, _mm256_castpd_si256(_mm256_cmp_pd(x, vv, _CMP_LE_OQ)));
    p += 4;
  }
  below = SumLanes(_mm256_add_epi64(lt0, lt1)) - extraBelow;
  atMost = SumLanes(_mm256_add_epi64(le0, le1)) - extraAtMost;
  for (; p < end; ++p) {
    below += *p < v;
    atMost += *p <= v;
  }
}

inline bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#else
inline bool HaveAvx2() { return false; }
#endif

}  // namespace blocks

// The window's valid values kept sorted (-0 before +0) in one buffer of min(N, rows) slots. Positions
// come from counting comparisons: over the whole buffer in SIMD lanes while it is short, by a
// branch-free binary search when it is long; zeros of either sign are then told apart in their run.
// A replacement moves only the slots between the old and the new position, or, where the processor
// has AVX2, selects every slot of the buffer in four lanes (the slots past the size hold NaN, which
// counts as nothing), so that no branch depends on how far it moves: by comparing values for values
// other than zero (an erase, then an insert), by the counted positions for zeros. For windows of up to
// kShortWindowLimit values.
class SortedBuffer {
 public:
  // wide: the four-lane forms (where the processor has them); false keeps the counted slot-by-slot moves.
  explicit SortedBuffer(int64_t capacity, bool wide = true)
      : avx2_(wide && blocks::HaveAvx2()),
        width_(((capacity > 0 ? capacity : 1) + 3) & ~int64_t{3}),
        buf_(new double[static_cast<size_t>(width_)]) {
    std::fill(buf_.get(), buf_.get() + width_, kNaN);
  }
  bool Wide() const { return avx2_; }
  void Insert(int64_t, double v) {
#if VN_ORDER_AVX2
    if (avx2_ && v != 0) {
      last_ = blocks::InsertAvx2(buf_.get(), width_, v);
      ++size_;
      return;
    }
#endif
    const int64_t p = CountNotAfter(v);
    MoveUp(p, size_);
    buf_[p] = v;
    last_ = p;
    ++size_;
  }
  void Erase(int64_t, double v) {
#if VN_ORDER_AVX2
    if (avx2_ && v != 0) {
      blocks::EraseAvx2(buf_.get(), width_, v);
      --size_;
      return;
    }
#endif
    const int64_t p = CountBefore(v);
    MoveDown(p + 1, size_);
    --size_;
    buf_[size_] = kNaN;
  }
  // Erase(old) then Insert(v), in one move where positions are counted.
  void Replace(int64_t, double old, int64_t, double v) {
    int64_t from, to;
#if VN_ORDER_AVX2
    if (avx2_) {
      if (old != 0 && v != 0) {
        blocks::EraseAvx2(buf_.get(), width_, old);
        last_ = blocks::InsertAvx2(buf_.get(), width_, v);
        return;
      }
      from = CountBefore(old);
      to = CountNotAfter(v);
      last_ = to - (to > from ? 1 : 0);
      blocks::ReplaceAvx2(buf_.get(), width_, from, last_, v);
      return;
    }
#endif
    if (size_ <= kScanLimit && old != 0 && v != 0) {
      // Both positions in one pass over the buffer.
      CountBelowAndAtMost(buf_.get(), buf_.get() + size_, old, v, from, to);
    } else {
      from = CountBefore(old);
      to = CountNotAfter(v);
    }
    if (to > from) {
      MoveDown(from + 1, to);
      last_ = to - 1;
    } else {
      MoveUp(to, from);
      last_ = to;
    }
    buf_[last_] = v;
  }
  int64_t Size() const { return size_; }
  double At(int64_t k) const { return buf_[k]; }
  // By double comparison, so 0 and -0 count as equal.
  int64_t CountLess(double v) const {
    int64_t below, atMost;
    Counts(v, below, atMost);
    return below;
  }
  int64_t CountLessEqual(double v) const {
    int64_t below, atMost;
    Counts(v, below, atMost);
    return atMost;
  }
  // CountLess and CountLessEqual - CountLess of v, the value inserted last: it sits after every value
  // equal to it but zeros of the other sign, so only the run of equal values before it is walked.
  void CountsOfLast(double v, int64_t& less, int64_t& equal) const {
    if (v == 0) {
      int64_t atMost;
      Counts(v, less, atMost);
      equal = atMost - less;
      return;
    }
    int64_t k = last_;
    while (k > 0 && buf_[k - 1] == v) --k;
    less = k;
    equal = last_ + 1 - k;
  }

 private:
  static constexpr int64_t kScanLimit = 64;

  // Number of held values < v and <= v.
  void Counts(double v, int64_t& below, int64_t& atMost) const {
    if (size_ <= kScanLimit) {
      CountBelowAndAtMost(buf_.get(), buf_.get() + size_, v, below, atMost);
    } else {
      below = Prefix([v](double e) { return e < v; });
      atMost = Prefix([v](double e) { return e <= v; });
    }
  }
  int64_t Below(double v) const {
    if (size_ <= kScanLimit) {
      int64_t below, atMost;
      CountBelowAndAtMost(buf_.get(), buf_.get() + size_, v, below, atMost);
      return below;
    }
    return Prefix([v](double e) { return e < v; });
  }
  int64_t AtMost(double v) const {
    if (size_ <= kScanLimit) {
      int64_t below, atMost;
      CountBelowAndAtMost(buf_.get(), buf_.get() + size_, v, below, atMost);
      return atMost;
    }
    return Prefix([v](double e) { return e <= v; });
  }
  // -0s at the start of the zero run that begins at slot from.
  int64_t NegativeZerosFrom(int64_t from) const {
    int64_t k = from;
    while (k < size_ && buf_[k] == 0 && std::signbit(buf_[k])) ++k;
    return k - from;
  }
  // Values held that come before v in the order -0 < +0 (the slot v takes as the first of its equals).
  int64_t CountBefore(double v) const {
    if (v != 0) return Below(v);
    const int64_t negatives = Below(v);
    return std::signbit(v) ? negatives : negatives + NegativeZerosFrom(negatives);
  }
  // Values held that do not come after v in that order (the slot after the last of its equals).
  int64_t CountNotAfter(double v) const {
    if (v != 0) return AtMost(v);
    if (!std::signbit(v)) return AtMost(v);
    const int64_t negatives = Below(v);
    return negatives + NegativeZerosFrom(negatives);
  }
  // Length of the prefix whose values satisfy goesFirst (true on a prefix of the sorted values).
  template <class Pred>
  int64_t Prefix(Pred goesFirst) const {
    if (size_ == 0) return 0;
    const double* base = buf_.get();
    int64_t len = size_;
    while (len > 1) {
      const int64_t half = len >> 1;
      base += goesFirst(base[half]) ? half : 0;
      len -= half;
    }
    return (base - buf_.get()) + (goesFirst(*base) ? 1 : 0);
  }
  // Slots [from, to) one up / slots [from, to) one down. Short moves go slot by slot: a library move
  // of a few overlapping bytes costs more than the search, and its wide stores keep the next row's
  // loads from being forwarded. The empty asm keeps the compiler from turning the loop into that call.
  void MoveUp(int64_t from, int64_t to) {
    double* b = buf_.get();
    if (to - from > kShortMove) {
      std::memmove(b + from + 1, b + from, static_cast<size_t>(to - from) * sizeof(double));
      return;
    }
    for (int64_t k = to; k > from; --k) {
      b[k] = b[k - 1];
      asm("" : "+r"(k));
    }
  }
  void MoveDown(int64_t from, int64_t to) {
    double* b = buf_.get();
    if (to - from > kShortMove) {
      std::memmove(b + from - 1, b + from, static_cast<size_t>(to - from) * sizeof(double));
      return;
    }
    for (int64_t k = from; k < to; ++k) {
      b[k - 1] = b[k];
      asm("" : "+r"(k));
    }
  }
  static constexpr int64_t kShortMove = 64;

  bool avx2_;
  int64_t width_;  // slots, the capacity rounded up to a multiple of four
  std::unique_ptr<double[]> buf_;
  int64_t size_ = 0;
  int64_t last_ = 0;  // slot of the value inserted last
};


// Counts over the series' valid values ranked once (a Fenwick tree over their sorted slots):
// O(log rows) per insert, erase, selection or rank. For expanding and long windows.
class RankTree {
 public:
  RankTree(const double* x, int64_t rows) : slotOfRow_(new int32_t[static_cast<size_t>(rows)]) {
    std::unique_ptr<int32_t[]> order(new int32_t[static_cast<size_t>(rows)]);
    for (int64_t i = 0; i < rows; ++i) {
      if (!IsNaN(x[i])) order[m_++] = static_cast<int32_t>(i);
    }
    std::sort(order.get(), order.get() + m_, [x](int32_t a, int32_t b) {
      if (Before(x[a], x[b])) return true;
      if (Before(x[b], x[a])) return false;
      return a < b;
    });
    values_.reset(new double[static_cast<size_t>(m_ > 0 ? m_ : 1)]);
    tree_.reset(new int32_t[static_cast<size_t>(m_ + 1)]());
    for (int64_t p = 0; p < m_; ++p) {
      values_[p] = x[order[p]];
      slotOfRow_[order[p]] = static_cast<int32_t>(p);
    }
    top_ = 1;
    while (top_ * 2 <= m_) top_ *= 2;
  }
  void Insert(int64_t row, double) {
    Update(slotOfRow_[row], 1);
    ++size_;
  }
  void Erase(int64_t row, double) {
    Update(slotOfRow_[row], -1);
    --size_;
  }
  int64_t Size() const { return size_; }
  // The k-th smallest (0-based) value held.
  double At(int64_t k) const {
    int64_t pos = 0;
    int64_t rem = k + 1;
    for (int64_t step = top_; step > 0; step >>= 1) {
      if (pos + step <= m_ && tree_[pos + step] < rem) {
        pos += step;
        rem -= tree_[pos];
      }
    }
    return values_[pos];
  }
  int64_t CountLess(double v) const { return Prefix(std::lower_bound(values_.get(), values_.get() + m_, v) - values_.get()); }
  int64_t CountLessEqual(double v) const {
    return Prefix(std::upper_bound(values_.get(), values_.get() + m_, v) - values_.get());
  }

 private:
  void Update(int64_t slot, int32_t delta) {
    for (int64_t p = slot + 1; p <= m_; p += p & -p) tree_[p] += delta;
  }
  // Number held among slots [0, end).
  int64_t Prefix(int64_t end) const {
    int64_t s = 0;
    for (int64_t p = end; p > 0; p -= p & -p) s += tree_[p];
    return s;
  }

  std::unique_ptr<int32_t[]> slotOfRow_;
  std::unique_ptr<double[]> values_;
  std::unique_ptr<int32_t[]> tree_;
  int64_t m_ = 0;
  int64_t top_ = 1;
  int64_t size_ = 0;
};

// Windows up to kShortWindowLimit slots keep one sorted buffer, up to kSortedBlocksMaxWindow sorted
// blocks; longer ones (and expanding) the rank tree.
inline constexpr int64_t kShortWindowLimit = 64;

// Feeds the window's valid values to the structure (the leaving value first, so it never holds more
// than min(N, rows)) and lets emit read it for row i. Everything it calls is inlined: the per-row
// work is a few comparisons, and a call per row would cost as much.
template <class Ordered, class Emit>
__attribute__((flatten)) void WalkOrdered(const double* x, int64_t rows, int32_t n, Ordered& ord, double* y, Emit emit) {
  for (int64_t i = 0; i < rows; ++i) {
    if constexpr (requires { ord.Advance(i); }) ord.Advance(i);
    const int64_t out = n > 0 ? i - n : -1;
    const bool leaves = out >= 0 && !IsNaN(x[out]);
    const bool enters = !IsNaN(x[i]);
    if constexpr (requires { ord.Replace(out, x[out], i, x[i]); }) {
      if (leaves && enters) {
        ord.Replace(out, x[out], i, x[i]);
        y[i] = emit(ord, x[i]);
        continue;
      }
    }
    if (leaves) ord.Erase(out, x[out]);
    if (enters) ord.Insert(i, x[i]);
    y[i] = emit(ord, x[i]);
  }
}

// The values held below v and equal to it, v being the value inserted last.
template <class Ordered>
void CountsOfInserted(const Ordered& ord, double v, int64_t& less, int64_t& equal) {
  if constexpr (requires { ord.CountsOfLast(v, less, equal); }) {
    ord.CountsOfLast(v, less, equal);
  } else {
    less = ord.CountLess(v);
    equal = ord.CountLessEqual(v) - less;
  }
}

// Linear interpolation between the closest ranks of the k values held, read through at(index) in ascending
// order: NaN for none, the value itself for one.
template <class At>
double QuantileOfSorted(At at, int64_t k, double q) {
  if (k <= 0) return kNaN;
  if (k == 1) return at(0);
  const double pos = static_cast<double>(k - 1) * q;
  const double lo = std::floor(pos), hi = std::ceil(pos);
  const double vhi = at(static_cast<int64_t>(hi));
  if (lo == hi) return vhi;
  const double vlo = at(static_cast<int64_t>(lo));
  return (vhi - vlo) * (pos - lo) + vlo;
}

#if VN_ORDER_AVX2
// The walk compiled for AVX2 with everything it calls inlined, so that the buffer's four-lane forms
// run without a call each.
template <class Ordered, class Emit>
__attribute__((target("avx2"), flatten)) void WalkOrderedWide(const double* x, int64_t rows, int32_t n,
                                                              Ordered& ord, double* y, Emit emit) {
  WalkOrdered(x, rows, n, ord, y, emit);
}

// The same for the sorted blocks, with pdep and popcnt as well.
template <class Ordered, class Emit>
__attribute__((target("avx2,bmi2,popcnt"), flatten)) void WalkBlocksFast(const double* x, int64_t rows, int32_t n,
                                                                         Ordered& ord, double* y, Emit emit) {
  WalkOrdered(x, rows, n, ord, y, emit);
}
#endif

// kCounts: emit asks for the counts of the value inserted last.
template <bool kCounts = true, class Emit>
void WithOrdered(const double* x, int64_t rows, int32_t n, double* y, Emit emit) {
  const int64_t cap = WindowCapacity(n, rows);
  if (cap <= kShortWindowLimit) {
    SortedBuffer ord(cap);
#if VN_ORDER_AVX2
    if (ord.Wide()) return WalkOrderedWide(x, rows, n, ord, y, emit);
#endif
    WalkOrdered(x, rows, n, ord, y, emit);
  } else if (cap <= kSortedBlocksMaxWindow) {
    SortedBlocks<kCounts> ord(x, rows, cap);
#if VN_ORDER_AVX2
    if (ord.Wide()) return WalkBlocksFast(x, rows, n, ord, y, emit);
#endif
    WalkOrdered(x, rows, n, ord, y, emit);
  } else {
    RankTree ord(x, rows);
    WalkOrdered(x, rows, n, ord, y, emit);
  }
}

}  // namespace vantor::rolling
