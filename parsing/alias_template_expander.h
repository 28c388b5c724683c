#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantor::parsing {

// Signature text to body text, in the caller's enumeration order.
using AliasTemplateMap = std::vector<std::pair<std::string, std::string>>;

// Textual macros over expression text, expanded before tokenizing. Immutable after construction, so
// Expand may run on any number of threads at once.
class AliasTemplateExpander {
 public:
  struct AliasTemplate {
    std::string Name;  // normalised like an operator name
    std::vector<std::u16string> Parameters;
    std::u16string Body;  // trimmed
  };

  static constexpr int32_t kMaxDepth = 32;
  static constexpr size_t kMaxExpandedLength = 1048576;  // UTF-16 code units

  // templates null is a missing argument; the first bad entry throws.
  explicit AliasTemplateExpander(const AliasTemplateMap* templates);

  std::string Expand(std::string_view expression) const;

  std::u16string ExpandExpression(std::u16string_view text, int32_t depth) const;
  bool TryExpandAlias(std::u16string_view name, const std::vector<std::u16string>& arguments, int32_t depth,
                      std::u16string& text) const;

  static std::u16string SubstituteParameters(const AliasTemplate& tmpl, const std::vector<std::u16string>& arguments);
  // The trimmed argument texts and the index just past the closing parenthesis.
  static std::pair<std::vector<std::u16string>, size_t> ParseCallArguments(std::u16string_view text,
                                                                           size_t openParenIndex);
  static AliasTemplate ParseTemplate(std::string_view signature, std::string_view body);
  static void AppendStringLiteral(std::u16string_view text, size_t& index, std::u16string& output);
  static bool IsIdPart(char16_t c);

 private:
  const AliasTemplate* Find(std::u16string_view name, size_t arity) const;

  std::unordered_map<std::string, std::map<size_t, AliasTemplate>> table_;
};

}  // namespace vantor::parsing
