/*
 * Tests the index that groups the rows of a jagged workspace by date for cross-sectional work.
 * Dates become buckets in ascending order, offsets delimit the entries of a bucket, and an entry
 * names an instrument with a run of adjacent rows on that date. Small cases spell out the expected
 * arrays, and a larger one rebuilds them with a plain sorted map. The rest covers reuse of a built
 * layout, rebuilding after a change, and the errors for unsuitable workspaces.
 */
#include "core/workspace_jagged_cross_section_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "xsection_util.h"

namespace vantor {
namespace {

using namespace vantor::testing;
using Entry = WorkspaceJaggedCrossSectionLayout::JaggedBucketEntry;
using Layout = WorkspaceJaggedCrossSectionLayout;

std::vector<Entry> EntriesOf(const Layout::Layout& layout) { return {layout.Entries().begin(), layout.Entries().end()}; }

std::shared_ptr<FactorWorkspace> Jagged(std::vector<FactorDataPtr> datas) {
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  for (const auto& d : datas) ws->Add(*d->Instrument(), d);
  return ws;
}

// An entry is {instrument, first row, end row, last row}, with the end exclusive. In the
// overlapping case the four dates hold 1, 2, 2 and 1 entries, hence offsets {0, 1, 3, 5, 6}.
// Adjacent duplicate dates share one entry, so MaxBucketSize counts entries, not rows. Separated
// duplicates stay apart: rows 0 and 2 of the unordered case give two entries of one instrument in
// one bucket.
TEST(WorkspaceJaggedCrossSectionLayout, BucketsByDate) {
  struct Case {
    std::string name;
    std::vector<FactorDataPtr> datas;
    std::vector<int32_t> offsets;
    std::vector<Entry> entries;
    int32_t maxBucket;
  } cases[] = {
      {"overlapping",
       {Inst("A", {1, 2, 3}, Dates({"2024-01-01", "2024-01-02", "2024-01-03"})),
        Inst("B", {1, 2, 3}, Dates({"2024-01-02", "2024-01-03", "2024-01-04"}))},
       {0, 1, 3, 5, 6},
       {{0, 0, 1, 0}, {0, 1, 2, 1}, {1, 0, 1, 0}, {0, 2, 3, 2}, {1, 1, 2, 1}, {1, 2, 3, 2}},
       2},
      {"duplicate dates", {Inst("A", {1, 2, 3}, Dates({"2024-01-01", "2024-01-01", "2024-01-02"}))}, {0, 1, 2},
       {{0, 0, 2, 1}, {0, 2, 3, 2}}, 1},
      {"unordered dates are not detected",
       {Inst("A", {1, 2, 3}, Dates({"2024-01-02", "2024-01-01", "2024-01-02"}))},
       {0, 1, 3},
       {{0, 1, 2, 1}, {0, 0, 1, 0}, {0, 2, 3, 2}},
       2},
      // Ordinal order puts "B" before "a": instrument indexes follow it.
      {"ordinal instrument order",
       {Inst("a", {1}, Dates({"2024-01-01"})), Inst("B", {1}, Dates({"2024-01-01"}))},
       {0, 2},
       {{0, 0, 1, 0}, {1, 0, 1, 0}},
       2},
      {"zero rows", {Inst("A", {}, Dates({})), Inst("B", {}, Dates({}))}, {0}, {}, 0},
  };
  for (const auto& c : cases) {
    auto ws = Jagged(c.datas);
    auto layout = Layout::Get(ws.get());
    EXPECT_EQ(layout->BucketOffsets, c.offsets) << c.name;
    EXPECT_EQ(EntriesOf(*layout), c.entries) << c.name;
    EXPECT_EQ(layout->MaxBucketSize, c.maxBucket) << c.name;
    // Instruments without rows are still counted, although they add no bucket.
    EXPECT_EQ(layout->InstrumentCount(), static_cast<int32_t>(c.datas.size())) << c.name;
  }
}

// Many instruments on calendars of their own (gaps, disjoint stretches, repeated dates) against a direct
// reading of the definition: with one instrument out of order, which sends the whole layout down the
// general path, and all in order, where instruments that list every date of their stretch once are placed
// by their first bucket beside the others.
TEST(WorkspaceJaggedCrossSectionLayout, MatchesTheDefinitionOnIrregularCalendars) {
  for (bool outOfOrder : {true, false}) {
    SCOPED_TRACE(outOfOrder ? "out of order" : "in order");
    std::vector<FactorDataPtr> datas;
    for (int k = 0; k < 60; ++k) {
      std::vector<DateTime> d;
      // Five consecutive rows advance 1 to 5 days in some order, 15 in total, so 40 steps cover
      // 120 days. Stretches that start 1000 days apart therefore cannot touch.
      int day = k % 3 == 0 ? 0 : 1000 * k;  // a third share one stretch, the rest have their own
      for (int r = 0; r < 40; ++r) {
        day += 1 + (k * 31 + r * 17) % 5;
        // In the ordered pass, instruments with k % 4 == 1 get no repeated dates. Ten of them are
        // off the shared stretch, so their dates are theirs alone and fill consecutive buckets.
        int reps = (k + r) % 11 == 0 && (outOfOrder || k % 4 != 1) ? 3 : 1;
        for (int q = 0; q < reps; ++q) d.push_back(DateTime{static_cast<int64_t>(day) * DateTime::kTicksPerDay});
      }
      // For k = 7 the date at index 30 also fills 31 and 32, so the swap leaves it in two separate
      // runs, at row 3 and at rows 31 to 32.
      if (outOfOrder && k == 7) std::swap(d[3], d[30]);
      char name[8];
      // Zero padding makes ordinal name order equal numeric order, so M00 sorts before this whole
      // group and N60 after it.
      std::snprintf(name, sizeof name, "N%02d", k);
      datas.push_back(Inst(name, std::vector<double>(d.size(), 1.0), Array<DateTime>::FromVector(d)));
    }
    if (!outOfOrder) {
      // Every day of the shared stretch, before and after the instruments on it.
      std::vector<DateTime> d;
      for (int day = 1; day <= 260; ++day) d.push_back(DateTime{static_cast<int64_t>(day) * DateTime::kTicksPerDay});
      for (const char* name : {"M00", "N60"})
        datas.push_back(Inst(name, std::vector<double>(d.size(), 1.0), Array<DateTime>::FromVector(d)));
    }
    auto ws = Jagged(datas);
    auto layout = Layout::Get(ws.get());
    const auto& first = layout->FirstBucket;
    // A negative first bucket marks an instrument that was not placed that way.
    const auto placed = std::count_if(first.begin(), first.end(), [](int32_t b) { return b >= 0; });
    if (outOfOrder) {
      EXPECT_EQ(placed, 0);
    } else {
      EXPECT_GE(first[0], 0);  // M00
      // More than M00 and N60 alone, so some of the generated instruments take this path too; the
      // bound below makes sure that others do not, and the two paths are tested side by side.
      EXPECT_GT(placed, 2);
      EXPECT_LT(placed, 60);
    }

    // Reference: runs per instrument, grouped by date in a sorted map.
    std::map<int64_t, std::vector<Entry>> byDate;
    // Instruments are visited in index order and their rows from first to last, so the lists need
    // no sorting; the map itself orders the dates.
    for (int32_t i = 0; i < layout->InstrumentCount(); ++i) {
      const auto& dates = (*layout->Datas)[static_cast<size_t>(i)]->Dates();
      for (int32_t k = 0; k < dates.Size();) {
        int32_t j = k + 1;
        while (j < dates.Size() && dates[j] == dates[k]) ++j;
        // The run ends at the first row with another date. If the date returns later, it starts a
        // new entry.
        byDate[dates[k].Ticks].push_back({i, k, j, j - 1});
        k = j;
      }
    }
    // Starts with 0 and gains a running total per date, so there is one offset more than there are
    // buckets.
    std::vector<int32_t> offsets = {0};
    std::vector<Entry> entries;
    int32_t maxBucket = 0;
    for (const auto& [date, list] : byDate) {
      entries.insert(entries.end(), list.begin(), list.end());
      offsets.push_back(static_cast<int32_t>(entries.size()));
      maxBucket = std::max(maxBucket, static_cast<int32_t>(list.size()));
    }
    EXPECT_EQ(layout->BucketOffsets, offsets);
    EXPECT_EQ(EntriesOf(*layout), entries);
    EXPECT_EQ(layout->MaxBucketSize, maxBucket);
  }
}

TEST(WorkspaceJaggedCrossSectionLayout, SharesMetadataAndRebuildsOnNewVersion) {
  auto ws = Jagged({Inst("A", {1}, Dates({"2024-01-01"})), Inst("b", {1}, Dates({"2024-01-02"}))});
  auto layout = Layout::Get(ws.get());
  // Equal pointers: the second call returns the layout already built.
  EXPECT_EQ(Layout::Get(ws.get()), layout);
  WorkspaceMetadata m = WorkspaceDateProjection::GetMetadata(*ws);
  EXPECT_EQ(layout->Instruments, m.Instruments);
  EXPECT_EQ(layout->IndexOf("B"), 1);
  ws->Add("C", Inst("C", {1, 2}, Dates({"2024-01-01", "2024-01-02"})));
  auto rebuilt = Layout::Get(ws.get());
  EXPECT_NE(rebuilt, layout);
  // The first date now holds A and C, the second C and b, two entries each.
  EXPECT_EQ(rebuilt->BucketOffsets, (std::vector<int32_t>{0, 2, 4}));
}

TEST(WorkspaceJaggedCrossSectionLayout, Errors) {
  const std::string notJagged = "Jagged cross-section layout requires a jagged-projected workspace.";
  ExpectError([] { Layout::Get(nullptr); }, ErrorKind::InvalidOperation, notJagged);
  FactorWorkspace union_(WorkspaceCrossInstrumentMode::Union);
  union_.Add("A", Inst("A", {1}, Dates({"2024-01-01"})));
  ExpectError([&] { Layout::Get(&union_); }, ErrorKind::InvalidOperation, notJagged);

  auto ws = Jagged({Inst("A", {1}, Dates({"2024-01-01"}))});
  auto before = Layout::Get(ws.get());
  // An instrument without dates makes the build fail, and the layout built earlier must not be
  // returned in its place.
  ws->Add("B", Inst("B", {1}));
  const std::string noDates = "Jagged cross-sectional operators require dates to be provided.";
  ExpectError([&] { Layout::Get(ws.get()); }, ErrorKind::InvalidOperation, noDates);
  ExpectError([&] { Layout::Get(ws.get()); }, ErrorKind::InvalidOperation, noDates);  // tried again
  // Replacing the undated B with a dated one is enough to recover; both instruments then share one
  // bucket.
  ws->Add("B", Inst("B", {1}, Dates({"2024-01-01"})));
  EXPECT_EQ(Layout::Get(ws.get())->Entries().size(), 2u);
}

}  // namespace
}  // namespace vantor
