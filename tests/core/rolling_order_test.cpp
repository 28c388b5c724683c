#include "core/rolling_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vantor::rolling {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

enum class Data { kMixed, kTrends, kTies, kFalls, kGaps };

// kMixed: NaN runs, +0/-0, both infinities and repeated values; kTrends: long rising and falling runs,
// so values enter and leave at the ends of the order; kTies: three values and their zeros only; kGaps:
// 1200 NaN rows from row 900, longer than a window and than the blocks a window's order is built from.
std::vector<double> Make(Data kind, size_t rows, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<double> x(rows);
  double level = 0;
  for (size_t i = 0; i < rows; ++i) {
    const int r = pick(gen);
    switch (kind) {
      case Data::kMixed:
        if (r < 3) {
          for (int k = pick(gen) % 40; k > 0 && i < rows; --k) x[i++] = kNaN;
          if (i == rows) break;
        }
        x[i] = r < 10 ? 0.0 : r < 17 ? -0.0 : r < 20 ? kInfinity : r < 23 ? -kInfinity
                                                                   : static_cast<double>(pick(gen) % 24) / 4 - 3;
        break;
      case Data::kTrends:
        level += (i / 300) % 2 == 0 ? 1 : -1.5;
        x[i] = r < 2 ? kNaN : level + static_cast<double>(r % 3);
        break;
      case Data::kFalls:
        level -= 1;
        x[i] = (i / 97) % 3 == 2 ? static_cast<double>(r) : level;
        break;
      case Data::kTies:
        x[i] = r < 30 ? 1.0 : r < 50 ? -0.0 : r < 70 ? 0.0 : r < 95 ? -2.0 : kNaN;
        break;
      case Data::kGaps:
        x[i] = i >= 900 && i < 2100 ? kNaN : static_cast<double>(r % 13) - 6;
        break;
    }
  }
  return x;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Walks the series through the structure as the kernels do and compares each held value (bits
// included, so -0 before +0) and the counts against the window's valid values sorted afresh.
template <class Ordered>
void ExpectMatchesSort(Ordered& ord, const std::vector<double>& x, int32_t n, const std::string& what) {
  const int64_t rows = static_cast<int64_t>(x.size());
  std::vector<double> y(x.size());
  std::vector<double> sorted;
  int64_t failures = 0;
  int64_t row = 0;
  WalkOrdered(x.data(), rows, n, ord, y.data(), [&](const auto& o, double v) {
    const int64_t i = row++;
    const int64_t first = n == 0 ? 0 : std::max<int64_t>(0, i - n + 1);
    // Long windows are sorted afresh on every fourth row only, to keep the test quick.
    if (i - first >= 300 && i % 4 != 0) return 0.0;
    sorted.clear();
    for (int64_t j = first; j <= i; ++j) {
      if (!std::isnan(x[j])) sorted.push_back(x[j]);
    }
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return Before(a, b); });
    if (failures > 0) return 0.0;
    auto fail = [&](const std::string& m) {
      ++failures;
      ADD_FAILURE() << what << " row " << i << ": " << m;
    };
    if (o.Size() != static_cast<int64_t>(sorted.size())) {
      fail("size " + std::to_string(o.Size()) + " vs " + std::to_string(sorted.size()));
      return 0.0;
    }
    for (size_t k = 0; k < sorted.size(); ++k) {
      if (!SameBits(o.At(static_cast<int64_t>(k)), sorted[k])) {
        fail("slot " + std::to_string(k));
        return 0.0;
      }
    }
    if constexpr (requires(double a, double b) { o.AtPair(1, a, b); }) {
      for (size_t k = 1; k < sorted.size(); ++k) {
        double below, at;
        o.AtPair(static_cast<int64_t>(k), below, at);
        if (!SameBits(below, sorted[k - 1]) || !SameBits(at, sorted[k])) fail("pair at slot " + std::to_string(k));
      }
    }
    for (double probe : {v, 0.0, -0.0, kInfinity, -kInfinity, 0.5}) {
      if (std::isnan(probe)) continue;
      const int64_t less = std::count_if(sorted.begin(), sorted.end(), [probe](double e) { return e < probe; });
      const int64_t atMost = std::count_if(sorted.begin(), sorted.end(), [probe](double e) { return e <= probe; });
      if (o.CountLess(probe) != less || o.CountLessEqual(probe) != atMost) fail("counts of " + std::to_string(probe));
    }
    if constexpr (requires { o.CountsOfLast(v, failures, failures); }) {
      if (!std::isnan(v)) {
        int64_t less = 0, equal = 0;
        o.CountsOfLast(v, less, equal);
        if (less != o.CountLess(v) || equal != o.CountLessEqual(v) - less) fail("counts of the value inserted last");
      }
    }
    return 0.0;
  });
}

// The structure without its one-move replacement, so that every row goes through an erase and an
// insert, as the extension operators drive it.
template <class Ordered>
struct EraseThenInsert {
  Ordered& o;
  void Advance(int64_t row)
    requires requires { o.Advance(row); }
  {
    o.Advance(row);
  }
  void Insert(int64_t row, double v) { o.Insert(row, v); }
  void Erase(int64_t row, double v) { o.Erase(row, v); }
  int64_t Size() const { return o.Size(); }
  double At(int64_t k) const { return o.At(k); }
  int64_t CountLess(double v) const { return o.CountLess(v); }
  int64_t CountLessEqual(double v) const { return o.CountLessEqual(v); }
};

// Windows around the sorted-buffer and sorted-block limits and across block bounds, and expanding (0),
// over each kind of data.
TEST(RollingOrder, StructuresMatchSortedWindows) {
  struct Case {
    int32_t window;
    Data data;
    size_t rows = 2200;
  };
  const Case cases[] = {
      {1, Data::kMixed},    {2, Data::kMixed},   {17, Data::kMixed},    {64, Data::kMixed},
      {65, Data::kMixed},   {250, Data::kMixed}, {1024, Data::kMixed},  {1025, Data::kMixed},
      {0, Data::kMixed},    {2, Data::kTies},    {17, Data::kTies},     {65, Data::kTies},
      {250, Data::kTies},   {0, Data::kTies},    {17, Data::kTrends},   {64, Data::kTrends},
      {250, Data::kTrends}, {1025, Data::kTrends}, {0, Data::kTrends},  {65, Data::kFalls},
      {100, Data::kFalls},  {250, Data::kFalls}, {250, Data::kGaps},     {1024, Data::kGaps},
      {0, Data::kMixed, 900}, {2000, Data::kTrends, 1000},
  };
  for (const Case& c : cases) {
    const std::vector<double> x = Make(c.data, c.rows, 17 + static_cast<uint32_t>(c.window));
    const int64_t rows = static_cast<int64_t>(x.size());
    const std::string what = "window " + std::to_string(c.window) + " data " + std::to_string(static_cast<int>(c.data));
    if (WindowCapacity(c.window, rows) <= kShortWindowLimit) {
      // The four-lane replacement where the processor has it, and the slot-by-slot move.
      for (bool wide : {true, false}) {
        SortedBuffer buffer(WindowCapacity(c.window, rows), wide);
        ExpectMatchesSort(buffer, x, c.window, std::string(wide ? "wide " : "") + "sorted buffer, " + what);
        SortedBuffer apart(WindowCapacity(c.window, rows), wide);
        EraseThenInsert<SortedBuffer> walked{apart};
        ExpectMatchesSort(walked, x, c.window, std::string(wide ? "wide " : "") + "sorted buffer apart, " + what);
      }
    }
    if (WindowCapacity(c.window, rows) <= kSortedBlocksMaxWindow) {
      // The AVX2, pdep and popcnt forms where the processor has them, and the portable ones; with and
      // without the runs of equal values; driven by replacements and by erases and inserts.
      for (bool fast : {true, false}) {
        SortedBlocks<true> blocks(x.data(), rows, WindowCapacity(c.window, rows), fast);
        ExpectMatchesSort(blocks, x, c.window, std::string(fast ? "fast " : "") + "sorted blocks, " + what);
        SortedBlocks<false> plain(x.data(), rows, WindowCapacity(c.window, rows), fast);
        ExpectMatchesSort(plain, x, c.window, std::string(fast ? "fast " : "") + "sorted blocks without runs, " + what);
        SortedBlocks<true> apart(x.data(), rows, WindowCapacity(c.window, rows), fast);
        EraseThenInsert<SortedBlocks<true>> walked{apart};
        ExpectMatchesSort(walked, x, c.window, std::string(fast ? "fast " : "") + "sorted blocks apart, " + what);
      }
    }
    RankTree tree(x.data(), rows);
    ExpectMatchesSort(tree, x, c.window, "rank tree, " + what);
  }
}

}  // namespace
}  // namespace vantor::rolling
