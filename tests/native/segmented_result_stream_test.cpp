/*
 * Checks how computed factor columns leave as Arrow batches. ResolveRowsPerBatch picks a row count
 * from a memory budget; the stream cuts the rows into batches and shortens a batch further when
 * its date or instrument text would pass a byte limit. Pull exports a stream over a state, reads
 * it to the end and releases it, so the tests see the batch sizes and the joined columns: dates at
 * index 0, instruments at 1, the factor at 2.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "arrow_result_reader.h"
#include "arrow_test_stream.h"
#include "native/arrow_session_runner.h"
#include "native/segmented_result_stream.h"
#include "test_util.h"

namespace vantor {
namespace {

using namespace vantor::testing;

// The expected values fit 24 + 8 x factors bytes a row: 32 for one factor, 424 for fifty. The
// quotient is capped at the rows present, then raised to at least 100,000, so a single row still
// gives 100,000, and 1,498 factors (12,008 bytes a row) do too.
TEST(ResolveRowsPerBatch, BudgetAndFloor) {
  struct Case {
    int64_t rows, factors;
    int32_t expected;
  };
  const Case cases[] = {
      {250'000, 1, 250'000},
      {50'000'000, 1, 37'500'000},  // 1,200,000,000 / 32
      {1, 1, 100'000},              // never below 100,000
      {100'000, 50, 100'000},
      {2'000'000, 50, 2'000'000},
      {50'000'000, 50, 2'830'188},  // 1,200,000,000 / 424
      {50'000'000, 1'497, 100'000},  // exactly 12,000 bytes a row
      {50'000'000, 1'498, 100'000},  // the budget falls below the floor
      {50'000'000, 0, 50'000'000},
      {std::numeric_limits<int32_t>::max(), 0, 50'000'000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ArrowSessionRunner::ResolveRowsPerBatch(c.rows, c.factors), c.expected) << c.rows << " x " << c.factors;
}

// A state of instruments with the given names and row counts; instrument i's row k is on day k.
NativeLoadedStatePtr State(const std::vector<std::pair<std::string, int32_t>>& instruments) {
  std::vector<std::optional<std::string>> symbols;
  std::vector<std::optional<int32_t>> days;
  std::vector<std::optional<double>> x;
  for (const auto& [name, rows] : instruments)
    for (int32_t k = 0; k < rows; ++k) {
      symbols.push_back(name);
      // 19723 is 2024-01-01 in days since 1970-01-01, so k = 3 is January 4.
      days.push_back(19723 + k);
      x.push_back(static_cast<double>(x.size()));
    }
  TestStream t = TestStream::Of({Batch({Utf8("symbol", symbols), Date32("dt", days), Float64("x", x)})});
  ArrowArrayStream s{};
  t.Export(&s);
  ImportedWorkspace w = ArrowSessionRunner::ImportWorkspace(&s, "dt", "symbol", FactorPanelAlignmentMode::Jagged, false);
  return ArrowSessionRunner::BuildLoadedState(w, "dt", "symbol");
}

// Row k holds the value k, so a lost, repeated or moved row shows in the factor column.
DoubleArray Iota(int32_t n) {
  std::vector<double> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0.0);
  return Doubles(v);
}

Table Pull(NativeLoadedStatePtr state, int32_t rowsPerBatch, int64_t maxTextBytes) {
  const int32_t n = state->TotalRows;
  ArrowArrayStream s{};
  ExportArrowStream(std::make_unique<SegmentedResultArrowArrayStream>(state, std::vector<std::string>{"f"},
                                                                      std::vector<DoubleArray>{Iota(n)}, rowsPerBatch,
                                                                      maxTextBytes),
                    &s);
  Table t = ReadAll(&s);
  s.release(&s);
  return t;
}

TEST(SegmentedResultStream, BatchesOfTheRowsPerBatch) {
  NativeLoadedStatePtr state = State({{"A", 3}, {"B", 4}});
  Table t = Pull(state, 3, SegmentedResultArrowArrayStream::kMaxTextBytes);
  EXPECT_EQ(t.batchRows, (std::vector<int64_t>{3, 3, 1}));
  EXPECT_EQ(t[1].texts, (std::vector<std::string>{"A", "A", "A", "B", "B", "B", "B"}));
  EXPECT_EQ(t[0].texts[3], "2024-01-01 00:00:00");
  EXPECT_EQ(t[0].texts[6], "2024-01-04 00:00:00");
  EXPECT_EQ(t[2].values, (std::vector<double>{0, 1, 2, 3, 4, 5, 6}));
}

// No utf8 column of a batch passes the byte limit: the 19-byte dates, or long instrument names.
TEST(SegmentedResultStream, BatchesBoundedByTextBytes) {
  const std::string longName(30, 'L');
  NativeLoadedStatePtr state = State({{longName, 4}, {"S", 6}});
  // Dates alone allow 5 rows of 100 bytes; 30-byte names allow 3.
  EXPECT_EQ(SegmentedResultArrowArrayStream::ResolveBatchRows(*state, 0, 1000, 100), 3);
  EXPECT_EQ(SegmentedResultArrowArrayStream::ResolveBatchRows(*state, 3, 1000, 100), 5);  // 30 + 4 x 1, then dates
  EXPECT_EQ(SegmentedResultArrowArrayStream::ResolveBatchRows(*state, 3, 2, 100), 2);
  EXPECT_EQ(SegmentedResultArrowArrayStream::ResolveBatchRows(*state, 8, 1000, 100), 2);  // the rows left
  Table t = Pull(state, 1000, 100);
  // The cuts match the calls above: from row 0 come 3 rows, from row 3 come 5, and from row 8 the
  // last 2.
  EXPECT_EQ(t.batchRows, (std::vector<int64_t>{3, 5, 2}));
  for (int64_t bytes : t.batchTextBytes) EXPECT_LE(bytes, 100);
  ASSERT_EQ(t.Rows(), 10);
  EXPECT_EQ(t[1].texts[3], longName);
  EXPECT_EQ(t[1].texts[4], "S");
  EXPECT_EQ(t[2].values[9], 9);
}

// The constructor itself refuses the column, 2 values for 3 rows, before a stream is exported.
TEST(SegmentedResultStream, ColumnsMustMatchTheRows) {
  NativeLoadedStatePtr state = State({{"A", 3}});
  ExpectError(
      [&] {
        SegmentedResultArrowArrayStream s(state, {"f"}, {Iota(2)}, 10);
      },
      ErrorKind::InvalidArgument, "Every factor column must hold one value per loaded row.");
}

// Both signs of NaN count as missing and are replaced, while the infinities are kept as real
// values.
TEST(FillNaInPlace, OnlyNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  double v[] = {std::nan(""), 1, inf, -inf, -std::nan("")};
  ArrowSessionRunner::FillNaInPlace(v, 5, 0.5);
  EXPECT_EQ(v[0], 0.5);
  EXPECT_EQ(v[1], 1);
  EXPECT_EQ(v[2], inf);
  EXPECT_EQ(v[3], -inf);
  EXPECT_EQ(v[4], 0.5);
}

}  // namespace
}  // namespace vantor
