#include "extension/factor_extension_registry.h"

#include "core/errors.h"

namespace vantor {

FactorOperatorPtr FactorExtensionRegistry::ZScoreFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("ZScore is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::TsRankSubFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("TsRankSub is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::TsRankDivFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("TsRankDiv is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::VwapFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Vwap is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::IvFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Iv is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::QuantileDiffFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("QuantileDiff is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::SnrFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Snr is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::RollingGapFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("RollingGap is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::AutoCorrFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("AutoCorr is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::XyRsquareFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("XyRsquare is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::BiasFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Bias is not available.");
}

FactorOperatorPtr FactorExtensionRegistry::MarFactory(const FactorOperatorCreateContext& /*context*/) {
  throw NotSupportedError("Mar is not available.");
}

}  // namespace vantor
