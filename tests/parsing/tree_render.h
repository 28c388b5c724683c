/*
 * Turns a node tree into one line of text, so that a test can compare a tree's shape as a string.
 * RenderTree finds the node's type through a chain of dynamic casts, collecting a head, the child
 * nodes and a tail of plain parameters, and then calls itself for each child. Types that its own
 * chain does not know go to RenderTimeSeries, which tries RenderWindowed with one type after
 * another. Children are held as raw pointers, so the tree must stay alive during the call.
 */
#pragma once

#include <string>
#include <vector>

#include "core/text.h"
#include "nodes/custom_operator_node.h"
#include "nodes/elementwise_nodes.h"
#include "nodes/rolling_nodes.h"

namespace vantor::testing {

// A node tree in prefix form, e.g. Add(1,Mul($a,2)); with ids, each name is followed by #id.
// The time-series nodes as Name(operands,window[,q]); false when n is none of them.
template <class T>
bool RenderWindowed(const Node& n, const char* name, std::string& head, std::vector<const Node*>& kids,
                    std::string& tail) {
  auto* w = dynamic_cast<const T*>(&n);
  // The outputs are untouched on a mismatch, so the caller can try the next type with the same
  // variables.
  if (w == nullptr) return false;
  head = name;
  kids = {w->X().get()};
  // The requires test lets one template serve nodes with and without a second operand: where T has
  // no Y(), the statement is discarded instead of failing to compile. Q() below works the same
  // way.
  if constexpr (requires { w->Y(); }) kids.push_back(w->Y().get());
  tail = "," + FormatNumber(w->N());
  if constexpr (requires { w->Q(); }) tail += "," + FormatNumber(w->Q());
  return true;
}

inline bool RenderTimeSeries(const Node& n, std::string& head, std::vector<const Node*>& kids, std::string& tail) {
  // The || chain stops at the first type that matches. A new windowed node has to be added here,
  // or RenderTree prints it as "?".
  return RenderWindowed<RefNode>(n, "Ref", head, kids, tail) || RenderWindowed<MeanNode>(n, "Mean", head, kids, tail) ||
         RenderWindowed<SumNode>(n, "Sum", head, kids, tail) || RenderWindowed<StdNode>(n, "Std", head, kids, tail) ||
         RenderWindowed<VarNode>(n, "Var", head, kids, tail) || RenderWindowed<SkewNode>(n, "Skew", head, kids, tail) ||
         RenderWindowed<KurtNode>(n, "Kurt", head, kids, tail) || RenderWindowed<MaxNode>(n, "Max", head, kids, tail) ||
         RenderWindowed<MinNode>(n, "Min", head, kids, tail) ||
         RenderWindowed<IdxMaxNode>(n, "IdxMax", head, kids, tail) ||
         RenderWindowed<IdxMinNode>(n, "IdxMin", head, kids, tail) ||
         RenderWindowed<MedNode>(n, "Med", head, kids, tail) || RenderWindowed<MadNode>(n, "Mad", head, kids, tail) ||
         RenderWindowed<RankNode>(n, "Rank", head, kids, tail) ||
         RenderWindowed<CountNode>(n, "Count", head, kids, tail) ||
         RenderWindowed<DeltaNode>(n, "Delta", head, kids, tail) ||
         RenderWindowed<SlopeNode>(n, "Slope", head, kids, tail) ||
         RenderWindowed<RsquareNode>(n, "Rsquare", head, kids, tail) ||
         RenderWindowed<ResiNode>(n, "Resi", head, kids, tail) || RenderWindowed<WmaNode>(n, "WMA", head, kids, tail) ||
         RenderWindowed<QuantileNode>(n, "Quantile", head, kids, tail) ||
         RenderWindowed<EmaNode>(n, "EMA", head, kids, tail) || RenderWindowed<CorrNode>(n, "Corr", head, kids, tail) ||
         RenderWindowed<CovNode>(n, "Cov", head, kids, tail);
}

inline std::string RenderTree(const Node& n, bool ids = false) {
  std::string head, tail;
  std::vector<const Node*> kids;
  auto two = [&](const BinaryNode& b) { kids = {b.A().get(), b.B().get()}; };
  if (auto* c = dynamic_cast<const ConstNode*>(&n)) {
    head = FormatNumber(c->Value);
  } else if (auto* b = dynamic_cast<const BoolConstNode*>(&n)) {
    head = b->Value ? "True" : "False";
  } else if (auto* f = dynamic_cast<const FieldNode*>(&n)) {
    head = "$" + f->Field();
  } else if (auto* u = dynamic_cast<const UnaryNode*>(&n)) {
    // "Sign" is what remains after the other tests, so a further unary type needs its own test
    // here or it prints as Sign.
    head = dynamic_cast<const NegateNode*>(&n) ? "Neg"
           : dynamic_cast<const NotNode*>(&n)  ? "Not"
           : dynamic_cast<const AbsNode*>(&n)  ? "Abs"
           : dynamic_cast<const LogNode*>(&n)  ? "Log"
                                               : "Sign";
    kids = {u->X().get()};
  } else if (auto* bn = dynamic_cast<const BinaryNumericNode*>(&n)) {
    // Indexed by the numeric value of Op, so the names must stay in the order of the enumerators.
    // The same holds for the comparison names below.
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
    // Without children the function returns the bare head, so the parentheses are added here. With
    // ids the number follows them, as in Custom()#7.
    if (kids.empty()) head += "()";
  } else if (!RenderTimeSeries(n, head, kids, tail)) {
    head = "?";
  }
  // Only nodes get an id. A constant operand 5 prints as 5#id while a window of 5 stays bare,
  // which tells an element-wise Max from a rolling one.
  if (ids) head += "#" + std::to_string(n.Id);
  if (kids.empty()) return head;
  head += "(";
  for (size_t i = 0; i < kids.size(); ++i) head += (i ? "," : "") + RenderTree(*kids[i], ids);
  // The tail brings its own leading comma: head "Mean", child $a and tail ",5" join to Mean($a,5).
  return head + tail + ")";
}

}  // namespace vantor::testing
