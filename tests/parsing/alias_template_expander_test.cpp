/*
 * Tests the textual expansion of alias templates, where a call in an expression is replaced by a
 * template body with the arguments put in. Expansion tests go through the local Expand helper,
 * which builds an expander from signature and body pairs and returns the rewritten text; the later
 * tests use the constructor and the static parsing functions directly. Results are compared as
 * text, so parentheses and blanks count. The depth and length limits are tested on both sides of
 * their boundary, and failures by error kind and message.
 */
#include "parsing/alias_template_expander.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsing/utf16.h"
#include "test_util.h"

namespace vantor::parsing {
namespace {

using vantor::testing::ExpectError;

const char* kDepth = "Alias template expansion exceeded max depth. Check recursive aliases.";
// The number spelled out here is the cap that LengthCap reads from kMaxExpandedLength, so a change
// of that constant concerns this text too.
const char* kTooLong = "Alias template expansion exceeds 1048576 characters.";

// The map is handed over by address; the reference parameter keeps even a temporary map alive
// until the expanded text is returned. Constructor errors surface here as well, before the text is
// looked at.
std::string Expand(const AliasTemplateMap& templates, const std::string& text) {
  AliasTemplateExpander expander(&templates);
  return expander.Expand(text);
}

TEST(AliasTemplateExpander, Substitution) {
  struct Case {
    AliasTemplateMap templates;
    std::string input;
    std::string expected;
  };
  // An argument is put into the body inside parentheses, so Sq($close + 1) multiplies the whole
  // sum; the body itself gets none. Templates are chosen by name and argument count, and a prefix
  // such as "lib." or "ns." plays no part in the match. In the A($v) case the body first becomes
  // "B(($v)) + 1", then B wraps its argument again and gives "(($v)) * 2 + 1".
  const std::vector<Case> cases = {
      {{{"Sq(x)", "x * x"}}, "Sq($close + 1)", "($close + 1) * ($close + 1)"},
      // A call whose arity matches no template is re-emitted unchanged in meaning.
      {{{"Pair(a, b)", "a + b"}}, "Pair($close)", "Pair($close)"},
      {{{"F(x)", "Abs(x)"}, {"F(x, y)", "x - y"}}, "F($a) + F($a, 2)", "Abs(($a)) + ($a) - (2)"},
      {{{"Mean(x, n)", "Sum(x, n)"}}, "Mean($close, 5) / Mean($close, 5, 1)", "Sum(($close), (5)) / Mean($close, 5, 1)"},
      {{{"F()", "$a"}}, "F() + F( ) + F", "$a + $a + F"},
      {{{"lib.MyMa(x, n)", "Mean(x, n) / x"}}, "ns.MyMa($c, 3)", "Mean(($c), (3)) / ($c)"},
      // Canonical re-emission: no blank before "(", trimmed arguments joined by ", ".
      {{{"Z(x)", "x"}}, "Mean( $close ,5 )", "Mean($close, 5)"},
      {{{"Z(x)", "x"}}, "Mean  ($close,5)", "Mean($close, 5)"},
      {{{"Z(x)", "x"}}, "f(a,)", "f(a, )"},
      {{{"Z(x)", "x"}}, "f(,)", "f(, )"},
      {{{"Z(x)", "x"}}, "close  + 1", "close  + 1"},
      {{{"Z(x)", "x"}}, "f('a,b', x)", "f('a,b', x)"},
      {{{"N(x)", "x"}}, "N('a,(b', 2)", "N('a,(b', 2)"},
      // Quoted text is copied as it is, calls inside it included.
      {{{"Z(x)", "x"}}, "f('Z(1)') + \"Z(2)\"", "f('Z(1)') + \"Z(2)\""},
      {{{"Z(x)", "x"}}, "'it\\'s Z(1)'", "'it\\'s Z(1)'"},
      // Parameters: whole identifiers only, not inside literals, but after a digit or a dollar sign.
      {{{"T(x)", "'x' + x.y + 2x + $x + x"}}, "T(close)", "'x' + x.y + 2(close) + $(close) + (close)"},
      // Templates may call templates; the expanded arguments are scanned again inside the body.
      {{{"A(x)", "B(x) + 1"}, {"B(y)", "y * 2"}}, "A($v)", "(($v)) * 2 + 1"},
      // A lone string literal reaches the body as a string literal.
      {{{"F(s)", "Feature(s)"}}, "F('close')", "Feature('close')"},
      {{{"F(s)", "Feature(s)"}}, "F(\"it\\\"s\")", "Feature(\"it\\\"s\")"},
      {{{"F(s)", "Feature(s)"}}, "F('a' + 'b')", "Feature(('a' + 'b'))"},
      {{{"F(s)", "Feature(s)"}}, "F('a''b')", "Feature(('a''b'))"},
      {{{"R(x, f)", "TResample(x, f, 'last')"}}, "R($c, '1W-FRI')", "TResample(($c), '1W-FRI', 'last')"},
      // Unicode letters are identifier characters.
      {{{"\u5747\u503c(x)", "Mean(x, 5)"}}, "\u5747\u503c($\u6536\u76d8)", "Mean(($\u6536\u76d8), 5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.templates, c.input), c.expected) << c.input;
}

TEST(AliasTemplateExpander, DepthLimit) {
  // A self-recursive template.
  ExpectError([] { Expand({{"R(x)", "R(x)"}}, "R($a)"); }, ErrorKind::Format, kDepth);

  // A chain of templates each calling the next: 16 expand (the last body at depth 32), 17 do not.
  auto call = [](int i) {
    std::string s = "T";
    s += std::to_string(i);
    s += "(x)";
    return s;
  };
  auto chain = [&](int length) {
    AliasTemplateMap t;
    // T1 to T(length - 1) each call the next template and the last one has a plain body, so the
    // chain ends by itself and only its length can hit the limit.
    for (int i = 1; i < length; ++i) t.emplace_back(call(i), call(i + 1));
    t.emplace_back(call(length), "x + 1");
    return t;
  };
  // A matched template costs two levels, one for the call and one for its body, so 16 templates
  // use up the 32 levels that 32 plain calls would. Each of the 16 substitutions adds one pair of
  // parentheses around $a.
  EXPECT_EQ(Expand(chain(16), "T1($a)"), "(((((((((((((((($a)))))))))))))))) + 1");
  ExpectError([&] { Expand(chain(17), "T1($a)"); }, ErrorKind::Format, kDepth);

  // Every call costs depth once templates are configured; bare parentheses cost none.
  auto nested = [](int calls) {
    std::string s;
    for (int i = 0; i < calls; ++i) s += "Abs(";
    s += "$x";
    for (int i = 0; i < calls; ++i) s += ")";
    return s;
  };
  // The constructor refuses an empty list, so a template that the inputs never call stands in to
  // let plain text through the expander.
  AliasTemplateMap any = {{"Z(x)", "x"}};
  EXPECT_EQ(Expand(any, nested(32)), nested(32));
  ExpectError([&] { Expand(any, nested(33)); }, ErrorKind::Format, kDepth);
  // At 200002 characters this stays well under the length cap, so nothing but nesting could make
  // it fail.
  std::string parens = std::string(100000, '(') + "$x" + std::string(100000, ')');
  EXPECT_EQ(Expand(any, parens), parens);
  // Deep call nesting fails cleanly, matched or not.
  ExpectError([&] { Expand(any, nested(100000)); }, ErrorKind::Format, kDepth);
  std::string open;
  for (int i = 0; i < 100000; ++i) open += "Abs(";
  // The missing close is reported instead of the depth, although 100000 calls are nested: the end
  // of a call is looked for before its arguments are expanded.
  ExpectError([&] { Expand(any, open); }, ErrorKind::Format, "Unmatched '(' in expression.");
}

TEST(AliasTemplateExpander, LengthCap) {
  const size_t cap = AliasTemplateExpander::kMaxExpandedLength;
  // The boundary: exactly the cap is accepted, one more character is not.
  std::string body(cap, '1');
  AliasTemplateMap big = {{"K()", body}};
  EXPECT_EQ(Expand(big, "K()").size(), cap);
  // K() alone fills the cap exactly, so the single plus sign copied after it is the character too
  // many.
  ExpectError([&] { Expand(big, "K()+"); }, ErrorKind::Format, kTooLong);
  AliasTemplateMap any = {{"Z(x)", "x"}};
  EXPECT_EQ(Expand(any, std::string(cap, '1')).size(), cap);
  ExpectError([&] { Expand(any, std::string(cap + 1, '1')); }, ErrorKind::Format, kTooLong);
  // A doubling template nested 25 deep would need tens of millions of characters.
  std::string doubled;
  for (int i = 0; i < 25; ++i) doubled += "D(";
  doubled += "$a";
  for (int i = 0; i < 25; ++i) doubled += ")";
  // One D turns n characters into 2n + 7: "$a" gives 11, then 29, and the 17th level would reach
  // 1179641, past the cap. The 25 nested calls stay within the depth limit, so length is what
  // fails.
  ExpectError([&] { Expand({{"D(x)", "x + x"}}, doubled); }, ErrorKind::Format, kTooLong);
  // Only what is kept counts: a template may drop a long argument, a re-emitted call keeps both.
  AliasTemplateMap dropping = {{"Big()", std::string(600000, '1')}, {"First(x, y)", "x"}};
  // The kept argument is 600000 characters plus its two parentheses. The re-emitted call below
  // would need 1200009, with its name, both arguments and the separator.
  EXPECT_EQ(Expand(dropping, "First(Big(), Big())").size(), 600002u);
  ExpectError([&] { Expand(dropping, "Other(Big(), Big())"); }, ErrorKind::Format, kTooLong);
  // Characters are UTF-16 code units.
  std::string wide;
  // Each of these letters takes two bytes in UTF-8 but one UTF-16 unit, so the string holds twice
  // the cap in bytes and is still accepted. The emoji added below is a surrogate pair and counts
  // as two units.
  for (size_t i = 0; i < cap / 2; ++i) wide += "\u00e9\u00e9";
  EXPECT_EQ(ToUtf16(Expand(any, wide)).size(), cap);
  ExpectError([&] { Expand(any, wide + "\U0001F600"); }, ErrorKind::Format, kTooLong);
}

TEST(AliasTemplateExpander, ExpansionErrors) {
  AliasTemplateMap any = {{"Z(x)", "x"}};
  ExpectError([&] { Expand(any, "$close + 'a"); }, ErrorKind::Format, "Unterminated string literal.");
  ExpectError([&] { Expand(any, "Feature('close)"); }, ErrorKind::Format, "Unmatched '(' in expression.");
  // The quote opens a literal that swallows the closing parenthesis. Inside a call this is
  // reported as the unmatched parenthesis, while the same open quote outside a call is reported as
  // an unterminated literal.
  ExpectError([&] { Expand(any, "f(')"); }, ErrorKind::Format, "Unmatched '(' in expression.");
  ExpectError([&] { Expand(any, "f((1)"); }, ErrorKind::Format, "Unmatched '(' in expression.");
  // A body's literal is checked when it is substituted.
  ExpectError([] { Expand({{"Q(x)", "x + 'a"}}, "Q(1)"); }, ErrorKind::Format, "Unterminated string literal.");
  ExpectError([&] { Expand(any, " \t "); }, ErrorKind::InvalidArgument,
              "Expression cannot be empty. (Parameter 'expression')");
}

TEST(AliasTemplateExpander, ConstructionErrors) {
  struct Case {
    AliasTemplateMap templates;
    std::string message;
  };
  // Name and argument count identify a template, so "a.F(y)" collides with "F(x)" despite the
  // prefix and the other parameter name. Signatures are quoted trimmed: " (x)" appears as "(x)".
  const std::vector<Case> cases = {
      {{}, "Alias templates cannot be empty. (Parameter 'templates')"},
      {{{"  ", "x"}}, "Alias template signature cannot be empty. (Parameter 'templates')"},
      {{{"F(x)", " "}}, "Alias template 'F(x)' body cannot be empty. (Parameter 'templates')"},
      {{{"F", "1"}}, "Invalid alias template signature: F"},
      {{{"(x)", "1"}}, "Invalid alias template signature: (x)"},
      {{{"F(x", "1"}}, "Invalid alias template signature: F(x"},
      {{{"F(x) y", "1"}}, "Invalid alias template signature: F(x) y"},
      {{{"F)x(", "1"}}, "Invalid alias template signature: F)x("},
      {{{"1F(x)", "1"}}, "Invalid alias template name: 1F"},
      {{{"F-G(x)", "1"}}, "Invalid alias template name: F-G"},
      {{{" (x)", "1"}}, "Invalid alias template signature: (x)"},
      {{{"F(x,)", "1"}}, "Alias template 'F(x,)' has an empty parameter."},
      {{{"F(x, 1y)", "1"}}, "Alias template 'F(x, 1y)' has invalid parameter '1y'."},
      {{{"F(x, x)", "1"}}, "Alias template 'F(x, x)' has duplicate parameter 'x'."},
      {{{"F(a(b))", "1"}}, "Alias template 'F(a(b))' has invalid parameter 'a(b)'."},
      {{{"F(x)", "1"}, {"a.F(y)", "2"}}, "Duplicate alias template 'F' with arity 1. (Parameter 'templates')"},
      // The first bad entry decides.
      {{{"G(x)", "1"}, {"F(", "1"}, {"", "1"}}, "Invalid alias template signature: F("},
  };
  for (const auto& c : cases) {
    // Building the expander is enough to raise the error; no expression is expanded.
    ExpectError([&] { AliasTemplateExpander e(&c.templates); }, ErrorKind::InvalidArgument, c.message);
  }
  ExpectError([] { AliasTemplateExpander e(nullptr); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'templates')");
}

TEST(AliasTemplateExpander, ParseTemplate) {
  auto t = AliasTemplateExpander::ParseTemplate("lib.MyMa ( x , n )", " Mean(x, n) ");
  EXPECT_EQ(t.Name, "MyMa");
  EXPECT_EQ(t.Parameters, (std::vector<std::u16string>{u"x", u"n"}));
  EXPECT_EQ(t.Body, u"Mean(x, n)");
  // Blank parentheses mean no parameters, not one empty parameter, whereas the empty slot in
  // "F(x,)" is refused.
  auto none = AliasTemplateExpander::ParseTemplate("F( )", "1");
  EXPECT_TRUE(none.Parameters.empty());
}

TEST(AliasTemplateExpander, CallArguments) {
  // The index passed in must point at the opening parenthesis, and the one returned lies just past
  // its match: here the close is at 21, so the end is 22. Commas inside nested parentheses or
  // quotes do not split.
  auto [args, end] = AliasTemplateExpander::ParseCallArguments(u"f( a , (b, c) ,'x,)' ) + 1", 1);
  EXPECT_EQ(args, (std::vector<std::u16string>{u"a", u"(b, c)", u"'x,)'"}));
  EXPECT_EQ(end, 22u);
  auto [none, end2] = AliasTemplateExpander::ParseCallArguments(u"f( )", 1);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(end2, 4u);
  // In the first literal the two backslashes pair up, so the next quote ends it; in the second a
  // single backslash escapes the quote and the literal runs on to the following one.
  auto [escaped, end3] = AliasTemplateExpander::ParseCallArguments(u"('a\\\\', 'b\\'')", 0);
  EXPECT_EQ(escaped, (std::vector<std::u16string>{u"'a\\\\'", u"'b\\''"}));
  EXPECT_EQ(end3, 14u);
  ExpectError([] { AliasTemplateExpander::ParseCallArguments(u"f(x)", 0); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'openParenIndex')");
  ExpectError([] { AliasTemplateExpander::ParseCallArguments(u"f(x)", 9); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'openParenIndex')");

  std::u16string out;
  size_t index = 2;
  // The index is both input and output: it starts on the opening quote at 2 and ends just past the
  // closing one at 7. The literal is copied with its quotes and backslash.
  AliasTemplateExpander::AppendStringLiteral(u"x 'a\\'b' y", index, out);
  EXPECT_EQ(out, u"'a\\'b'");
  EXPECT_EQ(index, 8u);
}

}  // namespace
}  // namespace vantor::parsing
