/*
 * Decides who builds the node of a call. The registry is asked first, then the built-in table,
 * then the registry once more before the call is rejected. For a registered operator the arguments
 * are split: the factory receives a description of each one, while the expression nodes themselves
 * become the children of the resulting node.
 */
#include "parsing/operator_resolver.h"

#include <vector>

#include "core/errors.h"
#include "nodes/custom_operator_node.h"
#include "parsing/operator_factory.h"

namespace vantor::parsing {

NodePtr OperatorResolver::BuildCall(std::string_view name, CallArgs args) const {
  std::string key = FactorOperatorRegistry::NormalizeName(name);
  FactorOperatorFactory factory;
  // A registered operator takes precedence over a built-in with the same normalised name.
  if (registry_ && registry_->TryGet(key, factory)) return BuildCustomCall(key, args, factory);
  NodePtr node;
  if (OperatorFactory::TryBuildCall(name, args, node)) return node;
  // A registration that landed meanwhile is still honoured.
  if (registry_ && registry_->TryGet(key, factory)) return BuildCustomCall(key, args, factory);
  throw NotSupportedError("Operator '" + key + "' is not supported.");
}

NodePtr OperatorResolver::BuildCustomCall(const std::string& name, CallArgs args,
                                          const FactorOperatorFactory& factory) {
  if (!factory) throw ArgumentNullError("factory");
  FactorOperatorCreateContext context;
  context.Name = name;
  context.Args.reserve(args.size());
  std::vector<NodePtr> children;
  children.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const CallArg& a = args[i];
    FactorOperatorCreateArg arg;
    arg.ArgIndex = static_cast<int32_t>(i);
    if (a.Kind == FactorOperatorArgKind::String) {
      arg.Kind = FactorOperatorArgKind::String;
      arg.Text = a.Text.value_or("");
      arg.ExprIndex = -1;
      ++context.StringCount;
    } else {
      if (!a.Expr) throw ArgumentNullError("arguments");
      arg.Kind = FactorOperatorArgKind::Expr;
      // Indexes children, not arguments. For `f($a, 'k', 5)` the ArgIndex values are 0, 1, 2 and
      // the ExprIndex values 0, -1, 1.
      arg.ExprIndex = static_cast<int32_t>(children.size());
      // A literal is described by value and still becomes a child, so the factory can use it as a
      // parameter without shifting the other indexes.
      arg.IsConstNumber = OperatorFactory::TryEvalConstNumber(a.Expr.get(), arg.ConstNumber);
      arg.IsConstBool = OperatorFactory::TryEvalConstBool(a.Expr.get(), arg.ConstBool);
      children.push_back(a.Expr);
    }
    context.Args.push_back(std::move(arg));
  }
  context.ExprCount = static_cast<int32_t>(children.size());
  FactorOperatorPtr op = factory(context);
  // A null operator is reported by name here, before a node is built around it.
  if (!op) throw InvalidOperationError("Custom operator factory for '" + name + "' returned null.");
  return std::make_shared<CustomOperatorNode>(std::move(op), std::move(children));
}

}  // namespace vantor::parsing
