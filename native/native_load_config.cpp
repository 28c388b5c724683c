/*
 * Parses the JSON configuration of a data load into column names, alignment mode and
 * computed-field settings. Blank text settings fall back to their defaults, and some settings can
 * be given under a second key.
 */
#include "native/native_load_config.h"

#include "core/errors.h"
#include "core/text.h"

namespace vantor {

namespace {

// A trimmed text setting; absent, null, empty or blank gives the default.
std::string ReadTrimmedOr(const JsonValue& root, std::string_view key, const char* defaultValue) {
  std::optional<std::string> v = ReadString(root, key);
  if (!v) return defaultValue;
  std::string t = Trim(*v);
  return t.empty() ? std::string(defaultValue) : t;
}

// Blank text means Jagged, just as an absent key does, and case is ignored: " UNION " gives Union.
FactorPanelAlignmentMode ReadAlignmentMode(const JsonValue& root, std::string_view key) {
  std::optional<std::string> v = ReadString(root, key);
  if (!v) return FactorPanelAlignmentMode::Jagged;
  std::string_view word = TrimView(*v);
  if (word.empty() || EqualsIgnoreCase(word, "jagged")) return FactorPanelAlignmentMode::Jagged;
  if (EqualsIgnoreCase(word, "union")) return FactorPanelAlignmentMode::Union;
  throw InvalidArgumentError("Property alignmentMode must be one of: jagged, union.");
}

}  // namespace

NativeLoadConfig NativeLoadConfig::Parse(std::string_view text) {
  JsonDocument doc = ParseConfigDocument(text);
  const JsonValue& root = doc.Root();
  NativeLoadConfig c;
  c.DateColumn = ReadTrimmedOr(root, "dateColumn", "dt");
  c.InstrumentColumn = ReadTrimmedOr(root, "instrumentColumn", "symbol");
  c.AlignmentMode = ReadAlignmentMode(root, "alignmentMode");
  c.AssumeContract = ReadBool(root, "assumeContract", false);
  c.ComputedFields = ReadStringDictionary(root, "computedFields");
  // The second key is read only when the first yields no dictionary; the two are never merged. The
  // aliases below follow the same rule.
  if (!c.ComputedFields) c.ComputedFields = ReadStringDictionary(root, "calcFields");
  c.AliasTemplates = ReadStringDictionary(root, "aliasTemplates");
  if (!c.AliasTemplates) c.AliasTemplates = ReadStringDictionary(root, "aliases");
  // calcF32 only supplies the default for the longer key, which wins when both are given: calcF32
  // true with computedFieldsFloat32Arithmetic false gives false.
  bool f32 = ReadBool(root, "calcF32", false);
  c.ComputedFieldsFloat32Arithmetic = ReadBool(root, "computedFieldsFloat32Arithmetic", f32);
  return c;
}

}  // namespace vantor
