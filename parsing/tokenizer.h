#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::parsing {

enum class TokenKind : int32_t {
  End = 0,
  Identifier = 1,
  Field = 2,
  Number = 3,
  String = 4,
  LParen = 5,
  RParen = 6,
  Comma = 7,
  Plus = 8,
  Minus = 9,
  Star = 10,
  Slash = 11,
  Power = 12,
  Greater = 13,
  GreaterEqual = 14,
  Less = 15,
  LessEqual = 16,
  EqualEqual = 17,
  NotEqual = 18,
  Ampersand = 19,
  Pipe = 20,
  Tilde = 21,
};

const char* TokenKindName(TokenKind kind);

struct Token {
  std::optional<std::string> Text;  // identifier, field name without "$", or decoded string literal
  double Number = 0;
  TokenKind Kind = TokenKind::End;

  // The form the parser quotes in its messages: Identifier(abc), Number(1.5), RParen.
  std::string ToString() const;
};

// Splits one expression into tokens on demand. Works on UTF-16 code units; every rejection is a
// format error with a fixed text.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text);
  explicit Tokenizer(std::u16string text);

  Token Next();
  int32_t Position() const { return static_cast<int32_t>(pos_); }

 private:
  Token ReadField();
  Token ReadIdentifier();
  Token ReadNumber();
  Token ReadString();

  std::u16string text_;
  size_t pos_ = 0;
};

// Parses an ASCII decimal literal (digits, optional point and fraction, optional exponent) exactly;
// too large gives +Infinity, too small 0 or the nearest subnormal. False when the text is not one.
bool ParseDecimalLiteral(std::string_view text, double& value);

}  // namespace vantor::parsing
