/*
 * Declares the expression nodes for rolling statistics: one class template for a single operand,
 * one for a pair, and separate classes for the quantile and the exponential mean, whose parameters
 * do not fit the template. The kernel type given as template argument selects the statistic, and
 * the aliases name the resulting nodes. Nodes hold their operands by shared pointer, expose them
 * through Operands and describe their own parameters in StructureTag. The template bodies live in
 * the source file, so only the kernels declared extern here can be used.
 */
#pragma once

#include <cstdint>

#include "nodes/node.h"

namespace vantor {

// The statistic behind each WindowNode: its RollingOps kernel, window rule and result precision
// (defined in rolling_nodes.cpp).
namespace rolling_kernels {
// Incomplete types are enough for includers, since the members that look inside a kernel are
// instantiated elsewhere.
struct Ref;
struct Mean;
struct Sum;
struct Std;
struct Var;
struct Skew;
struct Kurt;
struct Max;
struct Min;
struct IdxMax;
struct IdxMin;
struct Med;
struct Mad;
struct Rank;
struct Count;
struct Delta;
struct Slope;
struct Rsquare;
struct Resi;
struct Wma;
struct Corr;
struct Cov;
}  // namespace rolling_kernels

// One time-series statistic of one operand over an int32 window. The window is stored as given
// (negative ones included): the kernel judges it at evaluation.
template <class Kernel>
class WindowNode final : public Node {
 public:
  // Throws ArgumentNullError for a null operand, so the other members dereference x_ without a
  // check.
  WindowNode(NodePtr x, int32_t n);
  const NodePtr& X() const { return x_; }
  int32_t N() const { return n_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  // Defined in the source file because it applies typeid to the kernel, which needs the complete
  // type.
  std::string StructureTag() const override;
  // Appends plain pointers that do not own; they stay valid only while this node keeps its operand
  // alive.
  void Operands(std::vector<const Node*>& out) const override { out.push_back(x_.get()); }

 protected:
  Series EvaluateCore(EvalContext& context) const override;

 private:
  NodePtr x_;
  int32_t n_;
};

using RefNode = WindowNode<rolling_kernels::Ref>;
using MeanNode = WindowNode<rolling_kernels::Mean>;
using SumNode = WindowNode<rolling_kernels::Sum>;
using StdNode = WindowNode<rolling_kernels::Std>;
using VarNode = WindowNode<rolling_kernels::Var>;
using SkewNode = WindowNode<rolling_kernels::Skew>;
using KurtNode = WindowNode<rolling_kernels::Kurt>;
using MaxNode = WindowNode<rolling_kernels::Max>;
using MinNode = WindowNode<rolling_kernels::Min>;
using IdxMaxNode = WindowNode<rolling_kernels::IdxMax>;
using IdxMinNode = WindowNode<rolling_kernels::IdxMin>;
using MedNode = WindowNode<rolling_kernels::Med>;
using MadNode = WindowNode<rolling_kernels::Mad>;
using RankNode = WindowNode<rolling_kernels::Rank>;
using CountNode = WindowNode<rolling_kernels::Count>;
using DeltaNode = WindowNode<rolling_kernels::Delta>;
using SlopeNode = WindowNode<rolling_kernels::Slope>;
using RsquareNode = WindowNode<rolling_kernels::Rsquare>;
using ResiNode = WindowNode<rolling_kernels::Resi>;
using WmaNode = WindowNode<rolling_kernels::Wma>;

// Stops includers from instantiating the template themselves, which would fail on the incomplete
// kernels. Each line needs its counterpart in rolling_nodes.cpp.
extern template class WindowNode<rolling_kernels::Ref>;
extern template class WindowNode<rolling_kernels::Mean>;
extern template class WindowNode<rolling_kernels::Sum>;
extern template class WindowNode<rolling_kernels::Std>;
extern template class WindowNode<rolling_kernels::Var>;
extern template class WindowNode<rolling_kernels::Skew>;
extern template class WindowNode<rolling_kernels::Kurt>;
extern template class WindowNode<rolling_kernels::Max>;
extern template class WindowNode<rolling_kernels::Min>;
extern template class WindowNode<rolling_kernels::IdxMax>;
extern template class WindowNode<rolling_kernels::IdxMin>;
extern template class WindowNode<rolling_kernels::Med>;
extern template class WindowNode<rolling_kernels::Mad>;
extern template class WindowNode<rolling_kernels::Rank>;
extern template class WindowNode<rolling_kernels::Count>;
extern template class WindowNode<rolling_kernels::Delta>;
extern template class WindowNode<rolling_kernels::Slope>;
extern template class WindowNode<rolling_kernels::Rsquare>;
extern template class WindowNode<rolling_kernels::Resi>;
extern template class WindowNode<rolling_kernels::Wma>;

// Rolling quantile of one operand. It stands apart from WindowNode because its kernel needs the
// level q besides the window.
class QuantileNode final : public Node {
 public:
  QuantileNode(NodePtr x, int32_t n, double q);
  const NodePtr& X() const { return x_; }
  int32_t N() const { return n_; }
  double Q() const { return q_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  // q is written by its bits because std::to_string keeps six decimals and would give 0.1234567
  // and 0.1234568 the same tag.
  std::string StructureTag() const override { return "Quantile " + std::to_string(n_) + " " + BitsTag(q_); }
  void Operands(std::vector<const Node*>& out) const override { out.push_back(x_.get()); }

 protected:
  Series EvaluateCore(EvalContext& context) const override;

 private:
  NodePtr x_;
  int32_t n_;
  double q_;  // checked by the kernel at evaluation
};

// Exponential mean; n is a span (>= 1), a smoothing factor (0 < n < 1) or 0 (expanding custom EMA).
class EmaNode final : public Node {
 public:
  EmaNode(NodePtr x, double n);
  const NodePtr& X() const { return x_; }
  double N() const { return n_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  // n is a double whose small differences matter, so it too goes in by its bits.
  std::string StructureTag() const override { return "EMA " + BitsTag(n_); }
  void Operands(std::vector<const Node*>& out) const override { out.push_back(x_.get()); }

 protected:
  Series EvaluateCore(EvalContext& context) const override;

 private:
  NodePtr x_;
  double n_;
};

// One statistic of two operands over an int32 window, over their complete pairs.
template <class Kernel>
class PairWindowNode final : public Node {
 public:
  // Throws ArgumentNullError naming the first null operand, x before y.
  PairWindowNode(NodePtr x, NodePtr y, int32_t n);
  const NodePtr& X() const { return x_; }
  const NodePtr& Y() const { return y_; }
  int32_t N() const { return n_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  // Kernel name and window, such as "Corr 20"; the operands are left to Operands.
  std::string StructureTag() const override;
  // x goes before y, so swapped operands give a different list even where the statistic is
  // symmetric.
  void Operands(std::vector<const Node*>& out) const override { out.insert(out.end(), {x_.get(), y_.get()}); }

 protected:
  Series EvaluateCore(EvalContext& context) const override;

 private:
  NodePtr x_;
  NodePtr y_;
  int32_t n_;
};

using CorrNode = PairWindowNode<rolling_kernels::Corr>;
using CovNode = PairWindowNode<rolling_kernels::Cov>;

// Same arrangement as for WindowNode: the instantiations are in the source file.
extern template class PairWindowNode<rolling_kernels::Corr>;
extern template class PairWindowNode<rolling_kernels::Cov>;

}  // namespace vantor
