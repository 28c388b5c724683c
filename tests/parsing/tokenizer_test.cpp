/*
 * Checks the tokenizer from the outside: text goes in, and the rendered tokens, the token fields
 * or the thrown error are compared. Most cases sit in tables of input and expected result, with a
 * fresh Tokenizer for each row. Accepted text is mostly run through Render, which pulls tokens
 * until End. Rejected text goes through ExpectError, which wants a Format error with exactly the
 * given message. Because Next reads one token at a time, the error cases have to keep calling it
 * until the bad part is reached.
 */
#include "parsing/tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_util.h"

namespace vantor::parsing {
namespace {

using vantor::testing::ExpectError;

// Every token of a text in its message form, up to and including End.
std::vector<std::string> Render(const std::string& text) {
  // End is pushed before the loop stops, so every expected list closes with "End" and an empty
  // text gives just that. An error from Next passes straight through to the caller.
  Tokenizer t(text);
  std::vector<std::string> out;
  for (;;) {
    Token tok = t.Next();
    out.push_back(tok.ToString());
    if (tok.Kind == TokenKind::End) break;
  }
  return out;
}

using V = std::vector<std::string>;

TEST(Tokenizer, TokenTable) {
  struct Case {
    std::string text;
    V tokens;
  };
  // The longest operator wins: "***" is Power then Star, while the spaces in "2 * * 3" keep two
  // Stars apart. A sign is a token of its own in "-1" but belongs to the literal in "1e+5".
  // "1.2.3" ends its first number at the second dot, and ".3" then starts another. In a string,
  // the backslash before an ordinary character is dropped, so '\x' gives x, and an unclosed string
  // runs to the end of the text.
  const std::vector<Case> cases = {
      {"", {"End"}},
      {" \t\r\n\u00a0\u3000 ", {"End"}},
      {"$close", {"Field(close)", "End"}},
      {"$$close", {"Field(close)", "End"}},
      {"talib.RSI a1.b_2 _x", {"Identifier(talib.RSI)", "Identifier(a1.b_2)", "Identifier(_x)", "End"}},
      {"( ) , + - / & | ~", {"LParen", "RParen", "Comma", "Plus", "Minus", "Slash", "Ampersand", "Pipe", "Tilde", "End"}},
      {"* ** > >= < <= == !=",
       {"Star", "Power", "Greater", "GreaterEqual", "Less", "LessEqual", "EqualEqual", "NotEqual", "End"}},
      {"2**3", {"Number(2)", "Power", "Number(3)", "End"}},
      {"2 * * 3", {"Number(2)", "Star", "Star", "Number(3)", "End"}},
      {"***", {"Power", "Star", "End"}},
      {"1.5 2. .5 3e8 4E-2 5.e3 250", {"Number(1.5)", "Number(2)", "Number(0.5)", "Number(300000000)", "Number(0.04)",
                                       "Number(5000)", "Number(250)", "End"}},
      {"1.2.3", {"Number(1.2)", "Number(0.3)", "End"}},
      {"2x", {"Number(2)", "Identifier(x)", "End"}},
      {"-1", {"Minus", "Number(1)", "End"}},
      {"1e+5", {"Number(100000)", "End"}},
      {"'it\\'s' \"it's\"", {"String(it's)", "String(it's)", "End"}},
      {"'a\\\\b' '\\x' 'open", {"String(a\\b)", "String(x)", "String(open)", "End"}},
      {"'a\"b'", {"String(a\"b)", "End"}},
      {"Mean($close,5)", {"Identifier(Mean)", "LParen", "Field(close)", "Comma", "Number(5)", "RParen", "End"}},
      {"$a>=$b", {"Field(a)", "GreaterEqual", "Field(b)", "End"}},
      // CJK letters and the full-width parentheses are field characters.
      {"$\u6536\u76d8\uff08\u524d\u590d\u6743\uff09", {"Field(\u6536\u76d8\uff08\u524d\u590d\u6743\uff09)", "End"}},
      {"$a\u3001b\uff1ac", {"Field(a\u3001b\uff1ac)", "End"}},
      {"\u00e9t\u00e9 + 1", {"Identifier(\u00e9t\u00e9)", "Plus", "Number(1)", "End"}},
      // Arabic-Indic digits are digits inside a name.
      {"x\u0661", {"Identifier(x\u0661)", "End"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.tokens) << c.text;
}

TEST(Tokenizer, CharacterClasses) {
  // The white-space set, each between two numbers.
  for (const char* ws : {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u200a",
                         "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"})
    EXPECT_EQ(Render(std::string("1") + ws + "2"), (V{"Number(1)", "Number(2)", "End"})) << ws;
  // Letters are Lu, Ll, Lt, Lm and Lo; marks and letter-like numbers are not.
  EXPECT_EQ(Render("\u01c5x \u02b0y \u00aaz"), (V{"Identifier(\u01c5x)", "Identifier(\u02b0y)", "Identifier(\u00aaz)", "End"}));
  struct Bad {
    std::string text;
    std::string character;
  };
  const std::vector<Bad> bad = {
      {"e\u0301", "\u0301"},  // combining mark
      {"\u2160", "\u2160"},   // Roman numeral, category Nl
      {"a\u200bb", "\u200b"}, // zero-width space is no white space
      {"1\u180e2", "\u180e"},
      {".", "."},
      {".x", "."},
      {"$a\u00b7b", "\u00b7"},
  };
  for (const auto& b : bad)
    ExpectError(
        [&] {
          Tokenizer t(b.text);
          for (int i = 0; i < 4; ++i) t.Next();
        },
        ErrorKind::Format, "Unexpected character '" + b.character + "'.");
}

TEST(Tokenizer, TokenValues) {
  // The doubled backslash is C++ escaping: the tokenizer sees a backslash and a t and must turn
  // them into one tab. Both dollar signs are stripped from the field, but its capital letter
  // stays.
  Tokenizer t("$$Close 'a\\tb' 1.25");
  Token f = t.Next();
  EXPECT_EQ(f.Kind, TokenKind::Field);
  EXPECT_EQ(f.Text, "Close");
  Token s = t.Next();
  EXPECT_EQ(s.Kind, TokenKind::String);
  EXPECT_EQ(s.Text, "a\tb");
  Token n = t.Next();
  EXPECT_EQ(n.Kind, TokenKind::Number);
  EXPECT_EQ(n.Number, 1.25);
  EXPECT_FALSE(n.Text.has_value());
  EXPECT_EQ(t.Next().Kind, TokenKind::End);
  EXPECT_EQ(t.Next().Kind, TokenKind::End);  // stays at the end
  Tokenizer esc("'\\n\\r\\t\\\"' 'x\\");
  EXPECT_EQ(esc.Next().Text, "\n\r\t\"");
  EXPECT_EQ(esc.Next().Text, "x\\");  // a trailing backslash stays
}

TEST(Tokenizer, NumberLiteralsAreExact) {
  struct Case {
    std::string text;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Rows sit on both sides of the rounding limits of a double. 9007199254740993 is 2^53 + 1,
  // halfway between two doubles, and goes to the even one below. The smallest positive double is
  // about 4.9e-324, so 3e-324, being more than half of it, rounds up to it, while 2e-324 falls to
  // zero. Exponents too long for an int must still end in infinity or zero, and a zero mantissa
  // stays zero under a huge exponent.
  const std::vector<Case> cases = {
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},
      {"9007199254740993", 9007199254740992.0},  // ties to even
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623159e308", inf},
      {"1e400", inf},
      {"179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286"
       "4166928879109465555478519404026306574886715058206819089020007083836762738548458177115317644757302700698555713"
       "66959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792",
       inf},
      {"1e99999999999999999999", inf},
      {"4.9e-324", 4.9e-324},
      {"3e-324", 4.9e-324},
      {"1e-310", 1e-310},
      {"2e-324", 0.0},
      {"1e-400", 0.0},
      {"0.0000000000000000000001e-99999999999", 0.0},
      {"0e99999", 0.0},
      {"000123.4500", 123.45},
  };
  for (const auto& c : cases) {
    Tokenizer t(c.text);
    Token tok = t.Next();
    // An assertion rather than an expectation, as Number is worth comparing only on a number
    // token; a failure here ends the whole test.
    ASSERT_EQ(tok.Kind, TokenKind::Number) << c.text;
    EXPECT_EQ(tok.Number, c.value) << c.text;
    // Needed besides the comparison above because -0.0 == 0.0 holds, so a negative zero would pass
    // it.
    EXPECT_FALSE(std::signbit(tok.Number)) << c.text;
    EXPECT_EQ(t.Next().Kind, TokenKind::End) << c.text;
  }
}

TEST(Tokenizer, NumberText) {
  // Filled in by hand, so that only ToString is tested and not the reading of a literal. The sum
  // 0.1 + 0.2 must print all 17 digits, since "0.3" would name a different double.
  Token t;
  t.Kind = TokenKind::Number;
  t.Number = std::numeric_limits<double>::infinity();
  EXPECT_EQ(t.ToString(), "Number(Infinity)");
  t.Number = 0.1 + 0.2;
  EXPECT_EQ(t.ToString(), "Number(0.30000000000000004)");
  t.Number = 1e20;
  EXPECT_EQ(t.ToString(), "Number(1E+20)");
}

TEST(Tokenizer, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"$ close", "Expected a field name after '$'."},
      {"$", "Expected a field name after '$'."},
      {"$$$x", "Expected a field name after '$'."},
      {"$.x", "Expected a field name after '$'."},
      {"$close.x", "Unexpected character '.'."},
      {"a = b", "Use '==' for equality."},
      {"a =", "Use '==' for equality."},
      {"!a", "Use '!=' for not-equal."},
      {"a ^ b", "Unexpected character '^'."},
      {"a # b", "Unexpected character '#'."},
      {"\u20ac", "Unexpected character '\u20ac'."},
      // A supplementary character is two code units; the first alone is no character of its own.
      {"\U0001F600", "Unexpected character '\ufffd'."},
      {"1e", "Invalid exponent in number literal."},
      {"1ex", "Invalid exponent in number literal."},
      {"1e+", "Invalid exponent in number literal."},
      {"2.5E-x", "Invalid exponent in number literal."},
      {"\u0661\u0662", "Invalid number literal: '\u0661\u0662'."},
      {"1.\u0665", "Invalid number literal: '1.\u0665'."},
      {"1e\u0662", "Invalid number literal: '1e\u0662'."},
  };
  for (const auto& c : cases) {
    ExpectError(
        [&] {
          Tokenizer t(c.text);
          for (int i = 0; i < 10; ++i) t.Next();
        },
        ErrorKind::Format, c.message);
  }
}

TEST(Tokenizer, ErrorsComeWhenTheTokenIsRead) {
  // Built outside ExpectError, so a tokenizer that scanned the whole text in its constructor would
  // throw here and fail the test. The two good tokens must come out before the third call throws.
  Tokenizer t("$a + = 1");
  EXPECT_EQ(t.Next().Kind, TokenKind::Field);
  EXPECT_EQ(t.Next().Kind, TokenKind::Plus);
  ExpectError([&] { t.Next(); }, ErrorKind::Format, "Use '==' for equality.");
}

}  // namespace
}  // namespace vantor::parsing
