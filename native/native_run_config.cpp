/*
 * Parses the factor expressions of a compute call, with their optional names and fill value, and
 * supplies numbered names when none were configured.
 */
#include "native/native_run_config.h"

#include <cmath>

#include "core/errors.h"
#include "core/text.h"
#include "native/config_reader.h"

namespace vantor {

NativeRunConfig NativeRunConfig::Parse(std::string_view text) {
  JsonDocument doc = ParseConfigDocument(text);
  const JsonValue& root = doc.Root();
  NativeRunConfig c;
  // The dereference has no check of its own: it relies on the reader returning a list when its
  // last argument is true.
  std::vector<std::string> factors = *ReadStringArray(root, "factors", true);
  for (const std::string& factor : factors) {
    std::string trimmed = Trim(factor);
    if (!trimmed.empty()) c.Factors.push_back(std::move(trimmed));
  }
  if (c.Factors.empty()) throw InvalidArgumentError("At least one factor expression is required.", "json");
  if (std::optional<std::vector<std::string>> names = ReadStringArray(root, "factorNames", false)) {
    for (std::string& name : *names) name = Trim(name);
    // Compared with the factors left after blanks were dropped: ["a", " ", "b"] needs two names,
    // not three.
    if (names->size() != c.Factors.size())
      throw InvalidArgumentError("FactorNames length must match Factors length.", "json");
    // Blank names are refused rather than dropped, because names pair with factors by position.
    for (const std::string& name : *names)
      if (name.empty()) throw InvalidArgumentError("FactorNames cannot contain empty names.", "json");
    c.FactorNames = std::move(names);
  }
  c.FillNaValue = ReadNullableDouble(root, "fillNaValue");
  if (c.FillNaValue && !std::isfinite(*c.FillNaValue))
    throw InvalidArgumentError("Property fillNaValue must be a finite number.", "json");
  return c;
}

std::vector<std::string> NativeRunConfig::ResolveFactorNames() const {
  if (FactorNames && !FactorNames->empty()) return *FactorNames;
  std::vector<std::string> names;
  names.reserve(Factors.size());
  // Numbered from 1 over the kept factors, so ["a", " ", "b"] gives factor_1 and factor_2.
  for (size_t i = 0; i < Factors.size(); ++i) names.push_back("factor_" + std::to_string(i + 1));
  return names;
}

}  // namespace vantor
