#include <gtest/gtest.h>

#include <string>

#include "capi_test_util.h"

namespace vantor::capi {
namespace {

// The first engine of the process, created before any test runs.
const vn_engine_handle g_firstHandle = vn_create_engine();

TEST(Handles, NumberedFromOneAndNeverReused) {
  EXPECT_EQ(g_firstHandle, 1);
  vn_engine_handle a = vn_create_engine();
  EXPECT_GT(a, g_firstHandle);
  EXPECT_EQ(vn_dispose_engine(a), VN_SUCCESS);
  vn_engine_handle b = vn_create_engine();
  EXPECT_GT(b, a);
  EXPECT_EQ(vn_dispose_engine(b), VN_SUCCESS);
}

TEST(Handles, DisposeAndLastErrorOfUnknownHandles) {
  EXPECT_EQ(vn_dispose_engine(0), VN_INVALID_ARGUMENT);
  EXPECT_EQ(vn_dispose_engine(-7), VN_INVALID_ARGUMENT);
  EXPECT_EQ(vn_get_last_error(0), nullptr);
  vn_engine_handle h = vn_create_engine();
  ASSERT_NE(h, 0);
  const char* fresh = vn_get_last_error(h);
  ASSERT_NE(fresh, nullptr);
  EXPECT_STREQ(fresh, "");
  EXPECT_EQ(vn_dispose_engine(h), VN_SUCCESS);
  EXPECT_EQ(vn_dispose_engine(h), VN_INVALID_ARGUMENT);
  EXPECT_EQ(vn_get_last_error(h), nullptr);
  // A disposed handle behaves as an unknown one in the working calls too.
  ArrowArrayStream* out = reinterpret_cast<ArrowArrayStream*>(0x1);
  EXPECT_EQ(vn_compute_factors(h, R"({"factors": ["$close"]})", &out), VN_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Load(h, Panel({{"A", kJan1, 1, 1}})), VN_INVALID_ARGUMENT);
}

TEST(Handles, VersionAndBuildInfo) {
  EXPECT_EQ(vn_get_abi_version(), 3);
  const char* info = vn_get_build_info();
  EXPECT_STREQ(info, "Vantor.Factor.Native/1.0.0.0");
  EXPECT_EQ(vn_get_build_info(), info);
}

TEST(Handles, ReleaseArrayStream) {
  vn_release_array_stream(nullptr);
  Engine e;
  ASSERT_EQ(Load(e.h, Panel({{"A", kJan1, 1, 1}})), VN_SUCCESS);
  ArrowArrayStream* out = nullptr;
  ASSERT_EQ(vn_compute_factors(e.h, R"({"factors": ["$close"]})", &out), VN_SUCCESS);
  // Released by the caller first: the library only frees the structure.
  out->release(out);
  EXPECT_EQ(out->release, nullptr);
  vn_release_array_stream(out);
}

// The first checks of the working calls, in their order.
TEST(WorkingCall, FirstChecks) {
  Engine e;
  ArrowArrayStream s{};
  Panel({{"A", kJan1, 1, 1}}).Export(&s);

  // The stream is checked before the configuration.
  EXPECT_EQ(vn_load_data(e.h, nullptr, ""), VN_INVALID_ARGUMENT);
  EXPECT_EQ(e.LastError(), "Input ArrowArrayStream pointer cannot be null.");
  for (const char* blank : {static_cast<const char*>(nullptr), "", " \t\r\n "}) {
    EXPECT_EQ(vn_load_data(e.h, &s, blank), VN_INVALID_ARGUMENT);
    EXPECT_EQ(e.LastError(), "Config JSON cannot be empty.");
    EXPECT_NE(s.release, nullptr);  // still the caller's
  }
  s.release(&s);

  // Without a dataset: a blank configuration is reported first, then the missing dataset, whatever
  // the configuration holds.
  ArrowArrayStream* out = reinterpret_cast<ArrowArrayStream*>(0x1);
  EXPECT_EQ(vn_compute_factors(e.h, "   ", &out), VN_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(e.LastError(), "Config JSON cannot be empty.");
  for (const char* json : {"{not json", R"({"factors": ["$close"]})", "[]"}) {
    out = reinterpret_cast<ArrowArrayStream*>(0x1);
    EXPECT_EQ(vn_compute_factors(e.h, json, &out), VN_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(e.LastError(), "No dataset loaded. Call vn_load_data first.");
  }

  // A null output slot returns at once and leaves the last error, its buffer included, as it was.
  const char* before = vn_get_last_error(e.h);
  EXPECT_EQ(vn_compute_factors(e.h, R"({"factors": ["$close"]})", nullptr), VN_INVALID_ARGUMENT);
  EXPECT_EQ(vn_get_last_error(e.h), before);
  EXPECT_STREQ(before, "No dataset loaded. Call vn_load_data first.");
}

struct StatusCase {
  std::string name;
  TestStream stream;
  std::string loadJson;
  std::string runJson;  // empty: the load alone
  int32_t status;
  std::string message;  // exact, or a prefix when it ends in "*"
};

std::string Case(const StatusCase& c) { return c.name; }

// Every failure inside the guard: its kind picks the status, its message becomes the last error.
TEST(WorkingCall, ErrorKindsMapToStatusCodes) {
  TestStream good = Panel({{"A", kJan1, 1, 2}, {"A", kJan1 + 1, 3, 4}});
  TestStream int16 = TestStream::Of({Batch({Utf8("symbol", {"A"}), Date32("dt", {kJan1}), Int16("x", {1})})});
  TestStream badDate = TestStream::Of({Batch({Utf8("symbol", {"A"}), Date32("dt", {3'000'000}), Float64("x", {1})})});
  TestStream failing = Panel({{"A", kJan1, 1, 2}});
  failing.failNextAt = 0;
  failing.failText = "disk on fire";
  TestStream noRows = TestStream::Of({Batch({Utf8("symbol", {}), Date32("dt", {}), Float64("x", {})})});
  const std::vector<StatusCase> cases = {
      {"malformed load json", good, "{\"dateColumn\": }", "", 1, "Invalid JSON at offset *"},
      {"trailing comma", good, "{\"dateColumn\": \"dt\",}", "", 1, "Invalid JSON at offset *"},
      {"root not an object", good, "[1]", "", 1, "Config JSON root must be an object. (Parameter 'json')"},
      {"invalid setting", good, R"({"alignmentMode": "intersection"})", "", 1,
       "Property alignmentMode must be one of: jagged, union."},
      {"invalid alias template", good, R"({"aliasTemplates": {"F": "1"}})", "", 1,
       "Invalid alias template signature: F"},
      {"date out of range", badDate, "{}", "", 1, "*"},
      {"unsupported column type", int16, "{}", "", 3, "Column x expects numeric, got Int16Array"},
      {"missing column", good, R"({"dateColumn": "day"})", "", 3, "Arrow column day not found."},
      {"no rows", noRows, "{}", "", 3, "Input Arrow stream did not contain any rows."},
      {"stream error", failing, "{}", "", 5, "disk on fire"},
      {"malformed run json", good, "{}", "{\"factors\": [}", 1, "Invalid JSON at offset *"},
      {"run config refused", good, "{}", R"({"factors": [" "]})", 1,
       "At least one factor expression is required. (Parameter 'json')"},
      {"unknown operator", good, "{}", R"j({"factors": ["Nope($close)"]})j", 5, "*"},
      {"syntax error", good, "{}", R"({"factors": ["$close +"]})", 5, "*"},
      {"missing field", good, "{}", R"({"factors": ["$volume"]})", 5, "Field 'volume' not found."},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(Case(c));
    Engine e;
    int32_t status = Load(e.h, c.stream, c.loadJson.c_str());
    if (!c.runJson.empty()) {
      ASSERT_EQ(status, VN_SUCCESS) << e.LastError();
      ArrowArrayStream* out = reinterpret_cast<ArrowArrayStream*>(0x1);
      status = vn_compute_factors(e.h, c.runJson.c_str(), &out);
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(status, c.status);
    std::string message = e.LastError();
    if (c.message.back() == '*') {
      EXPECT_EQ(message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << message;
      EXPECT_FALSE(message.empty());
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(WorkingCall, SuccessClearsTheLastError) {
  Engine e;
  EXPECT_EQ(Load(e.h, Panel({{"A", kJan1, 1, 1}}), "[]"), VN_INVALID_ARGUMENT);
  EXPECT_NE(e.LastError(), "");
  EXPECT_EQ(Load(e.h, Panel({{"A", kJan1, 1, 1}})), VN_SUCCESS);
  EXPECT_EQ(e.LastError(), "");
  ArrowArrayStream* out = nullptr;
  EXPECT_EQ(vn_compute_factors(e.h, R"j({"factors": ["Nope()"]})j", &out), VN_FAILURE);
  EXPECT_NE(e.LastError(), "");
  EXPECT_EQ(vn_compute_factors(e.h, R"({"factors": ["$close"]})", &out), VN_SUCCESS);
  EXPECT_EQ(e.LastError(), "");
  vn_release_array_stream(out);
}

// A text from vn_get_last_error stays readable until the next working call on that handle.
TEST(WorkingCall, LastErrorLifetime) {
  Engine a, b;
  ASSERT_EQ(Load(a.h, Panel({{"A", kJan1, 1, 1}}), "[]"), VN_INVALID_ARGUMENT);
  const char* text = vn_get_last_error(a.h);
  const std::string expected = "Config JSON root must be an object. (Parameter 'json')";
  EXPECT_EQ(text, expected);
  // Calls on another handle, and a call that stops at its null output slot, leave it valid.
  EXPECT_EQ(Load(b.h, Panel({{"A", kJan1, 1, 1}}), "[]"), VN_INVALID_ARGUMENT);
  EXPECT_EQ(vn_compute_factors(a.h, "{}", nullptr), VN_INVALID_ARGUMENT);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(vn_get_last_error(a.h), text);
}

// Bytes that are not UTF-8 are read as U+FFFD rather than failing the JSON reader.
TEST(WorkingCall, InvalidUtf8InTheConfiguration) {
  Engine e;
  EXPECT_EQ(Load(e.h, Panel({{"A", kJan1, 1, 1}}), "{\"dateColumn\": \"d\xff\"}"), VN_INVALID_DATA);
  EXPECT_EQ(e.LastError(), "Arrow column d\xEF\xBF\xBD not found.");
}

// Messages that quote the caller's bytes (the stream's own error text, a schema name) stay UTF-8.
TEST(WorkingCall, LastErrorIsUtf8WhateverTheCallerSends) {
  Engine e;
  TestStream failing = Panel({{"A", kJan1, 1, 1}});
  failing.failNextAt = 0;
  failing.failText = "disk \xC3 gone";
  EXPECT_EQ(Load(e.h, failing), VN_FAILURE);
  EXPECT_EQ(e.LastError(), "disk \xEF\xBF\xBD gone");
  TestStream named = TestStream::Of({Batch({Utf8("symbol", {"A"}), Date32("dt", {kJan1}), Int16("x\xFF", {1})})});
  EXPECT_EQ(Load(e.h, named), VN_INVALID_DATA);
  EXPECT_EQ(e.LastError(), "Column x\xEF\xBF\xBD expects numeric, got Int16Array");
}

}  // namespace
}  // namespace vantor::capi
