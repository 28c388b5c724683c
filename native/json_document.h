#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace vantor {

// Malformed JSON text: the reader's own message. An invalid-argument error, as the configurations treat it.
class JsonParseError : public InvalidArgumentError {
 public:
  explicit JsonParseError(std::string message) : InvalidArgumentError(std::move(message)) {}
};

enum class JsonKind { Null, Bool, Number, String, Array, Object };

struct JsonMember;

// One value of a parsed document; read-only. Objects keep their members in document order, duplicates
// included; numbers keep their text beside the nearest float64.
class JsonValue {
 public:
  JsonValue() = default;

  JsonKind Kind() const { return kind_; }
  bool IsNull() const { return kind_ == JsonKind::Null; }
  bool IsBool() const { return kind_ == JsonKind::Bool; }
  bool IsNumber() const { return kind_ == JsonKind::Number; }
  bool IsString() const { return kind_ == JsonKind::String; }
  bool IsArray() const { return kind_ == JsonKind::Array; }
  bool IsObject() const { return kind_ == JsonKind::Object; }

  bool GetBool() const { return bool_; }
  // Beyond the float64 range: an infinity of the number's sign.
  double GetNumber() const { return number_; }
  // The number as written, or the string's text.
  const std::string& Text() const { return text_; }
  const std::vector<JsonValue>& Elements() const { return elements_; }
  const std::vector<JsonMember>& Members() const { return members_; }

 private:
  friend class JsonTreeBuilder;
  JsonKind kind_ = JsonKind::Null;
  bool bool_ = false;
  double number_ = 0;
  std::string text_;
  std::vector<JsonValue> elements_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

class JsonDocument {
 public:
  static constexpr int kMaxDepth = 64;

  // Strict JSON: no comments, no trailing commas, one root value, UTF-8, at most 64 levels of nesting.
  // Raises JsonParseError on malformed text.
  static JsonDocument Parse(std::string_view text);

  const JsonValue& Root() const { return root_; }

 private:
  JsonValue root_;
};

}  // namespace vantor
