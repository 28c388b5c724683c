/*
 * Exercises moving a series from one instrument's dates to another's, and the caches that make it
 * cheap. A merge of two date lists yields a map from target row to source row, and the projection
 * calls read values through that map. Workspace-level calls find the dates themselves and reuse
 * metadata and maps until the workspace changes. Several tests therefore compare array identity
 * besides content: same storage shows a cache hit, different storage a rebuild.
 */
#include "core/workspace_date_projection.h"

#include <gtest/gtest.h>

#include "xsection_util.h"

namespace vantor {
namespace {

using namespace vantor::testing;

// Copies the map into a vector so that it can be compared with a literal list.
std::vector<int32_t> MapOf(const ProjectionMap& m) { return std::vector<int32_t>(m.begin(), m.end()); }

ProjectionMap Build(const Array<DateTime>& target, const Array<DateTime>& source) {
  return WorkspaceDateProjection::BuildProjectionMap(target.Span(), source.Span());
}

// A target row takes the last source row of the same date, or -1 when the source lacks that date.
// Both 2024-01-02 rows map to 1 because source rows 0 and 1 carry that date; 2024-01-01 has no
// match.
TEST(WorkspaceDateProjection, MergeJoinMapsRunsToTheLastSourceRow) {
  auto target = Dates({"2024-01-01", "2024-01-02", "2024-01-02", "2024-01-03"});
  auto source = Dates({"2024-01-02", "2024-01-02", "2024-01-03", "2024-01-04"});
  ProjectionMap map = Build(target, source);
  EXPECT_EQ(MapOf(map), (std::vector<int32_t>{-1, 1, 1, 2}));
  // The map picks rows -1, 1, 1, 2 out of {10, 11, 12, 13}, and -1 turns into NaN.
  Series projected = WorkspaceDateProjection::ProjectSeries(Series::From(Doubles({10, 11, 12, 13})), map);
  EXPECT_FALSE(projected.IsScalar);
  ExpectSameDoubles(ToVector(projected.Doubles), {kNaN, 11, 11, 12});

  // Dates must be equal, with no carrying forward: 2024-01-05 finds nothing in a source that ends
  // on 2024-01-04. The time of day counts as well, so 09:30 does not match 10:00. An empty target
  // gives an empty map, an empty source a map of -1.
  struct Case {
    std::vector<std::string> target, source;
    std::vector<int32_t> map;
  } cases[] = {
      {{"2024-01-02", "2024-01-02"}, {"2024-01-02", "2024-01-02"}, {1, 1}},
      {{}, {"2024-01-02"}, {}},
      {{"2024-01-02", "2024-01-03"}, {}, {-1, -1}},
      {{"2024-01-01", "2024-01-05"}, {"2024-01-02", "2024-01-03", "2024-01-04"}, {-1, -1}},
      {{"2024-01-05"}, {"2024-01-01", "2024-01-05", "2024-01-05", "2024-01-05"}, {3}},
      {{"2024-01-01 09:30", "2024-01-01 10:00"}, {"2024-01-01 10:00"}, {-1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(MapOf(Build(Dates(c.target), Dates(c.source))), c.map);
}

TEST(WorkspaceDateProjection, ProjectsScalarsBoolsAndOutOfRangeRows) {
  // Mixes valid rows with a missing one (-1) and one past the end of a three-row source (5).
  ProjectionMap map = ProjectionMap::FromVector({0, -1, 2, 5});
  // A scalar has no array to run past, so row 5 still yields the value and just -1 is missing.
  auto d = WorkspaceDateProjection::ProjectDoubles(Series::ScalarOf(5.0, 3), map);
  ExpectSameDoubles(ToVector(d), {5, kNaN, 5, 5});
  // Array rows beyond the source array stay missing instead of being read.
  ExpectSameDoubles(ToVector(WorkspaceDateProjection::ProjectDoubles(Series::From(Doubles({1, 2, 3})), map)),
                    {1, kNaN, 3, kNaN});
  // A bool has no NaN to mark a gap, so missing rows become false.
  auto b = WorkspaceDateProjection::ProjectBools(Series::From(Bools({true, true, true})), map);
  EXPECT_EQ(std::vector<bool>(b.begin(), b.end()), (std::vector<bool>{true, false, true, false}));
  auto sb = WorkspaceDateProjection::ProjectBools(Series::ScalarOf(true, 3), map);
  EXPECT_EQ(std::vector<bool>(sb.begin(), sb.end()), (std::vector<bool>{true, false, true, true}));

  // The precision tag travels with the projected series, while a bool series reports Float64.
  Series f32 = WorkspaceDateProjection::ProjectSeries(Series::From(Doubles({1, 2, 3}), SeriesPrecision::Float32), map);
  EXPECT_EQ(f32.Precision, SeriesPrecision::Float32);
  Series bools = WorkspaceDateProjection::ProjectSeries(Series::From(Bools({true})), map);
  EXPECT_EQ(bools.Kind, SeriesKind::Bool);
  EXPECT_EQ(bools.Precision, SeriesPrecision::Float64);
}

TEST(WorkspaceDateProjection, Errors) {
  ProjectionMap map = ProjectionMap::FromVector({0});
  // Kind and Length are set by hand with no array behind them, which is the state the check must
  // catch before reading.
  Series noDoubles;
  noDoubles.Kind = SeriesKind::Double;
  noDoubles.Length = 1;
  ExpectError([&] { WorkspaceDateProjection::ProjectDoubles(noDoubles, map); }, ErrorKind::InvalidOperation,
              "Double series array is null.");
  Series noBools;
  noBools.Kind = SeriesKind::Bool;
  noBools.Length = 1;
  ExpectError([&] { WorkspaceDateProjection::ProjectBools(noBools, map); }, ErrorKind::InvalidOperation,
              "Bool series array is null.");
  // The cast produces a kind outside the known ones; being a scalar does not let the series bypass
  // the kind check.
  Series badKind = Series::ScalarOf(1.0, 1);
  badKind.Kind = static_cast<SeriesKind>(7);
  ExpectError([&] { WorkspaceDateProjection::ProjectSeries(badKind, map); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'Kind')");
}

// Two instruments whose calendars overlap on two days: A has the 1st to the 3rd, B the 2nd to the
// 4th. The data pointers stay accessible because the map cache tells the workspace's own objects
// from equal copies.
struct JaggedPair {
  std::shared_ptr<FactorWorkspace> ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  FactorDataPtr a = Inst("A", {1, 2, 3}, Dates({"2024-01-01", "2024-01-02", "2024-01-03"}));
  FactorDataPtr b = Inst("B", {4, 5, 6}, Dates({"2024-01-02", "2024-01-03", "2024-01-04"}));
  JaggedPair() {
    ws->Add("A", a);
    ws->Add("B", b);
  }
};

// Names are trimmed on entry and sorted by code unit, so "B" (0x42) and "C" come before "a"
// (0x61), while lookups ignore case. Datas runs parallel to Instruments.
TEST(WorkspaceDateProjection, MetadataIsOrdinalAndCaseInsensitive) {
  FactorWorkspace ws(WorkspaceCrossInstrumentMode::Jagged);
  ws.Add("a", Inst("a", {1}));
  ws.Add("B", Inst("B", {2}));
  ws.Add(" C ", Inst("C", {3}));
  WorkspaceMetadata m = WorkspaceDateProjection::GetMetadata(ws);
  EXPECT_EQ(*m.Instruments, (std::vector<std::string>{"B", "C", "a"}));
  EXPECT_EQ((*m.Datas)[2], *ws.TryGet("a"));
  EXPECT_EQ(m.IndexOf("A"), 2);
  EXPECT_EQ(m.IndexOf("c"), 1);
  EXPECT_EQ(m.IndexOf("zz"), -1);
  EXPECT_EQ(m.Mode, WorkspaceCrossInstrumentMode::Jagged);
  // Cached until the version moves: the same arrays are handed out again.
  EXPECT_EQ(WorkspaceDateProjection::GetMetadata(ws).Instruments, m.Instruments);
  // "b" replaces the entry "B", which keeps its first spelling, so the list reads the same
  // although the version has moved.
  ws.Add("b", Inst("b", {2}));
  WorkspaceMetadata after = WorkspaceDateProjection::GetMetadata(ws);
  // Compares pointers, not contents. As m still holds the old list, the new one cannot land at the
  // same address.
  EXPECT_NE(after.Instruments, m.Instruments);
  EXPECT_EQ(*after.Instruments, (std::vector<std::string>{"B", "C", "a"}));
}

// B's three dates map to A's rows 1, 2 and -1, which gives {2, 3, NaN}.
TEST(WorkspaceDateProjection, ProjectsOntoTheCurrentInstrument) {
  JaggedPair p;
  Series out;
  ASSERT_TRUE(WorkspaceDateProjection::TryProjectSeriesToCurrent(*p.ws, "A", *p.a, Series::From(Doubles({1, 2, 3})),
                                                                 *p.b, out));
  ExpectSameDoubles(ToVector(out.Doubles), {2, 3, kNaN});
  // A scalar has to become an array here, since 2024-01-04 has no source row and needs its own
  // missing value.
  ASSERT_TRUE(WorkspaceDateProjection::TryProjectSeriesToCurrent(*p.ws, "A", *p.a, Series::ScalarOf(5.0, 3), *p.b,
                                                                 out));
  EXPECT_FALSE(out.IsScalar);
  ExpectSameDoubles(ToVector(out.Doubles), {5, 5, kNaN});
  ASSERT_TRUE(WorkspaceDateProjection::TryProjectSeriesToCurrent(*p.ws, "A", *p.a,
                                                                 Series::From(Bools({true, true, true})), *p.b, out));
  EXPECT_EQ(std::vector<bool>(out.Bools.begin(), out.Bools.end()), (std::vector<bool>{true, true, false}));

  // One shared date array: the series comes back as it is, scalar or not.
  auto shared = Dates({"2024-01-01", "2024-01-02"});
  // Both instruments hold the same date array object, so their rows already line up.
  auto u1 = Inst("U1", {1, 2}, shared), u2 = Inst("U2", {3, 4}, shared);
  FactorWorkspace union_(WorkspaceCrossInstrumentMode::Union);
  union_.Add("U1", u1);
  union_.Add("U2", u2);
  ASSERT_TRUE(WorkspaceDateProjection::TryProjectSeriesToCurrent(union_, "U1", *u1, Series::ScalarOf(7.0, 2), *u2, out));
  EXPECT_TRUE(out.IsScalar);
  EXPECT_EQ(out.ScalarDouble, 7.0);
  auto arr = Doubles({1, 2});
  ASSERT_TRUE(WorkspaceDateProjection::TryProjectSeriesToCurrent(union_, "U1", *u1, Series::From(arr), *u2, out));
  // SameAs checks for shared storage: the input array itself is returned, with no copy.
  EXPECT_TRUE(out.Doubles.SameAs(arr));

  // Missing dates on either side: the caller decides.
  auto undated = Inst("B", {1, 2, 3});
  EXPECT_FALSE(WorkspaceDateProjection::TryProjectSeriesToCurrent(*p.ws, "A", *p.a, Series::ScalarOf(1.0, 3),
                                                                  *undated, out));
  EXPECT_FALSE(WorkspaceDateProjection::TryProjectSeriesToCurrent(*p.ws, "B", *undated, Series::ScalarOf(1.0, 3),
                                                                  *p.a, out));
}

// The entry depends on the source name as spelled, the target and the workspace version. SameAs
// separates a cached map from one that was rebuilt with equal content.
TEST(WorkspaceDateProjection, CanonicalMapsAreCachedPerSpellingAndVersion) {
  JaggedPair p;
  ProjectionMap m1, m2, m3;
  ASSERT_TRUE(WorkspaceDateProjection::TryGetCanonicalProjectionMap(*p.ws, "A", *p.b, m1));
  EXPECT_EQ(MapOf(m1), (std::vector<int32_t>{1, 2, -1}));
  ASSERT_TRUE(WorkspaceDateProjection::TryGetCanonicalProjectionMap(*p.ws, "A", *p.b, m2));
  EXPECT_TRUE(m1.SameAs(m2));
  // Another spelling of the same source is another entry with the same content.
  ASSERT_TRUE(WorkspaceDateProjection::TryGetCanonicalProjectionMap(*p.ws, "a", *p.b, m3));
  EXPECT_FALSE(m3.SameAs(m1));
  EXPECT_EQ(MapOf(m3), MapOf(m1));
  ProjectionMap unknown;
  EXPECT_FALSE(WorkspaceDateProjection::TryGetCanonicalProjectionMap(*p.ws, "ZZZ", *p.b, unknown));
  // A failed lookup leaves the caller's map empty.
  EXPECT_EQ(unknown.Size(), 0);

  // Not the workspace's own object for the name (equal content, another date array): never cached.
  auto copyOfB = Inst("B", {4, 5, 6}, Dates({"2024-01-02", "2024-01-03", "2024-01-04"}));
  ProjectionMap none;
  EXPECT_FALSE(WorkspaceDateProjection::TryGetCanonicalProjectionMap(*p.ws, "A", *copyOfB, none));
  // A blank name, a null name and a name the workspace does not hold are refused too, since none
  // leads to an object of the workspace.
  EXPECT_FALSE(WorkspaceDateProjection::TryGetCanonicalProjectionMap(*p.ws, "A", *Inst("  ", {1}), none));
  EXPECT_FALSE(WorkspaceDateProjection::TryGetCanonicalProjectionMap(*p.ws, "A", *Inst(std::nullopt, {1}), none));
  EXPECT_FALSE(WorkspaceDateProjection::TryGetCanonicalProjectionMap(*p.ws, "A", *Inst("C", {1}), none));
  Series out;
  // Projection does not depend on the cached map: the copy is refused above, yet its dates still
  // give the right rows.
  ASSERT_TRUE(WorkspaceDateProjection::TryProjectSeriesToCurrent(*p.ws, "A", *p.a, Series::From(Doubles({1, 2, 3})),
                                                                 *copyOfB, out));
  ExpectSameDoubles(ToVector(out.Doubles), {2, 3, kNaN});

  // Replacing an instrument with identical data still drops every map.
  p.ws->Add("B", p.b);
  ProjectionMap m4;
  ASSERT_TRUE(WorkspaceDateProjection::TryGetCanonicalProjectionMap(*p.ws, "A", *p.b, m4));
  // m1 is still held, so its storage cannot be reused and a difference here proves a rebuild.
  EXPECT_FALSE(m4.SameAs(m1));
  EXPECT_EQ(MapOf(m4), MapOf(m1));
}

// Identity and version together mark what cached data belongs to. A copy has the same contents but
// a new identity, so it gets metadata of its own.
TEST(WorkspaceDateProjection, CacheDiesWithItsWorkspaceAndIsNotCopied) {
  JaggedPair p;
  WorkspaceMetadata m = WorkspaceDateProjection::GetMetadata(*p.ws);
  FactorWorkspace copy(*p.ws);
  EXPECT_NE(copy.Identity(), p.ws->Identity());
  EXPECT_NE(WorkspaceDateProjection::GetMetadata(copy).Instruments, m.Instruments);
  // Assigned contents are another workspace too: new identity, nothing derived from the old contents.
  FactorWorkspace assigned(WorkspaceCrossInstrumentMode::Jagged);
  assigned.Add("Z", Inst("Z", {1}));
  assigned.Add("Y", Inst("Y", {1}));  // the same version as the source of the assignment
  // Fills the cache for Y and Z before the assignment. Both workspaces have had two Add calls, so
  // a cache that looked at the version alone would hand back these names afterwards.
  WorkspaceMetadata before = WorkspaceDateProjection::GetMetadata(assigned);
  const uint64_t oldIdentity = assigned.Identity();
  assigned = *p.ws;
  EXPECT_NE(assigned.Identity(), oldIdentity);
  EXPECT_NE(assigned.Identity(), p.ws->Identity());
  EXPECT_EQ(*WorkspaceDateProjection::GetMetadata(assigned).Instruments, (std::vector<std::string>{"A", "B"}));
  // Metadata already handed out is a snapshot and does not follow the assignment.
  EXPECT_EQ(*before.Instruments, (std::vector<std::string>{"Y", "Z"}));
  // A weak pointer watches the list without keeping it alive. m has to be emptied as well, or it
  // would remain an owner after the workspace is gone; expiry then shows that no cache still holds
  // the list.
  std::weak_ptr<const std::vector<std::string>> names = m.Instruments;
  m = WorkspaceMetadata::Empty();
  p.ws.reset();
  EXPECT_TRUE(names.expired());
}

}  // namespace
}  // namespace vantor
