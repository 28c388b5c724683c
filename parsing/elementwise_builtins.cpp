/*
 * Supplies the table builders for the operators that take no window: comparisons, logic,
 * arithmetic, conditionals and field access by string. Each builder checks the argument count,
 * pulls its operands out of the call and returns one new node that refers to them. The templates
 * take the node type and operation code as parameters, so each instantiation has the plain
 * function-pointer signature the table stores.
 */
#include <memory>

#include "nodes/elementwise_nodes.h"
#include "parsing/operator_factory.h"

namespace vantor::parsing {

namespace {

using F = OperatorFactory;

// Two expression operands and the operation code: comparisons, And/Or and the numeric operations.
template <class NodeT, auto Op>
NodePtr Binary(const std::string& name, CallArgs args) {
  // The count goes first, so a wrong call reports its argument count and not a bad index.
  F::RequireArgCount(name, args, 2);
  const NodePtr& x = F::RequireExpr(args, 0);
  const NodePtr& y = F::RequireExpr(args, 1);
  return std::make_shared<NodeT>(x, y, Op);
}

// The operation is fixed at compile time because BuiltinBuilder is a bare function pointer and
// cannot capture it.
template <CompareOp Op>
constexpr auto Compare = &Binary<CompareNode, Op>;
template <LogicalOp Op>
constexpr auto Logical = &Binary<LogicalNode, Op>;
template <BinaryNumericOp Op>
constexpr auto Numeric = &Binary<BinaryNumericNode, Op>;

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
  // The string becomes the field name unchanged, so it may hold characters that the $ syntax would
  // stop at, such as a space.
  return std::make_shared<FieldNode>(F::RequireString(args, 0));
}

}  // namespace

void AddElementwiseBuiltins(BuiltinTable& t) {
  t["Eq"] = Compare<CompareOp::Equal>;
  t["Ne"] = Compare<CompareOp::NotEqual>;
  t["Gt"] = Compare<CompareOp::Greater>;
  t["Ge"] = Compare<CompareOp::GreaterEqual>;
  t["Lt"] = Compare<CompareOp::Less>;
  t["Le"] = Compare<CompareOp::LessEqual>;
  t["And"] = Logical<LogicalOp::And>;
  t["Or"] = Logical<LogicalOp::Or>;
  t["Not"] = &Unary<NotNode>;
  t["If"] = &If;
  t["Add"] = Numeric<BinaryNumericOp::Add>;
  t["Sub"] = Numeric<BinaryNumericOp::Sub>;
  t["Mul"] = Numeric<BinaryNumericOp::Mul>;
  t["Div"] = Numeric<BinaryNumericOp::Div>;
  t["Power"] = Numeric<BinaryNumericOp::Power>;
  // Greater and Less pick the larger or smaller operand; the comparisons are Gt and Lt.
  t["Greater"] = Numeric<BinaryNumericOp::Maximum>;
  t["Less"] = Numeric<BinaryNumericOp::Minimum>;
  t["Abs"] = &Unary<AbsNode>;
  t["Log"] = &Unary<LogNode>;
  t["Sign"] = &Unary<SignNode>;
  t["Feature"] = &Feature;
  t["PFeature"] = &Feature;
}

}  // namespace vantor::parsing
