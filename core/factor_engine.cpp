/*
 * Turns expression text into a compiled factor and keeps the outcome under the trimmed,
 * alias-expanded text. Compile first drops the cache if the registry's version has moved, then
 * looks the text up under a shared lock and adds a missing entry under an exclusive one. The
 * thread that added the entry compiles outside the lock and fulfils its promise, while others
 * asking for the same text block on its future.
 */
#include "core/factor_engine.h"

#include <mutex>

#include "core/errors.h"
#include "core/text.h"
#include "parsing/expression_compiler.h"

namespace vantor {

FactorEngine::FactorEngine(FactorOperatorRegistryPtr registry, const parsing::AliasTemplateMap* templates)
    : registry_(std::move(registry)) {
  if (templates != nullptr && !templates->empty()) expander_.emplace(templates);
  observedVersion_.store(registry_ ? registry_->Version() : 0, std::memory_order_release);
}

void FactorEngine::MakeCoherent() {
  if (!registry_) return;
  if (registry_->Version() == observedVersion_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mutex_);
  int32_t version = registry_->Version();
  // Checked again under the lock: another thread may have cleared already, and a second clear
  // would drop entries compiled since.
  if (version != observedVersion_.load(std::memory_order_relaxed)) {
    cache_.clear();
    observedVersion_.store(version, std::memory_order_release);
  }
}

void FactorEngine::ClearCompilationCache() {
  std::unique_lock lock(mutex_);
  cache_.clear();
  observedVersion_.store(registry_ ? registry_->Version() : 0, std::memory_order_release);
}

CompiledFactorPtr FactorEngine::Compile(std::string_view expression) {
  std::string_view trimmed = TrimView(expression);
  if (trimmed.empty()) throw InvalidArgumentError("Expression cannot be empty.", "expression");
  MakeCoherent();
  // Expansion errors are not cached.
  std::string key = expander_ ? expander_->Expand(trimmed) : std::string(trimmed);

  std::shared_ptr<Entry> entry;
  bool owner = false;
  {
    std::shared_lock lock(mutex_);
    auto it = cache_.find(key);
    if (it != cache_.end()) entry = it->second;
  }
  if (!entry) {
    // Allocated before it is added, so a failed allocation never leaves an empty entry behind.
    auto fresh = std::make_shared<Entry>();
    std::unique_lock lock(mutex_);
    // Another thread may have added the key between the two locks; try_emplace then keeps that
    // entry and this thread only waits. Holding the shared_ptr keeps the entry alive if the cache
    // is cleared meanwhile.
    auto [it, added] = cache_.try_emplace(key, std::move(fresh));
    entry = it->second;
    owner = added;
  }
  if (owner) {
    try {
      parsing::ExpressionCompiler compiler(key, registry_);
      parsing::ExpressionCompiler::Result result = compiler.Compile();
      entry->Promise.set_value(std::make_shared<const CompiledFactor>(key, std::move(result.Root), result.NodeCount));
    } catch (...) {
      // Without this the waiting threads would never wake.
      entry->Promise.set_exception(std::current_exception());
    }
  }
  return entry->Future.get();
}

}  // namespace vantor
