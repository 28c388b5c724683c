#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

  // What the node computes from its operands, as text: two nodes with equal tags and structurally equal
  // operands give equal results for one instrument of one workspace. Empty for nodes that run host code
  // (or that do not say): those are never merged.
  virtual std::string StructureTag() const { return {}; }
  // The operand nodes, in order (appended).
  virtual void Operands(std::vector<const Node*>& /*out*/) const {}

 protected:
  virtual Series EvaluateCore(EvalContext& context) const = 0;

  // Nested chained comparisons reach a shared operand along exponentially many paths. Parents
  // whose operands may be shared descend through these: within one walk a shared node is visited once.
  static void CollectChildFields(const Node& child, CaseInsensitiveSet& fields);
  static WindowPair ChildWindowSize(const Node& child);
  // Exact texts for tags: a float64 by its bits, a text with its length in front.
  static std::string BitsTag(double value);
  static std::string TextTag(std::string_view text);
};

using NodePtr = std::shared_ptr<Node>;

}  // namespace vantor
