/*
 * Finds equal sub-trees across a list of factor trees and plans how their results are reused. The
 * constructor gives structurally equal nodes one shape index, then derives per factor which ids
 * share a slot, what to take from the store, what to put there and what to drop. Prepare and
 * Finish carry out that plan around each evaluation; they must run in factor order with one Store,
 * since a factor reads only what earlier ones left. Describe and MergedCount report the shapes
 * found.
 */
#include "core/shared_subexpression_plan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"

namespace vantor {

namespace {

// Shape of a node that takes no part in sharing. It can appear inside a key string, but such a key
// is never interned.
constexpr int32_t kNotMerged = -1;

// A parameter written by Node::BitsTag, as a number again.
std::string ReadableParameter(const std::string& token) {
  // Exactly 16 lowercase hex digits are taken as the bits of a double, so 3ff0000000000000 reads
  // as 1. Other tokens lose everything up to their first colon, if they have one.
  if (token.size() != 16 || token.find_first_not_of("0123456789abcdef") != std::string::npos) {
    const size_t colon = token.find(':');
    return colon == std::string::npos ? token : token.substr(colon + 1);
  }
  uint64_t bits = std::stoull(token, nullptr, 16);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  char text[32];
  // Takes the shortest of 15 to 17 digits that parses back to the same value: 0.1 stops at 15, and
  // 17 are enough for any finite double. NaN equals nothing, so it runs through all three and
  // keeps the last text.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace

SharedSubexpressionPlan::SharedSubexpressionPlan(std::span<const CompiledFactorPtr> factors) {
  // Shared by all factors, so equal sub-trees of different factors get the same index. The memo
  // and the representatives are per factor, because node ids mean something only within one tree.
  std::unordered_map<std::string, int32_t> intern;
  std::vector<int32_t> firstFactor;
  std::vector<std::unordered_map<const Node*, int32_t>> shapeOf(factors.size());
  factors_.resize(factors.size());

  for (size_t f = 0; f < factors.size(); ++f) {
    if (!factors[f]) throw ArgumentNullError("factors");
    const int32_t nodeCount = factors[f]->NodeCount();
    auto& memo = shapeOf[f];
    std::vector<int32_t> representative;  // shape -> first node id of this factor with it
    std::vector<const Node*> operands;
    // Post-order: a node's shape is known once its operands' are; a node reached twice (a shared
    // comparison operand) is walked once.
    std::function<int32_t(const Node&)> walk = [&](const Node& node) -> int32_t {
      if (auto it = memo.find(&node); it != memo.end()) return it->second;
      operands.clear();
      node.Operands(operands);
      // The recursive calls clear and refill the shared operands buffer, so this node needs its
      // own copy.
      const std::vector<const Node*> children = operands;
      std::string key = node.StructureTag();
      // An empty tag keeps a node out of sharing. The id must lie in [0, nodeCount) because it
      // later indexes the slots table.
      bool mergeable = !key.empty() && node.Id >= 0 && node.Id < nodeCount;
      key += '(';
      for (const Node* child : children) {
        const int32_t s = child != nullptr ? walk(*child) : kNotMerged;
        // One operand that cannot be shared rules out the node and so its ancestors, but its
        // siblings are still walked and may be shared.
        if (s == kNotMerged) mergeable = false;
        key += std::to_string(s);
        key += ',';
      }
      int32_t shape = kNotMerged;
      if (mergeable) {
        // A tag T over shapes 0 and 1 has the key T(0,1,). A new key gets the index that the
        // push_back below fills. Operands are interned first, so their indexes are smaller than
        // the node's own, which Describe relies on.
        auto [it, added] = intern.try_emplace(std::move(key), static_cast<int32_t>(shapes_.size()));
        shape = it->second;
        if (added) {
          Shape s;
          s.Tag = node.StructureTag();
          for (const Node* child : children) s.Operands.push_back(memo.at(child));
          shapes_.push_back(std::move(s));
          firstFactor.push_back(static_cast<int32_t>(f));
        }
        ++shapes_[static_cast<size_t>(shape)].Uses;
        if (representative.size() <= static_cast<size_t>(shape)) representative.resize(static_cast<size_t>(shape) + 1, -1);
        if (representative[static_cast<size_t>(shape)] < 0) representative[static_cast<size_t>(shape)] = node.Id;
      }
      memo.emplace(&node, shape);
      return shape;
    };
    walk(factors[f]->Root());

    FactorPlan& plan = factors_[f];
    bool merged = false;
    std::vector<int32_t> slots(static_cast<size_t>(std::max(nodeCount, 0)));
    for (int32_t id = 0; id < nodeCount; ++id) slots[static_cast<size_t>(id)] = id;
    for (const auto& [node, shape] : memo) {
      if (shape == kNotMerged) continue;
      const int32_t rep = representative[static_cast<size_t>(shape)];
      // If nodes 2 and 5 have one shape and 2 was walked first, slots[5] becomes 2 and slots[2]
      // stays 2.
      slots[static_cast<size_t>(node->Id)] = rep;
      merged |= rep != node->Id;
    }
    if (merged) plan.Slots = std::move(slots);

    // Results of earlier factors: taken at the highest node that has one.
    std::unordered_set<const Node*> visited;
    std::function<void(const Node&)> seed = [&](const Node& node) {
      if (!visited.insert(&node).second) return;
      const int32_t shape = memo.at(&node);
      operands.clear();
      node.Operands(operands);
      // Stops at the first shape an earlier factor already has, since nothing below it is needed
      // for that result. Leaves are not taken from the store. A shape first met in this factor is
      // searched further down.
      if (shape != kNotMerged && firstFactor[static_cast<size_t>(shape)] < static_cast<int32_t>(f) &&
          !operands.empty()) {
        plan.Seeds.push_back({representative[static_cast<size_t>(shape)], shape});
        return;
      }
      const std::vector<const Node*> children = operands;
      for (const Node* child : children)
        if (child != nullptr) seed(*child);
    };
    seed(factors[f]->Root());
  }

  // Store slots for the shapes a later factor takes; each kept until its last reader is done.
  std::vector<int32_t> lastUse(shapes_.size(), -1);
  // Factors are visited in ascending order, so the last write leaves the highest reader.
  for (size_t f = 0; f < factors_.size(); ++f)
    for (const Handover& h : factors_[f].Seeds) lastUse[static_cast<size_t>(h.Shape)] = static_cast<int32_t>(f);
  std::vector<int32_t> storeIndex(shapes_.size(), -1);
  // Numbers only the shapes that are read later, so a Store stays small: if shapes 1 and 4 of five
  // are read, they get entries 0 and 1.
  for (size_t s = 0; s < shapes_.size(); ++s)
    if (lastUse[s] >= 0) storeIndex[s] = static_cast<int32_t>(shapeCount_++);
  for (size_t f = 0; f < factors_.size(); ++f) {
    FactorPlan& plan = factors_[f];
    // From here on h.Shape is a store index; lastUse had to be filled while it was still a shape
    // index.
    for (Handover& h : plan.Seeds) h.Shape = storeIndex[static_cast<size_t>(h.Shape)];
    std::unordered_set<int32_t> published;
    for (const auto& [node, shape] : shapeOf[f]) {
      if (shape == kNotMerged || lastUse[static_cast<size_t>(shape)] <= static_cast<int32_t>(f)) continue;
      // Nodes of one shape share a slot, so one entry per shape is enough.
      if (!published.insert(shape).second) continue;
      const int32_t slot = plan.Slots.empty() ? node->Id : plan.Slots[static_cast<size_t>(node->Id)];
      plan.Publish.push_back({slot, storeIndex[static_cast<size_t>(shape)]});
    }
  }
  for (size_t s = 0; s < shapes_.size(); ++s)
    if (lastUse[s] >= 0) factors_[static_cast<size_t>(lastUse[s])].Drop.push_back(storeIndex[s]);
}

void SharedSubexpressionPlan::Prepare(size_t factor, const Store& store, EvalContext& context) const {
  const FactorPlan& plan = factors_.at(factor);
  // The context gets a pointer to the plan's own vector, so the plan must outlive any use made of
  // it.
  if (!plan.Slots.empty()) context.ShareSlots(&plan.Slots);
  for (const Handover& h : plan.Seeds)
    if (store.filled_[static_cast<size_t>(h.Shape)]) context.SetCached(h.Slot, store.values_[static_cast<size_t>(h.Shape)]);
}

void SharedSubexpressionPlan::Finish(size_t factor, const EvalContext& context, Store& store) const {
  const FactorPlan& plan = factors_.at(factor);
  for (const Handover& h : plan.Publish) {
    const auto s = static_cast<size_t>(h.Shape);
    // An earlier factor's result for the same shape stays; a factor that was seeded with it may
    // list it again.
    if (store.filled_[s]) continue;
    // A node the evaluation did not reach has nothing to hand on; its readers compute it themselves.
    if (const Series* value = context.TryGetCached(h.Slot)) {
      store.values_[s] = *value;
      store.filled_[s] = 1;
    }
  }
  // Runs after publishing; the empty Series gives up the store's hold on the arrays.
  for (int32_t s : plan.Drop) {
    store.values_[static_cast<size_t>(s)] = Series{};
    store.filled_[static_cast<size_t>(s)] = 0;
  }
}

size_t SharedSubexpressionPlan::MergedCount() const {
  size_t n = 0;
  // Leaves are left out, however often they are read.
  for (const Shape& s : shapes_)
    if (s.Uses > 1 && !s.Operands.empty()) ++n;
  return n;
}

std::vector<std::string> SharedSubexpressionPlan::Describe() const {
  std::vector<std::string> text(shapes_.size());
  for (size_t i = 0; i < shapes_.size(); ++i) {
    const Shape& s = shapes_[i];
    std::istringstream words(s.Tag);
    std::string name;
    words >> name;
    std::vector<std::string> parts;
    // Operand indexes are smaller than i, so their text is already complete.
    for (int32_t o : s.Operands) parts.push_back(text[static_cast<size_t>(o)]);
    if (name == "Const") {
      std::string bits;
      words >> bits;
      text[i] = ReadableParameter(bits);
      continue;
    }
    if (s.Operands.empty()) {
      text[i] = s.Tag;
      continue;
    }
    std::string op;
    words >> op;
    static const char* const kNumeric[] = {"+", "-", "*", "/", "Power", "Greater", "Less"};
    static const char* const kCompare[] = {">", ">=", "<", "<=", "==", "!="};
    static const char* const kLogical[] = {"And", "Or"};
    std::string joined;
    if ((name == "Numeric" || name == "Compare") && parts.size() == 2) {
      // The number in the tag indexes these tables, so their order must match the operation codes.
      // Numeric 0 to 3 print infix, as in (a+b); 4 to 6 print as calls, as in Power(a, b).
      const int k = std::stoi(op);
      const char* symbol = name == "Numeric" ? kNumeric[k] : kCompare[k];
      if (name == "Compare" || k < 4) {
        text[i] = "(" + parts[0] + symbol + parts[1] + ")";
        continue;
      }
      name = symbol;
      op.clear();
    } else if (name == "Logical") {
      name = kLogical[std::stoi(op)];
      op.clear();
    }
    for (const std::string& p : parts) joined += (joined.empty() ? "" : ", ") + p;
    // Appends the remaining words of the tag until a read leaves w empty: a tag N p:5 over a gives
    // N(a, 5). Where op was cleared above, the loop does not start.
    for (std::string w = op; !w.empty(); w.clear(), words >> w) joined += ", " + ReadableParameter(w);
    text[i] = name + "(" + joined + ")";
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < shapes_.size(); ++i)
    if (shapes_[i].Uses > 1 && !shapes_[i].Operands.empty())
      out.push_back(text[i] + " x" + std::to_string(shapes_[i].Uses));
  return out;
}

}  // namespace vantor
