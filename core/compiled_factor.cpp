/*
 * Evaluates a node tree over one instrument's rows and returns a bool or double column. The
 * constructor gathers the fields and the window that the tree declares. Evaluate then chooses
 * between whole series and a slice; both run through EvaluateAll and EvaluateIn, and Cut reduces
 * the outcome to the requested rows. Evaluation leaves the object unchanged, as the per-run state
 * sits in the EvalContext.
 */
#include "core/compiled_factor.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/eval_context.h"
#include "core/name_map.h"
#include "core/text.h"
#include "core/window.h"

namespace vantor {

namespace {

// Rows first..last of a result, copied.
FactorValue Cut(const FactorValue& full, int32_t first, int32_t last) {
  const int32_t available = full.Kind == FactorValueKind::Bool ? full.Bools.Size() : full.Doubles.Size();
  // The bound comes from the array that Kind selects, so a result shorter than expected raises an
  // error instead of being read past its end.
  if (first < 0 || last < first || last >= available) throw IndexOutOfRange();
  const int32_t count = last - first + 1;
  FactorValue out;
  out.Kind = full.Kind;
  out.Length = count;
  if (full.Kind == FactorValueKind::Bool)
    out.Bools = BoolArray::Copy(full.Bools.Data() + first, count);
  else
    out.Doubles = DoubleArray::Copy(full.Doubles.Data() + first, count);
  return out;
}

}  // namespace

CompiledFactor::CompiledFactor(std::string expression, NodePtr root, int32_t nodeCount)
    : expression_(std::move(expression)), root_(std::move(root)), nodeCount_(nodeCount) {
  if (!root_) throw ArgumentNullError("root");
  CaseInsensitiveSet fields;
  root_->CollectFields(fields);
  // Ordinal order of the upper-cased names, each name folded once.
  std::vector<std::pair<std::string, const std::string*>> keyed;
  keyed.reserve(fields.Size());
  for (const std::string& name : fields.Items()) keyed.emplace_back(FoldCase(name), &name);
  // The pairs hold addresses of names in the set, not copies, so the set must stay untouched until
  // the loop below has copied them out.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return CompareOrdinal(a.first, b.first) < 0; });
  requiredFields_.reserve(keyed.size());
  for (const auto& k : keyed) requiredFields_.push_back(*k.second);
  window_ = root_->GetExtendedWindowSize();
}

FactorValue CompiledFactor::EvaluateAll(const FactorDataPtr& data, const FactorWorkspacePtr& workspace,
                                        bool float32) const {
  EvalContext context(data, workspace, nodeCount_, float32);
  return EvaluateIn(context);
}

FactorValue CompiledFactor::EvaluateIn(EvalContext& context) const {
  // EvalContext turns a negative node count into zero slots, hence the same clamp before
  // comparing.
  if (context.NodeCount() != std::max(nodeCount_, 0)) throw InvalidArgumentError("The context was not made for this factor.", "context");
  const Series& s = root_->Evaluate(context);
  FactorValue value;
  value.Length = s.Length;
  if (s.Kind == SeriesKind::Bool) {
    value.Kind = FactorValueKind::Bool;
    value.Bools = s.ToBoolArray();
  } else {
    value.Kind = FactorValueKind::Double;
    value.Doubles = s.ToDoubleArray();
  }
  return value;
}

FactorValue CompiledFactor::Evaluate(const FactorDataPtr& data, const FactorWorkspacePtr& workspace,
                                     std::optional<int32_t> startIndex, std::optional<int32_t> endIndexInclusive,
                                     bool float32Arithmetic) const {
  if (startIndex.has_value() != endIndexInclusive.has_value())
    throw InvalidArgumentError("startIndex and endIndexInclusive must be both specified or both omitted.");
  if (!startIndex) return EvaluateAll(data, workspace, float32Arithmetic);

  // The whole-range path leaves this check to the EvalContext constructor; here data is
  // dereferenced before any context exists.
  if (!data) throw ArgumentNullError("data");
  const int32_t s = *startIndex, e = *endIndexInclusive, length = data->Length();
  if (s < 0 || s >= length) throw ArgumentOutOfRangeError("startIndex");
  if (e < s || e >= length) throw ArgumentOutOfRangeError("endIndexInclusive");

  // Cross-sectional and cross-instrument operators need whole series.
  if (workspace) return Cut(EvaluateAll(data, workspace, float32Arithmetic), s, e);

  // A custom operator may declare a negative component: never let it move the slice past the range.
  const int32_t lookback = std::max<int32_t>(0, window_.Lookback);
  const int32_t lookahead = std::max<int32_t>(0, window_.Lookahead);
  int32_t lo = 0;
  // With 100 rows, range 10..20, lookback 4 and lookahead 2, the slice is rows 6..22 and Cut takes
  // its rows 4..14. lo stays 0 when the history is unbounded or would start before the first row.
  if (lookback != kUnbounded) {
    int32_t from = QlibWindow::SaturatingSub(s, lookback);
    if (from > 0) lo = from;
  }
  int32_t hi = length - 1;
  if (lookahead != kUnbounded) hi = std::min(hi, QlibWindow::SaturatingAdd(e, lookahead));
  // Slice copies its columns, so data is used directly when the window covers every row.
  FactorDataPtr slice = (lo == 0 && hi == length - 1) ? data : data->Slice(lo, hi);
  return Cut(EvaluateAll(slice, nullptr, float32Arithmetic), s - lo, e - lo);
}

DoubleArray CompiledFactor::ToDoubleArray(const BoolArray& values) {
  if (values.IsNull()) throw ArgumentNullError("values");
  double* out;
  // Allocate points out at the writable storage of the result, which is filled before the array is
  // returned.
  DoubleArray result = DoubleArray::Allocate(values.Size(), out);
  for (int32_t i = 0; i < values.Size(); ++i) out[i] = values[i] ? 1.0 : 0.0;
  return result;
}

}  // namespace vantor
