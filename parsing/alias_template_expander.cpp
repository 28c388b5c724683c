/*
 * Rewrites expression text by replacing alias calls with the bodies of their templates. The
 * constructor parses each signature and body into table_, keyed by normalised name and then by
 * parameter count, and nothing writes to it afterwards. Expansion walks the text once from left to
 * right: string literals, operators and bare names are copied, while a name followed by a
 * parenthesis has its arguments split out and expanded first. If a template matches, its body with
 * the arguments put in is expanded in turn; otherwise the call is written back. A depth limit and
 * a length cap stop runaway templates with a FormatError.
 */
#include "parsing/alias_template_expander.h"

#include <unordered_set>

#include "core/errors.h"
#include "core/operator_registry.h"
#include "core/text.h"
#include "parsing/utf16.h"

namespace vantor::parsing {

namespace {

constexpr const char* kDepthMessage = "Alias template expansion exceeded max depth. Check recursive aliases.";
// The number is spelled out in the text, so it has to change together with kMaxExpandedLength.
constexpr const char* kLengthMessage = "Alias template expansion exceeds 1048576 characters.";

// Digits and dots may continue a name but not start one, so "a.b" is one identifier and "1a" is
// not an identifier.
bool IsIdStart(char16_t c) { return IsLetterUnit(c) || c == u'_'; }
bool IsQuote(char16_t c) { return c == u'"' || c == u'\''; }

bool IsIdentifier(std::u16string_view text) {
  if (text.empty() || !IsIdStart(text[0])) return false;
  for (char16_t c : text)
    if (!AliasTemplateExpander::IsIdPart(c)) return false;
  return true;
}

// Every buffer the expander builds is held to the cap before it grows, so a template that
// multiplies its argument fails before the memory is spent.
void CheckGrowth(size_t current, size_t extra) {
  // The sum current + extra is never formed, so it cannot wrap. The first test keeps the
  // subtraction in the second from going below zero. With current at 1048570, an extra of 6 just
  // fits and 7 throws.
  if (extra > AliasTemplateExpander::kMaxExpandedLength ||
      current > AliasTemplateExpander::kMaxExpandedLength - extra)
    throw FormatError(kLengthMessage);
}

void Append(std::u16string& out, std::u16string_view piece) {
  CheckGrowth(out.size(), piece.size());
  out.append(piece);
}

void Append(std::u16string& out, char16_t c) {
  CheckGrowth(out.size(), 1);
  out.push_back(c);
}

// An argument that is one string literal and nothing else.
bool IsSingleStringLiteral(std::u16string_view arg) {
  // Checking only the first and last characters would not be enough: 'a'+'b' begins and ends with
  // a quote, but its first literal closes at index 2 of 7, so the answer is false.
  if (arg.empty() || !IsQuote(arg[0])) return false;
  const char16_t quote = arg[0];
  for (size_t i = 1; i < arg.size(); ++i) {
    if (arg[i] == u'\\') {
      ++i;
      continue;
    }
    if (arg[i] == quote) return i == arg.size() - 1;
  }
  return false;
}

}  // namespace

bool AliasTemplateExpander::IsIdPart(char16_t c) {
  return IsLetterUnit(c) || IsDigitUnit(c) || c == u'_' || c == u'.';
}

AliasTemplateExpander::AliasTemplateExpander(const AliasTemplateMap* templates) {
  if (templates == nullptr) throw ArgumentNullError("templates");
  if (templates->empty()) throw InvalidArgumentError("Alias templates cannot be empty.", "templates");
  for (const auto& [rawSignature, rawBody] : *templates) {
    std::string signature = Trim(rawSignature);
    std::string body = Trim(rawBody);
    if (signature.empty()) throw InvalidArgumentError("Alias template signature cannot be empty.", "templates");
    if (body.empty())
      throw InvalidArgumentError("Alias template '" + signature + "' body cannot be empty.", "templates");
    AliasTemplate tmpl = ParseTemplate(signature, body);
    // Aliases may be overloaded by parameter count, so F(a) and F(a, b) can coexist. Two
    // signatures whose names normalise alike and whose counts agree are rejected, whatever their
    // parameters are called.
    auto& byArity = table_[tmpl.Name];
    size_t arity = tmpl.Parameters.size();
    if (byArity.count(arity) != 0)
      throw InvalidArgumentError("Duplicate alias template '" + tmpl.Name + "' with arity " +
                                     FormatNumber(static_cast<int64_t>(arity)) + ".",
                                 "templates");
    byArity.emplace(arity, std::move(tmpl));
  }
}

// Splits "Spread(a, b)" at the first '(' (index 6) and the last ')' (index 11), which must also be
// the last character, leaving "a, b" as the parameter list. Empty parentheses give a template with
// no parameters. Only the name is normalised; parameters are kept as written and compared exactly,
// so "a" and "A" are different.
AliasTemplateExpander::AliasTemplate AliasTemplateExpander::ParseTemplate(std::string_view signature,
                                                                          std::string_view body) {
  const std::string sig(signature);
  std::u16string text = ToUtf16(signature);
  size_t open = text.find(u'(');
  size_t close = text.rfind(u')');
  if (open == std::u16string::npos || close == std::u16string::npos || open == 0 || open >= close ||
      close != text.size() - 1)
    throw InvalidArgumentError("Invalid alias template signature: " + sig);
  std::u16string_view rawName = TrimUnits(std::u16string_view(text).substr(0, open));
  if (!IsIdentifier(rawName)) throw InvalidArgumentError("Invalid alias template name: " + ToUtf8(rawName));

  AliasTemplate tmpl;
  tmpl.Name = FactorOperatorRegistry::NormalizeName(ToUtf8(rawName));
  tmpl.Body = std::u16string(TrimUnits(ToUtf16(body)));
  std::u16string_view params = TrimUnits(std::u16string_view(text).substr(open + 1, close - open - 1));
  if (params.empty()) return tmpl;
  std::unordered_set<std::u16string> seen;
  size_t start = 0;
  for (;;) {
    size_t comma = params.find(u',', start);
    std::u16string_view piece =
        TrimUnits(params.substr(start, comma == std::u16string_view::npos ? std::u16string_view::npos : comma - start));
    // Catches "a,,b" as well as a trailing comma, because after the last comma the loop runs once
    // more on an empty remainder.
    if (piece.empty()) throw InvalidArgumentError("Alias template '" + sig + "' has an empty parameter.");
    if (!IsIdentifier(piece))
      throw InvalidArgumentError("Alias template '" + sig + "' has invalid parameter '" + ToUtf8(piece) + "'.");
    if (!seen.emplace(piece).second)
      throw InvalidArgumentError("Alias template '" + sig + "' has duplicate parameter '" + ToUtf8(piece) + "'.");
    tmpl.Parameters.emplace_back(piece);
    if (comma == std::u16string_view::npos) break;
    start = comma + 1;
  }
  return tmpl;
}

std::string AliasTemplateExpander::Expand(std::string_view expression) const {
  std::string_view trimmed = TrimView(expression);
  if (trimmed.empty()) throw InvalidArgumentError("Expression cannot be empty.", "expression");
  return ToUtf8(ExpandExpression(ToUtf16(trimmed), 0));
}

// Numbers, operators and grouping parentheses fall through one unit at a time, so calls inside a
// group are met by this same loop. Empty text gives an empty result.
std::u16string AliasTemplateExpander::ExpandExpression(std::u16string_view text, int32_t depth) const {
  // Arguments are expanded one level deeper and an alias body two levels deeper, since both the
  // call below and TryExpandAlias add one. Bodies nested inside bodies thus run at depths 2, 4 and
  // so on up to 32, and the seventeenth throws. Nested calls to ordinary operators use up depth
  // too.
  if (depth > kMaxDepth) throw FormatError(kDepthMessage);
  std::u16string out;
  out.reserve(std::min(text.size() + 16, kMaxExpandedLength + 1));
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char16_t c = text[i];
    if (IsQuote(c)) {
      size_t before = out.size();
      AppendStringLiteral(text, i, out);
      // AppendStringLiteral does not check the cap itself, so the growth is measured once the
      // literal has been copied; it can add no more than the source text holds.
      CheckGrowth(before, out.size() - before);
      continue;
    }
    if (!IsIdStart(c)) {
      Append(out, c);
      ++i;
      continue;
    }
    size_t start = i++;
    while (i < n && IsIdPart(text[i])) ++i;
    std::u16string_view name = text.substr(start, i - start);
    size_t k = i;
    while (k < n && IsWhiteSpaceUnit(text[k])) ++k;
    // White space may stand between a name and its parenthesis. An alias name with no parenthesis
    // after it is not a call and stays as it is.
    if (k >= n || text[k] != u'(') {
      Append(out, text.substr(start, k - start));  // the name and the white space after it
      i = k;
      continue;
    }
    auto [arguments, end] = ParseCallArguments(text, k);
    // A call that is re-emitted holds all its arguments, so their total is capped while they are
    // expanded; a template may drop some, and its arity bounds what it holds.
    const bool reEmitted = Find(name, arguments.size()) == nullptr;
    size_t total = 0;
    for (auto& arg : arguments) {
      arg = ExpandExpression(arg, depth + 1);
      if (reEmitted) CheckGrowth(total, arg.size());
      total += arg.size();
    }
    std::u16string expanded;
    // Uses the same name and argument count as the lookup above, so reEmitted and this result
    // agree. A written-back call gets uniform spacing: "Add( x ,y )" becomes "Add(x, y)".
    if (TryExpandAlias(name, arguments, depth + 1, expanded)) {
      Append(out, expanded);
    } else {
      Append(out, name);
      Append(out, u'(');
      for (size_t a = 0; a < arguments.size(); ++a) {
        if (a > 0) Append(out, u", ");
        Append(out, arguments[a]);
      }
      Append(out, u')');
    }
    i = end;
  }
  return out;
}

bool AliasTemplateExpander::TryExpandAlias(std::u16string_view name, const std::vector<std::u16string>& arguments,
                                           int32_t depth, std::u16string& text) const {
  text.clear();
  const AliasTemplate* tmpl = Find(name, arguments.size());
  if (tmpl == nullptr) return false;
  text = ExpandExpression(SubstituteParameters(*tmpl, arguments), depth + 1);
  return true;
}

// The name is normalised exactly as ParseTemplate does it, or lookups would miss. The pointer
// refers into table_ and stays valid as long as the expander does.
const AliasTemplateExpander::AliasTemplate* AliasTemplateExpander::Find(std::u16string_view name, size_t arity) const {
  auto byName = table_.find(FactorOperatorRegistry::NormalizeName(ToUtf8(name)));
  if (byName == table_.end()) return nullptr;
  auto byArity = byName->second.find(arity);
  return byArity == byName->second.end() ? nullptr : &byArity->second;
}

// Makes a single pass over the body, so inserted text is not searched for parameters again: body
// "a-b" with arguments "b" and "a" gives "(b)-(a)". Only whole identifiers are replaced, and names
// inside string literals are left alone.
std::u16string AliasTemplateExpander::SubstituteParameters(const AliasTemplate& tmpl,
                                                           const std::vector<std::u16string>& arguments) {
  if (tmpl.Parameters.empty()) return tmpl.Body;
  const std::u16string_view body = tmpl.Body;
  std::u16string out;
  out.reserve(std::min(body.size() + 16, kMaxExpandedLength + 1));
  const size_t n = body.size();
  size_t i = 0;
  while (i < n) {
    char16_t c = body[i];
    if (IsQuote(c)) {
      size_t before = out.size();
      AppendStringLiteral(body, i, out);
      CheckGrowth(before, out.size() - before);
      continue;
    }
    if (!IsIdStart(c)) {
      Append(out, c);
      ++i;
      continue;
    }
    size_t start = i++;
    while (i < n && IsIdPart(body[i])) ++i;
    std::u16string_view ident = body.substr(start, i - start);
    size_t p = 0;
    while (p < tmpl.Parameters.size() && tmpl.Parameters[p] != ident) ++p;
    if (p == tmpl.Parameters.size() || p >= arguments.size()) {
      Append(out, ident);
      continue;
    }
    const std::u16string& arg = arguments[p];
    // A lone string literal must stay a string literal, so it can reach operators that take one.
    if (IsSingleStringLiteral(arg)) {
      Append(out, arg);
    } else {
      // The parentheses keep the argument as one operand: "a*2" with "x+y" becomes "(x+y)*2". One
      // check, with 2 added for them, covers all three writes.
      CheckGrowth(out.size(), arg.size() + 2);
      out.push_back(u'(');
      out.append(arg);
      out.push_back(u')');
    }
  }
  return out;
}

// Splits at commas of the outermost level only. For "F(a, G(b, c))" with the parenthesis at 1 it
// returns "a" and "G(b, c)", and the index 13. Commas and parentheses inside quotes do not count.
std::pair<std::vector<std::u16string>, size_t> AliasTemplateExpander::ParseCallArguments(std::u16string_view text,
                                                                                         size_t openParenIndex) {
  if (openParenIndex >= text.size() || text[openParenIndex] != u'(') throw ArgumentOutOfRangeError("openParenIndex");
  std::vector<std::u16string> arguments;
  int64_t nesting = 1;
  size_t start = openParenIndex + 1;
  char16_t quote = 0;
  for (size_t i = openParenIndex + 1; i < text.size(); ++i) {
    char16_t c = text[i];
    if (quote != 0) {
      if (c == u'\\')
        ++i;
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (IsQuote(c)) {
      quote = c;
    } else if (c == u'(') {
      ++nesting;
    } else if (c == u')') {
      if (nesting == 1) {
        std::u16string_view last = TrimUnits(text.substr(start, i - start));
        // "F()" has no arguments, but after a comma an empty piece is kept, so "F(a,)" has two.
        if (!last.empty() || !arguments.empty()) arguments.emplace_back(last);
        return {std::move(arguments), i + 1};
      }
      --nesting;
    } else if (c == u',' && nesting == 1) {
      arguments.emplace_back(TrimUnits(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  // A literal left open inside the call also ends here, because its quote hides the closing
  // parenthesis.
  throw FormatError("Unmatched '(' in expression.");
}

// Copies the literal unchanged, with its quotes and backslashes. index moves past the closing
// quote only on success; on a throw it stays put, though output already holds the partial copy.
void AliasTemplateExpander::AppendStringLiteral(std::u16string_view text, size_t& index, std::u16string& output) {
  if (index >= text.size() || !IsQuote(text[index])) throw ArgumentOutOfRangeError("index");
  const char16_t quote = text[index];
  output.push_back(quote);
  size_t i = index + 1;
  while (i < text.size()) {
    char16_t c = text[i++];
    output.push_back(c);
    if (c == u'\\') {
      // The unit after a backslash is copied without being looked at, so an escaped quote does not
      // end the literal.
      if (i < text.size()) output.push_back(text[i++]);
      continue;
    }
    if (c == quote) {
      index = i;
      return;
    }
  }
  throw FormatError("Unterminated string literal.");
}

}  // namespace vantor::parsing
