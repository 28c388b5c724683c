/*
 * Keeps a process-wide concurrent map from integer handles to shared call contexts. A handle
 * starts in Create and ends in Remove; in between, the error and loaded-state methods go through
 * TryGet, which copies the shared pointer under the entry's read lock and then works on the
 * context with no table lock held. GetLastErrorPointer instead reads the context while it still
 * holds that lock.
 */
#include "native/native_handle_registry.h"

#include <atomic>
#include <string>

#include <tbb/concurrent_hash_map.h>

#include "core/errors.h"

namespace vantor {

namespace {

struct HandleTable {
  tbb::concurrent_hash_map<intptr_t, NativeCallContextPtr> map;
  std::atomic<int64_t> counter{0};
};

HandleTable& Table() {
  static HandleTable table;
  return table;
}

}  // namespace

intptr_t NativeHandleRegistry::Create() {
  HandleTable& t = Table();
  // fetch_add returns the old value, so the first handle is 1 and 0 stays free to mean "no
  // handle". Relaxed order is enough because only uniqueness matters.
  const auto handle = static_cast<intptr_t>(t.counter.fetch_add(1, std::memory_order_relaxed) + 1);
  // Built before the entry is inserted, so a failed allocation leaves no entry with a null
  // context.
  auto context = std::make_shared<NativeCallContext>();
  decltype(t.map)::accessor slot;
  if (!t.map.insert(slot, handle))
    throw InvalidOperationError("Failed to register native handle " + std::to_string(handle) + ".");
  slot->second = std::move(context);
  return handle;
}

bool NativeHandleRegistry::Remove(intptr_t handle) noexcept {
  if (handle == 0) return false;
  // Declared outside the inner block so that it outlives the accessor and its lock.
  NativeCallContextPtr removed;
  {
    HandleTable& t = Table();
    decltype(t.map)::accessor slot;
    if (!t.map.find(slot, handle)) return false;
    removed = std::move(slot->second);
    t.map.erase(slot);
  }
  // The context goes here, outside the table's lock, unless a running call still holds it.
  return true;
}

NativeCallContextPtr NativeHandleRegistry::TryGet(intptr_t handle) noexcept {
  if (handle == 0) return nullptr;
  HandleTable& t = Table();
  decltype(t.map)::const_accessor slot;
  if (!t.map.find(slot, handle)) return nullptr;
  return slot->second;
}

bool NativeHandleRegistry::ClearLastError(intptr_t handle) noexcept { return SetLastError(handle, {}); }

bool NativeHandleRegistry::SetLastError(intptr_t handle, std::string_view text) noexcept {
  NativeCallContextPtr context = TryGet(handle);
  if (!context) return false;
  context->SetLastError(text);
  return true;
}

bool NativeHandleRegistry::SetLoadedState(intptr_t handle, NativeLoadedStatePtr state) {
  NativeCallContextPtr context = TryGet(handle);
  if (!context) return false;
  context->SetLoadedState(std::move(state));
  return true;
}

NativeLoadedStatePtr NativeHandleRegistry::TryGetLoadedState(intptr_t handle) noexcept {
  NativeCallContextPtr context = TryGet(handle);
  return context ? context->LoadedState() : nullptr;
}

const char* NativeHandleRegistry::GetLastErrorPointer(intptr_t handle) noexcept {
  if (handle == 0) return nullptr;
  HandleTable& t = Table();
  decltype(t.map)::const_accessor slot;
  return t.map.find(slot, handle) ? slot->second->LastError() : nullptr;
}

}  // namespace vantor
