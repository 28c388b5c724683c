#pragma once

#include <string>
#include <string_view>

#include "core/operator_registry.h"
#include "nodes/node.h"
#include "parsing/call_arg.h"

namespace vantor::parsing {

// Turns a call into one node: a registered operator first, the built-in vocabulary second.
class OperatorResolver {
 public:
  explicit OperatorResolver(FactorOperatorRegistryPtr registry) : registry_(std::move(registry)) {}

  // name as written in the expression.
  NodePtr BuildCall(std::string_view name, CallArgs args) const;
  // name normalised.
  static NodePtr BuildCustomCall(const std::string& name, CallArgs args, const FactorOperatorFactory& factory);

 private:
  FactorOperatorRegistryPtr registry_;  // may be null: built-in names only
};

}  // namespace vantor::parsing
