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
