/*
 * Declares the leaf, unary, binary and conditional nodes that make up an element-wise expression
 * tree. Operators hold their children through NodePtr and pass field collection and window size up
 * from them, while Operands exposes the same children as raw pointers for walking the tree.
 * StructureTag describes a node without its children, so two nodes compute the same thing only if
 * their operands match as well as their tags. The operator and constant values are fixed at
 * construction.
 */
#pragma once

#include <cstdint>
#include <string>

#include "nodes/node.h"

namespace vantor {

class ConstNode final : public Node {
 public:
  explicit ConstNode(double value) : Value(value) {}
  const double Value;  // NaN and infinities allowed
  // The value is part of the tag, since a constant has no operands to tell it apart by.
  std::string StructureTag() const override { return "Const " + BitsTag(Value); }

 protected:
  Series EvaluateCore(EvalContext& context) const override;
};

class BoolConstNode final : public Node {
 public:
  explicit BoolConstNode(bool value) : Value(value) {}
  const bool Value;
  std::string StructureTag() const override { return Value ? "True" : "False"; }

 protected:
  Series EvaluateCore(EvalContext& context) const override;
};

class FieldNode final : public Node {
 public:
  explicit FieldNode(std::string field);
  const std::string& Field() const { return field_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  // Uses the name exactly as passed, so two spellings of one field that differ in case get
  // different tags.
  std::string StructureTag() const override { return "$" + field_; }

 protected:
  Series EvaluateCore(EvalContext& context) const override;

 private:
  std::string field_;  // as passed; normalised when read
};

// Base of the one-child nodes: fields and window pass through from the child.
class UnaryNode : public Node {
 public:
  // Throws when x is null, so the derived nodes can dereference x_ without testing it.
  explicit UnaryNode(NodePtr x);
  const NodePtr& X() const { return x_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  // Appends to out without clearing it. The pointer is borrowed and stays valid only while the
  // child is kept alive, which this node does through x_.
  void Operands(std::vector<const Node*>& out) const override { out.push_back(x_.get()); }

 protected:
  NodePtr x_;
};

// A Bool operand is returned unchanged and stays Bool; the result is numeric only for a Double
// operand.
class AbsNode final : public UnaryNode {
 public:
  using UnaryNode::UnaryNode;
  std::string StructureTag() const override { return "Abs"; }

 protected:
  Series EvaluateCore(EvalContext& context) const override;
};

class LogNode final : public UnaryNode {
 public:
  using UnaryNode::UnaryNode;
  std::string StructureTag() const override { return "Log"; }

 protected:
  Series EvaluateCore(EvalContext& context) const override;
};

// Gives -1, 0 or 1, lets NaN through, and turns a Bool operand into 1.0 or 0.0.
class SignNode final : public UnaryNode {
 public:
  using UnaryNode::UnaryNode;
  std::string StructureTag() const override { return "Sign"; }

 protected:
  Series EvaluateCore(EvalContext& context) const override;
};

// The result is numeric even for a Bool operand: true becomes -1.0.
class NegateNode final : public UnaryNode {
 public:
  using UnaryNode::UnaryNode;
  std::string StructureTag() const override { return "Negate"; }

 protected:
  Series EvaluateCore(EvalContext& context) const override;
};

// Accepts a Bool operand only; evaluation throws for a Double one.
class NotNode final : public UnaryNode {
 public:
  using UnaryNode::UnaryNode;
  std::string StructureTag() const override { return "Not"; }

 protected:
  Series EvaluateCore(EvalContext& context) const override;
};

// The numbers of these three enums are written into StructureTag, so each must stay unique within
// its enum or different operators would share a tag.
enum class BinaryNumericOp : int32_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Power = 4, Maximum = 5, Minimum = 6 };
enum class CompareOp : int32_t { Greater = 0, GreaterEqual = 1, Less = 2, LessEqual = 3, Equal = 4, NotEqual = 5 };
enum class LogicalOp : int32_t { And = 0, Or = 1 };

// Base of the two-child nodes: fields of a then b, component-wise maximum of the windows.
class BinaryNode : public Node {
 public:
  BinaryNode(NodePtr a, NodePtr b);
  const NodePtr& A() const { return a_; }
  const NodePtr& B() const { return b_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  // The order a, b matters to anyone comparing operands: Sub, Div, Power and the ordering
  // comparisons are not symmetric.
  void Operands(std::vector<const Node*>& out) const override { out.insert(out.end(), {a_.get(), b_.get()}); }

 protected:
  NodePtr a_, b_;
};

class BinaryNumericNode final : public BinaryNode {
 public:
  BinaryNumericNode(NodePtr a, NodePtr b, BinaryNumericOp op) : BinaryNode(std::move(a), std::move(b)), Op(op) {}
  const BinaryNumericOp Op;
  // The leading word keeps the families apart: Add, Greater and And are all number 0, but their
  // tags read "Numeric 0", "Compare 0" and "Logical 0".
  std::string StructureTag() const override { return "Numeric " + std::to_string(static_cast<int32_t>(Op)); }

 protected:
  Series EvaluateCore(EvalContext& context) const override;
};

// Yields Bool from numeric operands; Bool operands are accepted too and compared as 1.0 and 0.0.
class CompareNode final : public BinaryNode {
 public:
  CompareNode(NodePtr a, NodePtr b, CompareOp op) : BinaryNode(std::move(a), std::move(b)), Op(op) {}
  const CompareOp Op;
  std::string StructureTag() const override { return "Compare " + std::to_string(static_cast<int32_t>(Op)); }

 protected:
  Series EvaluateCore(EvalContext& context) const override;
};

// Both operands must be Bool, otherwise evaluation throws.
class LogicalNode final : public BinaryNode {
 public:
  LogicalNode(NodePtr a, NodePtr b, LogicalOp op) : BinaryNode(std::move(a), std::move(b)), Op(op) {}
  const LogicalOp Op;
  std::string StructureTag() const override { return "Logical " + std::to_string(static_cast<int32_t>(Op)); }

 protected:
  Series EvaluateCore(EvalContext& context) const override;
};

// Picks per element between two branches. The condition may be Bool or Double, where non-zero, NaN
// included, counts as true.
class IfNode final : public Node {
 public:
  // Throws if any of the three nodes is null, naming the first one missing.
  IfNode(NodePtr condition, NodePtr whenTrue, NodePtr whenFalse);
  const NodePtr& Condition() const { return condition_; }
  const NodePtr& WhenTrue() const { return whenTrue_; }
  const NodePtr& WhenFalse() const { return whenFalse_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  std::string StructureTag() const override { return "If"; }
  void Operands(std::vector<const Node*>& out) const override {
    // Condition first, then the true and the false branch; swapping the last two would describe a
    // different expression.
    out.insert(out.end(), {condition_.get(), whenTrue_.get(), whenFalse_.get()});
  }

 protected:
  Series EvaluateCore(EvalContext& context) const override;

 private:
  NodePtr condition_, whenTrue_, whenFalse_;
};

}  // namespace vantor
