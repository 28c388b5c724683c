/*
 * Exercises JsonDocument::Parse through small texts: member order, number conversion, nesting
 * depth and error messages. Accepted texts are walked from Root through Members and Elements,
 * looking at converted values and at the text they came from. Refused texts are mostly compared by
 * message with its zero-based offset, so a change in the wording or in where the reader stops
 * shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native/json_document.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::ExpectError;

TEST(JsonDocument, KeepsMemberOrderAndDuplicates) {
  JsonDocument d = JsonDocument::Parse(R"({"b": 1, "a": [true, null, "x\u00e9"], "b": {"c": false}})");
  const auto& m = d.Root().Members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name, "b");
  EXPECT_EQ(m[1].name, "a");
  EXPECT_EQ(m[2].name, "b");
  EXPECT_EQ(m[0].value.GetNumber(), 1.0);
  // For a number, Text gives the token as written, not a reformatted value.
  EXPECT_EQ(m[0].value.Text(), "1");
  const auto& a = m[1].value.Elements();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(a[0].IsBool() && a[0].GetBool());
  EXPECT_TRUE(a[1].IsNull());
  EXPECT_EQ(a[2].Text(), "x\xC3\xA9");
  EXPECT_TRUE(m[2].value.IsObject());
  EXPECT_FALSE(m[2].value.Members()[0].value.GetBool());
}

TEST(JsonDocument, NumbersAreReadExactly) {
  struct Case {
    const char* text;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one, ...992.
  // The number ending in 157e308 is the largest finite double, while the one ending in 159e308
  // already rounds to infinity. Too small a number becomes 0 instead of an error.
  const Case cases[] = {
      {"0.1", 0.1},
      {"-0.0", -0.0},
      {"9007199254740993", 9007199254740992.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      // Beyond the float64 range: an infinity of the number's sign.
      {"1e400", inf},
      {"-1e400", -inf},
      {"1.7976931348623159e308", inf},
      {"1E+309", inf},
  };
  for (const Case& c : cases) {
    JsonDocument d = JsonDocument::Parse(std::string("[") + c.text + "]");
    const JsonValue& v = d.Root().Elements()[0];
    EXPECT_EQ(v.GetNumber(), c.expected) << c.text;
    // Equality holds between 0.0 and -0.0, so the sign needs its own check.
    EXPECT_EQ(std::signbit(v.GetNumber()), std::signbit(c.expected)) << c.text;
    EXPECT_EQ(v.Text(), c.text);
  }
}

TEST(JsonDocument, HugeNumbersAmongOtherValues) {
  // This is 1e400 written out. With "e-390" behind it the value is 1e10, so neither the digit
  // count nor the digits alone may decide that a number overflows.
  std::string digits = "1" + std::string(400, '0');
  // The string holding number-like text is left alone; an in-range number with many digits is read too.
  std::string text = R"({"s": "1e999 -5e400", "a": 1e999, "b": [2, -3e500, 4.5], "c": )" + digits + "e-390" +
                     R"(, "d": )" + digits + "}";
  JsonDocument d = JsonDocument::Parse(text);
  const auto& m = d.Root().Members();
  EXPECT_EQ(m[0].value.Text(), "1e999 -5e400");
  EXPECT_EQ(m[1].value.GetNumber(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(m[1].value.Text(), "1e999");
  EXPECT_EQ(m[2].value.Elements()[0].GetNumber(), 2.0);
  EXPECT_EQ(m[2].value.Elements()[1].GetNumber(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(m[2].value.Elements()[2].GetNumber(), 4.5);
  EXPECT_EQ(m[3].value.GetNumber(), 1e10);
  EXPECT_EQ(m[4].value.GetNumber(), std::numeric_limits<double>::infinity());
  // A malformed text with a huge number still reports the fault at its own offset.
  ExpectError([] { JsonDocument::Parse("[1e999, ]"); }, ErrorKind::InvalidArgument,
              "Invalid JSON at offset 8: Invalid value.");
  // Beside a huge number, a token that is no JSON number stays refused, as it is beside a small one.
  for (std::string token : {"-.5e1", "5.e1", "05e3", "-05e3", "1.e5", "00000e1", "-e5"}) {
    SCOPED_TRACE(token);
    // The expected message is taken from the same token beside a small number. "0e000" and "1e999"
    // are equally long, so the offsets in both messages must match too.
    std::string expected;
    try {
      JsonDocument::Parse("[0e000, " + token + "]");
      // Reached only if the bad token was accepted; `expected` would then be empty.
      ADD_FAILURE();
    } catch (const JsonParseError& e) {
      expected = e.what();
    }
    ExpectError([&] { JsonDocument::Parse("[1e999, " + token + "]"); }, ErrorKind::InvalidArgument, expected);
  }
}

TEST(JsonDocument, DepthIsBoundedAt64) {
  std::string ok = std::string(64, '[') + std::string(64, ']');
  EXPECT_NO_THROW(JsonDocument::Parse(ok));
  std::string deep = std::string(65, '[') + std::string(65, ']');
  // Offset 64 is the 65th bracket, the first one past the limit.
  ExpectError([&] { JsonDocument::Parse(deep); }, ErrorKind::InvalidArgument,
              "Invalid JSON at offset 64: The nesting is deeper than 64 levels.");
}

TEST(JsonDocument, MalformedTextGivesTheReaderMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The offset is where the reader gave up: in "[01]" the 0 is a complete number, so the complaint
  // is a missing comma at the 1, offset 2.
  const Case cases[] = {
      {"{\"a\": 1,}", "Invalid JSON at offset 8: Missing a name for object member."},
      {"[1, 2,]", "Invalid JSON at offset 6: Invalid value."},
      {"{\"a\": 1} // c", "Invalid JSON at offset 9: The document root must not be followed by other values."},
      {"{} {}", "Invalid JSON at offset 3: The document root must not be followed by other values."},
      {"[NaN]", "Invalid JSON at offset 1: Invalid value."},
      {"{'a': 1}", "Invalid JSON at offset 1: Missing a name for object member."},
      {"", "Invalid JSON at offset 0: The document is empty."},
      {"[\"\xFF\"]", "Invalid JSON at offset 2: Invalid encoding in string."},
      {"[01]", "Invalid JSON at offset 2: Missing a comma or ']' after an array element."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectError([&] { JsonDocument::Parse(c.text); }, ErrorKind::InvalidArgument, c.message);
  }
  // For an array left open, only the exception type is required, not the message.
  try {
    JsonDocument::Parse("[");
    ADD_FAILURE();
  } catch (const JsonParseError&) {
  }
}

}  // namespace
}  // namespace vantor
