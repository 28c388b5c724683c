#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/operator_registry.h"
#include "nodes/node.h"

namespace vantor::parsing {

// One parsed argument of an operator call: an expression node, or the text of a lone string literal.
struct CallArg {
  NodePtr Expr;
  std::optional<std::string> Text;
  FactorOperatorArgKind Kind = FactorOperatorArgKind::Expr;

  static CallArg FromExpr(NodePtr node) {
    CallArg a;
    a.Expr = std::move(node);
    a.Kind = FactorOperatorArgKind::Expr;
    return a;
  }
  static CallArg FromString(std::string text) {
    CallArg a;
    a.Text = std::move(text);
    a.Kind = FactorOperatorArgKind::String;
    return a;
  }
};

using CallArgs = std::span<const CallArg>;

}  // namespace vantor::parsing
