#include "nodes/custom_operator_node.h"

#include <algorithm>
#include <array>

#include "core/errors.h"
#include "core/scratch_pool.h"
#include "core/text.h"

namespace vantor {
namespace {

// Hands the operator the argument's own array (no copy); precision is not passed on.
FactorSeries ToFactorSeries(const Series& s) {
  switch (s.Kind) {
    case SeriesKind::Double:
      return s.IsScalar ? FactorSeries::Scalar(s.ScalarDouble, s.Length) : FactorSeries::From(s.Doubles);
    case SeriesKind::Bool:
      return s.IsScalar ? FactorSeries::Scalar(s.ScalarBool, s.Length) : FactorSeries::From(s.Bools);
  }
  throw ArgumentOutOfRangeError("Kind");
}

InvalidOperationError WrongLength(int32_t length, int32_t expected) {
  return InvalidOperationError("Custom operator returned a series of length " + FormatNumber(length) + ", expected " +
                               FormatNumber(expected) + ".");
}

// The operator's result is not trusted: its length and its array are both checked against the rows.
Series FromResult(const FactorSeries& r, int32_t m) {
  if (r.Length() != m) throw WrongLength(r.Length(), m);
  switch (r.Kind()) {
    case FactorValueKind::Double:
      if (r.IsScalar()) return Series::ScalarOf(r.ScalarDouble(), m);
      if (r.Doubles().IsNull()) throw InvalidOperationError("Double series array is null.");
      if (r.Doubles().Size() != m) throw WrongLength(r.Doubles().Size(), m);
      return Series::From(r.Doubles(), SeriesPrecision::Float64);
    case FactorValueKind::Bool:
      if (r.IsScalar()) return Series::ScalarOf(r.ScalarBool(), m);
      if (r.Bools().IsNull()) throw InvalidOperationError("Bool series array is null.");
      if (r.Bools().Size() != m) throw WrongLength(r.Bools().Size(), m);
      return Series::From(r.Bools());
  }
  throw ArgumentOutOfRangeError("Kind");
}

}  // namespace

CustomOperatorNode::CustomOperatorNode(FactorOperatorPtr op, std::vector<NodePtr> args)
    : op_(std::move(op)), args_(std::move(args)) {
  if (!op_) throw ArgumentNullError("op");
  // A missing argument node would only fail later, at evaluation, as a null dereference.
  for (const NodePtr& arg : args_)
    if (!arg) throw ArgumentNullError("args");
}

void CustomOperatorNode::CollectFields(CaseInsensitiveSet& fields) const {
  for (const NodePtr& arg : args_) arg->CollectFields(fields);
  op_->CollectAdditionalFields(fields);
}

WindowPair CustomOperatorNode::GetExtendedWindowSize() const {
  constexpr size_t kStackArgs = 16;
  std::array<WindowPair, kStackArgs> stack;
  std::vector<WindowPair> heap;
  std::span<WindowPair> windows;
  if (args_.size() <= kStackArgs) {
    windows = std::span<WindowPair>(stack.data(), args_.size());
  } else {
    heap.resize(args_.size());
    windows = heap;
  }
  for (size_t i = 0; i < args_.size(); ++i) windows[i] = args_[i]->GetExtendedWindowSize();
  WindowPair w = op_->GetExtendedWindowSize(windows);
  // A negative window would let downstream slicing index before a row or past the end.
  return {std::max(w.Lookback, 0), std::max(w.Lookahead, 0)};
}

Series CustomOperatorNode::EvaluateCore(EvalContext& context) const {
  FactorOperatorContext opContext(context.DataPtr(), context.WorkspacePtr());
  int32_t m = context.Length();
  if (args_.empty()) return FromResult(op_->Evaluate(opContext, {}), m);

  // The lease clears the used entries and returns the buffer however this ends.
  auto lease = ScratchPool<FactorSeries>::Shared().Rent(args_.size());
  for (size_t i = 0; i < args_.size(); ++i) lease[i] = ToFactorSeries(args_[i]->Evaluate(context));
  return FromResult(op_->Evaluate(opContext, std::span<const FactorSeries>(lease.Data(), args_.size())), m);
}

}  // namespace vantor
