/*
 * Keeps what one engine handle owns: an operator registry, the current factor engine, its alias
 * templates, the loaded dataset and the last error text. New templates swap in a new engine, a new
 * dataset clears the compiled factors, and expressions go to whichever engine is current. lock_
 * serialises template changes and cache clearing, while readers load the atomic pointers without
 * it.
 */
#include "native/native_call_context.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/errors.h"
#include "core/text.h"
#include "extension/factor_extension_registry.h"

namespace vantor {

namespace {
char kOutOfMemoryText[] = "Out of memory.";
}  // namespace

NativeCallContext::NativeCallContext() {
  // Gives LastError an empty string to return, rather than null, before anything has failed.
  SetLastError({});
  registry_ = std::make_shared<FactorOperatorRegistry>();
  FactorExtensionRegistry::RegisterDefaults(registry_);
  engine_.store(std::make_shared<FactorEngine>(registry_), std::memory_order_release);
}

NativeCallContext::~NativeCallContext() { Dispose(); }

CompiledFactorPtr NativeCallContext::GetOrCompile(std::string_view expression) const {
  std::string_view trimmed = TrimView(expression);
  if (trimmed.empty()) throw InvalidArgumentError("Factor expression cannot be empty.", "expression");
  // A reference of its own, so that a replacement during the compilation frees nothing in use.
  std::shared_ptr<FactorEngine> engine = engine_.load(std::memory_order_acquire);
  return engine->Compile(trimmed);
}

namespace {

// Stored names are compared ordinally: a name that differs only in letter case is another template.
bool SameTemplates(const std::optional<parsing::AliasTemplateMap>& stored, const std::optional<StringDictionary>& given) {
  const size_t storedCount = stored ? stored->size() : 0;
  const size_t givenCount = given ? given->Size() : 0;
  // Absent and empty templates both count as 0, so going from one to the other keeps the engine
  // and its compiled factors.
  if (storedCount != givenCount) return false;
  if (storedCount == 0) return true;
  std::unordered_map<std::string_view, std::string_view> lookup;
  for (const auto& [name, body] : given->Entries()) lookup.emplace(name, body);
  for (const auto& [name, body] : *stored) {
    auto it = lookup.find(name);
    if (it == lookup.end() || it->second != body) return false;
  }
  return true;
}

}  // namespace

void NativeCallContext::ConfigureAliasTemplates(const std::optional<StringDictionary>& templates) {
  // lock_ is not recursive: code under this guard must not call ClearCompiledCache, which takes it
  // too.
  std::lock_guard guard(lock_);
  if (SameTemplates(aliasTemplates_, templates)) return;
  std::optional<parsing::AliasTemplateMap> copy;
  if (templates && !templates->Empty()) copy.emplace(templates->Entries().begin(), templates->Entries().end());
  // Built first: invalid templates throw here and change nothing.
  auto engine = std::make_shared<FactorEngine>(registry_, copy ? &*copy : nullptr);
  aliasTemplates_ = std::move(copy);
  engine_.store(std::move(engine), std::memory_order_release);
}

void NativeCallContext::SetLoadedState(NativeLoadedStatePtr state) {
  loadedState_.store(std::move(state), std::memory_order_release);
  ClearCompiledCache();
}

void NativeCallContext::ClearCompiledCache() {
  std::lock_guard guard(lock_);
  std::shared_ptr<FactorEngine> engine = engine_.load(std::memory_order_acquire);
  if (engine) engine->ClearCompilationCache();
}

void NativeCallContext::FreeLastError() noexcept {
  if (lastErrorOwned_) std::free(lastError_);
  lastError_ = nullptr;
  lastErrorOwned_ = false;
}

// The old buffer is freed before the new text is copied, so text must not view the current last
// error.
void NativeCallContext::SetLastError(std::string_view text) noexcept {
  FreeLastError();
  auto* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  if (buffer == nullptr) {
    // lastErrorOwned_ is still false from FreeLastError, which keeps this static array from
    // reaching std::free.
    lastError_ = kOutOfMemoryText;
    return;
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  lastError_ = buffer;
  lastErrorOwned_ = true;
}

// Can run twice, as the destructor calls it again: the error pointer is null by then.
void NativeCallContext::Dispose() noexcept {
  FreeLastError();
  loadedState_.store(nullptr, std::memory_order_release);
  try {
    ClearCompiledCache();
  } catch (...) {
    // Clearing frees memory only; a failing lock leaves the cache to the engine's own destruction.
  }
}

}  // namespace vantor
