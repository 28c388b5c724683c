#include <gtest/gtest.h>

#include "extension/factor_extension_registry.h"
#include "test_util.h"

namespace vantor {
namespace {

TEST(FactorExtensionRegistry, NullRegistryIsAMissingArgument) {
  testing::ExpectError([] { FactorExtensionRegistry::RegisterDefaults(nullptr); }, ErrorKind::ArgumentNull,
                       "Value cannot be null. (Parameter 'registry')");
}

}  // namespace
}  // namespace vantor

namespace vantor {
namespace {

TEST(FactorExtensionRegistry, RegistersTheDefaultNamesOnce) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  FactorExtensionRegistry::RegisterDefaults(registry);
  // 29 default names, the TA-Lib group (54), then the Qa-compatible group (43): TSZScore and CSInv twice.
  EXPECT_EQ(registry->Version(), 29 + 54 + 43);
  FactorOperatorFactory f;
  for (const char* name : {"CSClip", "TSZScore", "CSExtFeature", "TSRankSub", "TSMar", "TSDeriv2", "CSTanh"})
    EXPECT_TRUE(registry->TryGet(name, f)) << name;
  EXPECT_FALSE(registry->TryGet("csclip", f));
}

}  // namespace
}  // namespace vantor
