#pragma once

#include "core/operator_registry.h"

namespace vantor {

// Fills a registry with the extension vocabulary; run once per engine handle, before the registry is used.
class FactorExtensionRegistry {
 public:
  // A null registry is a missing argument naming "registry".
  static void RegisterDefaults(const FactorOperatorRegistryPtr& registry);
};

}  // namespace vantor
