#pragma once

#include <string>
#include <vector>

#include "core/text.h"
#include "nodes/custom_operator_node.h"
#include "nodes/elementwise_nodes.h"

namespace vantor::testing {

// A node tree in prefix form, e.g. Add(1,Mul($a,2)); with ids, each name is followed by #id.
inline std::string RenderTree(const Node& n, bool ids = false) {
  std::string head;
  std::vector<const Node*> kids;
  auto two = [&](const BinaryNode& b) { kids = {b.A().get(), b.B().get()}; };
  if (auto* c = dynamic_cast<const ConstNode*>(&n)) {
    head = FormatNumber(c->Value);
  } else if (auto* b = dynamic_cast<const BoolConstNode*>(&n)) {
    head = b->Value ? "True" : "False";
  } else if (auto* f = dynamic_cast<const FieldNode*>(&n)) {
    head = "$" + f->Field();
  } else if (auto* u = dynamic_cast<const UnaryNode*>(&n)) {
    head = dynamic_cast<const NegateNode*>(&n) ? "Neg"
           : dynamic_cast<const NotNode*>(&n)  ? "Not"
           : dynamic_cast<const AbsNode*>(&n)  ? "Abs"
           : dynamic_cast<const LogNode*>(&n)  ? "Log"
                                               : "Sign";
    kids = {u->X().get()};
  } else if (auto* bn = dynamic_cast<const BinaryNumericNode*>(&n)) {
    static const char* names[] = {"Add", "Sub", "Mul", "Div", "Pow", "Max", "Min"};
    head = names[static_cast<int>(bn->Op)];
    two(*bn);
  } else if (auto* cn = dynamic_cast<const CompareNode*>(&n)) {
    static const char* names[] = {"Gt", "Ge", "Lt", "Le", "Eq", "Ne"};
    head = names[static_cast<int>(cn->Op)];
    two(*cn);
  } else if (auto* ln = dynamic_cast<const LogicalNode*>(&n)) {
    head = ln->Op == LogicalOp::And ? "And" : "Or";
    two(*ln);
  } else if (auto* in = dynamic_cast<const IfNode*>(&n)) {
    head = "If";
    kids = {in->Condition().get(), in->WhenTrue().get(), in->WhenFalse().get()};
  } else if (auto* cu = dynamic_cast<const CustomOperatorNode*>(&n)) {
    head = "Custom";
    for (const auto& a : cu->Args()) kids.push_back(a.get());
    if (kids.empty()) head += "()";
  } else {
    head = "?";
  }
  if (ids) head += "#" + std::to_string(n.Id);
  if (kids.empty()) return head;
  head += "(";
  for (size_t i = 0; i < kids.size(); ++i) head += (i ? "," : "") + RenderTree(*kids[i], ids);
  return head + ")";
}

}  // namespace vantor::testing
