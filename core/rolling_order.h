#pragma once

// Ordered window structures of the time-series kernels, shared with the extension operators: the index
// ring (monotonic queues, the NaN queue of the extreme positions), the sorted window and rank tree, and
// the quantile interpolation.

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

// The blocks of four slots below: counting against thresholds, and moving a chunk's slots one up or
// down over its whole width, selecting per slot, so that neither branches on the data. Each has a
// four-lane form used where the processor has AVX2 (checked once at run time) and a two-lane one;
// both give the same counts and the same slots.
namespace blocks {

// Values < a, and values <= b (< b without kAtMost), in `count` blocks from p; NaN counts as neither.
template <bool kAtMost>
inline void Count(const double* p, int64_t count, double a, double b, int64_t& belowA, int64_t& countB) {
#if defined(__SSE2__)
  const __m128d va = _mm_set1_pd(a), vb = _mm_set1_pd(b);
  __m128i lt0 = _mm_setzero_si128(), lt1 = lt0, le0 = lt0, le1 = lt0;
  for (int64_t i = 0; i < count; ++i, p += 4) {
    const __m128d x = _mm_loadu_pd(p), y = _mm_loadu_pd(p + 2);
    // A true comparison is all ones, -1 per lane.
    lt0 = _mm_sub_epi64(lt0, _mm_castpd_si128(_mm_cmplt_pd(x, va)));
    lt1 = _mm_sub_epi64(lt1, _mm_castpd_si128(_mm_cmplt_pd(y, va)));
    le0 = _mm_sub_epi64(le0, _mm_castpd_si128(kAtMost ? _mm_cmple_pd(x, vb) : _mm_cmplt_pd(x, vb)));
    le1 = _mm_sub_epi64(le1, _mm_castpd_si128(kAtMost ? _mm_cmple_pd(y, vb) : _mm_cmplt_pd(y, vb)));
  }
  alignas(16) int64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(lt0, lt1));
  belowA = lanes[0] + lanes[1];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(le0, le1));
  countB = lanes[0] + lanes[1];
#else
  belowA = 0;
  countB = 0;
  for (int64_t i = 0; i < count * 4; ++i) {
    belowA += p[i] < a;
    countB += kAtMost ? p[i] <= b : p[i] < b;
  }
#endif
}

// Slots [p, width - 1) of s one up, for a value to go into slot p.
inline void Open(double* s, int64_t width, int64_t p) {
#if defined(__SSE2__)
  const __m128d at = _mm_set1_pd(static_cast<double>(p)), two = _mm_set1_pd(2);
  __m128d idx = _mm_set_pd(static_cast<double>(width - 1), static_cast<double>(width - 2));
  for (int64_t k = width - 2; k > 0; k -= 2) {
    const __m128d cur = _mm_loadu_pd(s + k), prev = _mm_loadu_pd(s + k - 1);
    const __m128d up = _mm_cmpgt_pd(idx, at);
    _mm_storeu_pd(s + k, _mm_or_pd(_mm_and_pd(up, prev), _mm_andnot_pd(up, cur)));
    idx = _mm_sub_pd(idx, two);
  }
  // Slot 0 never takes a value from below.
  const __m128d cur = _mm_loadu_pd(s), prev = _mm_loadh_pd(cur, s);
  const __m128d up = _mm_cmpgt_pd(idx, at);
  _mm_storeu_pd(s, _mm_or_pd(_mm_and_pd(up, prev), _mm_andnot_pd(up, cur)));
#else
  for (int64_t k = width - 1; k > p; --k) s[k] = s[k - 1];
#endif
}

// Slots (p, width) of s one down, over slot p; NaN comes into the top slot.
inline void Close(double* s, int64_t width, int64_t p) {
#if defined(__SSE2__)
  const __m128d at = _mm_set1_pd(static_cast<double>(p)), two = _mm_set1_pd(2);
  __m128d idx = _mm_set_pd(1, 0);
  int64_t k = 0;
  for (; k < width - 2; k += 2) {
    const __m128d cur = _mm_loadu_pd(s + k), next = _mm_loadu_pd(s + k + 1);
    const __m128d down = _mm_cmpge_pd(idx, at);
    _mm_storeu_pd(s + k, _mm_or_pd(_mm_and_pd(down, next), _mm_andnot_pd(down, cur)));
    idx = _mm_add_pd(idx, two);
  }
  const __m128d cur = _mm_loadu_pd(s + k), next = _mm_loadl_pd(_mm_set1_pd(kNaN), s + k + 1);
  const __m128d down = _mm_cmpge_pd(idx, at);
  _mm_storeu_pd(s + k, _mm_or_pd(_mm_and_pd(down, next), _mm_andnot_pd(down, cur)));
#else
  for (int64_t k = p; k + 1 < width; ++k) s[k] = s[k + 1];
  s[width - 1] = kNaN;
#endif
}

#if VN_ORDER_AVX2
__attribute__((target("avx2"))) inline int64_t SumLanes(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_cvtsi128_si64(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s)));
}

__attribute__((target("avx2"))) inline void CountAtMostAvx2(const double* p, int64_t count, double a, double b,
                                                            int64_t& belowA, int64_t& countB) {
  const __m256d va = _mm256_set1_pd(a), vb = _mm256_set1_pd(b);
  __m256i lt = _mm256_setzero_si256(), le = lt;
  for (int64_t i = 0; i < count; ++i, p += 4) {
    const __m256d x = _mm256_loadu_pd(p);
    lt = _mm256_sub_epi64(lt, _mm256_castpd_si256(_mm256_cmp_pd(x, va, _CMP_LT_OQ)));
    le = _mm256_sub_epi64(le, _mm256_castpd_si256(_mm256_cmp_pd(x, vb, _CMP_LE_OQ)));
  }
  belowA = SumLanes(lt);
  countB = SumLanes(le);
}

__attribute__((target("avx2"))) inline void CountBelowAvx2(const double* p, int64_t count, double a, double b,
                                                           int64_t& belowA, int64_t& belowB) {
  const __m256d va = _mm256_set1_pd(a), vb = _mm256_set1_pd(b);
  __m256i lta = _mm256_setzero_si256(), ltb = lta;
  for (int64_t i = 0; i < count; ++i, p += 4) {
    const __m256d x = _mm256_loadu_pd(p);
    lta = _mm256_sub_epi64(lta, _mm256_castpd_si256(_mm256_cmp_pd(x, va, _CMP_LT_OQ)));
    ltb = _mm256_sub_epi64(ltb, _mm256_castpd_si256(_mm256_cmp_pd(x, vb, _CMP_LT_OQ)));
  }
  belowA = SumLanes(lta);
  belowB = SumLanes(ltb);
}

__attribute__((target("avx2"))) inline void OpenAvx2(double* s, int64_t width, int64_t p) {
  const __m256d at = _mm256_set1_pd(static_cast<double>(p)), four = _mm256_set1_pd(4);
  __m256d idx = _mm256_set_pd(static_cast<double>(width - 1), static_cast<double>(width - 2),
                              static_cast<double>(width - 3), static_cast<double>(width - 4));
  for (int64_t k = width - 4; k > 0; k -= 4) {
    const __m256d cur = _mm256_loadu_pd(s + k), prev = _mm256_loadu_pd(s + k - 1);
    _mm256_storeu_pd(s + k, _mm256_blendv_pd(cur, prev, _mm256_cmp_pd(idx, at, _CMP_GT_OQ)));
    idx = _mm256_sub_pd(idx, four);
  }
  const __m256d cur = _mm256_loadu_pd(s), prev = _mm256_permute4x64_pd(cur, 0x90);
  _mm256_storeu_pd(s, _mm256_blendv_pd(cur, prev, _mm256_cmp_pd(idx, at, _CMP_GT_OQ)));
}

__attribute__((target("avx2"))) inline void CloseAvx2(double* s, int64_t width, int64_t p) {
  const __m256d at = _mm256_set1_pd(static_cast<double>(p)), four = _mm256_set1_pd(4);
  __m256d idx = _mm256_set_pd(3, 2, 1, 0);
  int64_t k = 0;
  for (; k < width - 4; k += 4) {
    const __m256d cur = _mm256_loadu_pd(s + k), next = _mm256_loadu_pd(s + k + 1);
    _mm256_storeu_pd(s + k, _mm256_blendv_pd(cur, next, _mm256_cmp_pd(idx, at, _CMP_GE_OQ)));
    idx = _mm256_add_pd(idx, four);
  }
  const __m256d cur = _mm256_loadu_pd(s + k);
  const __m256d next = _mm256_blend_pd(_mm256_permute4x64_pd(cur, 0xf9), _mm256_set1_pd(kNaN), 0x8);
  _mm256_storeu_pd(s + k, _mm256_blendv_pd(cur, next, _mm256_cmp_pd(idx, at, _CMP_GE_OQ)));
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


// The window's valid values kept sorted (-0 before +0) in chunks of a fixed width, each chunk sorted
// and every value of a chunk before those of the next; slots past a chunk's size hold NaN, which
// counts as nothing. A small index holds each chunk's size, first position and last value. A value's
// chunk comes from counting the last values below it, its slot from counting over the chunk's width,
// the k-th value from counting the first positions at or before k, so no search branches on the data;
// an insert or erase moves the slots of one chunk. A full chunk splits in halves; a chunk that empties,
// or that fits with a neighbour into half a chunk, merges, so any two neighbours hold more than half a
// chunk and the index stays within 4 * capacity / width + 3 entries. Windows of up to kOneChunk values
// keep one chunk. Zeros take a scalar path that tells -0 from +0.
class SortedWindow {
 public:
  // wide: the four-lane forms (where the processor has them); false keeps the two-lane ones.
  explicit SortedWindow(int64_t capacity, bool wide = true) : avx2_(wide && blocks::HaveAvx2()) {
    const int64_t cap = capacity > 0 ? capacity : 1;
    const int64_t rounded = (cap + 3) & ~int64_t{3};
    width_ = rounded <= kOneChunk ? rounded : kChunk;
    const int64_t maxChunks = 4 * cap / width_ + 3;
    indexSlots_ = (maxChunks + 3) & ~int64_t{3};
    slots_.reset(new double[static_cast<size_t>(maxChunks * width_)]);
    std::fill(slots_.get(), slots_.get() + maxChunks * width_, kNaN);
    phys_.reset(new int32_t[static_cast<size_t>(maxChunks)]);
    for (int64_t c = 0; c < maxChunks; ++c) phys_[c] = static_cast<int32_t>(c);
    count_.reset(new int32_t[static_cast<size_t>(maxChunks)]());
    last_.reset(new double[static_cast<size_t>(indexSlots_)]);
    std::fill(last_.get(), last_.get() + indexSlots_, kNaN);
    start_.reset(new int32_t[static_cast<size_t>(indexSlots_)]);
    std::fill(start_.get(), start_.get() + indexSlots_, kFar);
    start_[0] = 0;
  }
  void Insert(int64_t, double v) { InsertInto(ChunkOf(v), v); }
  void Erase(int64_t, double v) {
    const int64_t c = ChunkOf(v);
    EraseFrom(c, v);
    if (chunks_ > 1) Rebalance(c);
  }
  // Erase(old) then Insert(v), in one move when both fall in the same chunk.
  void Replace(int64_t, double old, int64_t, double v) {
    int64_t co = 0, cn = 0;
    if (chunks_ > 1) {
      if (old != 0 && v != 0) {
        Count<false>(last_.get(), IndexBlocks(), old, v, co, cn);
        co = std::min(co, chunks_ - 1);
        cn = std::min(cn, chunks_ - 1);
      } else {
        co = ChunkOf(old);
        cn = ChunkOf(v);
      }
    }
    if (co != cn) {
      // The erased chunk is rebalanced last, so that the chunk numbers hold until then.
      EraseFrom(co, old, false);
      if (InsertInto(cn, v, false)) {
        if (co > cn) ++co;  // the split renumbered the chunks and counted the erase in their first positions
      } else {
        MoveStarts(co, cn);
      }
      Rebalance(co);
      return;
    }
    double* s = Slots(cn);
    int64_t from, to;
    if (old != 0 && v != 0) {
      Count<true>(s, width_ / 4, old, v, from, to);
    } else {
      from = SlotBefore(cn, old);
      to = SlotNotAfter(cn, v);
    }
    int64_t k;
#if VN_ORDER_AVX2
    if (avx2_) {
      k = to - (to > from ? 1 : 0);
      blocks::ReplaceAvx2(s, width_, from, k, v);
    } else
#endif
    {
      if (to > from) {
        MoveDown(s, from + 1, to);
        k = to - 1;
      } else {
        MoveUp(s, to, from);
        k = to;
      }
      s[k] = v;
    }
    last_[cn] = s[count_[cn] - 1];
    lastChunk_ = cn;
    lastSlot_ = k;
    lastValid_ = true;
  }
  int64_t Size() const { return size_; }
  bool Wide() const { return avx2_; }
  // The k-th smallest (0-based) value held.
  double At(int64_t k) const {
    if (chunks_ == 1) return Slots(0)[k];
    const int64_t c = ChunkAt(k);
    return Slots(c)[k - start_[c]];
  }
  // The chunk holding slot k: the last one starting at or before k (every chunk holds values).
  int64_t ChunkAt(int64_t k) const {
    const int32_t* st = start_.get();
    int64_t starts = 0;
#if defined(__SSE2__)
    const __m128i kv = _mm_set1_epi32(static_cast<int32_t>(k + 1));
    __m128i acc = _mm_setzero_si128();
    for (int64_t b = 0; b < IndexBlocks(); ++b)
      acc = _mm_sub_epi32(acc, _mm_cmpgt_epi32(kv, _mm_loadu_si128(reinterpret_cast<const __m128i*>(st + 4 * b))));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4e));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xb1));
    starts = _mm_cvtsi128_si32(acc);
#else
    for (int64_t j = 0; j < chunks_; ++j) starts += st[j] <= k;
#endif
    return starts - 1;
  }
  // At(k - 1) and At(k) (0 < k < Size()), finding the chunk once.
  void AtPair(int64_t k, double& below, double& at) const {
    if (chunks_ == 1) {
      below = Slots(0)[k - 1];
      at = Slots(0)[k];
      return;
    }
    const int64_t c = ChunkAt(k);
    const int64_t j = k - start_[c];
    at = Slots(c)[j];
    below = j > 0 ? Slots(c)[j - 1] : Slots(c - 1)[count_[c - 1] - 1];
  }
  // By double comparison, so 0 and -0 count as equal.
  int64_t CountLess(double v) const {
    int64_t less, atMost;
    Counts(v, less, atMost);
    return less;
  }
  int64_t CountLessEqual(double v) const {
    int64_t less, atMost;
    Counts(v, less, atMost);
    return atMost;
  }
  // CountLess and CountLessEqual - CountLess of v, the value inserted last: it sits after every value
  // equal to it in its chunk, so unless it ends its chunk or its equals reach the chunk's start, only
  // the run of equals before it is walked.
  void CountsOfLast(double v, int64_t& less, int64_t& equal) const {
    const double* s = Slots(lastChunk_);
    int64_t k = lastSlot_;
    if (lastValid_ && v != 0 && k + 1 < count_[lastChunk_]) {
      while (k > 0 && s[k - 1] == v) --k;
      if (k > 0 || lastChunk_ == 0) {
        less = start_[lastChunk_] + k;
        equal = lastSlot_ + 1 - k;
        return;
      }
    }
    int64_t atMost;
    Counts(v, less, atMost);
    equal = atMost - less;
  }

 private:
  static constexpr int64_t kChunk = 32;
  static constexpr int64_t kOneChunk = 64;
  static constexpr int32_t kFar = int32_t{1} << 30;

  template <bool kAtMost>
  void Count(const double* p, int64_t count, double a, double b, int64_t& belowA, int64_t& countB) const {
#if VN_ORDER_AVX2
    if (avx2_) {
      if constexpr (kAtMost) {
        blocks::CountAtMostAvx2(p, count, a, b, belowA, countB);
      } else {
        blocks::CountBelowAvx2(p, count, a, b, belowA, countB);
      }
      return;
    }
#endif
    blocks::Count<kAtMost>(p, count, a, b, belowA, countB);
  }
  void Open(double* s, int64_t p) const {
#if VN_ORDER_AVX2
    if (avx2_) return blocks::OpenAvx2(s, width_, p);
#endif
    blocks::Open(s, width_, p);
  }
  void Close(double* s, int64_t p) const {
#if VN_ORDER_AVX2
    if (avx2_) return blocks::CloseAvx2(s, width_, p);
#endif
    blocks::Close(s, width_, p);
  }

  double* Slots(int64_t c) { return slots_.get() + phys_[c] * width_; }
  const double* Slots(int64_t c) const { return slots_.get() + phys_[c] * width_; }
  int64_t IndexBlocks() const { return (chunks_ + 3) >> 2; }

  // Erases v from chunk c, its chunk by ChunkOf, leaving the rebalancing to the caller.
  void EraseFrom(int64_t c, double v, bool shift = true) {
    double* s = Slots(c);
    const int64_t n = count_[c];
#if VN_ORDER_AVX2
    if (avx2_ && v != 0) {
      blocks::EraseAvx2(s, width_, v);
    } else
#endif
    {
      Close(s, SlotBefore(c, v));
    }
    count_[c] = static_cast<int32_t>(n - 1);
    last_[c] = n > 1 ? s[n - 2] : kNaN;
    --size_;
    lastValid_ = false;
    if (shift && chunks_ > 1) ShiftStarts(c, -1);
  }
  // Inserts v into chunk c, its chunk by ChunkOf; true when c had to split first.
  bool InsertInto(int64_t c, double v, bool shift = true) {
#if VN_ORDER_AVX2
    if (avx2_ && v != 0 && count_[c] < width_) {
      double* s = Slots(c);
      const int64_t n = count_[c];
      const int64_t p = blocks::InsertAvx2(s, width_, v);
      count_[c] = static_cast<int32_t>(n + 1);
      last_[c] = s[n];
      ++size_;
      if (shift && chunks_ > 1) ShiftStarts(c, 1);
      lastChunk_ = c;
      lastSlot_ = p;
      lastValid_ = true;
      return false;
    }
#endif
    int64_t p = SlotNotAfter(c, v);
    const bool split = count_[c] == width_;
    if (split) {
      Split(c);
      const int64_t half = width_ / 2;
      if (p > half) {
        p -= half;
        ++c;
      }
    }
    double* s = Slots(c);
    const int64_t n = count_[c];
    Open(s, p);
    s[p] = v;
    count_[c] = static_cast<int32_t>(n + 1);
    last_[c] = s[n];
    ++size_;
    // A split has reset the first positions from the counts before this insert.
    if ((shift || split) && chunks_ > 1) ShiftStarts(c, 1);
    lastChunk_ = c;
    lastSlot_ = p;
    lastValid_ = true;
    return split;
  }
  // Values held < v and <= v.
  void Counts(double v, int64_t& less, int64_t& atMost) const {
    if (chunks_ == 1) {
      Count<true>(Slots(0), width_ / 4, v, v, less, atMost);
      return;
    }
    int64_t c1, c2;
    Count<true>(last_.get(), IndexBlocks(), v, v, c1, c2);
    c1 = std::min(c1, chunks_ - 1);
    c2 = std::min(c2, chunks_ - 1);
    int64_t lt, le;
    Count<true>(Slots(c1), width_ / 4, v, v, lt, le);
    less = start_[c1] + lt;
    if (c2 != c1) {
      int64_t unused;
      Count<true>(Slots(c2), width_ / 4, v, v, unused, le);
    }
    atMost = start_[c2] + le;
  }
  // The first chunk whose last value does not come before v (the last chunk when all do): it holds
  // v if v is held, and v may go into it.
  int64_t ChunkOf(double v) const {
    if (chunks_ == 1) return 0;
    int64_t c = 0;
    if (v != 0) {
      int64_t unused;
      Count<false>(last_.get(), IndexBlocks(), v, v, c, unused);
    } else {
      while (c < chunks_ && Before(last_[c], v)) ++c;
    }
    return std::min(c, chunks_ - 1);
  }
  // Values of chunk c before v (the slot of the first of its equals).
  int64_t SlotBefore(int64_t c, double v) const {
    const double* s = Slots(c);
    int64_t k = 0;
    if (v != 0) {
      int64_t unused;
      Count<false>(s, width_ / 4, v, v, k, unused);
      return k;
    }
    for (int64_t j = 0; j < count_[c]; ++j) k += Before(s[j], v);
    return k;
  }
  // Values of chunk c not after v (the slot after the last of its equals).
  int64_t SlotNotAfter(int64_t c, double v) const {
    const double* s = Slots(c);
    int64_t k = 0;
    if (v != 0) {
      int64_t unused;
      Count<true>(s, width_ / 4, v, v, unused, k);
      return k;
    }
    for (int64_t j = 0; j < count_[c]; ++j) k += !Before(v, s[j]);
    return k;
  }
  // Chunk c grew or shrank by delta: the first positions after it move. The padding after the index
  // moves too, by at most the capacity in all, so it stays far above any position.
  void ShiftStarts(int64_t c, int32_t delta) {
    int32_t* st = start_.get();
#if defined(__SSE2__)
    const __m128i cv = _mm_set1_epi32(static_cast<int32_t>(c)), dv = _mm_set1_epi32(delta);
    const __m128i four = _mm_set1_epi32(4);
    __m128i idx = _mm_set_epi32(3, 2, 1, 0);
    for (int64_t b = 0; b < IndexBlocks(); ++b) {
      __m128i* at = reinterpret_cast<__m128i*>(st + 4 * b);
      _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), _mm_and_si128(_mm_cmpgt_epi32(idx, cv), dv)));
      idx = _mm_add_epi32(idx, four);
    }
#else
    for (int64_t j = c + 1; j < chunks_; ++j) st[j] += delta;
#endif
  }
  // One value went from chunk from to chunk to.
  void MoveStarts(int64_t from, int64_t to) {
    int32_t* st = start_.get();
#if defined(__SSE2__)
    const __m128i fv = _mm_set1_epi32(static_cast<int32_t>(from)), tv = _mm_set1_epi32(static_cast<int32_t>(to));
    const __m128i four = _mm_set1_epi32(4);
    __m128i idx = _mm_set_epi32(3, 2, 1, 0);
    for (int64_t b = 0; b < IndexBlocks(); ++b) {
      __m128i* at = reinterpret_cast<__m128i*>(st + 4 * b);
      // A true comparison is -1: after to one more, after from one fewer.
      const __m128i d = _mm_sub_epi32(_mm_cmpgt_epi32(idx, fv), _mm_cmpgt_epi32(idx, tv));
      _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), d));
      idx = _mm_add_epi32(idx, four);
    }
#else
    for (int64_t j = 1; j < chunks_; ++j) st[j] += (j > to) - (j > from);
#endif
  }
  // After a split or merge.
  void ResetStarts() {
    int32_t s = 0;
    for (int64_t j = 0; j < chunks_; ++j) {
      start_[j] = s;
      s += count_[j];
    }
    for (int64_t j = chunks_; j < indexSlots_; ++j) start_[j] = kFar;
  }
  // Moves the upper half of the full chunk c into a new chunk after it.
  void Split(int64_t c) {
    const int64_t half = width_ / 2;
    const int32_t fresh = phys_[chunks_];
    for (int64_t j = chunks_; j > c + 1; --j) {
      phys_[j] = phys_[j - 1];
      count_[j] = count_[j - 1];
      last_[j] = last_[j - 1];
    }
    phys_[c + 1] = fresh;
    ++chunks_;
    double* s = Slots(c);
    double* t = Slots(c + 1);
    std::copy(s + half, s + width_, t);
    std::fill(t + (width_ - half), t + width_, kNaN);
    std::fill(s + half, s + width_, kNaN);
    count_[c] = static_cast<int32_t>(half);
    count_[c + 1] = static_cast<int32_t>(width_ - half);
    last_[c + 1] = last_[c];
    last_[c] = s[half - 1];
    ResetStarts();
  }
  // After an erase from chunk c.
  void Rebalance(int64_t c) {
    const int64_t half = width_ / 2;
    if (count_[c] == 0) {
      Remove(c);
    } else if (c + 1 < chunks_ && count_[c] + count_[c + 1] <= half) {
      Merge(c);
    } else if (c > 0 && count_[c - 1] + count_[c] <= half) {
      Merge(c - 1);
    }
  }
  // Chunk c + 1 appended to chunk c.
  void Merge(int64_t c) {
    double* s = Slots(c);
    const double* t = Slots(c + 1);
    std::copy(t, t + count_[c + 1], s + count_[c]);
    count_[c] += count_[c + 1];
    last_[c] = last_[c + 1];
    Remove(c + 1);
  }
  // Drops chunk c from the index; its slots join the free ones after the index.
  void Remove(int64_t c) {
    const int32_t freed = phys_[c];
    for (int64_t j = c; j + 1 < chunks_; ++j) {
      phys_[j] = phys_[j + 1];
      count_[j] = count_[j + 1];
      last_[j] = last_[j + 1];
    }
    --chunks_;
    phys_[chunks_] = freed;
    count_[chunks_] = 0;
    last_[chunks_] = kNaN;
    lastValid_ = false;
    ResetStarts();
  }
  // Slots [from, to) of s one up / one down, slot by slot: a library move of a few overlapping bytes
  // costs more than the search, and its wide stores keep the next row's loads from being forwarded.
  // The empty asm keeps the compiler from turning the loop into that call.
  static void MoveUp(double* s, int64_t from, int64_t to) {
    for (int64_t k = to; k > from; --k) {
      s[k] = s[k - 1];
      asm("" : "+r"(k));
    }
  }
  static void MoveDown(double* s, int64_t from, int64_t to) {
    for (int64_t k = from; k < to; ++k) {
      s[k - 1] = s[k];
      asm("" : "+r"(k));
    }
  }

  bool avx2_;
  bool lastValid_ = false;  // lastChunk_ and lastSlot_ still locate it
  int64_t width_ = 4;  // slots per chunk, a multiple of four
  int64_t indexSlots_ = 4;
  int64_t chunks_ = 1;
  int64_t size_ = 0;
  int64_t lastChunk_ = 0;  // where the value inserted last went
  int64_t lastSlot_ = 0;
  std::unique_ptr<double[]> slots_;   // the chunks' slots, width_ each
  std::unique_ptr<int32_t[]> phys_;   // slots of each chunk in order; after chunks_, the free ones
  std::unique_ptr<int32_t[]> count_;  // values held per chunk
  std::unique_ptr<double[]> last_;    // last value per chunk; NaN after chunks_
  std::unique_ptr<int32_t[]> start_;  // values before each chunk; about kFar after chunks_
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

// Windows up to kShortWindowLimit slots keep one sorted buffer, up to kSortedWindowLimit sorted chunks;
// longer ones (and expanding) the rank tree.
inline constexpr int64_t kShortWindowLimit = 64;
inline constexpr int64_t kSortedWindowLimit = 1024;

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
// The walk compiled for AVX2 with everything it calls inlined, so that the chunks' four-lane forms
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
