/*
 * Finds the builder for a built-in call name and runs it, and gives the builders their shared
 * argument checks. The checks throw on a wrong count, kind or index and otherwise return
 * references into the caller's arguments. Literal parameters are read at build time by folding a
 * constant node into a number, which ToIntWindow can then turn into a window.
 */
#include "parsing/operator_factory.h"

#include <cmath>

#include "core/errors.h"
#include "core/operator_registry.h"
#include "core/text.h"
#include "nodes/elementwise_nodes.h"

namespace vantor::parsing {

const BuiltinTable& OperatorFactory::Table() {
  // A function-local static is initialised once, on first use, even when threads race for it;
  // afterwards the table is only read.
  static const BuiltinTable table = [] {
    BuiltinTable t;
    AddElementwiseBuiltins(t);
    AddTimeSeriesBuiltins(t);
    AddCrossSectionBuiltins(t);
    return t;
  }();
  return table;
}

bool OperatorFactory::TryBuildCall(std::string_view name, CallArgs args, NodePtr& node) {
  node = nullptr;
  if (IsBlank(name)) throw FormatError("Empty operator name.");
  std::string key = FactorOperatorRegistry::NormalizeName(name);
  const BuiltinTable& table = Table();
  auto it = table.find(key);
  if (it == table.end()) return false;
  // The builder gets the normalised key, so its error messages show that form of the name.
  node = it->second(key, args);
  return true;
}

void OperatorFactory::RequireArgCount(const std::string& name, CallArgs args, int32_t count) {
  if (count < 0 || args.size() != static_cast<size_t>(count))
    throw FormatError(name + " expects " + FormatNumber(count) + " arguments, got " +
                      FormatNumber(static_cast<int64_t>(args.size())) + ".");
}

namespace {
const CallArg& At(CallArgs args, int32_t index) {
  // The sign is tested before the cast, which would turn a negative index into a huge one.
  if (index < 0 || static_cast<size_t>(index) >= args.size()) throw ArgumentOutOfRangeError("idx");
  return args[static_cast<size_t>(index)];
}
}  // namespace

// The reference is valid only as long as the storage behind args. Indexes in the messages count
// from 0.
const NodePtr& OperatorFactory::RequireExpr(CallArgs args, int32_t index) {
  const CallArg& a = At(args, index);
  if (a.Kind != FactorOperatorArgKind::Expr || !a.Expr)
    throw FormatError("Argument " + FormatNumber(index) + " must be an expression.");
  return a.Expr;
}

const std::string& OperatorFactory::RequireString(CallArgs args, int32_t index) {
  const CallArg& a = At(args, index);
  if (a.Kind != FactorOperatorArgKind::String || !a.Text)
    throw FormatError("Argument " + FormatNumber(index) + " must be a string literal.");
  return *a.Text;
}

double OperatorFactory::RequireNumber(CallArgs args, int32_t index) {
  // Only literals pass: `2 + 3` is refused, while NaN and Inf are constant nodes and are accepted.
  const NodePtr& node = RequireExpr(args, index);
  double value = 0;
  if (!TryEvalConstNumber(node.get(), value))
    throw FormatError("Argument " + FormatNumber(index) + " must be a numeric literal.");
  return value;
}

bool OperatorFactory::TryEvalConstNumber(const Node* node, double& value) {
  value = 0;
  bool negate = false;
  // A loop, not recursion: negation chains may be long.
  while (node != nullptr) {
    if (const auto* c = dynamic_cast<const ConstNode*>(node)) {
      value = negate ? -c->Value : c->Value;
      return true;
    }
    const auto* n = dynamic_cast<const NegateNode*>(node);
    if (n == nullptr) return false;
    // Parity decides the sign: -(-5) flips twice and yields 5.
    negate = !negate;
    node = n->X().get();
  }
  return false;
}

bool OperatorFactory::TryEvalConstBool(const Node* node, bool& value) {
  value = false;
  if (const auto* b = dynamic_cast<const BoolConstNode*>(node)) {
    value = b->Value;
    return true;
  }
  return false;
}

int32_t OperatorFactory::ToIntWindow(double value) {
  // NaN has to stop here, as the comparisons below would all be false for it and let it reach the
  // cast.
  if (!std::isfinite(value)) throw ArgumentOutOfRangeError("n", "Window must be a finite number.");
  double r = std::floor(value);
  double frac = value - r;
  // 4.9999999999999 has floor 4 and a fraction above 0.5, so r becomes 5 and the tolerance accepts
  // it; 2.5 rounds to 2 and is then refused.
  if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0)) r += 1;
  if (std::fabs(value - r) > 1e-12)
    throw ArgumentOutOfRangeError("n", "Expected an integer window, got " + FormatNumber(value) + ".");
  // Converting a double outside the int32 range is undefined, so the limits are applied before the
  // cast: 1e12 gives 2147483647.
  if (r >= 2147483647.0) return 2147483647;
  if (r <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(r);
}

}  // namespace vantor::parsing
