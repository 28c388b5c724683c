#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/eval_context.h"
#include "core/factor_data.h"
#include "core/factor_value.h"
#include "nodes/node.h"

namespace vantor {

// A compiled expression: immutable, holds no data, evaluated concurrently for any instrument.
class CompiledFactor {
 public:
  CompiledFactor(std::string expression, NodePtr root, int32_t nodeCount);

  const std::string& Expression() const { return expression_; }
  const Node& Root() const { return *root_; }
  // Distinct fields read, sorted ordinally without regard to case (stable).
  const std::vector<std::string>& RequiredFields() const { return requiredFields_; }
  int32_t NodeCount() const { return nodeCount_; }
  int32_t Lookback() const { return window_.Lookback; }
  int32_t Lookahead() const { return window_.Lookahead; }

  // Both indexes or neither. Without a workspace a row range is computed on a slice holding just the
  // declared history and future; with one, on whole series.
  FactorValue Evaluate(const FactorDataPtr& data, const FactorWorkspacePtr& workspace = nullptr,
                       std::optional<int32_t> startIndex = std::nullopt,
                       std::optional<int32_t> endIndexInclusive = std::nullopt, bool float32Arithmetic = false) const;

  // All rows, in a context made for this factor (NodeCount() slots) that the caller may have prepared
  // and may read afterwards.
  FactorValue EvaluateIn(EvalContext& context) const;

  static DoubleArray ToDoubleArray(const BoolArray& values);

 private:
  FactorValue EvaluateAll(const FactorDataPtr& data, const FactorWorkspacePtr& workspace, bool float32) const;

  std::string expression_;
  NodePtr root_;
  int32_t nodeCount_;
  std::vector<std::string> requiredFields_;
  WindowPair window_;
};

using CompiledFactorPtr = std::shared_ptr<const CompiledFactor>;

}  // namespace vantor
