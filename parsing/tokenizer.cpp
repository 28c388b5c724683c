/*
 * Splits expression text into tokens, one for each call of Next. The text is held as UTF-16 and
 * pos_ is the cursor shared by Next and the Read methods: Next skips white space and picks a
 * reader by the first character, and the reader leaves pos_ just past its token. Number text goes
 * through ParseDecimalLiteral. Malformed input throws a FormatError.
 */
#include "parsing/tokenizer.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "core/errors.h"
#include "core/text.h"
#include "parsing/utf16.h"

namespace vantor::parsing {

namespace {

// Full-width punctuation is part of a field name, whereas the ASCII forms end it: `$a（b）` is one
// field, but `$a(b)` stops before the parenthesis.
constexpr char16_t kIdeographicComma = 0x3001;
constexpr char16_t kFullWidthLParen = 0xFF08;
constexpr char16_t kFullWidthRParen = 0xFF09;
constexpr char16_t kFullWidthColon = 0xFF1A;

bool IsFieldChar(char16_t c) {
  return IsLetterUnit(c) || IsDigitUnit(c) || c == u'_' || c == kIdeographicComma || c == kFullWidthLParen ||
         c == kFullWidthRParen || c == kFullWidthColon;
}

// A dot may continue an identifier but not a field name, so `a.b` is one token and `$a.b` ends
// after a.
bool IsIdentChar(char16_t c) { return IsLetterUnit(c) || IsDigitUnit(c) || c == u'_' || c == u'.'; }

Token Simple(TokenKind kind) {
  Token t;
  t.Kind = kind;
  return t;
}

// Whether a literal that from_chars found out of range is too large (true) or too small: only
// magnitudes far from 1 are out of range, so comparing with 1 decides.
bool IsAtLeastOne(std::string_view text) {
  size_t i = 0;
  int64_t lead = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  int64_t intDigits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Leading zeros do not count, so 007 has one integer digit.
    if (found || text[i] != '0') {
      if (!found) found = true;
      ++intDigits;
    }
    ++i;
  }
  if (found) {
    // 1234e400 has four integer digits, so lead is 3, and 3 + 400 is not negative: too large.
    lead = intDigits - 1;
  } else {
    if (i < text.size() && text[i] == '.') {
      ++i;
      int64_t zeros = 0;
      while (i < text.size() && text[i] == '0') {
        ++zeros;
        ++i;
      }
      // 0.0005 has three zeros after the point, which gives lead -4, matching 5e-4.
      lead = -zeros - 1;
    }
  }
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Stops growing once it reaches a billion, so a very long exponent cannot overflow; the
      // largest possible value, 9999999999, fits in int64.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

}  // namespace

const char* TokenKindName(TokenKind kind) {
  // These names appear in the parser's messages, as in "Expected RParen". Without a default case,
  // compilers can warn when a new kind is left out.
  switch (kind) {
    case TokenKind::End: return "End";
    case TokenKind::Identifier: return "Identifier";
    case TokenKind::Field: return "Field";
    case TokenKind::Number: return "Number";
    case TokenKind::String: return "String";
    case TokenKind::LParen: return "LParen";
    case TokenKind::RParen: return "RParen";
    case TokenKind::Comma: return "Comma";
    case TokenKind::Plus: return "Plus";
    case TokenKind::Minus: return "Minus";
    case TokenKind::Star: return "Star";
    case TokenKind::Slash: return "Slash";
    case TokenKind::Power: return "Power";
    case TokenKind::Greater: return "Greater";
    case TokenKind::GreaterEqual: return "GreaterEqual";
    case TokenKind::Less: return "Less";
    case TokenKind::LessEqual: return "LessEqual";
    case TokenKind::EqualEqual: return "EqualEqual";
    case TokenKind::NotEqual: return "NotEqual";
    case TokenKind::Ampersand: return "Ampersand";
    case TokenKind::Pipe: return "Pipe";
    case TokenKind::Tilde: return "Tilde";
  }
  return "Unknown";
}

std::string Token::ToString() const {
  switch (Kind) {
    case TokenKind::Identifier:
    case TokenKind::Field:
    case TokenKind::String:
      return std::string(TokenKindName(Kind)) + "(" + Text.value_or("") + ")";
    case TokenKind::Number:
      return "Number(" + FormatNumber(Number) + ")";
    default:
      return TokenKindName(Kind);
  }
}

// value is written only on success; on false the caller's variable keeps its content.
bool ParseDecimalLiteral(std::string_view text, double& value) {
  if (text.empty()) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // The whole text has to be consumed, so `1.5x` is refused rather than read as 1.5.
  if (res.ptr != text.data() + text.size()) return false;
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves v untouched when out of range, so the result is chosen here: 1e999 becomes
    // infinity and 1e-999 becomes 0.
    v = IsAtLeastOne(text) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc()) {
    return false;
  }
  value = v;
  return true;
}

Tokenizer::Tokenizer(std::string_view text) : text_(ToUtf16(text)) {}
Tokenizer::Tokenizer(std::u16string text) : text_(std::move(text)) {}

Token Tokenizer::Next() {
  const size_t n = text_.size();
  while (pos_ < n && IsWhiteSpaceUnit(text_[pos_])) ++pos_;
  // pos_ stays at the end, so further calls keep returning End.
  if (pos_ >= n) return Simple(TokenKind::End);
  char16_t c = text_[pos_];
  if (c == u'$') return ReadField();
  if (IsLetterUnit(c) || c == u'_') return ReadIdentifier();
  // A dot starts a number only when a digit follows: `.5` is a number, a lone dot ends in the
  // error below.
  if (IsDigitUnit(c) || (c == u'.' && pos_ + 1 < n && IsDigitUnit(text_[pos_ + 1]))) return ReadNumber();
  if (c == u'"' || c == u'\'') return ReadString();
  switch (c) {
    case u'(': ++pos_; return Simple(TokenKind::LParen);
    case u')': ++pos_; return Simple(TokenKind::RParen);
    case u',': ++pos_; return Simple(TokenKind::Comma);
    case u'+': ++pos_; return Simple(TokenKind::Plus);
    case u'-': ++pos_; return Simple(TokenKind::Minus);
    case u'/': ++pos_; return Simple(TokenKind::Slash);
    case u'&': ++pos_; return Simple(TokenKind::Ampersand);
    case u'|': ++pos_; return Simple(TokenKind::Pipe);
    case u'~': ++pos_; return Simple(TokenKind::Tilde);
    default: break;
  }
  // Tests the bound before looking ahead, so an operator as the last character is read as its
  // one-character form.
  auto followedBy = [&](char16_t want) { return pos_ + 1 < n && text_[pos_ + 1] == want; };
  switch (c) {
    case u'*':
      // The longer operator is tried first; otherwise `**` would come out as two Star tokens.
      if (followedBy(u'*')) {
        pos_ += 2;
        return Simple(TokenKind::Power);
      }
      ++pos_;
      return Simple(TokenKind::Star);
    case u'>':
      if (followedBy(u'=')) {
        pos_ += 2;
        return Simple(TokenKind::GreaterEqual);
      }
      ++pos_;
      return Simple(TokenKind::Greater);
    case u'<':
      if (followedBy(u'=')) {
        pos_ += 2;
        return Simple(TokenKind::LessEqual);
      }
      ++pos_;
      return Simple(TokenKind::Less);
    case u'=':
      if (followedBy(u'=')) {
        pos_ += 2;
        return Simple(TokenKind::EqualEqual);
      }
      throw FormatError("Use '==' for equality.");
    case u'!':
      if (followedBy(u'=')) {
        pos_ += 2;
        return Simple(TokenKind::NotEqual);
      }
      throw FormatError("Use '!=' for not-equal.");
    default:
      throw FormatError("Unexpected character '" + ToUtf8(c) + "'.");
  }
}

Token Tokenizer::ReadField() {
  const size_t n = text_.size();
  ++pos_;
  // A second $ is optional and dropped: `$$close` and `$close` give the same token.
  if (pos_ < n && text_[pos_] == u'$') ++pos_;
  // Taken after the $ signs, so Text holds the bare name.
  size_t start = pos_;
  while (pos_ < n && IsFieldChar(text_[pos_])) ++pos_;
  if (pos_ == start) throw FormatError("Expected a field name after '$'.");
  Token t;
  t.Kind = TokenKind::Field;
  t.Text = ToUtf8(std::u16string_view(text_).substr(start, pos_ - start));
  return t;
}

Token Tokenizer::ReadIdentifier() {
  const size_t n = text_.size();
  // The first character was already accepted by Next, so it is stepped over without a test.
  size_t start = pos_++;
  while (pos_ < n && IsIdentChar(text_[pos_])) ++pos_;
  Token t;
  t.Kind = TokenKind::Identifier;
  t.Text = ToUtf8(std::u16string_view(text_).substr(start, pos_ - start));
  return t;
}

// A sign is never part of the number: `-5` is a Minus token followed by 5. A second point ends the
// literal, so `1.2.3` becomes 1.2 and .3, which the parser then refuses.
Token Tokenizer::ReadNumber() {
  const size_t n = text_.size();
  size_t start = pos_;
  while (pos_ < n && IsDigitUnit(text_[pos_])) ++pos_;
  if (pos_ < n && text_[pos_] == u'.') {
    // Digits after the point are optional, so `5.` is accepted.
    ++pos_;
    while (pos_ < n && IsDigitUnit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == u'e' || text_[pos_] == u'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == u'+' || text_[pos_] == u'-')) ++pos_;
    // An e right after the digits is taken as an exponent, so `2e` or `2e+` throws instead of
    // leaving an identifier behind.
    if (pos_ >= n || !IsDigitUnit(text_[pos_])) throw FormatError("Invalid exponent in number literal.");
    while (pos_ < n && IsDigitUnit(text_[pos_])) ++pos_;
  }
  std::u16string_view literal = std::u16string_view(text_).substr(start, pos_ - start);
  std::string ascii;
  ascii.reserve(literal.size());
  bool isAscii = true;
  for (char16_t u : literal) {
    // The literal is narrowed to char for parsing, which is exact only below 0x80. Digits of other
    // scripts are therefore refused even if IsDigitUnit lets them through.
    if (u >= 0x80) {
      isAscii = false;
      break;
    }
    ascii.push_back(static_cast<char>(u));
  }
  Token t;
  t.Kind = TokenKind::Number;
  if (!isAscii || !ParseDecimalLiteral(ascii, t.Number))
    throw FormatError("Invalid number literal: '" + ToUtf8(literal) + "'.");
  return t;
}

Token Tokenizer::ReadString() {
  const size_t n = text_.size();
  // The opening quote decides which character closes the string, so the other kind can appear
  // inside: "it's".
  char16_t quote = text_[pos_++];
  std::u16string content;
  while (pos_ < n) {
    char16_t d = text_[pos_++];
    if (d == quote) break;
    if (d == u'\\' && pos_ < n) {
      char16_t e = text_[pos_++];
      switch (e) {
        case u'n': content.push_back(u'\n'); break;
        case u'r': content.push_back(u'\r'); break;
        case u't': content.push_back(u'\t'); break;
        default: content.push_back(e); break;
      }
      continue;
    }
    content.push_back(d);
  }
  Token t;
  t.Kind = TokenKind::String;
  t.Text = ToUtf8(content);
  return t;
}

}  // namespace vantor::parsing
