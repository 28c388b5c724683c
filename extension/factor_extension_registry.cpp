#include "extension/factor_extension_registry.h"

#include "core/errors.h"

namespace vantor {

void FactorExtensionRegistry::RegisterDefaults(const FactorOperatorRegistryPtr& registry) {
  if (!registry) throw ArgumentNullError("registry");
  // The extension operator groups register here, in their order, as they are added.
}

}  // namespace vantor
