/*
 * Evaluates an expression on another instrument's data and hands the result back on the current
 * instrument's rows. Both node classes check and trim a name, then delegate to one static routine
 * that resolves the source and evaluates the operand in a context of its own. In a jagged
 * workspace the result is projected by date; otherwise it is passed on row for row once the
 * lengths agree. Each node owns a one-entry cache of the series before projection, so a hit skips
 * the operand's evaluation but not the projection.
 */
#include "nodes/instrument_node_eval.h"

#include "core/errors.h"
#include "core/text.h"
#include "core/workspace_date_projection.h"

namespace vantor {

namespace {

// The rows a series really provides: a scalar stands for its length, an array for its own size.
int64_t RowsOf(const Series& s) {
  if (s.IsScalar) return s.Length;
  return s.Kind == SeriesKind::Bool ? s.Bools.Size() : s.Doubles.Size();
}

// A series from another instrument must cover exactly that instrument's rows before anyone reads it.
void CheckSourceRows(const Series& series, std::string_view instrument, int32_t sourceLength) {
  const int64_t rows = RowsOf(series);
  if (rows != sourceLength) InstrumentNodeEval::ThrowLengthMismatch(instrument, rows, sourceLength);
}

Series EvaluateOn(const Node& expr, EvalContext& context, const FactorDataPtr& source, std::string_view instrument) {
  // Results are stored in a context by node id, so evaluating in the caller's context would mix
  // the values of two instruments under the same ids. Only the data changes; workspace, node count
  // and arithmetic mode carry over.
  EvalContext other(source, context.WorkspacePtr(), context.NodeCount(), context.Float32Arithmetic());
  // Evaluate returns a reference into the local context, which ends with this function, so the
  // series is taken by value.
  Series series = expr.Evaluate(other);
  // A wrong length throws here, before the caller can store the series in its cache.
  CheckSourceRows(series, instrument, source->Length());
  return series;
}

}  // namespace

void InstrumentNodeEval::ThrowLengthMismatch(std::string_view instrument, int64_t length, int64_t currentLength) {
  throw InvalidOperationError("Instrument '" + std::string(instrument) + "' length " + FormatNumber(length) +
                              " != current length " + FormatNumber(currentLength) +
                              ". Align calendars before evaluating cross-instrument expressions.");
}

bool InstrumentNodeEval::SourceSeriesCache::TryGet(const CacheKey& key, std::string_view instrument,
                                                   Series& series) const {
  // One lock covers key, name and series together, so a reader cannot pair a new key with an old
  // series.
  std::lock_guard lock(mutex_);
  if (!filled_ || !(key_ == key) || !EqualsIgnoreCase(instrument_, instrument)) return false;
  series = series_;
  return true;
}

void InstrumentNodeEval::SourceSeriesCache::Set(const CacheKey& key, std::string_view instrument, Series series) {
  std::lock_guard lock(mutex_);
  key_ = key;
  instrument_ = std::string(instrument);
  series_ = std::move(series);
  filled_ = true;
}

Series InstrumentNodeEval::GetOrEvaluateSourceSeries(SourceSeriesCache& cache, std::string_view instrument,
                                                     const Node& expr, EvalContext& context,
                                                     const FactorDataPtr& source) {
  const FactorWorkspace* ws = context.Workspace();
  const CacheKey key{ws ? ws->Identity() : 0, ws ? ws->Version() : 0, context.Float32Arithmetic()};
  Series series;
  if (cache.TryGet(key, instrument, series)) return series;
  // Two threads that miss together both evaluate, and the later store replaces the earlier one.
  series = EvaluateOn(expr, context, source, instrument);  // outside the lock
  cache.Set(key, instrument, series);
  return series;
}

Series InstrumentNodeEval::Evaluate(SourceSeriesCache& cache, std::string_view instrument, const Node& expr,
                                    EvalContext& context) {
  const FactorDataPtr source = context.ResolveInstrument(instrument);
  const FactorData& current = context.Data();
  const FactorWorkspace* ws = context.Workspace();
  // In the other modes, and without a workspace, nothing is cached or projected, and equal lengths
  // are required.
  if (ws != nullptr && ws->Mode() == WorkspaceCrossInstrumentMode::Jagged) {
    // Only the workspace's own data is cached: a current instrument from outside the workspace that names
    // itself is another data object on every call.
    const FactorDataPtr* own = ws->TryGet(instrument);
    Series series = own != nullptr && *own == source ? GetOrEvaluateSourceSeries(cache, instrument, expr, context, source)
                                                     : EvaluateOn(expr, context, source, instrument);
    // One date array (both present): rows already line up.
    if (!source->Dates().IsNull() && source->Dates().SameAs(current.Dates())) return series;
    Series projected;
    // When no projection is possible, rows are matched by position, which needs equal lengths: 250
    // source rows against 240 current ones throw.
    if (WorkspaceDateProjection::TryProjectSeriesToCurrent(*ws, instrument, *source, series, current, projected))
      return projected;
    if (source->Length() != context.Length()) ThrowLengthMismatch(instrument, source->Length(), context.Length());
    return series;
  }
  // Lengths are compared before the operand is evaluated, so a mismatch costs no evaluation.
  if (source->Length() != context.Length()) ThrowLengthMismatch(instrument, source->Length(), context.Length());
  return EvaluateOn(expr, context, source, instrument);
}

ChangeInstrumentNode::ChangeInstrumentNode(std::string_view instrument, NodePtr expr) : expr_(std::move(expr)) {
  if (IsBlank(instrument)) throw InvalidArgumentError("Instrument cannot be empty.", "instrument");
  if (!expr_) throw ArgumentNullError("expr");
  instrument_ = Trim(instrument);
}

void ChangeInstrumentNode::CollectFields(CaseInsensitiveSet& fields) const { expr_->CollectFields(fields); }
WindowPair ChangeInstrumentNode::GetExtendedWindowSize() const { return expr_->GetExtendedWindowSize(); }
Series ChangeInstrumentNode::EvaluateCore(EvalContext& context) const {
  return InstrumentNodeEval::Evaluate(cache_, instrument_, *expr_, context);
}

// With both arguments bad this reports the null operand first, while ChangeInstrumentNode reports
// the blank name first.
MaskNode::MaskNode(NodePtr expr, std::string_view instrument) : expr_(std::move(expr)) {
  if (!expr_) throw ArgumentNullError("expr");
  if (IsBlank(instrument)) throw InvalidArgumentError("Instrument cannot be empty.", "instrument");
  instrument_ = Trim(instrument);
}

void MaskNode::CollectFields(CaseInsensitiveSet& fields) const { expr_->CollectFields(fields); }
WindowPair MaskNode::GetExtendedWindowSize() const { return expr_->GetExtendedWindowSize(); }
Series MaskNode::EvaluateCore(EvalContext& context) const {
  return InstrumentNodeEval::Evaluate(cache_, instrument_, *expr_, context);
}

}  // namespace vantor
