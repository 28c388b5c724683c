#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/compiled_factor.h"
#include "core/operator_registry.h"
#include "parsing/alias_template_expander.h"

namespace vantor {

// Compiles expression text to CompiledFactor, one compilation per expanded text. A failed
// compilation is remembered like a successful one until the cache is cleared; the cache clears
// itself when the registry's version has moved. Safe for concurrent use.
class FactorEngine {
 public:
  // registry may be null (built-in names only); templates null or empty means no alias expansion.
  explicit FactorEngine(FactorOperatorRegistryPtr registry, const parsing::AliasTemplateMap* templates = nullptr);

  CompiledFactorPtr Compile(std::string_view expression);
  void ClearCompilationCache();

 private:
  // Compiled once by the thread that added it; the others wait on the future.
  struct Entry {
    std::promise<CompiledFactorPtr> Promise;
    std::shared_future<CompiledFactorPtr> Future = Promise.get_future().share();
  };

  void MakeCoherent();

  FactorOperatorRegistryPtr registry_;
  std::optional<parsing::AliasTemplateExpander> expander_;
  // Guards the map for lookups, inserts and clearing; never held while compiling.
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> cache_;
  std::atomic<int32_t> observedVersion_{0};
};

}  // namespace vantor
