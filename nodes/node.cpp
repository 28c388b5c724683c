/*
 * Supplies what expression nodes have in common: compute-once evaluation, tree walks that visit a
 * shared operand once, and exact texts for structure tags. A walk keeps its memory in a
 * thread-local slot, filled by the first shared node it meets and emptied when that call returns.
 */
#include "nodes/node.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/errors.h"

namespace vantor {

namespace {

// The walk in progress on this thread: the outermost call owns it, nested calls join it.
struct FieldWalk {
  const CaseInsensitiveSet* fields;
  std::unordered_set<const Node*> visited;
};
thread_local FieldWalk* tFieldWalk = nullptr;
thread_local std::unordered_map<const Node*, WindowPair>* tWindowWalk = nullptr;

template <class T>
class WalkScope {
 public:
  // The previous walk is put back on destruction, also when a visit throws, so the slot cannot
  // keep pointing at a dead local.
  WalkScope(T*& slot, T* walk) : slot_(slot), outer_(std::exchange(slot, walk)) {}
  ~WalkScope() { slot_ = outer_; }
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;

 private:
  T*& slot_;
  T* outer_;
};

}  // namespace

void Node::CollectChildFields(const Node& child, CaseInsensitiveSet& fields) {
  if (!child.Shared) {
    child.CollectFields(fields);
    return;
  }
  // A walk is joined only if it fills the same set; otherwise its visited nodes would hide fields
  // from this one.
  if (tFieldWalk != nullptr && tFieldWalk->fields == &fields) {
    if (tFieldWalk->visited.insert(&child).second) child.CollectFields(fields);
    return;
  }
  FieldWalk walk{&fields, {&child}};
  WalkScope scope(tFieldWalk, &walk);
  child.CollectFields(fields);
}

WindowPair Node::ChildWindowSize(const Node& child) {
  if (!child.Shared) return child.GetExtendedWindowSize();
  if (tWindowWalk != nullptr) {
    if (auto it = tWindowWalk->find(&child); it != tWindowWalk->end()) return it->second;
    WindowPair pair = child.GetExtendedWindowSize();
    tWindowWalk->emplace(&child, pair);
    return pair;
  }
  std::unordered_map<const Node*, WindowPair> walk;
  WalkScope scope(tWindowWalk, &walk);
  WindowPair pair = child.GetExtendedWindowSize();
  walk.emplace(&child, pair);
  return pair;
}

std::string Node::BitsTag(double value) {
  uint64_t bits;
  // Bits keep 0.0 and -0.0 apart; 1.0 gives 3ff0000000000000.
  std::memcpy(&bits, &value, sizeof bits);
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

std::string Node::TextTag(std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text); }

const Series& Node::Evaluate(EvalContext& context) const {
  if (Id < 0) throw InvalidOperationError("Node Id is not assigned.");
  if (const Series* cached = context.TryGetCached(Id)) return *cached;
  context.SetCached(Id, EvaluateCore(context));
  // Read back from the context, because the returned reference must outlive this call.
  return *context.TryGetCached(Id);
}

}  // namespace vantor
