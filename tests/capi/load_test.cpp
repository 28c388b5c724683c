#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "capi_test_util.h"

namespace vantor::capi {
namespace {

const TestStream kTwoInstruments = Panel({{"b", kJan1, 10, 9}, {"A", kJan1, 1, 2}, {"A", kJan1 + 1, 3, 2}});

std::vector<double> Column0(vn_engine_handle h, const std::string& factor) {
  std::string json = "{\"factors\": [\"" + factor + "\"]}";
  Table t = Compute(h, json.c_str());
  return t.columns.size() == 3 ? t[2].values : std::vector<double>{};
}

int32_t TryCompute(vn_engine_handle h, const std::string& factor) {
  std::string json = "{\"factors\": [\"" + factor + "\"]}";
  ArrowArrayStream* out = nullptr;
  int32_t status = vn_compute_factors(h, json.c_str(), &out);
  vn_release_array_stream(out);
  return status;
}

TEST(LoadData, StreamOwnership) {
  Engine e;
  // Refused before the import: the stream stays the caller's, untouched.
  for (const char* json : {"{oops", R"j({"aliasTemplates": {"F": "1"}})j", R"j({"assumeContract": 1})j"}) {
    TestStream t = kTwoInstruments;
    t.counters = std::make_shared<ReleaseCounters>();
    ArrowArrayStream s{};
    t.Export(&s);
    EXPECT_EQ(vn_load_data(e.h, &s, json), VN_INVALID_ARGUMENT) << json;
    EXPECT_NE(s.release, nullptr);
    EXPECT_EQ(t.counters->getNextCalls, 0);
    s.release(&s);
  }
  // A stream already released is refused without a call on it.
  {
    TestStream t = kTwoInstruments;
    t.counters = std::make_shared<ReleaseCounters>();
    ArrowArrayStream s{};
    t.Export(&s);
    ArrowArrayStream moved = s;
    s.release = nullptr;
    EXPECT_EQ(vn_load_data(e.h, &s, "{}"), VN_INVALID_ARGUMENT);
    EXPECT_EQ(e.LastError(), "Input Arrow stream has already been released.");
    EXPECT_EQ(t.counters->getNextCalls, 0);
    moved.release(&moved);
  }
  // Taken over: released by the library exactly once, on success and on failure alike.
  for (const char* json : {"{}", R"j({"dateColumn": "nope"})j"}) {
    TestStream t = kTwoInstruments;
    t.counters = std::make_shared<ReleaseCounters>();
    ArrowArrayStream s{};
    t.Export(&s);
    vn_load_data(e.h, &s, json);
    EXPECT_EQ(s.release, nullptr);
    EXPECT_EQ(t.counters->streamReleases, 1);
    EXPECT_EQ(t.counters->arrayReleases, t.counters->arraysExported);
  }
}

TEST(LoadData, FailedLoadKeepsThePreviousDataset) {
  Engine e;
  ASSERT_EQ(Load(e.h, kTwoInstruments), VN_SUCCESS);
  TestStream noRows = TestStream::Of({Batch({Utf8("symbol", {}), Date32("dt", {}), Float64("close", {})})});
  noRows.counters = std::make_shared<ReleaseCounters>();
  EXPECT_EQ(Load(e.h, noRows), VN_INVALID_DATA);
  EXPECT_EQ(e.LastError(), "Input Arrow stream did not contain any rows.");
  EXPECT_EQ(noRows.counters->streamReleases, 1);
  EXPECT_EQ(Column0(e.h, "$close"), (std::vector<double>{1, 3, 10}));
  // A successful load replaces the dataset as a whole.
  ASSERT_EQ(Load(e.h, Panel({{"C", kJan1, 7, 7}})), VN_SUCCESS);
  EXPECT_EQ(Column0(e.h, "$close"), (std::vector<double>{7}));
}

TEST(AliasTemplates, ReplacedStoredAndRemoved) {
  Engine e;
  ASSERT_EQ(Load(e.h, kTwoInstruments, R"j({"aliasTemplates": {"Twice(x)": "x * 2"}})j"), VN_SUCCESS);
  EXPECT_EQ(Column0(e.h, "Twice($close)"), (std::vector<double>{2, 6, 20}));
  // The fallback key, with another body.
  ASSERT_EQ(Load(e.h, kTwoInstruments, R"j({"aliases": {"Twice(x)": "x * 3"}})j"), VN_SUCCESS);
  EXPECT_EQ(Column0(e.h, "Twice($close)"), (std::vector<double>{3, 9, 30}));
  // A load without templates removes them.
  ASSERT_EQ(Load(e.h, kTwoInstruments), VN_SUCCESS);
  EXPECT_EQ(TryCompute(e.h, "Twice($close)"), VN_FAILURE);
  // An empty set counts as none.
  ASSERT_EQ(Load(e.h, kTwoInstruments, R"j({"aliasTemplates": {}})j"), VN_SUCCESS);
  EXPECT_EQ(TryCompute(e.h, "Twice($close)"), VN_FAILURE);
}

// Names compare ordinally: a set that only renames MA to ma is another set and replaces the engine,
// even when the load then fails.
TEST(AliasTemplates, NamesCompareWithLetterCase) {
  Engine e;
  ASSERT_EQ(Load(e.h, kTwoInstruments, R"j({"aliasTemplates": {"MA(x)": "x + 1"}})j"), VN_SUCCESS);
  EXPECT_EQ(Column0(e.h, "MA($close)"), (std::vector<double>{2, 4, 11}));
  EXPECT_EQ(Load(e.h, kTwoInstruments, R"j({"dateColumn": "nope", "aliasTemplates": {"ma(x)": "x + 1"}})j"),
            VN_INVALID_DATA);
  EXPECT_EQ(Column0(e.h, "ma($close)"), (std::vector<double>{2, 4, 11}));
  EXPECT_EQ(TryCompute(e.h, "MA($close)"), VN_FAILURE);
}

TEST(AliasTemplates, AcceptedTemplatesStandWhenTheLoadFails) {
  Engine e;
  ASSERT_EQ(Load(e.h, kTwoInstruments), VN_SUCCESS);
  EXPECT_EQ(Load(e.h, Panel({{"Z", kJan1, 5, 5}}), R"j({"dateColumn": "nope", "aliasTemplates": {"Neg(x)": "-x"}})j"),
            VN_INVALID_DATA);
  // The previous dataset, with the new templates.
  EXPECT_EQ(Column0(e.h, "Neg($close)"), (std::vector<double>{-1, -3, -10}));
}

TEST(AliasTemplates, InvalidTemplatesChangeNothing) {
  Engine e;
  ASSERT_EQ(Load(e.h, kTwoInstruments, R"j({"aliasTemplates": {"Twice(x)": "x * 2"}})j"), VN_SUCCESS);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(Load(e.h, kTwoInstruments, R"j({"aliasTemplates": {"Bad(x": "x"}})j"), VN_INVALID_ARGUMENT);
    EXPECT_EQ(e.LastError(), "Invalid alias template signature: Bad(x");
  }
  EXPECT_EQ(Column0(e.h, "Twice($close)"), (std::vector<double>{2, 6, 20}));
}

TEST(ComputedFields, EvaluatedInDependencyOrder) {
  Engine e;
  // b reads a, which comes later in the document; c reads both.
  ASSERT_EQ(Load(e.h, kTwoInstruments,
                 R"j({"computedFields": {"c": "$a + $b", "b": "$a + 1", "a": "$close * 2", "up": "$close > $open"}})j"),
            VN_SUCCESS)
      << e.LastError();
  EXPECT_EQ(Column0(e.h, "$a"), (std::vector<double>{2, 6, 20}));
  EXPECT_EQ(Column0(e.h, "$b"), (std::vector<double>{3, 7, 21}));
  EXPECT_EQ(Column0(e.h, "$c"), (std::vector<double>{5, 13, 41}));
  // A comparison is stored as 1.0 and 0.0.
  EXPECT_EQ(Column0(e.h, "$up"), (std::vector<double>{0, 1, 1}));
  // The fallback key, and a field named with its dollar sign.
  ASSERT_EQ(Load(e.h, kTwoInstruments, R"j({"calcFields": {"$$d": "$close - $open"}})j"), VN_SUCCESS);
  EXPECT_EQ(Column0(e.h, "$d"), (std::vector<double>{-1, 1, 1}));
}

TEST(ComputedFields, Refusals) {
  struct Refusal {
    const char* fields;
    int32_t status;
    const char* message;
  };
  const Refusal cases[] = {
      {R"j({"x": "$y", "y": "$x"})j", VN_FAILURE, "Computed fields dependency cycle detected."},
      {R"j({"x": "$y + 1", "y": "$z", "z": "$x * $close"})j", VN_FAILURE, "Computed fields dependency cycle detected."},
      {R"j({"x": "$x + 1", "z": "$close"})j", VN_FAILURE, "Computed field 'x' cannot reference itself."},
      // Alone, a field that reads itself fails in evaluation: there is no such field.
      {R"j({"x": "$x + 1"})j", VN_FAILURE, "Field 'x' not found."},
      {R"j({"close": "$open"})j", VN_FAILURE,
       "Computed field 'close' conflicts with an already loaded field on instrument 'A'."},
      {R"j({"$vwap": "$close", "vwap": "$open"})j", VN_INVALID_ARGUMENT, "Duplicate computed field: vwap"},
      {R"j({"$$": "$close"})j", VN_INVALID_ARGUMENT, "Computed field name cannot be empty."},
      {R"j({"x": "   "})j", VN_INVALID_ARGUMENT, "Property computedFields.x cannot be empty."},
      {R"j({"y": "Abs($close, 1)"})j", VN_FAILURE, "*"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.fields);
    Engine e;
    ASSERT_EQ(Load(e.h, kTwoInstruments), VN_SUCCESS);
    std::string json = std::string("{\"computedFields\": ") + c.fields + "}";
    EXPECT_EQ(Load(e.h, kTwoInstruments, json.c_str()), c.status);
    if (std::string(c.message) != "*") {
      EXPECT_EQ(e.LastError(), c.message);
    }
    // The previous dataset stays, without any of the fields.
    EXPECT_EQ(Column0(e.h, "$close"), (std::vector<double>{1, 3, 10}));
  }
}

// All plans compile before any ordering: a compile error in a later entry beats a cycle.
TEST(ComputedFields, CompileErrorsComeBeforeCycles) {
  Engine e;
  EXPECT_EQ(Load(e.h, kTwoInstruments, R"j({"computedFields": {"x": "$y", "y": "$x", "z": "$close +"}})j"), VN_FAILURE);
  EXPECT_NE(e.LastError(), "Computed fields dependency cycle detected.");
  EXPECT_NE(e.LastError(), "");
}

TEST(ComputedFields, Float32Arithmetic) {
  const double close[] = {1, 3, 10};
  for (const char* flag : {"\"calcF32\": true", "\"computedFieldsFloat32Arithmetic\": true"}) {
    SCOPED_TRACE(flag);
    Engine e;
    std::string json = std::string("{\"computedFields\": {\"a\": \"$close / 3\"}, ") + flag + "}";
    ASSERT_EQ(Load(e.h, kTwoInstruments, json.c_str()), VN_SUCCESS) << e.LastError();
    std::vector<double> a = Column0(e.h, "$a");
    std::vector<double> later = Column0(e.h, "$close / 3");
    ASSERT_EQ(a.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(a[i], static_cast<double>(static_cast<float>(close[i]) / 3.0f));
      EXPECT_EQ(later[i], close[i] / 3);  // factors compute in float64
    }
    EXPECT_NE(a[0], later[0]);
  }
  // The later key decides; off leaves float64.
  Engine e;
  ASSERT_EQ(Load(e.h, kTwoInstruments,
                 R"j({"computedFields": {"a": "$close / 3"}, "calcF32": true, "computedFieldsFloat32Arithmetic": false})j"),
            VN_SUCCESS);
  EXPECT_EQ(Column0(e.h, "$a")[0], 1.0 / 3);
}

}  // namespace
}  // namespace vantor::capi
