#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.h"

namespace vantor {

// A map whose keys compare ordinally without regard to case. Enumeration follows first insertion;
// a replaced entry keeps its first key text and its place.
template <class V>
class CaseInsensitiveMap {
 public:
  void Reserve(size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }

  // Returns true when a new key was added, false when an existing entry was replaced.
  bool Set(std::string_view key, V value) {
    auto [it, added] = index_.try_emplace(FoldCase(key), entries_.size());
    if (added) {
      entries_.emplace_back(std::string(key), std::move(value));
    } else {
      entries_[it->second].second = std::move(value);
    }
    return added;
  }

  const V* Find(std::string_view key) const {
    auto it = index_.find(FoldCase(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  // Index in enumeration order, or -1.
  ptrdiff_t IndexOf(std::string_view key) const {
    auto it = index_.find(FoldCase(key));
    return it == index_.end() ? -1 : static_cast<ptrdiff_t>(it->second);
  }

  size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, V>>& Entries() const { return entries_; }
  const std::string& KeyAt(size_t i) const { return entries_[i].first; }
  const V& ValueAt(size_t i) const { return entries_[i].second; }

 private:
  std::vector<std::pair<std::string, V>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// A set of names compared without regard to case; of equal names the first one added stays.
class CaseInsensitiveSet {
 public:
  bool Add(std::string_view name) {
    auto [it, added] = index_.try_emplace(FoldCase(name), items_.size());
    if (added) items_.emplace_back(name);
    return added;
  }
  bool Contains(std::string_view name) const { return index_.count(FoldCase(name)) != 0; }
  size_t Size() const { return items_.size(); }
  const std::vector<std::string>& Items() const { return items_; }

 private:
  std::vector<std::string> items_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace vantor
