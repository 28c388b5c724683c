#include "nodes/cross_section_node.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "core/errors.h"
#include "core/scratch_pool.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vantor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Entry = WorkspaceJaggedCrossSectionLayout::JaggedBucketEntry;

// Row data pointers of a union panel input, each checked to hold length values.
std::vector<const double*> UnionRows(const Matrix& rows, int32_t length) {
  std::vector<const double*> p;
  p.reserve(rows.size());
  for (const auto& r : rows) {
    if (r.Size() != length) throw ArgumentOutOfRangeError("rows");
    p.push_back(r.Data());
  }
  return p;
}

// Dates are handed to the per-date functions in groups of up to kGroup.
constexpr int kGroup = 4;

// Scratch of one worker: the valid values of a group of dates (stride elements per date) and a date's
// value/position pairs.
struct Scratch {
  size_t Stride;
  ScratchPool<double>::Lease Values;
  ScratchPool<std::pair<double, int32_t>>::Lease Pairs;
  explicit Scratch(size_t n)
      : Stride(std::max<size_t>(n, 1)),
        Values(ScratchPool<double>::Shared().Rent(Stride * kGroup)),
        Pairs(ScratchPool<std::pair<double, int32_t>>::Shared().Rent(Stride)) {}
};

// Rows are walked in short stretches, one instrument after another: each stretch is requested a few
// instruments ahead so that its first lines are not fetched on demand.
constexpr size_t kAhead = 4;
template <class T>
inline void Prefetch(const T* p, int32_t count) {
  const char* c = reinterpret_cast<const char*>(p);
  const size_t bytes = static_cast<size_t>(std::max(count, 0)) * sizeof(T);
  for (size_t o = 0; o < bytes && o < 512; o += 64) __builtin_prefetch(c + o);
}

// fn(begin, end) over [0, count): on the calling thread when the work is small, else split across the
// workers. Isolated, so that a thread waiting for its part never picks up an outer loop's iteration.
template <class Fn>
void ForParts(size_t count, int64_t work, Fn&& fn) {
  if (count < 2 || work < CrossSectionNode::ParallelMinValues()) {
    fn(size_t{0}, count);
    return;
  }
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count),
                      [&](const tbb::blocked_range<size_t>& r) { fn(r.begin(), r.end()); });
  });
}

// Calls fn(values, sizes, m, scratch) for every group of m <= kGroup dates of a union panel, values[g][k]
// being in[k][i] of the group's date g on entry and the result to store at out[k][i] on return. Dates go
// in tiles so that each row is read and written in stretches instead of one value per row and date;
// tiles are independent and may run in parallel.
template <class Fn>
void ForEachDate(const std::vector<const double*>& in, int32_t length, PanelBuffer& out, Fn&& fn) {
  const size_t n = in.size();
  // A tile's values stay within a core's cache (the rows are read and written in stretches of a tile's
  // dates either way), at least 16 dates.
  constexpr size_t kTileValues = 65536;
  const int32_t kTile = static_cast<int32_t>(std::clamp<size_t>(kTileValues / std::max<size_t>(n, 1), 16, 1024));
  const size_t tiles = (static_cast<size_t>(std::max(length, 0)) + static_cast<size_t>(kTile) - 1) / static_cast<size_t>(kTile);
  ForParts(tiles, static_cast<int64_t>(n) * length, [&](size_t tb, size_t te) {
    Scratch scratch(n);
    ScratchPool<double>::Lease columns =
        ScratchPool<double>::Shared().Rent(std::max<size_t>(static_cast<size_t>(kTile) * n, 1));
    for (size_t t = tb; t < te; ++t) {
      const int32_t i0 = static_cast<int32_t>(t) * kTile;
      const int32_t m = std::min(kTile, length - i0);
      for (size_t k = 0; k < n; ++k) {
        if (k + kAhead < n) Prefetch(in[k + kAhead] + i0, m);
        for (int32_t j = 0; j < m; ++j) columns[static_cast<size_t>(j) * n + k] = in[k][i0 + j];
      }
      const int32_t sizes[kGroup] = {static_cast<int32_t>(n), static_cast<int32_t>(n), static_cast<int32_t>(n),
                                     static_cast<int32_t>(n)};
      for (int32_t j = 0; j < m; j += kGroup) {
        double* group[kGroup];
        const int count = std::min(kGroup, m - j);
        for (int g = 0; g < count; ++g) group[g] = columns.Data() + static_cast<size_t>(j + g) * n;
        fn(group, sizes, count, scratch);
      }
      for (size_t k = 0; k < n; ++k) {
        if (k + kAhead < n) Prefetch(out.Row(k + kAhead) + i0, m);
        double* row = out.Row(k) + i0;
        for (int32_t j = 0; j < m; ++j) row[j] = columns[static_cast<size_t>(j) * n + k];
      }
    }
  });
}

// Calls fn(bucket, entry, start, end) for each run [start, end) of instrument i's rows in [first, last) that
// share one entry (of bucket `bucket`) of a block starting at bucket b0 and ending before b1.
template <class Fn>
void ForEachRunInBlock(const WorkspaceJaggedCrossSectionLayout::Layout& layout, size_t i, int32_t b0, int32_t b1,
                       int32_t first, int32_t last, Fn&& fn) {
  const auto& offsets = layout.BucketOffsets;
  const int32_t* entryOf = layout.EntryOfRow.data() + layout.RowOffsets[i];
  int32_t b = b0;
  for (int32_t k = first; k < last;) {
    const int32_t e = entryOf[k];
    int32_t j = k + 1;
    while (j < last && entryOf[j] == e) ++j;
    if (e < offsets[static_cast<size_t>(b)] || e >= offsets[static_cast<size_t>(b) + 1])
      b = static_cast<int32_t>(std::upper_bound(offsets.begin() + b0, offsets.begin() + b1, e) - offsets.begin()) - 1;
    fn(b, e, k, j);
    k = j;
  }
}

// Calls fn(values, sizes, m, scratch) for every group of m <= kGroup buckets of a jagged layout,
// values[g][p] being the value of bucket g's entry p on entry (the operand on the last row of the run)
// and that entry's result on return.
// Blocks of buckets are gathered from each instrument's rows in row order (a later row of a run
// overwrites an earlier one, leaving the last), computed, and written back over every row of each run;
// blocks are independent and may run in parallel.
template <class Fn>
MatrixPtr ForEachBucket(const WorkspaceJaggedCrossSectionLayout::Layout& layout, const std::vector<const double*>& in,
                        Fn&& fn) {
  PanelBuffer panel = CrossSectionNode::AllocateJaggedMatrix(*layout.Datas, layout.EntryCount() == 0);
  if (layout.EntryCount() == 0) return panel.Finish();
  const size_t n = in.size();
  const size_t maxBucket = static_cast<size_t>(std::max(layout.MaxBucketSize, 1));
  const auto& offsets = layout.BucketOffsets;
  ForParts(static_cast<size_t>(layout.BlockCount()), static_cast<int64_t>(layout.EntryCount()),
           [&](size_t cb, size_t ce) {
             Scratch scratch(maxBucket);
             std::vector<int32_t> cursor;
             for (size_t c = cb; c < ce; ++c) {
               const int32_t b0 = layout.BlockBuckets[c], b1 = layout.BlockBuckets[c + 1];
               const int32_t e0 = offsets[static_cast<size_t>(b0)];
               const int32_t e1 = offsets[static_cast<size_t>(b1)];
               ScratchPool<double>::Lease block =
                   ScratchPool<double>::Shared().Rent(std::max<size_t>(static_cast<size_t>(e1 - e0), 1));
               double* values = block.Data();
               const int32_t* first = layout.BlockRows(static_cast<int32_t>(c));
               const int32_t* last = layout.BlockRows(static_cast<int32_t>(c) + 1);
               // Visits the block's rows of every instrument in order with their places in the block: an
               // instrument placed by its first bucket takes the next place of each of its buckets
               // (places[k] for its row first + k); another one has its entries, and takes their places.
               const auto walk = [&](auto&& prefetch, auto&& dense, auto&& runs) {
                 cursor.resize(static_cast<size_t>(b1 - b0));
                 for (int32_t b = b0; b < b1; ++b) cursor[static_cast<size_t>(b - b0)] = offsets[static_cast<size_t>(b)] - e0;
                 for (size_t i = 0; i < n; ++i) {
                   if (const size_t j = i + kAhead; j < n) prefetch(j);
                   const int32_t fb = layout.FirstBucket[i];
                   if (fb >= 0) {
                     dense(i, cursor.data() + (fb + first[i] - b0));
                     continue;
                   }
                   ForEachRunInBlock(layout, i, b0, b1, first[i], last[i], [&](int32_t b, int32_t e, int32_t k, int32_t j) {
                     ++cursor[static_cast<size_t>(b - b0)];
                     runs(i, e - e0, k, j);
                   });
                 }
               };
               walk([&](size_t j) { Prefetch(in[j] + first[j], last[j] - first[j]); },
                    [&](size_t i, int32_t* places) {
                      const double* src = in[i];
                      for (int32_t k = first[i]; k < last[i]; ++k) values[places[k - first[i]]++] = src[k];
                    },
                    [&](size_t i, int32_t p, int32_t, int32_t end) { values[p] = in[i][end - 1]; });
               for (int32_t b = b0; b < b1; b += kGroup) {
                 double* group[kGroup];
                 int32_t sizes[kGroup];
                 const int count = std::min(kGroup, b1 - b);
                 for (int g = 0; g < count; ++g) {
                   const int32_t start = offsets[static_cast<size_t>(b + g)];
                   group[g] = values + (start - e0);
                   sizes[g] = offsets[static_cast<size_t>(b + g) + 1] - start;
                 }
                 fn(group, sizes, count, scratch);
               }
               walk([&](size_t j) { Prefetch(panel.Row(j) + first[j], last[j] - first[j]); },
                    [&](size_t i, int32_t* places) {
                      double* dst = panel.Row(i);
                      for (int32_t k = first[i]; k < last[i]; ++k) dst[k] = values[places[k - first[i]]++];
                    },
                    [&](size_t i, int32_t p, int32_t start, int32_t end) {
                      std::fill(panel.Row(i) + start, panel.Row(i) + end, values[p]);
                    });
             }
           });
  return panel.Finish();
}

// Row data pointers of a jagged panel input, each checked against its instrument's length.
std::vector<const double*> JaggedRows(const WorkspaceJaggedCrossSectionLayout::Layout& layout, const Matrix& rows) {
  const auto& datas = *layout.Datas;
  if (rows.size() != datas.size()) throw ArgumentOutOfRangeError("rows");
  std::vector<const double*> p;
  p.reserve(rows.size());
  for (size_t j = 0; j < rows.size(); ++j) {
    if (rows[j].Size() != datas[j]->Length()) throw ArgumentOutOfRangeError("rows");
    p.push_back(rows[j].Data());
  }
  return p;
}

void CheckKind(CrossSectionKind kind) {
  if (static_cast<int32_t>(kind) < 0 || static_cast<int32_t>(kind) > static_cast<int32_t>(CrossSectionKind::Zscore))
    throw ArgumentOutOfRangeError("kind");
}

// The date-wide statistic of Mean, Std, Skew, Kurt or Median (values may be reordered).
double Broadcast(CrossSectionKind kind, double* values, int32_t count) {
  switch (kind) {
    case CrossSectionKind::Mean:
      return CrossSectionNode::CalcMean(values, count);
    case CrossSectionKind::Std:
      return CrossSectionNode::CalcStd(values, count);
    case CrossSectionKind::Skew:
      return CrossSectionNode::CalcSkew(values, count);
    case CrossSectionKind::Kurt:
      return CrossSectionNode::CalcKurt(values, count);
    case CrossSectionKind::Median:
      return CrossSectionNode::CalcMedian(values, count);
    default:
      throw ArgumentOutOfRangeError("kind");
  }
}

// Mean and standard deviation of a z-score; false when the deviation cannot scale (zero, NaN, infinite).
// The compensated sum and the Welford recurrence run in one loop so that their two dependency chains
// overlap; each keeps its own order of operations, so the results equal CalcMean's and CalcStd's bit
// for bit.
bool ZscoreMoments(const double* values, int32_t count, double& mean, double& std) {
  if (count < 2) {
    mean = CrossSectionNode::CalcMean(values, count);
    std = kNaN;
    return false;
  }
  double sum = 0, c = 0, wMean = 0, m2 = 0;
  for (int32_t i = 0; i < count; ++i) {
    const double v = values[i];
    const double y = v - c;
    const double t = sum + y;
    c = (t - sum) - y;
    if (std::isnan(c)) c = 0;
    sum = t;
    const double d = v - wMean;
    wMean = d / (i + 1) + wMean;
    m2 = std::fma(d, v - wMean, m2);
  }
  mean = sum / count;
  std = std::sqrt(m2 / (count - 1));
  return std::isfinite(std) && std != 0;
}

// Gives each element p of a run of equal sorted elements (equal(p, q)) its average 1-based rank over
// count, write(p, rank / count): ((run length) + 1) / 2 + run start.
template <class Equal, class Write>
void RankRuns(int32_t count, Equal&& equal, Write&& write) {
  int32_t a = 0;
  while (a < count) {
    int32_t b = a;
    while (b + 1 < count && equal(b + 1, a)) ++b;
    const double rank = (static_cast<double>(b - a + 1) + 1) * 0.5 + a;
    const double value = rank / count;
    for (int32_t p = a; p <= b; ++p) write(p, value);
    a = b + 1;
  }
}

template <class Write>
void RankSorted(const std::pair<double, int32_t>* sorted, int32_t count, Write&& write) {
  RankRuns(
      count, [sorted](int32_t p, int32_t q) { return sorted[p].first == sorted[q].first; },
      [&](int32_t p, double value) { write(sorted[p].second, value); });
}

// An order-preserving unsigned key of a non-NaN double (-0.0 sorts just before 0.0; runs still compare
// the values, so the two tie).
inline uint64_t OrderKey(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  return (b >> 63) != 0 ? ~b : (b | (uint64_t{1} << 63));
}
inline double FromOrderKey(uint64_t k) {
  return std::bit_cast<double>((k >> 63) != 0 ? (k & ~(uint64_t{1} << 63)) : ~k);
}

struct KeyRow {
  uint64_t key;
  int32_t row;
};

// Sorts count keys by a least-significant-digit radix sort, a and b being buffers of count; returns the
// one that holds the result. Every digit's histogram is counted in one pass over the keys.
KeyRow* RadixSort(KeyRow* a, KeyRow* b, int32_t count) {
  uint32_t histogram[8][256] = {};
  for (int32_t p = 0; p < count; ++p)
    for (int d = 0; d < 8; ++d) ++histogram[d][(a[p].key >> (8 * d)) & 0xFF];
  for (int d = 0; d < 8; ++d) {
    const int shift = 8 * d;
    if (histogram[d][(a[0].key >> shift) & 0xFF] == static_cast<uint32_t>(count)) continue;  // one digit: no move
    uint32_t start[256];
    uint32_t sum = 0;
    for (int v = 0; v < 256; ++v) start[v] = sum, sum += histogram[d][v];
    for (int32_t p = 0; p < count; ++p) b[start[(a[p].key >> shift) & 0xFF]++] = a[p];
    std::swap(a, b);
  }
  return a;
}

// Two buffers of at least count keys for the calling thread.
std::pair<KeyRow*, KeyRow*> KeyBuffers(int32_t count) {
  thread_local std::vector<KeyRow> bufferA, bufferB;
  if (bufferA.size() < static_cast<size_t>(count)) bufferA.resize(static_cast<size_t>(count));
  if (bufferB.size() < static_cast<size_t>(count)) bufferB.resize(static_cast<size_t>(count));
  return {bufferA.data(), bufferB.data()};
}

// Sorts value/row pairs by value (no NaN among them). Large cross-sections use a radix sort on the
// order keys, which avoids the mispredicted branches of comparison sorting; equal values stay adjacent
// either way, which is all the ranks depend on.
void SortByValue(std::pair<double, int32_t>* pairs, int32_t count) {
  if (count < 256) {
    std::sort(pairs, pairs + count, [](const auto& x, const auto& y) { return x.first < y.first; });
    return;
  }
  auto [a, b] = KeyBuffers(count);
  for (int32_t p = 0; p < count; ++p) a[p] = {OrderKey(pairs[p].first), pairs[p].second};
  a = RadixSort(a, b, count);
  for (int32_t p = 0; p < count; ++p) pairs[p] = {FromOrderKey(a[p].key), a[p].row};
}

// Ranks a wide date in place (NaN stays NaN) on the order keys alone: -0.0 is keyed as 0.0, so that equal
// keys are exactly equal values and runs of ties need no value compared.
void RankWide(double* values, int32_t size) {
  auto [a, b] = KeyBuffers(size);
  int32_t count = 0;
  for (int32_t p = 0; p < size; ++p) {
    const double v = values[p];
    if (!std::isnan(v)) a[count++] = {OrderKey(v == 0 ? 0.0 : v), p};
  }
  if (count == 0) return;
  const auto* sorted = RadixSort(a, b, count);
  RankRuns(
      count, [sorted](int32_t p, int32_t q) { return sorted[p].key == sorted[q].key; },
      [&](int32_t p, double value) { values[sorted[p].row] = value; });
}

// The valid values of each date of a group, at valid + g * stride.
void CollectValid(double* const* values, const int32_t* sizes, int m, double* valid, size_t stride, int32_t* counts) {
  for (int g = 0; g < m; ++g) {
    double* out = valid + static_cast<size_t>(g) * stride;
    int32_t count = 0;
    for (int32_t p = 0; p < sizes[g]; ++p)
      if (!std::isnan(values[g][p])) out[count++] = values[g][p];
    counts[g] = count;
  }
}

// A group of dates' results in place of their values (NaN stays NaN).
void BroadcastGroup(CrossSectionKind kind, double* const* values, const int32_t* sizes, int m, Scratch& scratch) {
  int32_t counts[kGroup] = {};
  CollectValid(values, sizes, m, scratch.Values.Data(), scratch.Stride, counts);
  double s[kGroup];
  for (int g = 0; g < m; ++g) s[g] = Broadcast(kind, scratch.Values.Data() + static_cast<size_t>(g) * scratch.Stride, counts[g]);
  for (int g = 0; g < m; ++g) {
    if (counts[g] == 0) continue;
    for (int32_t p = 0; p < sizes[g]; ++p)
      if (!std::isnan(values[g][p])) values[g][p] = s[g];
  }
}

void RankGroup(double* const* values, const int32_t* sizes, int m, Scratch& scratch) {
  std::pair<double, int32_t>* pairs = scratch.Pairs.Data();
  for (int g = 0; g < m; ++g) {
    if (sizes[g] >= 256) {
      RankWide(values[g], sizes[g]);
      continue;
    }
    int32_t count = 0;
    for (int32_t p = 0; p < sizes[g]; ++p)
      if (!std::isnan(values[g][p])) pairs[count++] = {values[g][p], p};
    CrossSectionNode::FillJaggedRankBucket(values[g], pairs, count);
  }
}

// A per-date function applied to each date of a group.
template <class Fn>
auto EachDate(Fn fn) {
  return [fn](double* const* values, const int32_t* sizes, int m, Scratch& scratch) {
    for (int g = 0; g < m; ++g) fn(values[g], sizes[g], scratch);
  };
}

// ---- folds ----------------------------------------------------------------------------------------
// Mean, Std, Skew, Kurt and Zscore fold a date's values one at a time in entry order. They are computed
// for a stretch of dates at once: the instruments are visited in order, and each feeds its rows of the
// stretch to the running states of those dates. Every date sees its values in entry order through the
// operations of the Calc functions, so the results are theirs bit for bit; but rows are read and written
// in order, with no gather into buckets and no scatter back, and the dates of a stretch advance side by
// side, which the compiler vectorises.


bool Folds(CrossSectionKind kind) {
  return kind == CrossSectionKind::Mean || kind == CrossSectionKind::Std || kind == CrossSectionKind::Skew ||
         kind == CrossSectionKind::Kurt || kind == CrossSectionKind::Zscore;
}
// Skew and Kurt sum their moments about the mean in a second pass.
int FoldPasses(CrossSectionKind kind) {
  return kind == CrossSectionKind::Skew || kind == CrossSectionKind::Kurt ? 2 : 1;
}

// Running states, one array of a stretch's dates each: the count, the compensated sum and its
// compensation, the Welford mean and square sum; Skew and Kurt reuse the last two for their moments.
enum FoldState { kCount, kSum, kComp, kWMean, kM2, kFoldStates };

// Feeds v[0, m) to the states of dates o to o + m - 1 (NaN values are skipped), one date at a time.
void FoldAddScalar(CrossSectionKind kind, int pass, double* const* st, ptrdiff_t o, const double* v, int32_t m) {
  double* __restrict n = st[kCount] + o;
  double* __restrict s = st[kSum] + o;
  double* __restrict c = st[kComp] + o;
  double* __restrict w = st[kWMean] + o;
  double* __restrict q = st[kM2] + o;
  const bool sum = kind != CrossSectionKind::Std && pass == 0;
  const bool welford = kind == CrossSectionKind::Std || kind == CrossSectionKind::Zscore;
  if (pass == 1) {
    // s holds each date's mean by now.
    if (kind == CrossSectionKind::Skew) {
      for (int32_t k = 0; k < m; ++k) {
        const double x = v[k];
        const bool ok = x == x;
        const double d = x - s[k];
        const double s2 = w[k] + d * d, s3 = q[k] + (d * d) * d;
        w[k] = ok ? s2 : w[k];
        q[k] = ok ? s3 : q[k];
      }
    } else {
      for (int32_t k = 0; k < m; ++k) {
        const double x = v[k];
        const bool ok = x == x;
        const double e = (x - s[k]) * (x - s[k]);
        const double s2 = w[k] + e, s4 = q[k] + e * e;
        w[k] = ok ? s2 : w[k];
        q[k] = ok ? s4 : q[k];
      }
    }
    return;
  }
  if (sum && welford) {
    for (int32_t k = 0; k < m; ++k) {
      const double x = v[k];
      const bool ok = x == x;
      const double y = x - c[k];
      const double t = s[k] + y;
      const double r = (t - s[k]) - y;
      const double d = x - w[k];
      const double mean = d / (n[k] + 1.0) + w[k];
      const double m2 = std::fma(d, x - mean, q[k]);
      c[k] = ok ? (r == r ? r : 0.0) : c[k];
      s[k] = ok ? t : s[k];
      w[k] = ok ? mean : w[k];
      q[k] = ok ? m2 : q[k];
      n[k] = ok ? n[k] + 1.0 : n[k];
    }
  } else if (sum) {
    for (int32_t k = 0; k < m; ++k) {
      const double x = v[k];
      const bool ok = x == x;
      const double y = x - c[k];
      const double t = s[k] + y;
      const double r = (t - s[k]) - y;
      c[k] = ok ? (r == r ? r : 0.0) : c[k];
      s[k] = ok ? t : s[k];
      n[k] = ok ? n[k] + 1.0 : n[k];
    }
  } else {
    for (int32_t k = 0; k < m; ++k) {
      const double x = v[k];
      const bool ok = x == x;
      const double d = x - w[k];
      const double mean = d / (n[k] + 1.0) + w[k];
      const double m2 = std::fma(d, x - mean, q[k]);
      w[k] = ok ? mean : w[k];
      q[k] = ok ? m2 : q[k];
      n[k] = ok ? n[k] + 1.0 : n[k];
    }
  }
}

// After a pass over every instrument: the statistic of each of the dates (for Zscore the mean in kSum
// and the deviation in kWMean, NaN where it cannot scale; for the others the statistic in kSum).
void FoldFinish(CrossSectionKind kind, int pass, double* const* st, int32_t dates) {
  const double* n = st[kCount];
  double* s = st[kSum];
  double* w = st[kWMean];
  const double* q = st[kM2];
  for (int32_t b = 0; b < dates; ++b) {
    const double count = n[b];
    switch (kind) {
      case CrossSectionKind::Mean:
        s[b] = count <= 0 ? kNaN : s[b] / count;
        break;
      case CrossSectionKind::Std:
        s[b] = count < 2 ? kNaN : std::sqrt(q[b] / (count - 1));
        break;
      case CrossSectionKind::Zscore: {
        const double std = count < 2 ? kNaN : std::sqrt(q[b] / (count - 1));
        s[b] = count <= 0 ? kNaN : s[b] / count;
        w[b] = std::isfinite(std) && std != 0 ? std : kNaN;
        break;
      }
      case CrossSectionKind::Skew:
      case CrossSectionKind::Kurt:
        if (pass == 0) {
          s[b] = count <= 0 ? kNaN : s[b] / count;  // the mean; the moment sums start at 0
          w[b] = 0;
          st[kM2][b] = 0;
        } else if (kind == CrossSectionKind::Skew) {
          const double m2 = w[b] / count, m3 = q[b] / count;
          s[b] = count < 3 || m2 <= 0 ? kNaN : m3 / std::pow(m2, 1.5);
        } else {
          const double m2 = w[b] / count, m4 = q[b] / count;
          s[b] = count < 4 || m2 <= 0 ? kNaN : m4 / (m2 * m2) - 3;
        }
        break;
      default:
        break;
    }
  }
}

// out[0, m) from the values v[0, m) and the results of dates o to o + m - 1; a NaN value stays as it is.
void FoldWriteScalar(CrossSectionKind kind, double* const* st, ptrdiff_t o, const double* v, double* out, int32_t m) {
  const double* __restrict s = st[kSum] + o;
  if (kind == CrossSectionKind::Zscore) {
    const double* __restrict w = st[kWMean] + o;
    for (int32_t k = 0; k < m; ++k) {
      const double x = v[k];
      const double z = (x - s[k]) / w[k];
      out[k] = w[k] != w[k] ? kNaN : (x == x ? z : x);
    }
    return;
  }
  for (int32_t k = 0; k < m; ++k) out[k] = v[k] == v[k] ? s[k] : v[k];
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same operations on four dates at once (AVX2 with fused multiply-add); each lane rounds exactly as
// the scalar loop does.
__attribute__((target("avx2,fma"))) int32_t FoldAddWide(CrossSectionKind kind, int pass, double* const* st,
                                                       ptrdiff_t o, const double* v, int32_t m) {
  double* n = st[kCount] + o;
  double* s = st[kSum] + o;
  double* c = st[kComp] + o;
  double* w = st[kWMean] + o;
  double* q = st[kM2] + o;
  const bool sum = kind != CrossSectionKind::Std && pass == 0;
  const bool welford = kind == CrossSectionKind::Std || kind == CrossSectionKind::Zscore;
  const __m256d one = _mm256_set1_pd(1.0);
  const int32_t wide = m & ~3;
  for (int32_t k = 0; k < wide; k += 4) {
    const __m256d x = _mm256_loadu_pd(v + k);
    const __m256d ok = _mm256_cmp_pd(x, x, _CMP_ORD_Q);
    if (pass == 1) {
      const __m256d mean = _mm256_loadu_pd(s + k);
      const __m256d w0 = _mm256_loadu_pd(w + k), q0 = _mm256_loadu_pd(q + k);
      __m256d a, b;
      if (kind == CrossSectionKind::Skew) {
        const __m256d d = _mm256_sub_pd(x, mean);
        const __m256d dd = _mm256_mul_pd(d, d);
        a = _mm256_add_pd(w0, dd);
        b = _mm256_add_pd(q0, _mm256_mul_pd(dd, d));
      } else {
        const __m256d e = _mm256_mul_pd(_mm256_sub_pd(x, mean), _mm256_sub_pd(x, mean));
        a = _mm256_add_pd(w0, e);
        b = _mm256_add_pd(q0, _mm256_mul_pd(e, e));
      }
      _mm256_storeu_pd(w + k, _mm256_blendv_pd(w0, a, ok));
      _mm256_storeu_pd(q + k, _mm256_blendv_pd(q0, b, ok));
      continue;
    }
    const __m256d n0 = _mm256_loadu_pd(n + k);
    if (sum) {
      const __m256d s0 = _mm256_loadu_pd(s + k), c0 = _mm256_loadu_pd(c + k);
      const __m256d y = _mm256_sub_pd(x, c0);
      const __m256d t = _mm256_add_pd(s0, y);
      __m256d r = _mm256_sub_pd(_mm256_sub_pd(t, s0), y);
      r = _mm256_and_pd(r, _mm256_cmp_pd(r, r, _CMP_ORD_Q));  // NaN compensation: 0
      _mm256_storeu_pd(c + k, _mm256_blendv_pd(c0, r, ok));
      _mm256_storeu_pd(s + k, _mm256_blendv_pd(s0, t, ok));
    }
    if (welford) {
      const __m256d w0 = _mm256_loadu_pd(w + k), q0 = _mm256_loadu_pd(q + k);
      const __m256d d = _mm256_sub_pd(x, w0);
      const __m256d mean = _mm256_add_pd(_mm256_div_pd(d, _mm256_add_pd(n0, one)), w0);
      const __m256d m2 = _mm256_fmadd_pd(d, _mm256_sub_pd(x, mean), q0);
      _mm256_storeu_pd(w + k, _mm256_blendv_pd(w0, mean, ok));
      _mm256_storeu_pd(q + k, _mm256_blendv_pd(q0, m2, ok));
    }
    _mm256_storeu_pd(n + k, _mm256_add_pd(n0, _mm256_and_pd(one, ok)));
  }
  return wide;
}

__attribute__((target("avx2,fma"))) int32_t FoldWriteWide(CrossSectionKind kind, double* const* st, ptrdiff_t o,
                                                         const double* v, double* out, int32_t m) {
  const double* s = st[kSum] + o;
  const double* w = st[kWMean] + o;
  const __m256d nan = _mm256_set1_pd(kNaN);
  const int32_t wide = m & ~3;
  for (int32_t k = 0; k < wide; k += 4) {
    const __m256d x = _mm256_loadu_pd(v + k);
    const __m256d ok = _mm256_cmp_pd(x, x, _CMP_ORD_Q);
    const __m256d r = _mm256_loadu_pd(s + k);
    if (kind == CrossSectionKind::Zscore) {
      const __m256d sd = _mm256_loadu_pd(w + k);
      const __m256d z = _mm256_blendv_pd(x, _mm256_div_pd(_mm256_sub_pd(x, r), sd), ok);
      _mm256_storeu_pd(out + k, _mm256_blendv_pd(z, nan, _mm256_cmp_pd(sd, sd, _CMP_UNORD_Q)));
    } else {
      _mm256_storeu_pd(out + k, _mm256_blendv_pd(x, r, ok));
    }
  }
  return wide;
}

bool FoldsWide() {
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return wide;
}
#else
int32_t FoldAddWide(CrossSectionKind, int, double* const*, ptrdiff_t, const double*, int32_t) { return 0; }
int32_t FoldWriteWide(CrossSectionKind, double* const*, ptrdiff_t, const double*, double*, int32_t) { return 0; }
bool FoldsWide() { return false; }
#endif

void FoldAdd(CrossSectionKind kind, int pass, double* const* st, ptrdiff_t o, const double* v, int32_t m) {
  const int32_t done = m >= 4 && FoldsWide() ? FoldAddWide(kind, pass, st, o, v, m) : 0;
  FoldAddScalar(kind, pass, st, o + done, v + done, m - done);
}
void FoldWrite(CrossSectionKind kind, double* const* st, ptrdiff_t o, const double* v, double* out, int32_t m) {
  const int32_t done = m >= 4 && FoldsWide() ? FoldWriteWide(kind, st, o, v, out, m) : 0;
  FoldWriteScalar(kind, st, o + done, v + done, out + done, m - done);
}

// Rents the states of stretches of up to dates dates and points st at them.
struct FoldScratch {
  ScratchPool<double>::Lease Lease;
  double* St[kFoldStates];
  size_t Stride;
  explicit FoldScratch(int32_t dates)
      : Lease(ScratchPool<double>::Shared().Rent(static_cast<size_t>(std::max(dates, 1)) * kFoldStates)),
        Stride(static_cast<size_t>(std::max(dates, 1))) {
    for (int j = 0; j < kFoldStates; ++j) St[j] = Lease.Data() + static_cast<size_t>(j) * Stride;
  }
  void Clear(int32_t dates) {
    for (int j = 0; j < kFoldStates; ++j) std::fill(St[j], St[j] + dates, 0.0);
  }
};

// Union panel: stretches of consecutive dates, every row holding each of them.
MatrixPtr FoldUnionPanel(const std::vector<const double*>& in, int32_t length, CrossSectionKind kind) {
  const size_t n = in.size();
  PanelBuffer out = CrossSectionNode::AllocateMatrix(n, length, false);
  const int64_t total = static_cast<int64_t>(n) * length;
  const int32_t tile = static_cast<int32_t>(
      std::clamp<int64_t>(WorkspaceJaggedCrossSectionLayout::BlockEntries(total) / std::max<int64_t>(n, 1), 32, 4096));
  const size_t tiles = (static_cast<size_t>(std::max(length, 0)) + static_cast<size_t>(tile) - 1) / static_cast<size_t>(tile);
  const int passes = FoldPasses(kind);
  ForParts(tiles, total, [&](size_t tb, size_t te) {
    FoldScratch scratch(tile);
    for (size_t t = tb; t < te; ++t) {
      const int32_t i0 = static_cast<int32_t>(t) * tile;
      const int32_t m = std::min(tile, length - i0);
      scratch.Clear(m);
      for (int pass = 0; pass < passes; ++pass) {
        for (size_t k = 0; k < n; ++k) {
          if (k + kAhead < n) Prefetch(in[k + kAhead] + i0, m);
          FoldAdd(kind, pass, scratch.St, 0, in[k] + i0, m);
        }
        FoldFinish(kind, pass, scratch.St, m);
      }
      for (size_t k = 0; k < n; ++k) {
        if (k + kAhead < n) Prefetch(in[k + kAhead] + i0, m);
        FoldWrite(kind, scratch.St, 0, in[k] + i0, out.Row(k) + i0, m);
      }
    }
  });
  return out.Finish();
}

// Jagged panel: the layout's blocks of buckets. An instrument that lists every bucket of its stretch once
// feeds its rows as they are; any other one run by run, each run's last row standing for it.
MatrixPtr FoldJaggedPanel(const WorkspaceJaggedCrossSectionLayout::Layout& layout,
                          const std::vector<const double*>& in, CrossSectionKind kind) {
  PanelBuffer panel = CrossSectionNode::AllocateJaggedMatrix(*layout.Datas, layout.EntryCount() == 0);
  if (layout.EntryCount() == 0) return panel.Finish();
  const size_t n = in.size();
  int32_t widest = 1;
  for (int32_t c = 0; c < layout.BlockCount(); ++c)
    widest = std::max(widest, layout.BlockBuckets[static_cast<size_t>(c) + 1] - layout.BlockBuckets[static_cast<size_t>(c)]);
  const int passes = FoldPasses(kind);
  ForParts(static_cast<size_t>(layout.BlockCount()), static_cast<int64_t>(layout.EntryCount()),
           [&](size_t cb, size_t ce) {
             FoldScratch scratch(widest);
             for (size_t c = cb; c < ce; ++c) {
               const int32_t b0 = layout.BlockBuckets[c], b1 = layout.BlockBuckets[c + 1];
               const int32_t* first = layout.BlockRows(static_cast<int32_t>(c));
               const int32_t* last = layout.BlockRows(static_cast<int32_t>(c) + 1);
               // Calls fn(bucket - b0, value, run start, run end) for each run of instrument i in the block.
               const auto eachRun = [&](size_t i, auto&& fn) {
                 ForEachRunInBlock(layout, i, b0, b1, first[i], last[i], [&](int32_t b, int32_t, int32_t k, int32_t j) {
                   fn(b - b0, in[i][j - 1], k, j);
                 });
               };
               scratch.Clear(b1 - b0);
               for (int pass = 0; pass < passes; ++pass) {
                 for (size_t i = 0; i < n; ++i) {
                   if (const size_t j = i + kAhead; j < n) Prefetch(in[j] + first[j], last[j] - first[j]);
                   const int32_t fb = layout.FirstBucket[i];
                   if (fb >= 0) {
                     FoldAdd(kind, pass, scratch.St, fb + first[i] - b0, in[i] + first[i], last[i] - first[i]);
                     continue;
                   }
                   eachRun(i, [&](int32_t b, double v, int32_t, int32_t) { FoldAdd(kind, pass, scratch.St, b, &v, 1); });
                 }
                 FoldFinish(kind, pass, scratch.St, b1 - b0);
               }
               for (size_t i = 0; i < n; ++i) {
                 if (const size_t j = i + kAhead; j < n) {
                   Prefetch(in[j] + first[j], last[j] - first[j]);
                   Prefetch(panel.Row(j) + first[j], last[j] - first[j]);
                 }
                 const int32_t fb = layout.FirstBucket[i];
                 double* dst = panel.Row(i);
                 if (fb >= 0) {
                   FoldWrite(kind, scratch.St, fb + first[i] - b0, in[i] + first[i], dst + first[i], last[i] - first[i]);
                   continue;
                 }
                 eachRun(i, [&](int32_t b, double v, int32_t start, int32_t end) {
                   double r;
                   FoldWrite(kind, scratch.St, b, &v, &r, 1);
                   std::fill(dst + start, dst + end, r);
                 });
               }
             }
           });
  return panel.Finish();
}

// The shared order of both node classes: cached jagged panel, new jagged panel, cached union panel,
// new union panel, and the uncached current-only form.
template <class JaggedForm, class PanelForm, class CurrentForm>
Series EvaluateCrossSection(EvalContext& context, const Node& x, CrossSectionEval::NodeCaches& caches,
                            JaggedForm&& jagged, PanelForm&& panelForm, CurrentForm&& currentOnly) {
  DoubleArray row;
  if (CrossSectionEval::TryGetJaggedPanel(caches.JaggedPanel, context, row)) return Series::From(row);
  CrossSectionEval::JaggedSnapshot js;
  if (CrossSectionEval::TryBuildJaggedSnapshot(context, x, js)) {
    MatrixPtr panel = jagged(*js.Layout, *js.Rows);
    CrossSectionEval::SetJaggedPanel(caches.JaggedPanel, context, js.Layout, panel);
    return Series::From((*panel)[static_cast<size_t>(js.CurrentIndex)]);
  }
  if (CrossSectionEval::TryGetPanel(caches.Panel, context, row)) return Series::From(row);
  CrossSectionEval::Snapshot snapshot = CrossSectionEval::BuildSnapshot(context, x, caches.Snapshot);
  std::shared_ptr<const std::vector<std::string>> names;
  if (CrossSectionEval::TryPrepareWorkspacePanelStore(context, snapshot.Rows->size(), names)) {
    MatrixPtr panel = panelForm(*snapshot.Rows, context.Length());
    CrossSectionEval::SetPanel(caches.Panel, context, names, panel);
    return Series::From((*panel)[static_cast<size_t>(snapshot.CurrentRow)]);
  }
  return Series::From(currentOnly(*snapshot.Rows, snapshot.CurrentRow, context.Length()));
}

}  // namespace

// ---- statistics -------------------------------------------------------------------------------------

double CrossSectionNode::CalcMean(const double* values, int32_t count) {
  if (count <= 0) return kNaN;
  double sum = 0, c = 0;
  for (int32_t i = 0; i < count; ++i) {
    const double y = values[i] - c;
    const double t = sum + y;
    c = (t - sum) - y;
    if (std::isnan(c)) c = 0;  // an infinite sum stays infinite instead of turning NaN
    sum = t;
  }
  return sum / count;
}

double CrossSectionNode::CalcStd(const double* values, int32_t count) {
  if (count < 2) return kNaN;
  double mean = 0, m2 = 0;
  for (int32_t i = 0; i < count; ++i) {
    const double v = values[i];
    const double d = v - mean;
    mean = d / (i + 1) + mean;
    m2 = std::fma(d, v - mean, m2);
  }
  return std::sqrt(m2 / (count - 1));
}

double CrossSectionNode::CalcSkew(const double* values, int32_t count) {
  if (count < 3) return kNaN;
  const double mean = CalcMean(values, count);
  double s2 = 0, s3 = 0;
  for (int32_t i = 0; i < count; ++i) {
    const double d = values[i] - mean;
    s2 += d * d;
    s3 += (d * d) * d;
  }
  const double m2 = s2 / count, m3 = s3 / count;
  if (m2 <= 0) return kNaN;
  return m3 / std::pow(m2, 1.5);
}

double CrossSectionNode::CalcKurt(const double* values, int32_t count) {
  if (count < 4) return kNaN;
  const double mean = CalcMean(values, count);
  double s2 = 0, s4 = 0;
  for (int32_t i = 0; i < count; ++i) {
    const double q = (values[i] - mean) * (values[i] - mean);
    s2 += q;
    s4 += q * q;
  }
  const double m2 = s2 / count, m4 = s4 / count;
  if (m2 <= 0) return kNaN;
  return m4 / (m2 * m2) - 3;
}

double CrossSectionNode::CalcMedian(double* values, int32_t count) {
  if (count <= 0) return kNaN;
  const int32_t mid = count / 2;
  std::nth_element(values, values + mid, values + count);
  if (count % 2 == 1) return values[mid];
  const double lower = *std::max_element(values, values + mid);
  return (lower + values[mid]) * 0.5;
}

double CrossSectionNode::CalcRank(const double* values, int32_t count, double x) {
  if (std::isnan(x) || count <= 0) return kNaN;
  int64_t less = 0, equal = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (values[i] < x) ++less;
    else if (values[i] == x) ++equal;
  }
  return (static_cast<double>(less) + static_cast<double>(equal + 1) * 0.5) / count;
}

double CrossSectionNode::CalcZscore(const double* values, int32_t count, double x) {
  if (std::isnan(x) || count <= 0) return kNaN;
  double mean, std;
  if (!ZscoreMoments(values, count, mean, std)) return kNaN;
  return (x - mean) / std;
}

// ---- union forms ------------------------------------------------------------------------------------

PanelBuffer CrossSectionNode::AllocateMatrix(size_t rowCount, int32_t length, bool fillNaN) {
  return PanelBuffer(std::vector<int32_t>(rowCount, length), fillNaN);
}

PanelBuffer CrossSectionNode::AllocateJaggedMatrix(const std::vector<FactorDataPtr>& datas, bool fillNaN) {
  std::vector<int32_t> lengths;
  lengths.reserve(datas.size());
  for (const auto& d : datas) lengths.push_back(d->Length());
  return PanelBuffer(lengths, fillNaN);
}

namespace {
std::atomic<int64_t> parallelMinValues{CrossSectionEval::kParallelMinValues};
}

int64_t CrossSectionNode::ParallelMinValues() { return parallelMinValues.load(std::memory_order_relaxed); }
void CrossSectionNode::SetParallelMinValues(int64_t values) {
  parallelMinValues.store(values, std::memory_order_relaxed);
}

MatrixPtr CrossSectionNode::EvaluatePanel(const Matrix& rows, int32_t length, CrossSectionKind kind) {
  switch (kind) {
    case CrossSectionKind::Rank:
      return EvaluatePanelRank(rows, length);
    case CrossSectionKind::Zscore:
      return EvaluatePanelZscore(rows, length);
    case CrossSectionKind::Mean:
    case CrossSectionKind::Std:
    case CrossSectionKind::Skew:
    case CrossSectionKind::Kurt:
    case CrossSectionKind::Median:
      return EvaluatePanelBroadcast(rows, length, kind);
  }
  throw ArgumentOutOfRangeError("kind");
}

MatrixPtr CrossSectionNode::EvaluatePanelRank(const Matrix& rows, int32_t length) {
  const auto in = UnionRows(rows, length);
  const size_t n = in.size();
  PanelBuffer out = AllocateMatrix(n, length, false);
  ForEachDate(in, length, out, RankGroup);
  return out.Finish();
}

MatrixPtr CrossSectionNode::EvaluatePanelBroadcast(const Matrix& rows, int32_t length, CrossSectionKind statistic) {
  if (statistic == CrossSectionKind::Rank || statistic == CrossSectionKind::Zscore) throw ArgumentOutOfRangeError("kind");
  CheckKind(statistic);
  const auto in = UnionRows(rows, length);
  if (Folds(statistic)) return FoldUnionPanel(in, length, statistic);
  const size_t n = in.size();
  PanelBuffer out = AllocateMatrix(n, length, false);
  ForEachDate(in, length, out, [statistic](double* const* values, const int32_t* sizes, int m, Scratch& scratch) {
    BroadcastGroup(statistic, values, sizes, m, scratch);
  });
  return out.Finish();
}

MatrixPtr CrossSectionNode::EvaluatePanelZscore(const Matrix& rows, int32_t length) {
  const auto in = UnionRows(rows, length);
  return FoldUnionPanel(in, length, CrossSectionKind::Zscore);
}

DoubleArray CrossSectionNode::EvaluateCurrentOnly(const Matrix& rows, int32_t currentRow, int32_t length,
                                                  CrossSectionKind kind) {
  CheckKind(kind);
  const auto in = UnionRows(rows, length);
  if (currentRow < 0 || static_cast<size_t>(currentRow) >= in.size()) throw ArgumentOutOfRangeError("currentRow");
  const size_t n = in.size();
  double* result;
  DoubleArray out = DoubleArray::Allocate(length, result);
  std::vector<double> valid(std::max<size_t>(n, 1));
  for (int32_t i = 0; i < length; ++i) {
    int32_t count = 0;
    for (size_t k = 0; k < n; ++k) {
      const double v = in[k][i];
      if (!std::isnan(v)) valid[static_cast<size_t>(count++)] = v;
    }
    const double x = in[static_cast<size_t>(currentRow)][i];
    if (std::isnan(x)) {
      result[i] = kNaN;
    } else if (kind == CrossSectionKind::Rank) {
      result[i] = CalcRank(valid.data(), count, x);
    } else if (kind == CrossSectionKind::Zscore) {
      result[i] = CalcZscore(valid.data(), count, x);
    } else {
      result[i] = Broadcast(kind, valid.data(), count);
    }
  }
  return out;
}

// ---- jagged form ------------------------------------------------------------------------------------

void CrossSectionNode::FillJaggedRankBucket(double* results, std::pair<double, int32_t>* valid, int32_t count) {
  SortByValue(valid, count);
  RankSorted(valid, count, [&](int32_t position, double r) { results[position] = r; });
}

MatrixPtr CrossSectionNode::EvaluateJaggedPanel(const Layout& layout, const Matrix& rows, CrossSectionKind kind) {
  CheckKind(kind);
  const auto in = JaggedRows(layout, rows);
  if (Folds(kind)) return FoldJaggedPanel(layout, in, kind);
  switch (kind) {
    case CrossSectionKind::Rank:
      return ForEachBucket(layout, in, RankGroup);
    default:
      return ForEachBucket(layout, in, [kind](double* const* values, const int32_t* sizes, int m, Scratch& scratch) {
        BroadcastGroup(kind, values, sizes, m, scratch);
      });
  }
}

// ---- node -------------------------------------------------------------------------------------------

CrossSectionNode::CrossSectionNode(NodePtr x, CrossSectionKind kind) : x_(std::move(x)), kind_(kind) {
  if (!x_) throw ArgumentNullError("x");
}

void CrossSectionNode::CollectFields(CaseInsensitiveSet& fields) const { x_->CollectFields(fields); }
WindowPair CrossSectionNode::GetExtendedWindowSize() const { return x_->GetExtendedWindowSize(); }

Series CrossSectionNode::EvaluateCore(EvalContext& context) const {
  const CrossSectionKind kind = kind_;
  return EvaluateCrossSection(
      context, *x_, caches_, [kind](const Layout& l, const Matrix& rows) { return EvaluateJaggedPanel(l, rows, kind); },
      [kind](const Matrix& rows, int32_t length) { return EvaluatePanel(rows, length, kind); },
      [kind](const Matrix& rows, int32_t current, int32_t length) {
        return EvaluateCurrentOnly(rows, current, length, kind);
      });
}

// ---- scale ------------------------------------------------------------------------------------------

CrossSectionScaleNode::CrossSectionScaleNode(NodePtr x, double target) : x_(std::move(x)), target_(target) {
  if (!x_) throw ArgumentNullError("x");
}

void CrossSectionScaleNode::CollectFields(CaseInsensitiveSet& fields) const { x_->CollectFields(fields); }
WindowPair CrossSectionScaleNode::GetExtendedWindowSize() const { return x_->GetExtendedWindowSize(); }

MatrixPtr CrossSectionScaleNode::EvaluatePanel(const Matrix& rows, int32_t length, double target) {
  const auto in = UnionRows(rows, length);
  const size_t n = in.size();
  PanelBuffer out = CrossSectionNode::AllocateMatrix(n, length, false);
  ForEachDate(in, length, out, EachDate([n, target](double* values, int32_t, Scratch&) {
    double sum = 0;
    for (size_t k = 0; k < n; ++k)
      if (!std::isnan(values[k])) sum = std::fabs(values[k]) + sum;
    const double factor = target / sum;
    for (size_t k = 0; k < n; ++k) values[k] = std::isnan(values[k]) || sum == 0 ? kNaN : factor * values[k];
  }));
  return out.Finish();
}

DoubleArray CrossSectionScaleNode::EvaluateCurrentOnly(const Matrix& rows, int32_t currentRow, int32_t length,
                                                       double target) {
  const auto in = UnionRows(rows, length);
  if (currentRow < 0 || static_cast<size_t>(currentRow) >= in.size()) throw ArgumentOutOfRangeError("currentRow");
  double* result;
  DoubleArray out = DoubleArray::Allocate(length, result);
  for (int32_t i = 0; i < length; ++i) {
    double sum = 0;
    for (const double* r : in) {
      const double v = r[i];
      if (!std::isnan(v)) sum = std::fabs(v) + sum;
    }
    const double x = in[static_cast<size_t>(currentRow)][i];
    result[i] = std::isnan(x) || sum == 0 ? kNaN : (target * x) / sum;
  }
  return out;
}

MatrixPtr CrossSectionScaleNode::EvaluateJaggedPanel(const Layout& layout, const Matrix& rows, double target) {
  const auto in = JaggedRows(layout, rows);
  return ForEachBucket(layout, in, EachDate([target](double* values, int32_t size, Scratch&) {
    double sum = 0;
    for (int32_t p = 0; p < size; ++p)
      if (!std::isnan(values[p])) sum = std::fabs(values[p]) + sum;
    if (sum == 0) {
      std::fill(values, values + size, kNaN);
      return;
    }
    for (int32_t p = 0; p < size; ++p)
      if (!std::isnan(values[p])) values[p] = (target * values[p]) / sum;
  }));
}

Series CrossSectionScaleNode::EvaluateCore(EvalContext& context) const {
  const double target = target_;
  return EvaluateCrossSection(
      context, *x_, caches_,
      [target](const Layout& l, const Matrix& rows) { return EvaluateJaggedPanel(l, rows, target); },
      [target](const Matrix& rows, int32_t length) { return EvaluatePanel(rows, length, target); },
      [target](const Matrix& rows, int32_t current, int32_t length) {
        return EvaluateCurrentOnly(rows, current, length, target);
      });
}

}  // namespace vantor
