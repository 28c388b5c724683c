#pragma once

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "core/eval_context.h"
#include "nodes/node.h"

namespace vantor::testing {

// A leaf that returns a fixed series and declares a fixed window; counts its evaluations.
class FixedNode final : public Node {
 public:
  explicit FixedNode(Series s, WindowPair window = {}) : series_(std::move(s)), window_(window) {}
  mutable int calls = 0;
  WindowPair GetExtendedWindowSize() const override { return window_; }

 protected:
  Series EvaluateCore(EvalContext&) const override {
    ++calls;
    return series_;
  }

 private:
  Series series_;
  WindowPair window_;
};

// Numbers nodes 0..count-1 in the order they are added, as the parser would.
class Tree {
 public:
  template <class N, class... A>
  std::shared_ptr<N> Add(A&&... args) {
    auto node = std::make_shared<N>(std::forward<A>(args)...);
    node->Id = count_++;
    return node;
  }
  int32_t Count() const { return count_; }

 private:
  int32_t count_ = 0;
};

// Equal as stored: NaN equals NaN and the sign of zero counts.
inline bool SameBits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

}  // namespace vantor::testing
