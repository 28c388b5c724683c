#pragma once

#include <mutex>
#include <utility>

namespace vantor {

// A lock-guarded cache of one entry: a lookup hits only for an equal key, and every store replaces the
// entry, so the last one stored wins. The lock is held for the lookup or the store alone.
template <class Key, class Value>
class SingleEntryCache {
 public:
  bool TryGet(const Key& key, Value& value) const {
    std::lock_guard lock(mutex_);
    if (!filled_ || !(key_ == key)) return false;
    value = value_;
    return true;
  }

  void Set(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    key_ = key;
    value_ = std::move(value);
    filled_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool filled_ = false;
  Key key_{};
  Value value_{};
};

}  // namespace vantor
