#include "extension/factor_extension_registry.h"

#include "core/errors.h"

namespace vantor {

FactorOperatorPtr FactorExtensionRegistry::UltimateSmoothFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("UltimateSmooth is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::DoubleSmaFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("DoubleSma is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::KdjJFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("KdjJ is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::ModeFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Mode is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::RollingArgMaxFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("RollingArgMax is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::Deriv2Factory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Deriv2 is not available.");
}

}  // namespace vantor
