/*
 * Checks how a JSON text becomes a NativeLoadConfig, with Parse as the single entry point. Each
 * test feeds small literals and compares the resulting fields, or the exact kind and message of
 * the error. Together they fix three rules that callers depend on: key lookup ignores case and
 * stops at the first match, a null or blank column name leaves the default in place, and a value
 * of the wrong type is refused instead of converted.
 */
#include <gtest/gtest.h>

#include "native/native_load_config.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::ExpectError;

TEST(NativeLoadConfig, EmptyObjectGivesTheDefaults) {
  NativeLoadConfig c = NativeLoadConfig::Parse("{}");
  EXPECT_EQ(c.DateColumn, "dt");
  EXPECT_EQ(c.InstrumentColumn, "symbol");
  EXPECT_EQ(c.AlignmentMode, FactorPanelAlignmentMode::Jagged);
  EXPECT_FALSE(c.AssumeContract);
  // An absent map differs from an empty one: has_value tells whether a map was given at all, which
  // the fallback keys depend on.
  EXPECT_FALSE(c.ComputedFields.has_value());
  EXPECT_FALSE(c.AliasTemplates.has_value());
  EXPECT_FALSE(c.ComputedFieldsFloat32Arithmetic);
}

TEST(NativeLoadConfig, KeysIgnoreCaseFirstMatchWinsNullIsAbsent) {
  EXPECT_EQ(NativeLoadConfig::Parse(R"({"DATECOLUMN": "  trade_date "})").DateColumn, "trade_date");
  // The null dateColumn is the first match and ends the search, so the later d2 is not used and
  // the default dt stands.
  EXPECT_EQ(NativeLoadConfig::Parse(R"({"dateColumn": null, "DateColumn": "d2"})").DateColumn, "dt");
  EXPECT_EQ(NativeLoadConfig::Parse(R"({"dateColumn": "a", "DATEcolumn": "b"})").DateColumn, "a");
  // Values are trimmed first; nothing is left of the three spaces, so the default applies.
  EXPECT_EQ(NativeLoadConfig::Parse(R"({"dateColumn": "   "})").DateColumn, "dt");
  EXPECT_EQ(NativeLoadConfig::Parse(R"({"instrumentColumn": " code "})").InstrumentColumn, "code");
  EXPECT_EQ(NativeLoadConfig::Parse(R"({"alignmentMode": " Union "})").AlignmentMode, FactorPanelAlignmentMode::Union);
  EXPECT_EQ(NativeLoadConfig::Parse(R"({"alignmentMode": ""})").AlignmentMode, FactorPanelAlignmentMode::Jagged);
  EXPECT_EQ(NativeLoadConfig::Parse(R"({"alignmentMode": "JAGGED"})").AlignmentMode, FactorPanelAlignmentMode::Jagged);
  // An unknown key is skipped, even one that holds an array.
  EXPECT_TRUE(NativeLoadConfig::Parse(R"({"assumeContract": true, "unknown": [1, 2]})").AssumeContract);
}

TEST(NativeLoadConfig, DictionariesAndFallbackKeys) {
  NativeLoadConfig c = NativeLoadConfig::Parse(
      R"j({"calcFields": {" ret ": " $close / Ref($close, 1) ", "b": "1"}, "aliases": {"F(x)": "x"}})j");
  ASSERT_TRUE(c.ComputedFields.has_value());
  // Keys and values are trimmed, while the order of the JSON text is kept, so ret stays at index 0
  // and b at 1.
  ASSERT_EQ(c.ComputedFields->Size(), 2u);
  EXPECT_EQ(c.ComputedFields->KeyAt(0), "ret");
  EXPECT_EQ(c.ComputedFields->ValueAt(0), "$close / Ref($close, 1)");
  EXPECT_EQ(c.ComputedFields->KeyAt(1), "b");
  EXPECT_NE(c.ComputedFields->Find("RET"), nullptr);
  ASSERT_TRUE(c.AliasTemplates.has_value());
  EXPECT_EQ(*c.AliasTemplates->Find("f(X)"), "x");
  // An empty map is present, so the fallback key is not read.
  NativeLoadConfig e = NativeLoadConfig::Parse(R"({"computedFields": {}, "calcFields": {"a": "1"}})");
  ASSERT_TRUE(e.ComputedFields.has_value());
  EXPECT_TRUE(e.ComputedFields->Empty());
  // Null counts as absent, so the fallback is read.
  NativeLoadConfig n = NativeLoadConfig::Parse(R"({"aliasTemplates": null, "aliases": {"a": "b"}})");
  ASSERT_TRUE(n.AliasTemplates.has_value());
  EXPECT_EQ(n.AliasTemplates->Size(), 1u);
}

TEST(NativeLoadConfig, Float32Flags) {
  EXPECT_TRUE(NativeLoadConfig::Parse(R"({"calcF32": true})").ComputedFieldsFloat32Arithmetic);
  // With both flags present the long name decides, even when it is false and calcF32 is true.
  EXPECT_FALSE(NativeLoadConfig::Parse(R"({"calcF32": true, "computedFieldsFloat32Arithmetic": false})")
                   .ComputedFieldsFloat32Arithmetic);
  EXPECT_TRUE(NativeLoadConfig::Parse(R"({"computedFieldsFloat32Arithmetic": true})").ComputedFieldsFloat32Arithmetic);
}

TEST(NativeLoadConfig, RefusalsInTheirOrder) {
  struct Case {
    const char* json;
    const char* message;
  };
  // calcF32 is checked even when the long flag is present, so a number in it is refused. Keys that
  // differ in case alone count as duplicates, and the message shows the later spelling: A then a
  // reports a. Entry names appear trimmed, as in computedFields.x.
  const Case cases[] = {
      {"", "Config JSON cannot be empty. (Parameter 'json')"},
      {"  \n ", "Config JSON cannot be empty. (Parameter 'json')"},
      {"[]", "Config JSON root must be an object. (Parameter 'json')"},
      {"null", "Config JSON root must be an object. (Parameter 'json')"},
      {"\"x\"", "Config JSON root must be an object. (Parameter 'json')"},
      {R"({"DateColumn": 5})", "Property dateColumn must be a string."},
      {R"({"instrumentColumn": true})", "Property instrumentColumn must be a string."},
      {R"({"alignmentMode": 1})", "Property alignmentMode must be a string."},
      {R"({"alignmentMode": "intersection"})", "Property alignmentMode must be one of: jagged, union."},
      {R"({"assumeContract": "true"})", "Property assumeContract must be a boolean."},
      {R"({"computedFields": []})", "Property computedFields must be an object."},
      {R"({"calcFields": "x"})", "Property calcFields must be an object."},
      {R"({"computedFields": {" ": "1"}})", "Property computedFields contains an empty key."},
      {R"({"computedFields": {" x ": 1}})", "Property computedFields.x must be a string."},
      {R"({"computedFields": {" x ": " "}})", "Property computedFields.x cannot be empty."},
      {R"({"computedFields": {"A": "1", "a": "2"}})", "Property computedFields contains duplicate key: a"},
      {R"({"aliasTemplates": 3})", "Property aliasTemplates must be an object."},
      {R"({"aliases": {"f": null}})", "Property aliases.f must be a string."},
      {R"({"calcF32": 1, "computedFieldsFloat32Arithmetic": true})", "Property calcF32 must be a boolean."},
      {R"({"computedFieldsFloat32Arithmetic": "yes"})", "Property computedFieldsFloat32Arithmetic must be a boolean."},
      // The first refusal in key order is reported.
      {R"({"assumeContract": 1, "dateColumn": 2})", "Property dateColumn must be a string."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ExpectError([&] { NativeLoadConfig::Parse(c.json); }, ErrorKind::InvalidArgument, c.message);
  }
  // Offsets count from zero: the closing brace after the comma is the ninth character, hence 8.
  // Trailing commas are refused.
  ExpectError([] { NativeLoadConfig::Parse("{\"a\": 1,}"); }, ErrorKind::InvalidArgument,
              "Invalid JSON at offset 8: Missing a name for object member.");
  // Comments are not accepted either; parsing stops at the slash right after the opening brace.
  ExpectError([] { NativeLoadConfig::Parse("{/* c */}"); }, ErrorKind::InvalidArgument,
              "Invalid JSON at offset 1: Missing a name for object member.");
}

}  // namespace
}  // namespace vantor
