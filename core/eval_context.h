#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/factor_data.h"
#include "core/series.h"

namespace vantor {

// One evaluation of one compiled expression over one instrument; owned by one thread.
class EvalContext {
 public:
  EvalContext(FactorDataPtr data, FactorWorkspacePtr workspace, int32_t nodeCount, bool float32Arithmetic);

  const FactorData& Data() const { return *data_; }
  const FactorDataPtr& DataPtr() const { return data_; }
  // nullptr for single-instrument evaluation.
  const FactorWorkspace* Workspace() const { return workspace_.get(); }
  const FactorWorkspacePtr& WorkspacePtr() const { return workspace_; }
  bool Float32Arithmetic() const { return float32_; }
  int32_t Length() const { return data_->Length(); }
  int32_t NodeCount() const { return static_cast<int32_t>(cache_.size()); }

  // nullptr when the slot is empty.
  const Series* TryGetCached(int32_t id) const;
  void SetCached(int32_t id, Series series);
  // Node ids mapped to result slots (one entry per id, each below NodeCount()): nodes that compute the
  // same thing share a slot and so one result. Absent: every id is its own slot. Kept by pointer.
  void ShareSlots(const std::vector<int32_t>* slots) { slots_ = slots; }

  const FactorDataPtr& ResolveInstrument(std::string_view instrument) const;

 private:
  void CheckId(int32_t id) const;

  FactorDataPtr data_;
  FactorWorkspacePtr workspace_;
  bool float32_;
  std::vector<Series> cache_;
  std::vector<char> filled_;
  const std::vector<int32_t>* slots_ = nullptr;
};

}  // namespace vantor
