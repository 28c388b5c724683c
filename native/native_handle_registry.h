#pragma once

#include <cstdint>
#include <string_view>

#include "native/native_call_context.h"

namespace vantor {

// The process-wide table of engine handles. Handles come from an atomic counter (1, 2, ...) and are never
// reused. A lookup hands out shared ownership of the context, so a handle disposed while a call runs on
// it frees the context only when that call lets go of it.
class NativeHandleRegistry {
 public:
  static intptr_t Create();
  // False when the handle was not registered.
  static bool Remove(intptr_t handle) noexcept;
  // Null for 0 or an unregistered handle.
  static NativeCallContextPtr TryGet(intptr_t handle) noexcept;

  // Each returns false, doing nothing, when the handle is not (or no longer) registered.
  static bool ClearLastError(intptr_t handle) noexcept;
  static bool SetLastError(intptr_t handle, std::string_view text) noexcept;
  static bool SetLoadedState(intptr_t handle, NativeLoadedStatePtr state);
  static NativeLoadedStatePtr TryGetLoadedState(intptr_t handle) noexcept;
  static const char* GetLastErrorPointer(intptr_t handle) noexcept;
};

}  // namespace vantor
