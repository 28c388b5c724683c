#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/compiled_factor.h"
#include "core/factor_engine.h"
#include "core/operator_registry.h"
#include "native/config_reader.h"
#include "native/native_loaded_state.h"
#include "parsing/alias_template_expander.h"

namespace vantor {

// The state behind one engine handle. Calls on one handle do not overlap, but a disposal may race a call:
// the engine and the loaded state are swapped atomically and every call holds its own references, and the
// last-error buffer is freed only when the context itself goes, after the last call holding it has ended.
class NativeCallContext {
 public:
  NativeCallContext();
  ~NativeCallContext();
  NativeCallContext(const NativeCallContext&) = delete;
  NativeCallContext& operator=(const NativeCallContext&) = delete;

  // The one way the native layer compiles: trimmed, empty refused, then the current engine's cache.
  CompiledFactorPtr GetOrCompile(std::string_view expression) const;

  // Replaces the engine when the templates differ (ordinal names, exact bodies) from the stored ones. An
  // engine that cannot be built leaves the templates and the engine as they were.
  void ConfigureAliasTemplates(const std::optional<StringDictionary>& templates);

  NativeLoadedStatePtr LoadedState() const { return loadedState_.load(std::memory_order_acquire); }
  void SetLoadedState(NativeLoadedStatePtr state);
  void ClearCompiledCache();

  // Never fails: when the text cannot be allocated a static "Out of memory." stands in for it.
  void SetLastError(std::string_view text) noexcept;
  const char* LastError() const noexcept { return lastError_; }

  // Frees the last error, drops the loaded state and clears the compile cache.
  void Dispose() noexcept;

 private:
  void FreeLastError() noexcept;

  std::atomic<std::shared_ptr<const NativeLoadedState>> loadedState_;
  FactorOperatorRegistryPtr registry_;
  std::atomic<std::shared_ptr<FactorEngine>> engine_;
  std::optional<parsing::AliasTemplateMap> aliasTemplates_;
  std::mutex lock_;
  char* lastError_ = nullptr;
  bool lastErrorOwned_ = false;
};

using NativeCallContextPtr = std::shared_ptr<NativeCallContext>;

}  // namespace vantor
