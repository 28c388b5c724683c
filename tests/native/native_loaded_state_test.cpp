/*
 * Checks how rows from an Arrow stream become a loaded state. Test rows pass through a TestStream
 * into ImportWorkspace, which groups them by instrument, and BuildLoadedState then lays the
 * instruments end to end. The row arrays, offsets and date indexes must describe the same layout,
 * since a row is found by adding its place within the instrument to that instrument's offset.
 * Expression results come back in the same instrument order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "arrow_test_stream.h"
#include "core/factor_engine.h"
#include "native/arrow_session_runner.h"
#include "test_util.h"

namespace vantor {
namespace {

using namespace vantor::testing;

// Dereferences the FromParts result unchecked, so d must be a day of January, 1 to 31.
DateTime Day(int d) { return *DateTime::FromParts(2024, 1, d); }

ImportedWorkspace Import(const TestStream& t, FactorPanelAlignmentMode mode) {
  ArrowArrayStream s{};
  t.Export(&s);
  return ArrowSessionRunner::ImportWorkspace(&s, "dt", "symbol", mode, false);
}

TestStream Rows(const std::vector<std::string>& symbols, const std::vector<int>& days, const std::vector<double>& x) {
  std::vector<std::optional<std::string>> s(symbols.begin(), symbols.end());
  std::vector<std::optional<int32_t>> d;
  for (int day : days) d.push_back(19722 + day);  // 2024-01-<day>
  std::vector<std::optional<double>> v(x.begin(), x.end());
  return TestStream::Of({Batch({Utf8("symbol", s), Date32("dt", d), Float64("x", v)})});
}

// Rows arrive mixed with b first, yet A leads because ordinal order puts uppercase letters before
// lowercase. A fills rows 0 to 2, so b starts at offset 3.
TEST(NativeLoadedState, InstrumentsInOrdinalOrderRowsInstrumentMajor) {
  ImportedWorkspace w = Import(Rows({"b", "A", "b", "A", "A"}, {1, 1, 2, 2, 3}, {10, 1, 20, 2, 3}),
                               FactorPanelAlignmentMode::Jagged);
  NativeLoadedStatePtr s = ArrowSessionRunner::BuildLoadedState(w, "dt", "symbol");
  EXPECT_EQ(s->Instruments, (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(s->RowOffsets, (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(s->RowCounts, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(s->TotalRows, 5);
  EXPECT_EQ(s->RowInstruments, (std::vector<int32_t>{0, 0, 0, 1, 1}));
  EXPECT_EQ(s->RowDates, (std::vector<DateTime>{Day(1), Day(2), Day(3), Day(1), Day(2)}));
  EXPECT_EQ(s->InstrumentData[1]->GetField("x")[1], 20);
  EXPECT_EQ(s->DateColumn, "dt");
  EXPECT_EQ(s->InstrumentColumn, "symbol");
}

// The union axis holds days 1, 2 and 3, so two instruments give 2 x 3 = 6 rows although four came
// in. A has no row for day 2 and gets NaN there.
TEST(NativeLoadedState, UnionRowsCarryNaN) {
  ImportedWorkspace w = Import(Rows({"A", "A", "B", "B"}, {1, 3, 2, 3}, {1, 3, 2, 4}), FactorPanelAlignmentMode::Union);
  NativeLoadedStatePtr s = ArrowSessionRunner::BuildLoadedState(w, "dt", "symbol");
  EXPECT_EQ(s->TotalRows, 6);
  EXPECT_EQ(s->AnalysisDates, (std::vector<DateTime>{Day(1), Day(2), Day(3)}));
  EXPECT_TRUE(std::isnan(s->InstrumentData[0]->GetField("x")[1]));
  // Both instruments share the axis, and with it one index array.
  EXPECT_TRUE(s->RowDateIndexes[0].SameAs(s->RowDateIndexes[1]));
  EXPECT_EQ(std::vector<int32_t>(s->RowDateIndexes[0].begin(), s->RowDateIndexes[0].end()), (std::vector<int32_t>{0, 1, 2}));
}

TEST(NativeLoadedState, JaggedDateIndexesAndDuplicateDates) {
  ImportedWorkspace w =
      Import(Rows({"A", "A", "A", "B", "B"}, {1, 1, 2, 2, 3}, {1, 2, 3, 4, 5}), FactorPanelAlignmentMode::Jagged);
  // Column names other than the imported ones are passed here, and the date axis does not depend
  // on them.
  NativeLoadedStatePtr s = ArrowSessionRunner::BuildLoadedState(w, "d", "i");
  EXPECT_EQ(s->AnalysisDates, (std::vector<DateTime>{Day(1), Day(2), Day(3)}));
  auto indexes = [&](size_t i) { return std::vector<int32_t>(s->RowDateIndexes[i].begin(), s->RowDateIndexes[i].end()); };
  // A's two rows on day 1 both map to index 0; duplicates are kept as rows but appear once on the
  // axis.
  EXPECT_EQ(indexes(0), (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(indexes(1), (std::vector<int32_t>{1, 2}));
}

TEST(NativeLoadedState, AnalysisDatesOfDifferentCalendars) {
  auto data = [](std::vector<DateTime> dates) {
    std::vector<double> x(dates.size(), 1.0);
    return std::make_shared<const FactorData>(FieldList{{"x", Doubles(x)}}, "I",
                                              Array<DateTime>::FromVector(std::move(dates)));
  };
  std::vector<FactorDataPtr> all = {data({Day(5), Day(9)}), data({Day(1), Day(5), Day(5)}), data({Day(1), Day(5), Day(5)}),
                                    data({Day(7)})};
  // The lists overlap and repeat day 5 within one instrument; the merge must still sort and keep
  // one entry per date.
  EXPECT_EQ(ArrowSessionRunner::BuildSortedAnalysisDates(all), (std::vector<DateTime>{Day(1), Day(5), Day(7), Day(9)}));
}

TEST(NativeLoadedState, ExpressionSeriesByInstrument) {
  ImportedWorkspace w = Import(Rows({"b", "A", "A"}, {1, 1, 2}, {10, 1, 2}), FactorPanelAlignmentMode::Jagged);
  NativeLoadedStatePtr s = ArrowSessionRunner::BuildLoadedState(w, "dt", "symbol");
  FactorEngine engine(nullptr);
  std::vector<DoubleArray> field = ArrowSessionRunner::EvaluateExpressionSeriesByInstrument(*s, *engine.Compile("$x"));
  // A bare field reference is the loaded column itself.
  EXPECT_TRUE(field[0].SameAs(s->InstrumentData[0]->GetField("x")));
  std::vector<DoubleArray> flags = ArrowSessionRunner::EvaluateExpressionSeriesByInstrument(*s, *engine.Compile("$x > 1.5"));
  // A comparison yields 1 or 0 as doubles: A's values 1 and 2 against 1.5 give 0 and 1.
  EXPECT_EQ(std::vector<double>(flags[0].begin(), flags[0].end()), (std::vector<double>{0, 1}));
  EXPECT_EQ(std::vector<double>(flags[1].begin(), flags[1].end()), (std::vector<double>{1}));
}

}  // namespace
}  // namespace vantor
