/*
 * Loads small Arrow streams into an engine through the C interface, computes factors from a JSON
 * configuration and compares the result with worked values. Data goes in through a load call and
 * comes back as a stream, read either into a table or by hand where ownership matters. The result
 * holds the date column, then the instrument column, then the factors, so the first factor sits at
 * index 2. Refused calls are judged by status, last error and an output pointer left null. The
 * closing tests release streams, batches and engines in unusual orders to pin down which of them
 * must outlive the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "capi_test_util.h"

namespace vantor::capi {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Rows of b and A, delivered out of date order.
const TestStream kShuffled = Panel({
    {"b", kJan1 + 1, 20, 1},
    {"A", kJan1 + 2, 3, 1},
    {"b", kJan1, 10, 1},
    {"A", kJan1, 1, 1},
    {"A", kJan1 + 1, 2, 1},
});

TEST(ComputeFactors, SchemaAndRowOrder) {
  Engine e;
  TestStream t = TestStream::Of({Batch({Utf8("code", {"b", "A", "b", "A", "A"}), Date32("trade_date", {kJan1 + 1, kJan1 + 2, kJan1, kJan1, kJan1 + 1}),
                                        Float64("close", {20, 3, 10, 1, 2})})});
  // The configured names differ from the stream's "trade_date" and "code" in case, and one is
  // padded with blanks, yet both columns must be found. The output drops the padding but keeps the
  // configured case, hence "CODE" below.
  ASSERT_EQ(Load(e.h, t, R"({"dateColumn": "Trade_Date", "instrumentColumn": " CODE "})"), VN_SUCCESS) << e.LastError();
  Table r = Compute(e.h, R"({"factors": ["$close", "$close * 10"], "factorNames": [" c ", "c10"]})");
  ASSERT_EQ(r.columns.size(), 4u);
  // The columns carry the configured names as written in the configuration.
  EXPECT_EQ(r[0].name, "Trade_Date");
  EXPECT_EQ(r[1].name, "CODE");
  EXPECT_EQ(r[2].name, "c");
  EXPECT_EQ(r[3].name, "c10");
  // In the Arrow C data interface "u" is UTF-8 text and "g" is float64. Dates therefore come back
  // as text even though they were loaded as date32.
  EXPECT_EQ(r[0].format, "u");
  EXPECT_EQ(r[1].format, "u");
  EXPECT_EQ(r[2].format, "g");
  // The index columns are declared non-nullable, while a factor column may hold nulls.
  EXPECT_EQ(r[0].flags & ARROW_FLAG_NULLABLE, 0);
  EXPECT_EQ(r[1].flags & ARROW_FLAG_NULLABLE, 0);
  EXPECT_EQ(r[2].flags & ARROW_FLAG_NULLABLE, ARROW_FLAG_NULLABLE);
  // Instruments in ordinal order (upper case first), each in date order.
  EXPECT_EQ(r[1].texts, (std::vector<std::string>{"A", "A", "A", "b", "b"}));
  EXPECT_EQ(r[0].texts, (std::vector<std::string>{"2024-01-01 00:00:00", "2024-01-02 00:00:00", "2024-01-03 00:00:00",
                                                  "2024-01-01 00:00:00", "2024-01-02 00:00:00"}));
  // The input order was 20, 3, 10, 1, 2; values must move together with their instrument and date
  // when rows are sorted.
  EXPECT_EQ(r[2].values, (std::vector<double>{1, 2, 3, 10, 20}));
  EXPECT_EQ(r[3].values, (std::vector<double>{10, 20, 30, 100, 200}));
  EXPECT_EQ(r.batchRows, (std::vector<int64_t>{5}));
}

TEST(ComputeFactors, DefaultNamesRepeatedNamesAndBooleans) {
  Engine e;
  ASSERT_EQ(Load(e.h, kShuffled), VN_SUCCESS);
  // Blank expressions are dropped before default names are numbered, so "$open", fourth in the
  // list, becomes factor_2. Two index columns and two surviving factors give four columns.
  Table r = Compute(e.h, R"({"factors": ["  $close > 2  ", "", " ", "$open"]})");
  ASSERT_EQ(r.columns.size(), 4u);
  EXPECT_EQ(r[2].name, "factor_1");
  EXPECT_EQ(r[3].name, "factor_2");
  // A comparison yields 1 or 0 as a float64: the sorted closes 1, 2, 3, 10, 20 against 2 give 0,
  // 0, 1, 1, 1.
  EXPECT_EQ(r[2].values, (std::vector<double>{0, 0, 1, 1, 1}));
  // Names are not checked for uniqueness, nor against the index columns.
  r = Compute(e.h, R"({"factors": ["$close", "$open", "$close"], "factorNames": ["x", "x", "dt"]})");
  ASSERT_EQ(r.columns.size(), 5u);
  EXPECT_EQ(r[2].name, "x");
  EXPECT_EQ(r[3].name, "x");
  EXPECT_EQ(r[4].name, "dt");
  // The date column is called "dt" as well, so two columns now share that name and a reader has to
  // go by position.
  EXPECT_EQ(r[0].name, "dt");
}

TEST(ComputeFactors, UnionRowsAndFillValue) {
  Engine e;
  // Fields are instrument, date, close and open. A lacks the second day and B lacks the first, and
  // A's open of 0 on the third day sets up a division by zero.
  TestStream t = Panel({{"A", kJan1, 1, 1}, {"A", kJan1 + 2, 3, 0}, {"B", kJan1 + 1, 2, 1}, {"B", kJan1 + 2, 4, 1}});
  ASSERT_EQ(Load(e.h, t, R"({"alignmentMode": "union"})"), VN_SUCCESS);
  Table r = Compute(e.h, R"({"factors": ["$close", "$close / $open"]})");
  // The union of dates has three days, and each of the two instruments gets a row for each of
  // them: 2 x 3 = 6, against four rows loaded.
  ASSERT_EQ(r.Rows(), 6);
  EXPECT_EQ(r[1].texts, (std::vector<std::string>{"A", "A", "A", "B", "B", "B"}));
  EXPECT_EQ(r[0].texts[1], "2024-01-02 00:00:00");
  // Row 1 is A on the second day and row 3 is B on the first, the two rows added by the alignment;
  // they have no close, so they read as NaN.
  EXPECT_TRUE(std::isnan(r[2].values[1]));
  EXPECT_TRUE(std::isnan(r[2].values[3]));
  // A's third day divides 3 by 0, which gives positive infinity rather than NaN.
  EXPECT_EQ(r[3].values[2], kInf);
  // The fill value replaces NaN only; infinities stay.
  r = Compute(e.h, R"({"factors": ["$close", "$close / $open"], "fillNaValue": 0})");
  EXPECT_EQ(r[2].values, (std::vector<double>{1, 0, 3, 0, 2, 4}));
  EXPECT_EQ(r[3].values, (std::vector<double>{1, 0, kInf, 0, 2, 4}));
  // A null factorNames counts as absent, unlike the empty array that Refusals expects to be
  // rejected.
  r = Compute(e.h, R"({"factors": ["$close"], "fillNaValue": -1.5, "factorNames": null})");
  EXPECT_EQ(r[2].values, (std::vector<double>{1, -1.5, 3, -1.5, 2, 4}));
}

// A microsecond timestamp read on the contract path keeps its fraction; the text drops it.
TEST(ComputeFactors, DateTextHasNoFraction) {
  Engine e;
  // The unit 'u' means microseconds. The second value lies one microsecond short of 22:13:22, so
  // its text shows that the fraction is cut off, not rounded.
  TestStream t = TestStream::Of({Batch({Utf8("symbol", {"A", "A"}),
                                        Timestamp("dt", 'u', "", {1'700'000'000'123'456LL, 1'700'000'001'999'999LL}),
                                        Float64("x", {1, 2})})});
  ASSERT_EQ(Load(e.h, t, R"({"assumeContract": true})"), VN_SUCCESS) << e.LastError();
  Table r = Compute(e.h, R"({"factors": ["$x"]})");
  EXPECT_EQ(r[0].texts, (std::vector<std::string>{"2023-11-14 22:13:20", "2023-11-14 22:13:21"}));
}

TEST(ComputeFactors, FailuresLeaveNoStream) {
  Engine e;
  ASSERT_EQ(Load(e.h, kShuffled), VN_SUCCESS);
  // The pointer starts at a non-null dummy, never dereferenced, so that the null check below
  // proves the call itself cleared the slot.
  ArrowArrayStream* out = reinterpret_cast<ArrowArrayStream*>(0x1);
  // The second factor does not compile: nothing is evaluated, no stream.
  EXPECT_EQ(vn_compute_factors(e.h, R"j({"factors": ["$close", "Abs($close, $open)"]})j", &out), VN_FAILURE);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<ArrowArrayStream*>(0x1);
  // One unknown field fails the whole call; the valid "$close" beside it does not produce a
  // partial result.
  EXPECT_EQ(vn_compute_factors(e.h, R"({"factors": ["$close", "$missing"]})", &out), VN_FAILURE);
  EXPECT_EQ(e.LastError(), "Field 'missing' not found.");
  EXPECT_EQ(out, nullptr);
}

TEST(RunConfig, Refusals) {
  Engine e;
  ASSERT_EQ(Load(e.h, kShuffled), VN_SUCCESS);
  // Pairs of configuration and exact message. A null "factors" counts as missing, and the later
  // "Factors" does not replace it because the first matching key decides. Blank expressions are
  // removed before lengths are compared, so ["$close", " "] with two names is one against two. An
  // empty factorNames array is a list of length zero and fails the same comparison.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "Config JSON root must be an object. (Parameter 'json')"},
      {"null", "Config JSON root must be an object. (Parameter 'json')"},
      {"{}", "Property factors is required."},
      {R"({"factors": null, "Factors": ["$close"]})", "Property factors is required."},
      {R"({"factors": "$close"})", "Property factors must be an array."},
      {R"({"factors": ["$close", 1]})", "Property factors must contain strings only."},
      {R"({"factors": ["", "  "]})", "At least one factor expression is required. (Parameter 'json')"},
      {R"({"factors": ["$close", " "], "factorNames": ["a", "b"]})",
       "FactorNames length must match Factors length. (Parameter 'json')"},
      {R"({"factors": ["$close"], "factorNames": []})", "FactorNames length must match Factors length. (Parameter 'json')"},
      {R"({"factors": ["$close"], "factorNames": " a "})", "Property factorNames must be an array."},
      {R"({"factors": ["$close"], "factorNames": [null]})", "Property factorNames must contain strings only."},
      {R"({"factors": ["$close"], "factorNames": [" "]})", "FactorNames cannot contain empty names. (Parameter 'json')"},
      {R"({"factors": ["$close"], "fillNaValue": "0"})", "Property fillNaValue must be a number."},
      // Beyond the float64 range a number reads as an infinity, which the finite rule refuses.
      {R"({"factors": ["$close"], "fillNaValue": 1e400})", "Property fillNaValue must be a finite number. (Parameter 'json')"},
      {R"({"factors": ["$close"], "fillNaValue": -1e400})", "Property fillNaValue must be a finite number. (Parameter 'json')"},
      {R"({"factors": ["$close"], "fillNaValue": true})", "Property fillNaValue must be a number."},
  };
  // The cases share one engine, and the successful call after the loop shows that refusals leave
  // its dataset usable.
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    ArrowArrayStream* out = nullptr;
    EXPECT_EQ(vn_compute_factors(e.h, json, &out), VN_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(e.LastError(), message);
  }
  // Keys are found without regard to case; the first match wins.
  Table r = Compute(e.h, R"({"FACTORS": [" $close "], "FactorNames": ["c"], "factornames": 5})");
  // The value 5 under "factornames" would be refused as a non-array if it were read; success shows
  // that only the earlier "FactorNames" counted.
  ASSERT_EQ(r.columns.size(), 3u);
  EXPECT_EQ(r[2].name, "c");
}

// Up to 100,000 rows and beyond, up to the byte budget, the rows come in one batch.
TEST(ComputeFactors, OneBatchUpToTheBudget) {
  Engine e;
  const int64_t rows = 250'000;
  std::vector<std::optional<std::string>> symbols(rows);
  std::vector<std::optional<int32_t>> days(rows);
  std::vector<std::optional<double>> close(rows);
  for (int64_t i = 0; i < rows; ++i) {
    // Integer division gives 250 instruments, "0S" to "249S", and the remainder below gives each
    // 1000 days. Row 1001 is "1S" on day 1, so no instrument and date pair repeats.
    symbols[i] = std::to_string(i / 1000).append("S");
    days[i] = static_cast<int32_t>(i % 1000);
    close[i] = static_cast<double>(i);
  }
  ASSERT_EQ(Load(e.h, TestStream::Of({Batch({Utf8("symbol", symbols), Date32("dt", days), Float64("close", close)})})),
            VN_SUCCESS);
  Table r = Compute(e.h, R"({"factors": ["$close"]})");
  EXPECT_EQ(r.batchRows, (std::vector<int64_t>{rows}));
}

// A stream holds the data it reads: a later load and the engine's disposal leave it whole.
TEST(ResultStream, OutlivesLoadsAndTheEngine) {
  // A bare handle is used because the test disposes the engine itself while both streams are still
  // unread.
  vn_engine_handle h = vn_create_engine();
  ASSERT_EQ(Load(h, kShuffled), VN_SUCCESS);
  ArrowArrayStream* first = nullptr;
  ASSERT_EQ(vn_compute_factors(h, R"({"factors": ["$close * 2"]})", &first), VN_SUCCESS);
  // Replaces the dataset while the first stream is still unread; that stream must go on showing
  // the old rows.
  ASSERT_EQ(Load(h, Panel({{"Z", kJan1, 7, 7}})), VN_SUCCESS);
  ArrowArrayStream* second = nullptr;
  ASSERT_EQ(vn_compute_factors(h, R"({"factors": ["$close"]})", &second), VN_SUCCESS);
  ASSERT_EQ(vn_dispose_engine(h), VN_SUCCESS);

  Table a = ReadAll(first);
  EXPECT_EQ(a[1].texts, (std::vector<std::string>{"A", "A", "A", "b", "b"}));
  EXPECT_EQ(a[2].values, (std::vector<double>{2, 4, 6, 20, 40}));
  Table b = ReadAll(second);
  EXPECT_EQ(b[1].texts, (std::vector<std::string>{"Z"}));
  EXPECT_EQ(b[2].values, (std::vector<double>{7}));
  // Pulled to its end, the stream keeps reporting the end.
  ArrowArray more{};
  // ReadAll has already drained this stream. The Arrow convention for the end is a return of 0
  // with an array whose release callback is null, and it must hold on repeated calls.
  EXPECT_EQ(first->get_next(first, &more), 0);
  EXPECT_EQ(more.release, nullptr);
  EXPECT_EQ(first->get_last_error(first), nullptr);
  // The caller still owns both streams after the engine is gone and releases each of them once.
  vn_release_array_stream(first);
  vn_release_array_stream(second);
}

// Arrays taken from a batch stay valid after the stream itself is released.
TEST(ResultStream, BatchesOutliveTheStream) {
  Engine e;
  ASSERT_EQ(Load(e.h, kShuffled), VN_SUCCESS);
  ArrowArrayStream* out = nullptr;
  ASSERT_EQ(vn_compute_factors(e.h, R"({"factors": ["$close + 1"]})", &out), VN_SUCCESS);
  ArrowArray batch{};
  // A successful pull hands the batch to the caller, who must release it separately from the
  // stream.
  ASSERT_EQ(out->get_next(out, &batch), 0);
  vn_release_array_stream(out);
  ASSERT_EQ(vn_dispose_engine(e.h), VN_SUCCESS);
  // The engine was disposed by hand, so the helper object must not keep the old handle; 0 never
  // names a live engine.
  e.h = 0;
  // Child 2 is the first factor after the two index columns. For a primitive Arrow array, buffer 0
  // is the validity bitmap and buffer 1 holds the values.
  const auto* v = static_cast<const double*>(batch.children[2]->buffers[1]);
  EXPECT_EQ(std::vector<double>(v, v + batch.length), (std::vector<double>{2, 3, 4, 11, 21}));
  batch.release(&batch);
}

}  // namespace
}  // namespace vantor::capi
