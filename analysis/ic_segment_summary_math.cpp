/*
 * Turns per-date metric series into one summary row per time segment, or a single total row when
 * no segments are given. Build drives the work: it sorts dates into segment buckets, obtains each
 * date's summary inputs, computes the rank autocorrelation of neighbouring dates in parallel, then
 * folds the series over each bucket's date positions. The series helpers skip non-finite entries,
 * so a gap in one series does not spoil a row. Many of them return NaN when nothing usable is
 * left, while the volatilities, correlations and monotonicity scores fall back to 0. Parallel
 * loops write only to slots owned by one iteration or chunk, and totals are added up serially
 * afterwards.
 */
#include "analysis/ic_segment_summary_math.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "analysis/ic_sort.h"
#include "analysis/qcut_math.h"
#include "analysis/stats_math.h"
#include "core/scratch_pool.h"

namespace vantor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kUnixEpochTicks = DateTime::kUnixEpochTicks;

// Rejects NaN, infinite, zero and negative annualization factors. The callers choose their own
// fallback: return and Sharpe give NaN, both volatilities give 0.
bool ValidA(double A) { return std::isfinite(A) && A > 0; }

// Instrument -> earlier-date factor, by an array over the instrument numbers when they are small and
// non-negative, else by a hash map. One per worker chunk; entries are stamped so a reset costs nothing.
class InstrumentMap {
 public:
  // A size of 0 selects the hash map for the whole life of the object. A positive size must exceed
  // every instrument number that will be added.
  explicit InstrumentMap(int64_t arraySize) {
    if (arraySize > 0) {
      values_.resize(static_cast<size_t>(arraySize));
      stamps_.assign(static_cast<size_t>(arraySize), 0);
    }
  }
  // Raising the epoch makes every old stamp stale at once, so the value array needs no clearing.
  // Pointers handed out by Find must not be used after this call.
  void Reset() {
    if (!stamps_.empty()) ++epoch_;
    hash_.clear();
    size_ = 0;
  }
  bool UsesArray() const { return !stamps_.empty(); }
  // First insertion wins.
  void TryAdd(int32_t instrument, double value) {
    // The array branch indexes without a range check and relies on the size having been derived
    // from the same instrument lists. Find does check the range, so looking up a number outside
    // the array just misses.
    if (UsesArray()) {
      uint32_t& s = stamps_[static_cast<size_t>(instrument)];
      if (s == epoch_) return;
      s = epoch_;
      values_[static_cast<size_t>(instrument)] = value;
      ++size_;
    } else if (hash_.emplace(instrument, value).second) {
      ++size_;
    }
  }
  const double* Find(int32_t instrument) const {
    if (UsesArray()) {
      if (instrument < 0 || static_cast<size_t>(instrument) >= stamps_.size()) return nullptr;
      return stamps_[static_cast<size_t>(instrument)] == epoch_ ? &values_[static_cast<size_t>(instrument)] : nullptr;
    }
    auto it = hash_.find(instrument);
    return it == hash_.end() ? nullptr : &it->second;
  }
  int64_t Size() const { return size_; }

 private:
  std::vector<double> values_;
  std::vector<uint32_t> stamps_;
  // Starts above the initial stamp of 0, so a new map is empty even before the first Reset.
  uint32_t epoch_ = 1;
  std::unordered_map<int32_t, double> hash_;
  // Counts distinct instruments in both modes; duplicates that TryAdd ignores are not counted.
  int64_t size_ = 0;
};

// Rank correlation of two dates over the instruments they share, with finite factors on both
// sides. A repeated instrument keeps its first finite value on the earlier date, while each of its
// entries on the current date forms a pair of its own.
double PairwiseWithMap(const std::vector<double>& prevFactors, const std::vector<int32_t>& prevInstruments,
                       const std::vector<double>& curFactors, const std::vector<int32_t>& curInstruments,
                       InstrumentMap& map, std::vector<double>& xs, std::vector<double>& ys) {
  // Factor and instrument lists may differ in length; entries beyond the shorter one have no
  // partner and are left out.
  const size_t c1 = std::min(prevInstruments.size(), prevFactors.size());
  const size_t c2 = std::min(curInstruments.size(), curFactors.size());
  if (!(c1 > 1 && c2 > 1)) return kNaN;
  map.Reset();
  for (size_t k = 0; k < c1; ++k) {
    if (std::isfinite(prevFactors[k])) map.TryAdd(prevInstruments[k], prevFactors[k]);
  }
  if (map.Size() < 2) return kNaN;
  xs.clear();
  ys.clear();
  for (size_t k = 0; k < c2; ++k) {
    if (!std::isfinite(curFactors[k])) continue;
    if (const double* prev = map.Find(curInstruments[k])) {
      xs.push_back(*prev);
      ys.push_back(curFactors[k]);
    }
  }
  // NaN here means the dates have too little in common, and the averaging callers skip it.
  // Spearman would answer 0 for so few pairs, which would pull the average towards zero.
  if (xs.size() <= 1) return kNaN;
  return IcSegmentSummaryMath::Spearman(xs, ys);
}

// Scratch of one worker for the order walks.
struct WalkScratch {
  // pairPrev holds the earlier-date position of each pair, multiplicity counts the pairs that use
  // each earlier position, and curMember maps a current position to its pair number, or -1 when it
  // has none.
  std::vector<int32_t> pairPrev, multiplicity, curMember;
  // rx and ry are indexed by pair, prevRank by earlier-date position. Only prevRank entries with a
  // non-zero multiplicity are fresh; the rest may be left over from a previous call.
  std::vector<double> prevRank, rx, ry;
};

// Average ranks over the members of a sorted walk: a member e stands for weight(e) positions; each run
// of equal values over positions j..i-1 gets (j + i - 1) * 0.5 + 1, the rank a sort of the members'
// values would give.
template <class Weight, class Assign>
void RanksByWalk(const double* values, const std::vector<int32_t>& order, size_t limit, const Weight& weight,
                 const Assign& assign) {
  // Number of weighted positions already ranked. It differs from k because non-members take no
  // position and a member can stand for several.
  int64_t position = 0;
  size_t k = 0;
  const size_t n = order.size();
  while (k < n) {
    const int32_t e = order[k];
    // The limit test has to come first: order covers the whole factor list, while the arrays
    // behind weight hold only limit entries.
    if (static_cast<size_t>(e) >= limit || weight(e) == 0) {
      ++k;
      continue;
    }
    const double v = values[e];
    // The run: members with the same value; non-members inside it are skipped.
    size_t end = k;
    int64_t count = 0;
    while (end < n) {
      const int32_t x = order[end];
      if (static_cast<size_t>(x) < limit && weight(x) != 0) {
        // Plain inequality is enough to end a run because both callers give non-finite values a
        // weight of 0, so no NaN gets compared here.
        if (values[x] != v) break;
        count += weight(x);
      }
      ++end;
    }
    // With position 2 and count 3 the run fills ranks 3, 4 and 5, and the formula gives (2 + 2 + 3
    // - 1) * 0.5 + 1 = 4, their mean.
    const double rank = static_cast<double>(position + position + count - 1) * 0.5 + 1;
    for (size_t j = k; j < end; ++j) {
      const int32_t x = order[j];
      if (static_cast<size_t>(x) < limit && weight(x) != 0) assign(x, rank);
    }
    position += count;
    k = end;
  }
}

// Gives the rank correlation of PairwiseWithMap without sorting, by walking orders that already
// exist. Each order must be a full permutation of its factor list's positions, sorted by those
// same values; otherwise runs of equal values break apart or some pairs get no rank.
double PairwiseByOrders(const std::vector<double>& prevFactors, const std::vector<int32_t>& prevInstruments,
                        const std::vector<int32_t>& prevOrder, const std::vector<double>& curFactors,
                        const std::vector<int32_t>& curInstruments, const std::vector<int32_t>& curOrder,
                        InstrumentMap& map, WalkScratch& w) {
  const size_t c1 = std::min(prevInstruments.size(), prevFactors.size());
  const size_t c2 = std::min(curInstruments.size(), curFactors.size());
  if (!(c1 > 1 && c2 > 1)) return kNaN;
  map.Reset();
  for (size_t k = 0; k < c1; ++k) {
    // The map stores the earlier position instead of the factor, so the rank can be fetched by
    // position later. A double holds these positions exactly, and they are cast back on lookup.
    if (std::isfinite(prevFactors[k])) map.TryAdd(prevInstruments[k], static_cast<double>(k));
  }
  if (map.Size() < 2) return kNaN;
  w.pairPrev.clear();
  w.multiplicity.assign(c1, 0);
  w.curMember.assign(c2, -1);
  for (size_t k = 0; k < c2; ++k) {
    if (!std::isfinite(curFactors[k])) continue;
    if (const double* prev = map.Find(curInstruments[k])) {
      const int32_t p = static_cast<int32_t>(*prev);
      w.curMember[k] = static_cast<int32_t>(w.pairPrev.size());
      w.pairPrev.push_back(p);
      // An earlier entry matched by several current entries must count as that many tied values.
      // If A (1.0) is matched twice and B (2.0) once, the paired values are 1, 1, 2: A with weight
      // 2 gets rank 1.5 and B gets rank 3.
      ++w.multiplicity[static_cast<size_t>(p)];
    }
  }
  const size_t m = w.pairPrev.size();
  if (m <= 1) return kNaN;
  // Sizing without clearing is enough: each pair has exactly one current position, and the walk
  // over curOrder reaches it and writes its ry slot.
  w.rx.resize(m);
  w.ry.resize(m);
  w.prevRank.resize(c1);
  RanksByWalk(curFactors.data(), curOrder, c2, [&](int32_t e) { return w.curMember[static_cast<size_t>(e)] >= 0 ? 1 : 0; },
              [&](int32_t e, double r) { w.ry[static_cast<size_t>(w.curMember[static_cast<size_t>(e)])] = r; });
  RanksByWalk(prevFactors.data(), prevOrder, c1, [&](int32_t e) { return w.multiplicity[static_cast<size_t>(e)]; },
              [&](int32_t e, double r) { w.prevRank[static_cast<size_t>(e)] = r; });
  // Spreads the earlier-date ranks over the pairs, so that rx and ry line up pair by pair before
  // they are correlated.
  for (size_t j = 0; j < m; ++j) w.rx[j] = w.prevRank[static_cast<size_t>(w.pairPrev[j])];
  return IcSegmentSummaryMath::Pearson(w.rx.data(), w.ry.data(), static_cast<int32_t>(m));
}

// The array size for instrument numbers in [0, max], or 0 when a hash map is the better choice.
int64_t InstrumentArraySize(const std::vector<const std::vector<int32_t>*>& lists, IcSegmentSummaryMath::Positions I) {
  // These start values also cover the case of no instruments at all: hi stays -1 and the function
  // returns 0.
  int32_t lo = std::numeric_limits<int32_t>::max(), hi = -1;
  size_t longest = 0;
  for (int32_t d : I) {
    const auto& l = *lists[static_cast<size_t>(d)];
    longest = std::max(longest, l.size());
    for (int32_t v : l) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // A single negative number rules out the array for the whole set, since TryAdd uses the number
  // directly as an index.
  if (hi < 0 || lo < 0) return 0;
  // Widened before adding 1, because the largest int32 value would overflow.
  const int64_t size = static_cast<int64_t>(hi) + 1;
  // Limits memory for sparse numbering. With a longest list of 10000 the limit is 80000 slots, so
  // a highest number of 79999 still gets an array and 80000 gets the hash map; for short lists the
  // floor of 65536 applies.
  return size <= std::max<int64_t>(65536, 8 * static_cast<int64_t>(longest)) ? size : 0;
}

// Number of distinct canonical keys.
int64_t CountDistinctKeys(const uint64_t* keys, size_t begin, size_t end, std::vector<uint64_t>& table) {
  // The table is an open-addressing hash set with linear probing. Its capacity is a power of two
  // of at least twice the key count, so 20 keys give 64 slots; half or more stay free, which
  // guarantees that the probe loop ends.
  const size_t n = end - begin;
  if (n == 0) return 0;
  size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  table.assign(cap, 0);  // key 0 (NaN) never occurs here: it marks a free slot
  int64_t distinct = 0;
  const size_t mask = cap - 1;
  for (size_t i = begin; i < end; ++i) {
    uint64_t key = keys[i];
    // Keys of one partition share the top bits of the product used for partitioning. A different
    // multiplier here keeps that shared pattern from crowding them into the same slots.
    size_t h = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (true) {
      if (table[h] == 0) {
        table[h] = key;
        ++distinct;
        break;
      }
      if (table[h] == key) break;
      // The mask wraps the probe from the last slot to the first.
      h = (h + 1) & mask;
    }
  }
  return distinct;
}

}  // namespace

// The start is inclusive and the end exclusive, so two segments that meet at a date do not both
// claim it. A missing bound leaves that side open.
bool IcSegmentSummaryMath::InSegmentRange(DateTime d, const std::optional<DateTime>& start,
                                          const std::optional<DateTime>& end) {
  if (start && d.Ticks < start->Ticks) return false;
  if (end && !(d.Ticks < end->Ticks)) return false;
  return true;
}

// Buckets keep the order of the segments, and their indexes ascend in date position. Overlapping
// segments can share dates, and a segment that matches no date still gets an empty bucket, and
// therefore a row.
std::vector<IcSegmentSummaryMath::SegmentBucket> IcSegmentSummaryMath::CreateSegmentBuckets(
    std::span<const DateTime> dates, const std::optional<std::vector<IcTimeSegment>>* segments) {
  std::vector<SegmentBucket> buckets;
  const int32_t n = static_cast<int32_t>(dates.size());
  if (segments != nullptr && *segments && !(*segments)->empty()) {
    for (const IcTimeSegment& s : **segments) {
      SegmentBucket b{s.Name.value_or(std::string()), s.Start, s.End, {}};
      for (int32_t d = 0; d < n; ++d) {
        if (InSegmentRange(dates[static_cast<size_t>(d)], s.Start, s.End)) b.Indexes.push_back(d);
      }
      buckets.push_back(std::move(b));
    }
  } else {
    SegmentBucket b{"total_summary", std::nullopt, std::nullopt, {}};
    b.Indexes.resize(static_cast<size_t>(n));
    for (int32_t d = 0; d < n; ++d) b.Indexes[static_cast<size_t>(d)] = d;
    buckets.push_back(std::move(b));
  }
  return buckets;
}

// The short leg is the lowest group with a finite return on the date and the long leg the highest.
// Returns of NaN, 0.01, 0.03 give short 0.01 and long 0.03; with one finite group both legs are
// equal.
bool IcSegmentSummaryMath::TryGetQuantileLegs(const std::vector<Series>& groupReturns, int32_t date, double& longValue,
                                              double& shortValue) {
  int32_t first = -1, last = -1;
  for (int32_t g = 0; g < static_cast<int32_t>(groupReturns.size()); ++g) {
    if (!std::isfinite(groupReturns[static_cast<size_t>(g)][static_cast<size_t>(date)])) continue;
    if (first < 0) first = g;
    last = g;
  }
  if (first < 0) {
    longValue = shortValue = kNaN;
    return false;
  }
  longValue = groupReturns[static_cast<size_t>(last)][static_cast<size_t>(date)];
  shortValue = groupReturns[static_cast<size_t>(first)][static_cast<size_t>(date)];
  return true;
}

void IcSegmentSummaryMath::BuildQuantilePortfolioSeries(int32_t count, const std::vector<Series>& groupReturns,
                                                        std::vector<double>& longLeg, std::vector<double>& shortLeg) {
  longLeg.assign(static_cast<size_t>(count), kNaN);
  shortLeg.assign(static_cast<size_t>(count), kNaN);
  // The result flag can be ignored because a failed call sets both legs to NaN. Each group series
  // must hold at least count entries.
  for (int32_t d = 0; d < count; ++d) TryGetQuantileLegs(groupReturns, d, longLeg[d], shortLeg[d]);
}

int32_t IcSegmentSummaryMath::CountFinite(Series s, Positions I) {
  int32_t c = 0;
  for (int32_t d : I) c += std::isfinite(s[static_cast<size_t>(d)]) ? 1 : 0;
  return c;
}

// Averages over the finite entries only, so missing dates lower the divisor instead of counting as
// zero.
double IcSegmentSummaryMath::Mean(Series s, Positions I) {
  double sum = 0;
  int64_t c = 0;
  for (int32_t d : I) {
    double v = s[static_cast<size_t>(d)];
    if (!std::isfinite(v)) continue;
    sum += v;
    ++c;
  }
  return c == 0 ? kNaN : sum / static_cast<double>(c);
}

// The flag separates a true sum of 0 from a segment without finite entries, which gives NaN.
double IcSegmentSummaryMath::Sum(Series s, Positions I) {
  double sum = 0;
  bool any = false;
  for (int32_t d : I) {
    double v = s[static_cast<size_t>(d)];
    if (!std::isfinite(v)) continue;
    sum += v;
    any = true;
  }
  return any ? sum : kNaN;
}

// Sample deviation with divisor c - 1, so a single observation gives NaN. The mean passed in must
// come from the same series and positions.
double IcSegmentSummaryMath::Std(Series s, Positions I, double mean) {
  if (!std::isfinite(mean)) return kNaN;
  double ss = 0;
  int64_t c = 0;
  for (int32_t d : I) {
    double v = s[static_cast<size_t>(d)];
    if (!std::isfinite(v)) continue;
    double dv = v - mean;
    ss += dv * dv;
    ++c;
  }
  if (c < 2) return kNaN;
  return std::sqrt(ss / static_cast<double>(c - 1));
}

// Compounds the returns: 0.1 and -0.05 give 1.1 * 0.95 - 1 = 0.045.
double IcSegmentSummaryMath::Product(Series s, Positions I) {
  double p = 1;
  bool any = false;
  for (int32_t d : I) {
    double v = s[static_cast<size_t>(d)];
    if (!std::isfinite(v)) continue;
    p *= 1 + v;
    any = true;
  }
  return any ? p - 1 : kNaN;
}

double IcSegmentSummaryMath::AggregateReturns(Series s, Positions I, TimeSegmentAggregationMethod method) {
  switch (method) {
    case TimeSegmentAggregationMethod::Mean:
      return Mean(s, I);
    case TimeSegmentAggregationMethod::Product:
      return Product(s, I);
    case TimeSegmentAggregationMethod::Sum:
      return Sum(s, I);
  }
  // Reached only when method holds a value outside the listed enumerators.
  return kNaN;
}

// The small term keeps a zero deviation from producing an infinite ratio: 0.001 over 0 becomes
// about 100000. A constant series with a non-zero mean can therefore show a very large ratio.
double IcSegmentSummaryMath::DivideWithEpsilon(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return kNaN;
  return a / (b + 1e-8);
}

// Scales the mean linearly without compounding: a mean of 0.001 with A = 252 gives 0.252. The
// Method setting has no influence here.
double IcSegmentSummaryMath::AnnualizedReturn(Series s, Positions I, double A) {
  if (!ValidA(A) || I.empty()) return kNaN;
  double m = Mean(s, I);
  return std::isfinite(m) ? m * A : kNaN;
}

double IcSegmentSummaryMath::AnnualizedSharpe(double mean, double sd, double A) {
  if (!ValidA(A)) return kNaN;
  double r = DivideWithEpsilon(mean, sd);
  return std::isfinite(r) ? std::sqrt(A) * r : kNaN;
}

// An undefined deviation, for example from a single observation, is reported as 0, whereas
// AnnualizedSharpe gives NaN for the same input.
double IcSegmentSummaryMath::AnnualizedVolatility(double sd, double A) {
  if (!ValidA(A)) return 0.0;
  return std::isfinite(sd) ? std::sqrt(A) * sd : 0.0;
}

// Measures the spread of the negative returns around their own mean, not around zero. Returns of
// -0.01 and -0.03 have mean -0.02 and variance 0.0002 before scaling; equal losses give 0, as does
// having fewer than two.
double IcSegmentSummaryMath::AnnualizedDownsideVolatility(Series s, Positions I, double A) {
  if (!ValidA(A)) return 0.0;
  double sum = 0;
  int64_t k = 0;
  for (int32_t d : I) {
    double v = s[static_cast<size_t>(d)];
    if (std::isfinite(v) && v < 0) {
      sum += v;
      ++k;
    }
  }
  if (k <= 1) return 0.0;
  double m = sum / static_cast<double>(k);
  double ss = 0;
  for (int32_t d : I) {
    double v = s[static_cast<size_t>(d)];
    if (std::isfinite(v) && v < 0) {
      double dv = v - m;
      ss += dv * dv;
    }
  }
  double var = ss / static_cast<double>(k - 1);
  return std::isfinite(var) && var > 0 ? std::sqrt(var) * std::sqrt(A) : 0.0;
}

// Builds the value curve by adding returns to 1 rather than compounding them. Returns of 0.1 and
// -0.22 give 1.1 and 0.88, a drawdown of 0.22 / 1.1 = 0.2. The result depends on the order of I,
// which must follow time.
double IcSegmentSummaryMath::MaxDrawdown(Series s, Positions I) {
  // Starting the peak at 1 makes a loss on the very first date count, and keeps the divisor at 1
  // or above.
  double cum = 0, peak = 1, worst = 0;
  bool seen = false;
  for (int32_t d : I) {
    double v = s[static_cast<size_t>(d)];
    if (!std::isfinite(v)) continue;
    cum += v;
    double nav = 1 + cum;
    peak = std::max(peak, nav);
    worst = std::max(worst, (peak - nav) / peak);
    seen = true;
  }
  return seen ? worst : kNaN;
}

// Reports the earliest date actually held, which may be later than the configured start. An empty
// segment falls back to the configured start, or to the Unix epoch if there is none.
DateTime IcSegmentSummaryMath::SegmentStartDate(std::span<const DateTime> dates, Positions I,
                                                const std::optional<DateTime>& start) {
  if (I.empty()) return start ? *start : DateTime{kUnixEpochTicks};
  int64_t lo = std::numeric_limits<int64_t>::max();
  for (int32_t d : I) lo = std::min(lo, dates[static_cast<size_t>(d)].Ticks);
  return DateTime{lo};
}

// Gives the last date held, so a filled segment reports a date before its exclusive configured
// end, while an empty one reports that configured end itself.
DateTime IcSegmentSummaryMath::SegmentEndDate(std::span<const DateTime> dates, Positions I,
                                              const std::optional<DateTime>& end) {
  if (I.empty()) return end ? *end : DateTime{kUnixEpochTicks};
  int64_t hi = std::numeric_limits<int64_t>::min();
  for (int32_t d : I) hi = std::max(hi, dates[static_cast<size_t>(d)].Ticks);
  return DateTime{hi};
}

// Sorting puts equal values next to each other, so counting the changes between finite neighbours
// counts the distinct values.
int32_t IcSegmentSummaryMath::CountDailyFactorUniqueValues(const std::vector<double>& list) {
  const int32_t n = static_cast<int32_t>(list.size());
  if (n == 0) return 0;
  auto order = ScratchPool<int32_t>::Shared().Rent(static_cast<size_t>(n));
  ic_sort::SortedOrder(list.data(), order.Data(), n);
  int32_t unique = 0;
  bool any = false;
  double prev = 0;
  for (int32_t k = 0; k < n; ++k) {
    double v = list[static_cast<size_t>(order[k])];
    if (!std::isfinite(v)) continue;
    // The flag makes the first finite value count even when it equals the initial prev of 0.
    if (!any || v != prev) ++unique;
    any = true;
    prev = v;
  }
  return unique;
}

int64_t IcSegmentSummaryMath::CountSegmentFactorUniqueValues(const std::vector<const std::vector<double>*>& factorLists,
                                                             Positions I) {
  if (I.empty()) return 0;
  // Partition the finite values by a hash of their key, then count each partition on its own: equal
  // values land in one partition, so the counts add up.
  constexpr int kPartitionBits = 8;
  constexpr size_t kPartitions = size_t{1} << kPartitionBits;
  // Takes the top 8 bits of the product, which gives a partition number from 0 to 255.
  auto partitionOf = [](uint64_t key) { return static_cast<size_t>((key * 0xC2B2AE3D27D4EB4Full) >> (64 - kPartitionBits)); };
  const size_t chunks = std::min<size_t>(I.size(), 64);
  // Splits the dates into contiguous ranges that cover each date once: 100 dates in 64 chunks
  // start at 0, 1, 3 and so on. The histogram and scatter passes must share these bounds and the
  // same finite test, or a chunk would write outside its reserved slots.
  auto chunkBegin = [&](size_t c) { return I.size() * c / chunks; };
  std::vector<size_t> hist(chunks * kPartitions, 0);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    // Each chunk counts into its own row of the histogram, so no locking is needed.
    size_t* h = hist.data() + c * kPartitions;
    for (size_t j = chunkBegin(c); j < chunkBegin(c + 1); ++j) {
      for (double v : *factorLists[static_cast<size_t>(I[j])]) {
        if (std::isfinite(v)) ++h[partitionOf(ic_sort::CanonicalKey(v))];
      }
    }
  });
  // Offsets partition-major, so each partition's keys are contiguous.
  std::vector<size_t> offsets(chunks * kPartitions);
  std::vector<size_t> partitionStart(kPartitions + 1, 0);
  size_t total = 0;
  for (size_t p = 0; p < kPartitions; ++p) {
    partitionStart[p] = total;
    for (size_t c = 0; c < chunks; ++c) {
      // If two chunks hold 3 and 2 keys of partition 0, they write from slots 0 and 3, and
      // partition 1 starts at 5. The chunks can then scatter at the same time without overlapping.
      offsets[c * kPartitions + p] = total;
      total += hist[c * kPartitions + p];
    }
  }
  partitionStart[kPartitions] = total;
  if (total == 0) return 0;
  // Left uninitialised: the scatter writes every slot (and takes the page faults in parallel).
  std::unique_ptr<uint64_t[]> keys(new uint64_t[total]);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    size_t* at = offsets.data() + c * kPartitions;
    for (size_t j = chunkBegin(c); j < chunkBegin(c + 1); ++j) {
      for (double v : *factorLists[static_cast<size_t>(I[j])]) {
        if (!std::isfinite(v)) continue;
        uint64_t key = ic_sort::CanonicalKey(v);
        // Advances the chunk's own write cursor inside offsets, so after this pass offsets no
        // longer holds the starting positions; partitionStart keeps the partition bounds.
        keys[at[partitionOf(key)]++] = key;
      }
    }
  });
  std::vector<int64_t> counts(kPartitions, 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, kPartitions, 8), [&](const tbb::blocked_range<size_t>& r) {
    // One table per task, reused across its partitions to avoid repeated allocation.
    std::vector<uint64_t> table;
    for (size_t p = r.begin(); p != r.end(); ++p) counts[p] = CountDistinctKeys(keys.get(), partitionStart[p], partitionStart[p + 1], table);
  });
  int64_t distinct = 0;
  for (int64_t c : counts) distinct += c;
  return distinct;
}

// Dates without any finite factor count as 0 and stay in the divisor.
double IcSegmentSummaryMath::MeanDailyFactorUniqueValues(std::span<const IcDateSummaryInputs> dateInputs, Positions I) {
  if (I.empty()) return kNaN;
  int64_t sum = 0;
  for (int32_t d : I) sum += dateInputs[static_cast<size_t>(d)].DailyUniqueCount;
  return static_cast<double>(sum) / static_cast<double>(I.size());
}

// Too few points or a constant side give 0 rather than NaN. In the autocorrelation a pair of dates
// with constant ranks therefore enters the average as 0, while a pair with too few shared
// instruments is skipped.
double IcSegmentSummaryMath::Pearson(const double* x, const double* y, int32_t n) {
  if (n <= 1) return 0.0;
  double sx = 0, sy = 0;
  for (int32_t k = 0; k < n; ++k) {
    sx += x[k];
    sy += y[k];
  }
  double mx = sx / static_cast<double>(n), my = sy / static_cast<double>(n);
  double sxy = 0, sxx = 0, syy = 0;
  for (int32_t k = 0; k < n; ++k) {
    double dx = x[k] - mx, dy = y[k] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  if (sxx <= 0 || syy <= 0) return 0.0;
  return sxy / std::sqrt(sxx * syy);
}

// Equal values share the mean of their ranks: for 10, 20, 20, 30 the tie has j = 1 and i = 3, so
// both get (1 + 3 - 1) * 0.5 + 1 = 2.5. The ranks span needs at least as many entries as values.
void IcSegmentSummaryMath::AverageRanks(std::span<const double> values, std::span<double> ranks) {
  const int32_t n = static_cast<int32_t>(values.size());
  if (n == 0) return;
  auto order = ScratchPool<int32_t>::Shared().Rent(static_cast<size_t>(n));
  ic_sort::SortedOrder(values.data(), order.Data(), n);
  int32_t j = 0;
  while (j < n) {
    double v = values[static_cast<size_t>(order[j])];
    // NaN is unequal to itself, so NaNs need their own test to be grouped into one tie.
    bool vn = v != v;
    int32_t i = j + 1;
    while (i < n) {
      double w = values[static_cast<size_t>(order[i])];
      if (vn ? (w != w) : (w == v)) ++i;
      else break;
    }
    double rank = static_cast<double>(j + i - 1) * 0.5 + 1;
    for (int32_t k = j; k < i; ++k) ranks[static_cast<size_t>(order[k])] = rank;
    j = i;
  }
}

double IcSegmentSummaryMath::Spearman(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size() || x.size() < 2) return 0.0;
  const size_t n = x.size();
  // One rented buffer serves both rank arrays, x in the first half and y in the second.
  auto ranks = ScratchPool<double>::Shared().Rent(2 * n);
  std::span<double> rx(ranks.Data(), n), ry(ranks.Data() + n, n);
  AverageRanks(x, rx);
  AverageRanks(y, ry);
  return Pearson(rx.data(), ry.data(), static_cast<int32_t>(n));
}

double IcSegmentSummaryMath::PairwiseFactorAutocorrByIntersection(const std::vector<double>& prevFactors,
                                                                  const std::vector<int32_t>& prevInstruments,
                                                                  const std::vector<double>& curFactors,
                                                                  const std::vector<int32_t>& curInstruments) {
  // Size 0 forces the hash map, so arbitrary instrument numbers, including negative ones, work
  // without scanning the lists first.
  InstrumentMap map(0);
  std::vector<double> xs, ys;
  return PairwiseWithMap(prevFactors, prevInstruments, curFactors, curInstruments, map, xs, ys);
}

// Averages the rank correlation of neighbours in I, which need not be adjacent dates in the full
// list. This overload sorts the shared values of each pair anew and so needs no stored orders.
double IcSegmentSummaryMath::FactorAutocorrelation(const std::vector<const std::vector<double>*>& factorLists,
                                                   const std::vector<const std::vector<int32_t>*>& instrumentLists,
                                                   Positions I) {
  if (I.size() < 2) return kNaN;
  const int64_t arraySize = InstrumentArraySize(instrumentLists, I);
  std::vector<double> v(I.size() - 1);
  tbb::parallel_for(tbb::blocked_range<size_t>(1, I.size(), 16), [&](const tbb::blocked_range<size_t>& r) {
    // The map and buffers change with each pair, so each task has its own; creating them per range
    // rather than per pair spreads the cost of the array.
    InstrumentMap map(arraySize);
    std::vector<double> xs, ys;
    for (size_t j = r.begin(); j != r.end(); ++j) {
      size_t a = static_cast<size_t>(I[j - 1]), b = static_cast<size_t>(I[j]);
      v[j - 1] = PairwiseWithMap(*factorLists[a], *instrumentLists[a], *factorLists[b], *instrumentLists[b], map, xs, ys);
    }
  });
  // Adding up serially in date order keeps the rounding independent of how the tasks were
  // scheduled.
  double sum = 0;
  int64_t c = 0;
  for (double x : v) {
    if (!std::isfinite(x)) continue;
    sum += x;
    ++c;
  }
  return c == 0 ? kNaN : sum / static_cast<double>(c);
}

// Same average as the other overload, but it reads the ranks from the stored orders. dateInputs is
// indexed by date position, not by position within I.
double IcSegmentSummaryMath::FactorAutocorrelation(const std::vector<const std::vector<double>*>& factorLists,
                                                   const std::vector<const std::vector<int32_t>*>& instrumentLists,
                                                   std::span<const IcDateSummaryInputs> dateInputs, Positions I) {
  if (I.size() < 2) return kNaN;
  const int64_t arraySize = InstrumentArraySize(instrumentLists, I);
  std::vector<double> v(I.size() - 1);
  tbb::parallel_for(tbb::blocked_range<size_t>(1, I.size(), 16), [&](const tbb::blocked_range<size_t>& r) {
    InstrumentMap map(arraySize);
    WalkScratch scratch;
    for (size_t j = r.begin(); j != r.end(); ++j) {
      size_t a = static_cast<size_t>(I[j - 1]), b = static_cast<size_t>(I[j]);
      v[j - 1] = PairwiseByOrders(*factorLists[a], *instrumentLists[a], dateInputs[a].Order, *factorLists[b],
                                  *instrumentLists[b], dateInputs[b].Order, map, scratch);
    }
  });
  double sum = 0;
  int64_t c = 0;
  for (double x : v) {
    if (!std::isfinite(x)) continue;
    sum += x;
    ++c;
  }
  return c == 0 ? kNaN : sum / static_cast<double>(c);
}

bool IcSegmentSummaryMath::TryQCutGroups(std::span<const double> factors, int32_t groups, std::vector<int32_t>& out) {
  std::vector<double> sorted(factors.begin(), factors.end());
  // Comparing canonical keys gives NaN a fixed place; a plain less-than on doubles containing NaN
  // would break the ordering that std::sort requires.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return ic_sort::CanonicalKey(a) < ic_sort::CanonicalKey(b); });
  auto get = [&](int32_t k) { return sorted[static_cast<size_t>(k)]; };
  std::vector<double> edges = QCutMath::BuildEqualEdgesFromSorted(static_cast<int32_t>(sorted.size()), get, groups);
  out.clear();
  // Fewer than two edges form no bin, so the call fails and leaves out empty. On success out holds
  // one bin per factor, in input order.
  if (edges.size() < 2) return false;
  out.reserve(factors.size());
  for (double f : factors) out.push_back(QCutMath::FindBin(edges, f));
  return true;
}

// Adds up each group's daily mean labels over the segment and correlates the ranks of these totals
// with the group numbers: totals that rise with every group score 1, totals that fall with every
// group score -1.
double IcSegmentSummaryMath::GroupMonotonicityScore(std::span<const IcDateSummaryInputs> dateInputs, Positions I,
                                                    int32_t groups) {
  if (groups < 2 || I.empty()) return 0.0;
  // Offset of this group count within GroupMeans, whose blocks lie one after another: 5 groups
  // start at 0, 8 at 5 and 10 at 13. A count not in the list scores 0.
  int32_t slot = 0;
  bool known = false;
  for (int32_t g : kMonotonicityGroups) {
    if (g == groups) {
      known = true;
      break;
    }
    slot += g;
  }
  if (!known) return 0.0;
  std::vector<double> total(static_cast<size_t>(groups), 0.0);
  std::vector<bool> seen(static_cast<size_t>(groups), false);
  for (int32_t d : I) {
    const double* means = dateInputs[static_cast<size_t>(d)].GroupMeans + slot;
    for (int32_t g = 0; g < groups; ++g) {
      // Only NaN marks a missing contribution. An infinite mean is added, and the finite test on
      // the total then drops the whole group.
      if (std::isnan(means[g])) continue;
      total[static_cast<size_t>(g)] += means[g];
      seen[static_cast<size_t>(g)] = true;
    }
  }
  std::vector<double> x, y;
  for (int32_t g = 0; g < groups; ++g) {
    if (seen[static_cast<size_t>(g)] && std::isfinite(total[static_cast<size_t>(g)])) {
      x.push_back(static_cast<double>(g));
      y.push_back(total[static_cast<size_t>(g)]);
    }
  }
  if (x.size() <= 1) return 0.0;
  double s = Spearman(x, y);
  return std::isfinite(s) ? s : 0.0;
}

// Builds a date's inputs from its lists alone, for when Build has not been given them. Lists of
// different length are handled by pairing the first m entries.
IcDateSummaryInputs IcSegmentSummaryMath::ComputeDateInputs(const std::vector<double>& factors,
                                                            const std::vector<double>& labels) {
  IcDateSummaryInputs out;
  const int32_t n = static_cast<int32_t>(factors.size());
  const int32_t m = static_cast<int32_t>(std::min(factors.size(), labels.size()));
  auto order = ScratchPool<int32_t>::Shared().Rent(static_cast<size_t>(n > 0 ? n : 1));
  // The pairs are the first m entries; the unique count reads the whole list.
  ic_sort::SortedOrder(factors.data(), order.Data(), m);
  IcDateMetricsMath::ComputeSummaryInputs(factors.data(), labels.data(), order.Data(), m, out);
  // The count made from the first m entries would miss trailing factors without a label, so it is
  // replaced by one over the full list.
  if (m != n) out.DailyUniqueCount = CountDailyFactorUniqueValues(factors);
  // The stored order must span all n factors, not just the labelled ones, because the
  // autocorrelation walks it to rank every shared instrument.
  out.Order.resize(static_cast<size_t>(n));
  if (m == n) std::copy(order.Data(), order.Data() + n, out.Order.begin());
  else ic_sort::SortedOrder(factors.data(), out.Order.data(), n);
  return out;
}

IcSegmentSummary IcSegmentSummaryMath::Build(const Inputs& in) {
  IcSegmentSummary summary;
  summary.AggregationMethod = in.Method;
  const int32_t nd = static_cast<int32_t>(in.Dates.size());
  // Without dates no rows are produced, even if segments are configured.
  if (nd == 0) return summary;
  std::vector<SegmentBucket> buckets = CreateSegmentBuckets(in.Dates, in.Segments);

  // Owns the recomputed inputs that dateInputs may point to, so it has to live until the rows are
  // built.
  std::vector<IcDateSummaryInputs> computed;
  std::span<const IcDateSummaryInputs> dateInputs = in.DateInputs;
  // Supplied inputs are used only when there is exactly one per date; with any other count they
  // are all ignored and recomputed.
  if (dateInputs.size() != static_cast<size_t>(nd)) {
    computed.resize(static_cast<size_t>(nd));
    tbb::parallel_for(int32_t{0}, nd, [&](int32_t d) {
      computed[static_cast<size_t>(d)] = ComputeDateInputs(*in.FactorLists[static_cast<size_t>(d)], *in.LabelLists[static_cast<size_t>(d)]);
    });
    dateInputs = computed;
  }

  // Rank autocorrelation of consecutive dates, computed once for all segments that hold both dates (every
  // pair of a segment when the dates ascend); other pairs are computed where they occur.
  std::vector<double> consecutive(static_cast<size_t>(nd), kNaN);
  {
    // Marks the later date of each adjacent pair, so a pair shared by overlapping segments is
    // computed once.
    std::vector<char> need(static_cast<size_t>(nd), 0);
    for (const SegmentBucket& b : buckets)
      for (size_t j = 1; j < b.Indexes.size(); ++j)
        if (b.Indexes[j] == b.Indexes[j - 1] + 1) need[static_cast<size_t>(b.Indexes[j])] = 1;
    std::vector<int32_t> later;
    for (int32_t d = 1; d < nd; ++d)
      if (need[static_cast<size_t>(d)]) later.push_back(d);
    std::vector<int32_t> allDates(static_cast<size_t>(nd));
    for (int32_t d = 0; d < nd; ++d) allDates[static_cast<size_t>(d)] = d;
    // Sized over all dates, since one task's map can serve pairs from different segments.
    const int64_t arraySize = InstrumentArraySize(in.InstrumentLists, allDates);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, later.size(), 16), [&](const tbb::blocked_range<size_t>& r) {
      InstrumentMap map(arraySize);
      WalkScratch scratch;
      for (size_t j = r.begin(); j != r.end(); ++j) {
        const size_t b = static_cast<size_t>(later[j]), a = b - 1;
        consecutive[b] = PairwiseByOrders(*in.FactorLists[a], *in.InstrumentLists[a], dateInputs[a].Order,
                                          *in.FactorLists[b], *in.InstrumentLists[b], dateInputs[b].Order, map, scratch);
      }
    });
  }
  auto autocorrelation = [&](Positions I) {
    if (I.size() < 2) return kNaN;
    bool allConsecutive = true;
    for (size_t j = 1; j < I.size() && allConsecutive; ++j) allConsecutive = I[j] == I[j - 1] + 1;
    // One gap sends the whole segment to the general path. Positions 3, 4, 5 read the cached
    // entries 4 and 5, while 3, 5 needs a correlation that the cache does not hold.
    if (!allConsecutive) return FactorAutocorrelation(in.FactorLists, in.InstrumentLists, dateInputs, I);
    double sum = 0;
    int64_t c = 0;
    for (size_t j = 1; j < I.size(); ++j) {
      const double x = consecutive[static_cast<size_t>(I[j])];
      if (!std::isfinite(x)) continue;
      sum += x;
      ++c;
    }
    return c == 0 ? kNaN : sum / static_cast<double>(c);
  };

  std::vector<double> longLeg, shortLeg;
  // The legs take their length from Benchmark, and segment positions index them directly, so
  // Benchmark needs an entry for each date.
  BuildQuantilePortfolioSeries(static_cast<int32_t>(in.Benchmark.size()), in.GroupReturns, longLeg, shortLeg);
  const double A = in.AnnualizationFactor;
  for (const SegmentBucket& b : buckets) {
    Positions I = b.Indexes;
    // A date counts as an observation only if its IC is finite, so this can be smaller than the
    // number of dates in the segment.
    const int32_t observations = CountFinite(in.Ic, I);
    int64_t totalCs = 0, segmentUnique = 0;
    double averageCs = kNaN, meanDailyUnique = kNaN;
    // Without row detail the two counts stay 0 and the two averages NaN, and the costly distinct
    // count over all factor values is not run.
    if (in.RowDetail) {
      const double S = Sum(in.CrossSection, I);
      const int32_t summed = CountFinite(in.CrossSection, I);
      if (std::isfinite(S)) {
        double r = std::nearbyint(S);
        // Converting a double outside the int64 range is undefined, so sums near or beyond the
        // limits are clamped before the cast.
        totalCs = r >= 9.2e18 ? std::numeric_limits<int64_t>::max() : (r <= -9.2e18 ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(r));
      }
      averageCs = summed >= 1 && std::isfinite(S) ? S / static_cast<double>(summed) : kNaN;
      segmentUnique = CountSegmentFactorUniqueValues(in.FactorLists, I);
      meanDailyUnique = MeanDailyFactorUniqueValues(dateInputs, I);
    }
    // Takes a callable rather than a value, so that detail metrics are not even computed when row
    // detail is off.
    auto detail = [&](auto&& value) { return in.RowDetail ? value() : kNaN; };
    // Each deviation is taken around the mean computed just before it, from the same series and
    // segment; the ratios and annualized figures below reuse both.
    const double icMean = Mean(in.Ic, I), icSd = Std(in.Ic, I, icMean);
    const double rankMean = Mean(in.RankIc, I), rankSd = Std(in.RankIc, I, rankMean);
    const double fMean = Mean(in.FactorReturn, I), fSd = Std(in.FactorReturn, I, fMean);
    const double lMean = Mean(longLeg, I), lSd = Std(longLeg, I, lMean);
    std::vector<double> quantileAggregates;
    quantileAggregates.reserve(in.GroupReturns.size());
    for (Series g : in.GroupReturns) quantileAggregates.push_back(AggregateReturns(g, I, in.Method));
    // The arguments are matched to the row by position, and nearly all are doubles, so swapping
    // two would still compile and silently exchange metrics. The ratios also do not share one
    // divider: some use the epsilon form and others DivideOrNaN.
    summary.Rows.emplace_back(
        b.Name, SegmentStartDate(in.Dates, I, b.Start), SegmentEndDate(in.Dates, I, b.End), observations, totalCs,
        averageCs, segmentUnique, meanDailyUnique, icMean, rankMean, StatsMath::DivideOrNaN(icMean, icSd),
        DivideWithEpsilon(rankMean, rankSd), fMean, detail([&] { return StatsMath::DivideOrNaN(fMean, fSd); }),
        AnnualizedReturn(in.FactorReturn, I, A), AnnualizedSharpe(fMean, fSd, A),
        AnnualizedVolatility(fSd, A), AnnualizedDownsideVolatility(in.FactorReturn, I, A),
        MaxDrawdown(in.FactorReturn, I), MaxDrawdown(longLeg, I), MaxDrawdown(in.LongShort, I),
        autocorrelation(I), GroupMonotonicityScore(dateInputs, I, 5),
        GroupMonotonicityScore(dateInputs, I, 8), GroupMonotonicityScore(dateInputs, I, 10),
        detail([&] { return DivideWithEpsilon(lMean, lSd); }), AnnualizedReturn(longLeg, I, A),
        AnnualizedSharpe(lMean, lSd, A), AggregateReturns(in.Benchmark, I, in.Method),
        detail([&] { return AggregateReturns(longLeg, I, in.Method); }),
        detail([&] { return AggregateReturns(shortLeg, I, in.Method); }), AggregateReturns(in.FactorReturn, I, in.Method),
        AggregateReturns(in.LongShort, I, in.Method), AggregateReturns(in.ExcessReturn, I, in.Method),
        std::move(quantileAggregates));
  }
  return summary;
}

}  // namespace vantor
