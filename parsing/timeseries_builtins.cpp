/*
 * Supplies the table builders for the operators that work over a window, including the generic
 * Rolling call. Each builder checks its arguments, reads the window or other parameter as a
 * literal and stores it in the node, so only the data operands remain as expressions. Rolling
 * chooses its node type at build time from the kind string and the value of its number.
 */
#include <array>
#include <memory>
#include <utility>

#include "core/errors.h"
#include "core/text.h"
#include "nodes/rolling_nodes.h"
#include "parsing/operator_factory.h"

namespace vantor::parsing {

namespace {

using F = OperatorFactory;

// The window must be a literal; a minus in front is folded in, so `Ref($x, -1)` gives -1.
int32_t WindowArg(CallArgs args, int32_t index) { return F::ToIntWindow(F::RequireNumber(args, index)); }

// Name(x, N): the window may be negative; the node's kernel decides at evaluation.
template <class NodeT>
NodePtr Windowed(const std::string& name, CallArgs args) {
  // Checks run in the order count, operand, window, and the first failure is the one reported.
  F::RequireArgCount(name, args, 2);
  const NodePtr& x = F::RequireExpr(args, 0);
  return std::make_shared<NodeT>(x, WindowArg(args, 1));
}

// Skew and Kurt check their window before their operand.
template <class NodeT, int32_t kMinWindow>
NodePtr Moment(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 2);
  const int32_t n = WindowArg(args, 1);
  // 0 is exempt from the minimum, negative windows are not. With a minimum of 3, windows 0 and 3
  // pass while 2 and -1 throw.
  if (n != 0 && n < kMinWindow)
    throw ArgumentOutOfRangeError("n", name + " window must be 0 or >= " + FormatNumber(kMinWindow) + ".");
  return std::make_shared<NodeT>(F::RequireExpr(args, 0), n);
}

// The parameter is a span, a smoothing factor or 0, so it stays a number.
NodePtr Ema(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 2);
  const NodePtr& x = F::RequireExpr(args, 0);
  return std::make_shared<EmaNode>(x, F::RequireNumber(args, 1));
}

NodePtr Quantile(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 3);
  const NodePtr& x = F::RequireExpr(args, 0);
  const int32_t n = WindowArg(args, 1);
  // The third argument stays a double, free of the integer rule that applies to the window.
  return std::make_shared<QuantileNode>(x, n, F::RequireNumber(args, 2));
}

template <class NodeT>
NodePtr Pair(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 3);
  const NodePtr& x = F::RequireExpr(args, 0);
  const NodePtr& y = F::RequireExpr(args, 1);
  // The window comes after both operands, as in `Corr($x, $y, 20)`.
  return std::make_shared<NodeT>(x, y, WindowArg(args, 2));
}

NodePtr Rolling(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 3);
  const NodePtr& x = F::RequireExpr(args, 0);
  const double a = F::RequireNumber(args, 1);
  // The kind must be a string literal even when the number selects an EMA and the kind goes
  // unread.
  return F::BuildGenericRolling(x, a, F::RequireString(args, 2));
}

using KindBuilder = NodePtr (*)(const NodePtr& x, int32_t n);

// Gives the node constructors one common signature, so that kKinds can hold them as plain function
// pointers.
template <class NodeT>
NodePtr Kind(const NodePtr& x, int32_t n) {
  return std::make_shared<NodeT>(x, n);
}

// Generic kinds take no window limits: Rolling($x, 2, 'skew') is a valid, all-NaN skewness.
constexpr std::array<std::pair<std::string_view, KindBuilder>, 10> kKinds = {{
    {"mean", &Kind<MeanNode>},
    {"sum", &Kind<SumNode>},
    {"std", &Kind<StdNode>},
    {"var", &Kind<VarNode>},
    {"skew", &Kind<SkewNode>},
    {"kurt", &Kind<KurtNode>},
    {"max", &Kind<MaxNode>},
    {"min", &Kind<MinNode>},
    {"median", &Kind<MedNode>},
    {"count", &Kind<CountNode>},
}};

// Returns null for an unknown kind, and the caller must test for it; the error text there needs
// the number as well.
KindBuilder FindKind(std::string_view trimmed) {
  const std::string key = ToLowerInvariant(trimmed);
  for (const auto& [kind, build] : kKinds)
    if (kind == key) return build;
  return nullptr;
}

}  // namespace

NodePtr OperatorFactory::BuildGenericRolling(const NodePtr& x, double a, std::string_view kind) {
  const std::string_view trimmed = TrimView(kind);
  if (a == 0) {
    KindBuilder build = FindKind(trimmed);
    if (build == nullptr)
      throw NotSupportedError("Rolling(..., 0, '" + std::string(trimmed) + "') is not supported.");
    return build(x, 0);
  }
  // Has to come before ToIntWindow, which would refuse 0.5 as a non-integer. Exactly 1 is an
  // ordinary window of 1. Negative numbers and NaN fail this test and go on to ToIntWindow, where
  // NaN throws.
  if (a > 0 && a < 1) return std::make_shared<EmaNode>(x, a);
  // Converted before the kind is looked up, so a bad window is reported ahead of a bad kind.
  const int32_t n = ToIntWindow(a);
  KindBuilder build = FindKind(trimmed);
  if (build == nullptr)
    throw NotSupportedError("Rolling(..., " + FormatNumber(n) + ", '" + std::string(trimmed) + "') is not supported.");
  return build(x, n);
}

// Keys must be spelled exactly as NormalizeName returns them, because TryBuildCall searches with
// the normalised name.
void AddTimeSeriesBuiltins(BuiltinTable& t) {
  t["Ref"] = &Windowed<RefNode>;
  t["Mean"] = &Windowed<MeanNode>;
  t["Sum"] = &Windowed<SumNode>;
  t["Std"] = &Windowed<StdNode>;
  t["Var"] = &Windowed<VarNode>;
  t["Max"] = &Windowed<MaxNode>;
  t["Min"] = &Windowed<MinNode>;
  t["Med"] = &Windowed<MedNode>;
  t["Mad"] = &Windowed<MadNode>;
  t["Rank"] = &Windowed<RankNode>;
  t["Count"] = &Windowed<CountNode>;
  t["Delta"] = &Windowed<DeltaNode>;
  t["Slope"] = &Windowed<SlopeNode>;
  t["Rsquare"] = &Windowed<RsquareNode>;
  t["Resi"] = &Windowed<ResiNode>;
  t["IdxMax"] = &Windowed<IdxMaxNode>;
  t["IdxMin"] = &Windowed<IdxMinNode>;
  t["WMA"] = &Windowed<WmaNode>;
  // The second template argument is the smallest non-zero window: 3 for Skew, 4 for Kurt. The same
  // nodes reached through Rolling skip this limit.
  t["Skew"] = &Moment<SkewNode, 3>;
  t["Kurt"] = &Moment<KurtNode, 4>;
  t["EMA"] = &Ema;
  t["Quantile"] = &Quantile;
  t["Corr"] = &Pair<CorrNode>;
  t["Cov"] = &Pair<CovNode>;
  t["Rolling"] = &Rolling;
}

}  // namespace vantor::parsing
