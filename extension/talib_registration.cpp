#include "extension/factor_extension_registry.h"

namespace vantor {

void FactorExtensionRegistry::RegisterTalibDefaults(const FactorOperatorRegistryPtr& /*registry*/) {}

}  // namespace vantor
