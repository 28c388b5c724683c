// The operator reference and the configuration reference list exactly what the code knows.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "core/operator_registry.h"
#include "docs/docs_text.h"
#include "extension/factor_extension_registry.h"
#include "parsing/operator_factory.h"

namespace vantor::docs {
namespace {

// The first cell of every row of every table whose first header cell is "Name", by name.
std::map<std::string, int> DocumentedOperatorNames() {
  std::map<std::string, int> names;
  std::vector<std::string> lines = Lines(ReadText(DocPath("operators.md")));
  bool inTable = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string t = Trim(lines[i]);
    if (t.empty() || t.front() != '|') {
      inTable = false;
      continue;
    }
    std::vector<std::string> cells = Cells(t);
    if (!inTable) {
      inTable = cells[0] == "Name";
      ++i;  // the delimiter row
      continue;
    }
    std::string name = cells[0];
    if (name.size() > 2 && name.front() == '`' && name.back() == '`') name = name.substr(1, name.size() - 2);
    ++names[name];
  }
  return names;
}

TEST(DocsVocabulary, OperatorsMdListsEveryBuiltInAndRegisteredNameOnce) {
  std::set<std::string> known;
  for (const auto& [name, builder] : parsing::OperatorFactory::Table()) known.insert(name);
  auto registry = std::make_shared<FactorOperatorRegistry>();
  FactorExtensionRegistry::RegisterDefaults(registry);
  for (const std::string& name : registry->Names()) known.insert(name);

  std::map<std::string, int> documented = DocumentedOperatorNames();
  for (const std::string& name : known) EXPECT_EQ(documented.count(name), 1u) << name << " is not in docs/operators.md";
  for (const auto& [name, count] : documented) {
    EXPECT_TRUE(known.count(name)) << name << " is listed in docs/operators.md but no operator has that name";
    EXPECT_EQ(count, 1) << name << " is listed " << count << " times";
  }
}

// Every key that a configuration reader of the C interface looks up, from the readers' sources.
std::set<std::string> ReaderKeys() {
  std::set<std::string> keys;
  const std::regex call(R"(\bRead\w*\(\s*root\s*,\s*"([A-Za-z0-9_]+)\")");
  for (const auto& entry : std::filesystem::directory_iterator(std::string(VN_SOURCE_DIR) + "/native")) {
    const std::string path = entry.path().string();
    if (entry.path().extension() != ".cpp" || path.find("config") == std::string::npos) continue;
    const std::string text = ReadText(path);
    for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) keys.insert((*m)[1]);
  }
  return keys;
}

TEST(DocsVocabulary, CInterfaceMdListsEveryConfigurationKey) {
  std::set<std::string> keys = ReaderKeys();
  // 13 load and run keys, 17 of the IC configurations: a reader that no longer matches the scan must
  // not thin out this guard.
  EXPECT_GE(keys.size(), 30u);
  for (const char* key : {"dateColumn", "factors", "factorColumn", "segments"}) EXPECT_TRUE(keys.count(key)) << key;
  const std::string text = ReadText(DocPath("c-interface.md"));
  for (const std::string& key : keys)
    EXPECT_NE(text.find("| `" + key + "` |"), std::string::npos) << key << " has no row in docs/c-interface.md";
}

}  // namespace
}  // namespace vantor::docs
