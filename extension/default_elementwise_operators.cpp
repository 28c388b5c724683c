#include "extension/factor_extension_registry.h"

#include "core/errors.h"

namespace vantor {

FactorOperatorPtr FactorExtensionRegistry::ClipFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Clip is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::FillNaFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("FillNa is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::ExtFeatureFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("ExtFeature is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::InvFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Inv is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::LogRetFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("LogRet is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::PctSigmoidFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("PctSigmoid is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::SinFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Sin is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::CosFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Cos is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::TanFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Tan is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::ExpFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Exp is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::TanhFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Tanh is not available.");
}

}  // namespace vantor
