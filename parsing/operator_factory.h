#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nodes/node.h"
#include "parsing/call_arg.h"

namespace vantor::parsing {

// Builds the node of one built-in name, running that name's argument checks; name is normalised.
using BuiltinBuilder = NodePtr (*)(const std::string& name, CallArgs args);
using BuiltinTable = std::unordered_map<std::string, BuiltinBuilder>;

// The built-in vocabulary: call name and parsed arguments to a node. Stateless.
class OperatorFactory {
 public:
  // False (node null) when the normalised name is not built in; argument errors throw.
  static bool TryBuildCall(std::string_view name, CallArgs args, NodePtr& node);

  static void RequireArgCount(const std::string& name, CallArgs args, int32_t count);
  static const NodePtr& RequireExpr(CallArgs args, int32_t index);
  static const std::string& RequireString(CallArgs args, int32_t index);
  static double RequireNumber(CallArgs args, int32_t index);

  // A ConstNode, or a NegateNode over a numeric literal (the sign bit flipped per negation).
  static bool TryEvalConstNumber(const Node* node, double& value);
  static bool TryEvalConstBool(const Node* node, bool& value);

  // A window literal within 1e-12 of an integer, rounded half to even and saturated to int32.
  static int32_t ToIntWindow(double value);

  // Rolling(x, a, 'kind'): a = 0 expanding, 0 < a < 1 an EMA with smoothing factor a (kind unread),
  // otherwise an integer window; kind is trimmed and matched lower-cased.
  static NodePtr BuildGenericRolling(const NodePtr& x, double a, std::string_view kind);

  static const BuiltinTable& Table();
};

// Each part of the vocabulary adds its names to the table; Table() calls every one of these once.
void AddElementwiseBuiltins(BuiltinTable& table);
void AddTimeSeriesBuiltins(BuiltinTable& table);
void AddCrossSectionBuiltins(BuiltinTable& table);

}  // namespace vantor::parsing
