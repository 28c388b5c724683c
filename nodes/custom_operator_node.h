#pragma once

#include <vector>

#include "core/operator_registry.h"
#include "nodes/node.h"

namespace vantor {

// Wraps a registered operator and the call's expression arguments.
class CustomOperatorNode final : public Node {
 public:
  CustomOperatorNode(FactorOperatorPtr op, std::vector<NodePtr> args);
  const FactorOperatorPtr& Op() const { return op_; }
  const std::vector<NodePtr>& Args() const { return args_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  // Host code: no tag, never merged; its arguments may be.
  void Operands(std::vector<const Node*>& out) const override {
    for (const NodePtr& arg : args_) out.push_back(arg.get());
  }

 protected:
  Series EvaluateCore(EvalContext& context) const override;

 private:
  FactorOperatorPtr op_;
  std::vector<NodePtr> args_;
};

}  // namespace vantor
