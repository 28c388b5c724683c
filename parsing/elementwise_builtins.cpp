#include <memory>

#include "nodes/elementwise_nodes.h"
#include "parsing/operator_factory.h"

namespace vantor::parsing {

namespace {

using F = OperatorFactory;

template <CompareOp Op>
NodePtr Compare(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 2);
  const NodePtr& x = F::RequireExpr(args, 0);
  const NodePtr& y = F::RequireExpr(args, 1);
  return std::make_shared<CompareNode>(x, y, Op);
}

template <LogicalOp Op>
NodePtr Logical(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 2);
  const NodePtr& x = F::RequireExpr(args, 0);
  const NodePtr& y = F::RequireExpr(args, 1);
  return std::make_shared<LogicalNode>(x, y, Op);
}

template <BinaryNumericOp Op>
NodePtr Binary(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 2);
  const NodePtr& x = F::RequireExpr(args, 0);
  const NodePtr& y = F::RequireExpr(args, 1);
  return std::make_shared<BinaryNumericNode>(x, y, Op);
}

template <class NodeT>
NodePtr Unary(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 1);
  return std::make_shared<NodeT>(F::RequireExpr(args, 0));
}

NodePtr If(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 3);
  const NodePtr& c = F::RequireExpr(args, 0);
  const NodePtr& a = F::RequireExpr(args, 1);
  const NodePtr& b = F::RequireExpr(args, 2);
  return std::make_shared<IfNode>(c, a, b);
}

// Feature('close') is the field reference $close.
NodePtr Feature(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 1);
  return std::make_shared<FieldNode>(F::RequireString(args, 0));
}

}  // namespace

void AddElementwiseBuiltins(BuiltinTable& t) {
  t["Eq"] = &Compare<CompareOp::Equal>;
  t["Ne"] = &Compare<CompareOp::NotEqual>;
  t["Gt"] = &Compare<CompareOp::Greater>;
  t["Ge"] = &Compare<CompareOp::GreaterEqual>;
  t["Lt"] = &Compare<CompareOp::Less>;
  t["Le"] = &Compare<CompareOp::LessEqual>;
  t["And"] = &Logical<LogicalOp::And>;
  t["Or"] = &Logical<LogicalOp::Or>;
  t["Not"] = &Unary<NotNode>;
  t["If"] = &If;
  t["Add"] = &Binary<BinaryNumericOp::Add>;
  t["Sub"] = &Binary<BinaryNumericOp::Sub>;
  t["Mul"] = &Binary<BinaryNumericOp::Mul>;
  t["Div"] = &Binary<BinaryNumericOp::Div>;
  t["Power"] = &Binary<BinaryNumericOp::Power>;
  t["Greater"] = &Binary<BinaryNumericOp::Maximum>;
  t["Less"] = &Binary<BinaryNumericOp::Minimum>;
  t["Abs"] = &Unary<AbsNode>;
  t["Log"] = &Unary<LogNode>;
  t["Sign"] = &Unary<SignNode>;
  t["Feature"] = &Feature;
  t["PFeature"] = &Feature;
}

}  // namespace vantor::parsing
