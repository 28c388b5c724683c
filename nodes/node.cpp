#include "nodes/node.h"

#include "core/errors.h"

namespace vantor {

const Series& Node::Evaluate(EvalContext& context) const {
  if (Id < 0) throw InvalidOperationError("Node Id is not assigned.");
  if (const Series* cached = context.TryGetCached(Id)) return *cached;
  context.SetCached(Id, EvaluateCore(context));
  return *context.TryGetCached(Id);
}

}  // namespace vantor
