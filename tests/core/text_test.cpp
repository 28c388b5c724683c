/*
 * Pins the text primitives to exact results: number formatting, trimming, case mapping, ordinal
 * comparison, UTF-8 checks and the wording of error objects. The tests share no state and need no
 * order among themselves. Number formatting walks a table of inputs, while the other tests state
 * their expectations directly. Strings are handled as UTF-8 bytes, yet the order expected of them
 * is that of UTF-16 code units.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.h"

namespace vantor {
namespace {

// Plain notation covers decimal exponents -5 to 14: 0.00001 and 123456789012345 are written out,
// while 0.000001 and 1e15 switch to E with a sign and at least two exponent digits. Minus zero
// keeps its sign.
TEST(FormatNumber, InvariantShortestRoundTrip) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.30000001192092896, "0.30000001192092896"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E+15"},
      {1e16, "1E+16"},
      {1.5e300, "1.5E+300"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1E-06"},
      {0.0000123, "0.0000123"},
      {1e-7, "1E-07"},
      {1.25e-7, "1.25E-07"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {5e-324, "5E-324"},
      {100.0, "100"},
      {2147483647.0, "2147483647"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.value), c.text) << c.text;
  // The literal 2147483648 does not fit an int, so the minimum is spelled as a subtraction.
  EXPECT_EQ(FormatNumber(int32_t{-2147483647 - 1}), "-2147483648");
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(Trim("  a b \t\n"), "a b");
  EXPECT_EQ(Trim("\u3000x\u00A0"), "x");  // ideographic space and no-break space
  EXPECT_EQ(Trim("\u2028y\u0085"), "y");
  EXPECT_EQ(Trim("\u200Bz"), "\u200Bz");  // zero-width space is not white space
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \u2003 "));
  EXPECT_FALSE(IsBlank(" . "));
}

TEST(Text, CaseInsensitiveBySimpleMapping) {
  EXPECT_TRUE(EqualsIgnoreCase("close", "CLOSE"));
  EXPECT_TRUE(EqualsIgnoreCase("\u00e9t\u00e9", "\u00c9T\u00c9"));
  EXPECT_TRUE(EqualsIgnoreCase("\u03c3", "\u03a3"));
  EXPECT_FALSE(EqualsIgnoreCase("stra\u00dfe", "STRASSE"));  // no full case mapping
  EXPECT_FALSE(EqualsIgnoreCase("a", "ab"));
}

TEST(Text, InvariantLowerCase) {
  EXPECT_EQ(ToLowerInvariant("MeAn_1"), "mean_1");
  EXPECT_EQ(ToLowerInvariant("\u00c9T\u00c9 \u03a3"), "\u00e9t\u00e9 \u03c3");
  EXPECT_EQ(ToLowerInvariant("\u212a"), "k");            // KELVIN SIGN
  EXPECT_EQ(ToLowerInvariant("\u0130"), "\u0130");       // dotted capital I has no invariant lower case
  EXPECT_EQ(ToLowerInvariant("\U00010400"), "\U00010428");  // beyond the BMP
  EXPECT_EQ(ToLowerInvariant("A\xff"), "a\xff");          // invalid bytes kept
}

TEST(Text, OrdinalOrderIsUtf16CodeUnitOrder) {
  EXPECT_LT(CompareOrdinal("A", "B"), 0);
  // Code unit values decide, so upper case comes first: 'B' is 0x42 and 'a' is 0x61.
  EXPECT_LT(CompareOrdinal("B", "a"), 0);
  EXPECT_LT(CompareOrdinal("ab", "abc"), 0);
  EXPECT_EQ(CompareOrdinal("x", "x"), 0);
  // U+1F600 is a surrogate pair (0xD83D...) and sorts before U+FF21 in UTF-16 order.
  EXPECT_LT(CompareOrdinal("\U0001F600", "\uFF21"), 0);
  // UTF-8 bytes would order this pair the other way, 0xF0 after 0xEF, so a plain byte compare
  // fails here.
  EXPECT_GT(CompareOrdinal("\uFF21", "\U0001F600"), 0);
  // Ignoring case, '_' (0x5F) sorts after upper-case letters.
  EXPECT_GT(CompareOrdinalIgnoreCase("_c", "b"), 0);
  EXPECT_EQ(CompareOrdinalIgnoreCase("abc", "ABC"), 0);
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(IsValidUtf8("plain"));
  EXPECT_TRUE(IsValidUtf8("\u00e9\uFFFD\U0001F600"));
  // A two-byte lead with its continuation byte cut off.
  EXPECT_FALSE(IsValidUtf8("\xC3"));
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  // 0xFF occurs nowhere in UTF-8, so one such byte spoils the valid text around it.
  EXPECT_FALSE(IsValidUtf8("a\xFFz"));
}

TEST(Errors, RenderParameterSuffixAndStandardTexts) {
  EXPECT_STREQ(ArgumentNullError("data").what(), "Value cannot be null. (Parameter 'data')");
  EXPECT_STREQ(ArgumentOutOfRangeError("id").what(),
               "Specified argument was out of the range of valid values. (Parameter 'id')");
  EXPECT_STREQ(ArgumentOutOfRangeError("window", "window must be >= 0.").what(),
               "window must be >= 0. (Parameter 'window')");
  EXPECT_STREQ(IndexOutOfRange().what(),
               "Index was out of range. Must be non-negative and less than the size of the collection.");
  // The suffix is added for what(); Message() and ParamName() still return the two parts
  // separately.
  InvalidArgumentError e("Instrument cannot be empty.", "instrument");
  EXPECT_EQ(e.Message(), "Instrument cannot be empty.");
  EXPECT_EQ(e.ParamName(), "instrument");
  EXPECT_EQ(e.Kind(), ErrorKind::InvalidArgument);
  EXPECT_STREQ(FormatError("Unexpected end.").what(), "Unexpected end.");
}

}  // namespace
}  // namespace vantor
