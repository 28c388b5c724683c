#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/compiled_factor.h"
#include "core/eval_context.h"
#include "core/series.h"

namespace vantor {

// The sub-trees that the factors of one call compute alike (same operation, same constants, structurally
// equal operands; nothing that runs host code), so that each is computed once per instrument. Within a
// factor, equal sub-trees share one result slot; across factors, a result is handed on through a Store
// and dropped after the last factor that reads it. Immutable once built.
class SharedSubexpressionPlan {
 public:
  // The results one instrument's factors hand on to later ones.
  class Store {
   public:
    explicit Store(const SharedSubexpressionPlan& plan) : values_(plan.shapeCount_), filled_(plan.shapeCount_, 0) {}

   private:
    friend class SharedSubexpressionPlan;
    std::vector<Series> values_;
    std::vector<char> filled_;
  };

  explicit SharedSubexpressionPlan(std::span<const CompiledFactorPtr> factors);

  // Prepares the context of factor f: merged slots, and the results earlier factors handed on.
  void Prepare(size_t factor, const Store& store, EvalContext& context) const;
  // After factor f evaluated in context: hands on what later factors read, drops what none reads.
  void Finish(size_t factor, const EvalContext& context, Store& store) const;

  // Each merged sub-tree as text, with the number of places that read it; in order of first appearance.
  std::vector<std::string> Describe() const;
  // Sub-trees read in more than one place.
  size_t MergedCount() const;

 private:
  struct Shape {
    std::string Tag;
    std::vector<int32_t> Operands;  // shape indexes
    int32_t Uses = 0;               // places (nodes of the call's trees, counted once per factor and node)
  };
  struct Handover {
    int32_t Slot;   // node id of the factor's tree
    int32_t Shape;  // store index
  };
  struct FactorPlan {
    std::vector<int32_t> Slots;       // node id -> slot; empty when no id is merged
    std::vector<Handover> Seeds;      // taken from the store before evaluation
    std::vector<Handover> Publish;    // put in the store after evaluation
    std::vector<int32_t> Drop;        // shapes no later factor reads
  };

  std::vector<Shape> shapes_;
  size_t shapeCount_ = 0;
  std::vector<FactorPlan> factors_;
};

}  // namespace vantor
