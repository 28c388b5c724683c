#include "extension/factor_extension_registry.h"

namespace vantor {

void FactorExtensionRegistry::RegisterQaCompatDefaults(const FactorOperatorRegistryPtr& /*registry*/) {}

}  // namespace vantor
