#pragma once

// Small leaf nodes for the cross-sectional, cross-instrument and resampling tests, so that those tests
// need none of the element-wise nodes.

#include <atomic>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "nodes/node.h"
#include "xsection_util.h"

namespace vantor::testing {

// A field column as it is (the loaded array itself), counting its evaluations.
class FieldLeaf final : public Node {
 public:
  explicit FieldLeaf(std::string field) : field_(std::move(field)) {}
  mutable std::atomic<int> calls{0};
  void CollectFields(CaseInsensitiveSet& fields) const override { fields.Add(field_); }
  WindowPair GetExtendedWindowSize() const override { return {3, 1}; }

 protected:
  Series EvaluateCore(EvalContext& context) const override {
    ++calls;
    return Series::From(context.Data().GetField(field_),
                        context.Float32Arithmetic() ? SeriesPrecision::Float32 : SeriesPrecision::Float64);
  }

 private:
  std::string field_;
};

// Any series computed from the context by a function.
class FnLeaf final : public Node {
 public:
  explicit FnLeaf(std::function<Series(EvalContext&)> fn) : fn_(std::move(fn)) {}
  mutable std::atomic<int> calls{0};

 protected:
  Series EvaluateCore(EvalContext& context) const override {
    ++calls;
    return fn_(context);
  }

 private:
  std::function<Series(EvalContext&)> fn_;
};

inline std::string NameOf(const EvalContext& c) { return c.Data().Instrument().value_or(""); }

// close > threshold as a bool array.
inline NodePtr BoolAbove(double threshold) {
  return std::make_shared<FnLeaf>([threshold](EvalContext& c) {
    const auto& close = c.Data().GetField("close");
    bool* p;
    BoolArray out = BoolArray::Allocate(close.Size(), p);
    for (int32_t i = 0; i < close.Size(); ++i) p[i] = close[i] > threshold;
    return Series::From(out);
  });
}

inline NodePtr Scalar(double value) {
  return std::make_shared<FnLeaf>([value](EvalContext& c) { return Series::ScalarOf(value, c.Length()); });
}

// The close column, but fails (or returns a short array) for one instrument.
inline NodePtr FailingFor(std::string instrument, std::string message) {
  return std::make_shared<FnLeaf>([=](EvalContext& c) -> Series {
    if (EqualsIgnoreCase(NameOf(c), instrument)) throw InvalidOperationError(message);
    return Series::From(c.Data().GetField("close"));
  });
}
inline NodePtr ShortFor(std::string instrument) {
  return std::make_shared<FnLeaf>([=](EvalContext& c) -> Series {
    const auto& close = c.Data().GetField("close");
    if (EqualsIgnoreCase(NameOf(c), instrument)) return Series::From(DoubleArray::Copy(close.Data(), close.Size() - 1));
    return Series::From(close);
  });
}

// Numbers a hand-built tree children first, as the parser would; returns the node count.
inline int32_t Number(std::initializer_list<Node*> nodes) {
  int32_t id = 0;
  for (Node* n : nodes) n->Id = id++;
  return id;
}

inline Series Eval(const Node& root, int32_t nodeCount, const FactorDataPtr& data,
                   const FactorWorkspacePtr& workspace, bool float32 = false) {
  EvalContext context(data, workspace, nodeCount, float32);
  return root.Evaluate(context);
}

inline std::vector<double> EvalDoubles(const Node& root, int32_t nodeCount, const FactorDataPtr& data,
                                       const FactorWorkspacePtr& workspace, bool float32 = false) {
  return ToVector(Eval(root, nodeCount, data, workspace, float32).ToDoubleArray());
}

}  // namespace vantor::testing
