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

#include "core/rolling_window_state.h"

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

// The window's valid values kept sorted (-0 before +0) in one buffer of min(N, rows) slots. Positions
// come from counting comparisons: over the whole buffer in SIMD lanes while it is short, by a
// branch-free binary search when it is long; zeros of either sign are then told apart in their run.
// A replacement moves only the slots between the old and the new position. Best for short windows.
class SortedWindow {
 public:
  explicit SortedWindow(int64_t capacity) : buf_(new double[static_cast<size_t>(capacity > 0 ? capacity : 1)]) {}
  void Insert(int64_t, double v) {
    const int64_t p = CountNotAfter(v);
    MoveUp(p, size_);
    buf_[p] = v;
    last_ = p;
    ++size_;
  }
  void Erase(int64_t, double v) {
    const int64_t p = CountBefore(v);
    MoveDown(p + 1, size_);
    --size_;
  }
  // Erase(old) then Insert(v) in one move.
  void Replace(int64_t, double old, int64_t, double v) {
    int64_t from, to;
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

// Windows up to this many slots keep a sorted buffer; longer ones (and expanding) the rank tree.
inline constexpr int64_t kSortedWindowLimit = 1024;

// Feeds the window's valid values to the structure (the leaving value first, so it never holds more
// than min(N, rows)) and lets emit read it for row i.
template <class Ordered, class Emit>
void WalkOrdered(const double* x, int64_t rows, int32_t n, Ordered& ord, double* y, Emit emit) {
  for (int64_t i = 0; i < rows; ++i) {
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

template <class Emit>
void WithOrdered(const double* x, int64_t rows, int32_t n, double* y, Emit emit) {
  const int64_t cap = WindowCapacity(n, rows);
  if (cap <= kSortedWindowLimit) {
    SortedWindow ord(cap);
    WalkOrdered(x, rows, n, ord, y, emit);
  } else {
    RankTree ord(x, rows);
    WalkOrdered(x, rows, n, ord, y, emit);
  }
}

}  // namespace vantor::rolling
