#pragma once

#include <cstdint>
#include <memory>

#include "core/eval_context.h"
#include "core/name_map.h"
#include "core/series.h"
#include "core/window.h"

namespace vantor {

// A node of a compiled expression tree. Immutable once numbered; evaluated concurrently by many contexts.
class Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;

  int32_t Id = -1;
  // Set by the parser on the middle operand of a chained comparison, which two comparisons share.
  bool Shared = false;

  // Compute-once: a node's result is stored in the context under its id and reused.
  const Series& Evaluate(EvalContext& context) const;

  virtual void CollectFields(CaseInsensitiveSet& /*fields*/) const {}
  virtual WindowPair GetExtendedWindowSize() const { return {}; }

 protected:
  virtual Series EvaluateCore(EvalContext& context) const = 0;

  // Nested chained comparisons reach a shared operand along exponentially many paths. Parents
  // whose operands may be shared descend through these: within one walk a shared node is visited once.
  static void CollectChildFields(const Node& child, CaseInsensitiveSet& fields);
  static WindowPair ChildWindowSize(const Node& child);
};

using NodePtr = std::shared_ptr<Node>;

}  // namespace vantor
