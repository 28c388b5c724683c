#include "native/json_document.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <unordered_map>

#include "native/number_text.h"

namespace vantor {

// Builds the tree from the reader's events. Numbers arrive as text (the reader converts none itself), so
// every one is read by the correctly rounded number reader.
class JsonTreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonTreeBuilder> {
 public:
  JsonTreeBuilder(const char* buffer, std::string_view original, const std::unordered_map<size_t, double>* substituted)
      : buffer_(buffer), original_(original), substituted_(substituted) {}

  bool Null() { return Add(JsonValue()); }
  bool Bool(bool b) {
    JsonValue v;
    v.kind_ = JsonKind::Bool;
    v.bool_ = b;
    return Add(std::move(v));
  }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    JsonValue v;
    v.kind_ = JsonKind::Number;
    if (substituted_ != nullptr) {
      size_t offset = static_cast<size_t>(str - buffer_);
      auto it = substituted_->find(offset);
      if (it != substituted_->end()) {
        v.text_.assign(original_.substr(offset, length));
        v.number_ = it->second;
        return Add(std::move(v));
      }
    }
    v.text_.assign(str, length);
    if (!ParseDecimalNumber(v.text_, v.number_)) return false;
    return Add(std::move(v));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    JsonValue v;
    v.kind_ = JsonKind::String;
    v.text_.assign(str, length);
    return Add(std::move(v));
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    stack_.back().key.assign(str, length);
    return true;
  }
  bool StartObject() { return Open(JsonKind::Object); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(JsonKind::Array); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool DepthExceeded() const { return depthExceeded_; }
  JsonValue TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    JsonValue value;
    std::string key;  // the pending member name of an object
  };

  bool Open(JsonKind kind) {
    if (static_cast<int>(stack_.size()) >= JsonDocument::kMaxDepth) {
      depthExceeded_ = true;
      return false;
    }
    Frame f;
    f.value.kind_ = kind;
    stack_.push_back(std::move(f));
    return true;
  }
  bool Close() {
    JsonValue v = std::move(stack_.back().value);
    stack_.pop_back();
    return Add(std::move(v));
  }
  bool Add(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind_ == JsonKind::Array) {
      top.value.elements_.push_back(std::move(v));
    } else {
      top.value.members_.push_back(JsonMember{std::move(top.key), std::move(v)});
      top.key.clear();
    }
    return true;
  }

  const char* buffer_;
  std::string_view original_;  // the text before substitution
  const std::unordered_map<size_t, double>* substituted_;
  std::vector<Frame> stack_;
  JsonValue root_;
  bool depthExceeded_ = false;
};

namespace {

constexpr unsigned kFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view t) {
  size_t i = 0, n = t.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && t[i] == '-') ++i;
  if (i < n && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// The reader refuses some numbers by their magnitude before it would hand their text over. Such numbers
// are replaced, in a copy of the text, by a zero of the same length ("0e000"), and read by the number
// reader instead, so that offsets in later messages stay those of the original text.
std::unordered_map<size_t, double> SubstituteLargeNumbers(std::string& text) {
  std::unordered_map<size_t, double> values;
  size_t i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      ++i;
      while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i;
      bool exponent = false;
      while (i < n) {
        char d = text[i];
        if (d == 'e' || d == 'E') exponent = true;
        if (!((d >= '0' && d <= '9') || d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-')) break;
        ++i;
      }
      size_t length = i - start;
      double value;
      // Only genuine JSON numbers: anything else is left for the reader to refuse.
      std::string_view token = std::string_view(text).substr(start, length);
      if (length >= 3 && (exponent || length >= 300) && IsJsonNumber(token) && ParseDecimalNumber(token, value)) {
        values.emplace(start, value);
        text[start] = '0';
        text[start + 1] = 'e';
        for (size_t k = start + 2; k < i; ++k) text[k] = '0';
      }
      continue;
    }
    ++i;
  }
  return values;
}

struct ParseOutcome {
  rapidjson::ParseResult result;
  bool depthExceeded = false;
};

ParseOutcome RunReader(std::string buffer, std::string_view original, const std::unordered_map<size_t, double>* subs,
                       JsonValue& root) {
  JsonTreeBuilder builder(buffer.data(), original, subs);
  rapidjson::InsituStringStream stream(buffer.data());
  rapidjson::Reader reader;
  ParseOutcome outcome;
  outcome.result = reader.Parse<kFlags>(stream, builder);
  outcome.depthExceeded = builder.DepthExceeded();
  if (!outcome.result.IsError()) root = builder.TakeRoot();
  return outcome;
}

}  // namespace

JsonDocument JsonDocument::Parse(std::string_view text) {
  JsonDocument doc;
  std::string original(text);
  ParseOutcome outcome = RunReader(original, original, nullptr, doc.root_);
  if (outcome.result.Code() == rapidjson::kParseErrorNumberTooBig) {
    std::string substituted = original;
    auto values = SubstituteLargeNumbers(substituted);
    outcome = RunReader(std::move(substituted), original, &values, doc.root_);
  }
  if (!outcome.result.IsError()) return doc;
  size_t offset = outcome.result.Offset();
  std::string reason = rapidjson::GetParseError_En(outcome.result.Code());
  if (outcome.depthExceeded) {
    // The reader stops after the bracket that opened the level too many; name the bracket.
    reason = "The nesting is deeper than 64 levels.";
    if (offset > 0) --offset;
  }
  throw JsonParseError("Invalid JSON at offset " + std::to_string(offset) + ": " + reason);
}

}  // namespace vantor
