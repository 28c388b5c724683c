/*
 * Checks how ArrowSessionRunner::BuildWorkspace turns per-instrument buffers of dates and values
 * into a workspace, mostly without going through an Arrow stream. Buffers fills the map from short
 * lists of day and value, and Days and V read an instrument back as plain vectors. The tests cover
 * sorting, repeated dates, the shared date axis of Union mode, instrument order and refused input.
 * The date helpers are called on their own, and the last test runs the whole path from a stream.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "arrow_test_stream.h"
#include "native/arrow_session_runner.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::ExpectError;
using namespace vantor::testing;

// Midnight of the given day number, which Days gets back through DayNumber().
DateTime D(int64_t day) { return DateTime{day * DateTime::kTicksPerDay}; }

// Buffers given as instrument -> rows of (day, value of field "v").
InstrumentBufferMap Buffers(const std::vector<std::pair<std::string, std::vector<std::pair<int64_t, double>>>>& rows) {
  InstrumentBufferMap map;
  for (const auto& [name, list] : rows) {
    // One value column is requested, so Values[0] is the field "v". Dates and Values[0] must grow
    // together, since entry i of both forms one row.
    InstrumentBuffer& b = map.GetOrAdd(name, 1);
    for (const auto& [day, value] : list) {
      b.Dates.push_back(D(day));
      b.Values[0].push_back(value);
    }
  }
  return map;
}

std::vector<int64_t> Days(const FactorData& d) {
  std::vector<int64_t> out;
  for (DateTime t : d.Dates()) out.push_back(t.DayNumber());
  return out;
}

// The vectors can be compared with == only while they hold no NaN; a union with gaps has to be
// checked element by element.
std::vector<double> V(const FactorData& d) {
  const DoubleArray& a = d.GetField("v");
  return {a.begin(), a.end()};
}

// Days 3, 1, 2, 1 become 1, 1, 2, 3, and the two rows of day 1 keep their order, 10 before 11. The
// contract flag does not excuse the builder from sorting.
TEST(ArrowWorkspace, SortsEachInstrumentStablyUnderEitherFlag) {
  for (bool contract : {false, true}) {
    InstrumentBufferMap map = Buffers({{"A", {{3, 30}, {1, 10}, {2, 20}, {1, 11}}}});
    auto w = ArrowSessionRunner::BuildWorkspace(map, {"v"}, FactorPanelAlignmentMode::Jagged, contract);
    const FactorData& a = *w->Get("A");
    EXPECT_EQ(Days(a), (std::vector<int64_t>{1, 1, 2, 3}));
    EXPECT_EQ(V(a), (std::vector<double>{10, 11, 20, 30}));
    EXPECT_EQ(w->Mode(), WorkspaceCrossInstrumentMode::Jagged);
  }
}

// Jagged mode keeps both rows of a repeated day. Union mode has one row per day, and the later
// value wins: 20 replaces 10 on day 1.
TEST(ArrowWorkspace, DuplicateDates) {
  InstrumentBufferMap jagged = Buffers({{"A", {{1, 10}, {1, 20}}}});
  auto j = ArrowSessionRunner::BuildWorkspace(jagged, {"v"}, FactorPanelAlignmentMode::Jagged, false);
  EXPECT_EQ(V(*j->Get("A")), (std::vector<double>{10, 20}));
  InstrumentBufferMap unionMap = Buffers({{"A", {{1, 10}, {1, 20}, {2, 5}}}});
  auto u = ArrowSessionRunner::BuildWorkspace(unionMap, {"v"}, FactorPanelAlignmentMode::Union, false);
  EXPECT_EQ(Days(*u->Get("A")), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(V(*u->Get("A")), (std::vector<double>{20, 5}));
}

// The axis holds each day found in any instrument: 1, 2, 3, 7. A has values for days 1 and 3, so
// it reads 10, NaN, 30, NaN, and B starts with a gap followed by 200 and 300.
TEST(ArrowWorkspace, UnionSharesOneAxis) {
  InstrumentBufferMap map = Buffers({{"B", {{2, 200}, {3, 300}}}, {"A", {{1, 10}, {3, 30}}}, {"C", {{7, 1}}}});
  auto w = ArrowSessionRunner::BuildWorkspace(map, {"v"}, FactorPanelAlignmentMode::Union, false);
  EXPECT_EQ(w->Mode(), WorkspaceCrossInstrumentMode::Union);
  const FactorData& a = *w->Get("A");
  const FactorData& b = *w->Get("B");
  EXPECT_EQ(Days(a), (std::vector<int64_t>{1, 2, 3, 7}));
  EXPECT_TRUE(a.Dates().SameAs(b.Dates()));
  EXPECT_TRUE(a.Dates().SameAs(w->Get("C")->Dates()));
  std::vector<double> va = V(a), vb = V(b);
  EXPECT_EQ(va[0], 10);
  EXPECT_TRUE(std::isnan(va[1]));
  EXPECT_EQ(va[2], 30);
  EXPECT_TRUE(std::isnan(va[3]));
  EXPECT_TRUE(std::isnan(vb[0]));
  EXPECT_EQ(vb[1], 200);
  EXPECT_EQ(vb[2], 300);
}

// The order in which instruments were added is not kept. Upper-case letters have lower codes than
// lower-case ones, so "A" comes before "a2" and "b".
TEST(ArrowWorkspace, InstrumentsInOrdinalOrder) {
  for (auto mode : {FactorPanelAlignmentMode::Jagged, FactorPanelAlignmentMode::Union}) {
    InstrumentBufferMap map = Buffers({{"b", {{1, 1}}}, {"A", {{1, 2}}}, {"a2", {{1, 3}}}});
    auto w = ArrowSessionRunner::BuildWorkspace(map, {"v"}, mode, false);
    EXPECT_EQ(w->Instruments(), (std::vector<std::string>{"A", "a2", "b"}));
  }
}

TEST(ArrowWorkspace, RefusalsOfTheBuilder) {
  InstrumentBufferMap map = Buffers({{"A", {{1, 1}}}});
  ExpectError([&] { ArrowSessionRunner::BuildWorkspace(map, {"v"}, FactorPanelAlignmentMode::Intersection, false); },
              ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'alignmentMode')");
  ExpectError([&] { ArrowSessionRunner::BuildWorkspace(map, {"v"}, FactorPanelAlignmentMode::None, false); },
              ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'alignmentMode')");
  // 46341 instruments on 46341 distinct dates would need more than 2^31 - 1 union rows.
  InstrumentBufferMap wide;
  // Each instrument has a single row on a day of its own, which keeps the input small while the
  // union needs instruments times dates: 46341 * 46341 = 2147488281 rows. With 46340 of each it
  // would be 2147395600, still within the limit.
  for (int i = 0; i < 46341; ++i) {
    std::string name = std::to_string(i);
    name += "I";
    InstrumentBuffer& b = wide.GetOrAdd(name, 1);
    b.Dates.push_back(D(i));
    b.Values[0].push_back(1);
  }
  ExpectError([&] { ArrowSessionRunner::BuildWorkspace(wide, {"v"}, FactorPanelAlignmentMode::Union, false); },
              ErrorKind::InvalidData, "Union alignment of 46341 instruments over 46341 dates would hold more than 2147483647 rows.");
}

// Equal neighbours count as sorted, and duplicates are dropped only by BuildSortedUniqueDates.
// MergeUnion gets two ascending lists and returns day 3, present in both, once. An empty list is
// valid input for each helper.
TEST(ArrowWorkspace, DateHelpers) {
  std::vector<DateTime> dates{D(1), D(1), D(2), D(5), D(5)};
  EXPECT_TRUE(ArrowSessionRunner::IsSortedByDate(dates));
  EXPECT_TRUE(ArrowSessionRunner::IsSortedByDate({}));
  std::vector<DateTime> unsorted{D(2), D(1)};
  EXPECT_FALSE(ArrowSessionRunner::IsSortedByDate(unsorted));
  EXPECT_EQ(ArrowSessionRunner::BuildSortedUniqueDates(dates), (std::vector<DateTime>{D(1), D(2), D(5)}));
  EXPECT_TRUE(ArrowSessionRunner::BuildSortedUniqueDates({}).empty());
  std::vector<DateTime> a{D(1), D(3), D(5)}, b{D(2), D(3), D(9)};
  EXPECT_EQ(ArrowSessionRunner::MergeUnion(a, b), (std::vector<DateTime>{D(1), D(2), D(3), D(5), D(9)}));
  EXPECT_EQ(ArrowSessionRunner::MergeUnion({}, b), b);
  EXPECT_EQ(ArrowSessionRunner::MergeUnion(a, {}), a);
}

// The days 3, 2, 1, 1 give the axis 1, 2, 3. A has no row on day 3, so its open is 1.5, 2, NaN,
// while B has 30 as vol there. SourceFields keeps the column name "$vol" as written, but the field
// can be fetched with or without the dollar sign.
TEST(ArrowWorkspace, ThroughTheImportWithSeveralFields) {
  TestStream t = TestStream::Of({Batch({Utf8("symbol", {"B", "A", "B", "A"}), Date32("dt", {3, 2, 1, 1}),
                                        Float64("open", {3, 2, 1, 1.5}), Int32("$vol", {30, 20, 10, 15})})});
  ArrowArrayStream s{};
  t.Export(&s);
  ImportedWorkspace w = ArrowSessionRunner::ImportWorkspace(&s, "dt", "symbol", FactorPanelAlignmentMode::Union, false);
  EXPECT_EQ(w.SourceFields, (std::vector<std::string>{"open", "$vol"}));
  const FactorData& a = *w.Workspace->Get("A");
  EXPECT_EQ(a.Length(), 3);
  EXPECT_EQ(a.GetField("vol")[0], 15);
  EXPECT_EQ(a.GetField("open")[1], 2);
  EXPECT_TRUE(std::isnan(a.GetField("open")[2]));
  EXPECT_EQ(w.Workspace->Get("B")->GetField("$vol")[2], 30);
}

}  // namespace
}  // namespace vantor
