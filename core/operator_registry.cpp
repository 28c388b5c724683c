/*
 * Stores factories for custom operators by normalised name and supplies the helpers those
 * factories and operators use. Register and TryGet pass names through the same normalisation, so
 * both reach the same entry. Each registration moves a version number, by which holders of
 * compiled results can tell that theirs are stale.
 */
#include "core/operator_registry.h"

#include <algorithm>

#include "core/errors.h"
#include "core/text.h"

namespace vantor {

bool FactorOperatorCreateArg::TryGetString(std::string& text) const {
  if (Kind == FactorOperatorArgKind::String && Text) {
    text = *Text;
    return true;
  }
  // Cleared on failure so that the caller's earlier text does not survive; TryGetConstNumber
  // resets its value likewise.
  text.clear();
  return false;
}

bool FactorOperatorCreateArg::TryGetConstNumber(double& value) const {
  if (Kind == FactorOperatorArgKind::Expr && IsConstNumber) {
    value = ConstNumber;
    return true;
  }
  value = 0;
  return false;
}

std::string FactorOperatorCreateArg::ToString() const {
  if (Kind == FactorOperatorArgKind::String) return "String('" + Text.value_or("") + "')@" + FormatNumber(ArgIndex);
  return "Expr(idx=" + FormatNumber(ExprIndex) + ")@" + FormatNumber(ArgIndex);
}

FactorOperatorContext::FactorOperatorContext(FactorDataPtr data, FactorWorkspacePtr workspace)
    : Data(std::move(data)), Workspace(std::move(workspace)) {
  // Only the data is required; a null workspace is accepted.
  if (!Data) throw ArgumentNullError("data");
}

WindowPair FactorOperatorBase::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  WindowPair result{};
  for (const WindowPair& w : argWindows) result = MaxPair(result, w);
  return result;
}

void FactorOperatorBase::CollectAdditionalFields(CaseInsensitiveSet& /*fields*/) const {}

void FactorOperatorRegistry::Register(std::string_view name, FactorOperatorFactory factory) {
  if (IsBlank(name)) throw InvalidArgumentError("Operator name cannot be empty.", "name");
  if (!factory) throw ArgumentNullError("factory");
  {
    decltype(map_)::accessor entry;
    // Inserts an empty factory or finds the existing one; the accessor keeps the element locked
    // until the assignment below is done.
    map_.insert(entry, NormalizeName(name));
    entry->second = std::move(factory);
  }
  // Moved after the map has changed: a reader that sees the new version also finds the new
  // factory.
  version_.fetch_add(1, std::memory_order_acq_rel);
}

bool FactorOperatorRegistry::TryGet(std::string_view name, FactorOperatorFactory& factory) const {
  if (IsBlank(name)) return false;
  decltype(map_)::const_accessor entry;
  if (!map_.find(entry, NormalizeName(name))) return false;
  // Copied out, so the caller can run it without the element lock and after a later replacement.
  factory = entry->second;
  return true;
}

std::vector<std::string> FactorOperatorRegistry::Names() const {
  std::vector<std::string> names;
  names.reserve(map_.size());
  for (const auto& entry : map_) names.push_back(entry.first);
  // Hash order is arbitrary; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// "ta.Rank" and " x.y.Rank " both give "Rank", so names that differ only in their prefix share one
// entry.
std::string FactorOperatorRegistry::NormalizeName(std::string_view rawName) {
  std::string_view t = TrimView(rawName);
  size_t dot = t.rfind('.');
  if (dot != std::string_view::npos) t = t.substr(dot + 1);
  return std::string(t);
}

}  // namespace vantor
