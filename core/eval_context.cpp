/*
 * Holds the state of one evaluation: the data, an optional workspace and a result cache addressed
 * by node id. An id is checked against the cache size, then mapped through the shared slot table
 * if one is set. Instrument names are looked up in the workspace first, then compared with the
 * context's own data.
 */
#include "core/eval_context.h"

#include "core/errors.h"
#include "core/text.h"

namespace vantor {

EvalContext::EvalContext(FactorDataPtr data, FactorWorkspacePtr workspace, int32_t nodeCount, bool float32Arithmetic)
    : data_(std::move(data)), workspace_(std::move(workspace)), float32_(float32Arithmetic) {
  if (!data_) throw ArgumentNullError("data");
  size_t n = nodeCount > 0 ? static_cast<size_t>(nodeCount) : 0;
  cache_.resize(n);
  filled_.assign(n, 0);
}

void EvalContext::CheckId(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= cache_.size()) throw ArgumentOutOfRangeError("id");
}

const Series* EvalContext::TryGetCached(int32_t id) const {
  CheckId(id);
  const size_t slot = slots_ ? static_cast<size_t>((*slots_)[static_cast<size_t>(id)]) : static_cast<size_t>(id);
  // The cache keeps its size after construction, so the pointer stays good, but a later SetCached
  // on the same slot replaces the series behind it.
  return filled_[slot] ? &cache_[slot] : nullptr;
}

void EvalContext::SetCached(int32_t id, Series series) {
  CheckId(id);
  const size_t slot = slots_ ? static_cast<size_t>((*slots_)[static_cast<size_t>(id)]) : static_cast<size_t>(id);
  cache_[slot] = std::move(series);
  filled_[slot] = 1;
}

const FactorDataPtr& EvalContext::ResolveInstrument(std::string_view instrument) const {
  if (IsBlank(instrument)) throw InvalidArgumentError("Instrument cannot be empty.", "instrument");
  std::string_view name = TrimView(instrument);
  if (workspace_) {
    if (const FactorDataPtr* hit = workspace_->TryGet(name)) return *hit;
  }
  const auto& own = data_->Instrument();
  if (own && !IsBlank(*own) && EqualsIgnoreCase(*own, name)) return data_;
  throw KeyNotFoundError("Instrument '" + std::string(name) +
                         "' not found. Provide a FactorWorkspace for multi-instrument evaluation.");
}

}  // namespace vantor
