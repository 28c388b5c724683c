#include "native/config_reader.h"

#include "core/errors.h"
#include "core/text.h"

namespace vantor {

namespace {
std::string Property(std::string_view key) { return "Property " + std::string(key); }
}  // namespace

JsonDocument ParseConfigDocument(std::string_view text) {
  if (IsBlank(text)) throw InvalidArgumentError("Config JSON cannot be empty.", "json");
  JsonDocument doc = JsonDocument::Parse(text);
  if (!doc.Root().IsObject()) throw InvalidArgumentError("Config JSON root must be an object.", "json");
  return doc;
}

const JsonValue* TryGetPropertyIgnoreCase(const JsonValue& object, std::string_view key) {
  for (const JsonMember& m : object.Members())
    if (EqualsIgnoreCase(m.name, key)) return &m.value;
  return nullptr;
}

const JsonValue* FindPresentProperty(const JsonValue& object, std::string_view key) {
  const JsonValue* v = TryGetPropertyIgnoreCase(object, key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

std::optional<std::string> ReadString(const JsonValue& object, std::string_view key) {
  const JsonValue* v = FindPresentProperty(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->IsString()) throw InvalidArgumentError(Property(key) + " must be a string.");
  return v->Text();
}

bool ReadBool(const JsonValue& object, std::string_view key, bool defaultValue) {
  const JsonValue* v = FindPresentProperty(object, key);
  if (v == nullptr) return defaultValue;
  if (!v->IsBool()) throw InvalidArgumentError(Property(key) + " must be a boolean.");
  return v->GetBool();
}

std::optional<std::vector<std::string>> ReadStringArray(const JsonValue& object, std::string_view key, bool required) {
  const JsonValue* v = FindPresentProperty(object, key);
  if (v == nullptr) {
    if (required) throw InvalidArgumentError(Property(key) + " is required.");
    return std::nullopt;
  }
  if (!v->IsArray()) throw InvalidArgumentError(Property(key) + " must be an array.");
  std::vector<std::string> items;
  items.reserve(v->Elements().size());
  for (const JsonValue& e : v->Elements()) {
    if (!e.IsString()) throw InvalidArgumentError(Property(key) + " must contain strings only.");
    items.push_back(e.Text());
  }
  return items;
}

std::optional<double> ReadNullableDouble(const JsonValue& object, std::string_view key) {
  const JsonValue* v = FindPresentProperty(object, key);
  if (v == nullptr) return std::nullopt;
  // Numbers beyond the float64 range arrive as infinities; the field's own rule decides on them.
  if (!v->IsNumber()) throw InvalidArgumentError(Property(key) + " must be a number.");
  return v->GetNumber();
}

std::optional<StringDictionary> ReadStringDictionary(const JsonValue& object, std::string_view key) {
  const JsonValue* v = FindPresentProperty(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->IsObject()) throw InvalidArgumentError(Property(key) + " must be an object.");
  StringDictionary map;
  map.Reserve(v->Members().size());
  for (const JsonMember& m : v->Members()) {
    std::string name = Trim(m.name);
    if (name.empty()) throw InvalidArgumentError(Property(key) + " contains an empty key.");
    if (!m.value.IsString()) throw InvalidArgumentError(Property(key) + "." + name + " must be a string.");
    std::string value = Trim(m.value.Text());
    if (value.empty()) throw InvalidArgumentError(Property(key) + "." + name + " cannot be empty.");
    if (map.Find(name) != nullptr) throw InvalidArgumentError(Property(key) + " contains duplicate key: " + name);
    map.Set(name, std::move(value));
  }
  return map;
}

}  // namespace vantor
