/*
 * Stores an instrument's columns under normalized names, with equal lengths enforced at
 * construction, and groups such data by instrument in a workspace. Field lookups normalize their
 * argument as the constructor does, so "$close" and "close" reach the same column. A workspace
 * pairs an identity, renewed on copying, with a version that Add advances, so a cache can notice a
 * change. Attachments are built on first request and belong to one workspace object.
 */
#include "core/factor_data.h"

#include <atomic>

#include "core/errors.h"
#include "core/text.h"

namespace vantor {

std::string FactorData::NormalizeFieldName(std::string_view name) {
  std::string_view t = TrimView(name);
  // Must be tested before the single "$", which would otherwise strip only one character: "$$roe"
  // gives "roe". Trimming happens before the prefix goes, so a blank after it stays in the name.
  if (t.size() > 1 && t[0] == '$' && t[1] == '$') return std::string(t.substr(2));
  if (!t.empty() && t[0] == '$') return std::string(t.substr(1));
  return std::string(t);
}

FactorData::FactorData(const FieldList& fields, std::optional<std::string> instrument, Array<DateTime> dates)
    : instrument_(std::move(instrument)), dates_(std::move(dates)) {
  if (fields.empty()) throw InvalidArgumentError("At least one field is required.", "fields");
  fields_.Reserve(fields.size());
  bool first = true;
  int32_t expected = 0;
  for (const auto& [key, column] : fields) {
    if (IsBlank(key)) throw InvalidArgumentError("Field name cannot be empty.", "fields");
    if (column.IsNull()) throw InvalidArgumentError("Field '" + key + "' array is null.", "fields");
    // The first column sets the length that the others and the dates must match.
    if (first) {
      expected = column.Size();
      first = false;
    } else if (column.Size() != expected) {
      throw InvalidArgumentError("All field arrays must have the same length. '" + key + "' has " +
                                     FormatNumber(column.Size()) + ", expected " + FormatNumber(expected) + ".",
                                 "fields");
    }
    fields_.Set(NormalizeFieldName(key), column);
  }
  length_ = expected;
  // Dates are optional: a null array skips the check.
  if (!dates_.IsNull() && dates_.Size() != length_)
    throw InvalidArgumentError("Dates length " + FormatNumber(dates_.Size()) + " does not match fields length " +
                                   FormatNumber(length_) + ".",
                               "dates");
}

const DoubleArray* FactorData::FindField(std::string_view name) const {
  return fields_.Find(NormalizeFieldName(name));
}

const DoubleArray& FactorData::GetField(std::string_view name) const {
  std::string normalized = NormalizeFieldName(name);
  const DoubleArray* column = fields_.Find(normalized);
  if (column == nullptr) throw KeyNotFoundError("Field '" + normalized + "' not found.");
  return *column;
}

// Both ends are inclusive, so rows 3..7 give 5 rows. The rows are copied and passed through the
// constructor, which checks the lengths again.
std::shared_ptr<const FactorData> FactorData::Slice(int32_t startIndex, int32_t endIndexInclusive) const {
  if (startIndex < 0 || startIndex >= length_) throw ArgumentOutOfRangeError("startIndex");
  if (endIndexInclusive < startIndex || endIndexInclusive >= length_)
    throw ArgumentOutOfRangeError("endIndexInclusive");
  int32_t count = endIndexInclusive - startIndex + 1;
  FieldList copies;
  copies.reserve(fields_.Size());
  for (const auto& [key, column] : fields_.Entries())
    copies.emplace_back(key, DoubleArray::Copy(column.Data() + startIndex, count));
  Array<DateTime> dates;
  if (!dates_.IsNull()) dates = Array<DateTime>::Copy(dates_.Data() + startIndex, count);
  return std::make_shared<const FactorData>(copies, instrument_, std::move(dates));
}

namespace {
// Only uniqueness matters, so relaxed increments are enough; they order no other memory.
std::atomic<uint64_t> g_nextWorkspaceIdentity{1};
}

// Ignores its argument on purpose: attachments were made for the contents being replaced, and
// those of the source stay with the source.
WorkspaceAttachments& WorkspaceAttachments::operator=(const WorkspaceAttachments&) {
  std::lock_guard lock(mutex_);
  items_.clear();
  return *this;
}

std::shared_ptr<void> WorkspaceAttachments::GetOrCreate(std::type_index type,
                                                        const std::function<std::shared_ptr<void>()>& make) const {
  std::lock_guard lock(mutex_);
  for (const auto& [t, item] : items_)
    if (t == type) return item;
  // make runs under the lock, so threads asking for the same type at once share one item. If it
  // throws, nothing is stored and the next call tries again.
  items_.emplace_back(type, make());
  return items_.back().second;
}

FactorWorkspace::FactorWorkspace(WorkspaceCrossInstrumentMode mode)
    : mode_(mode), identity_(g_nextWorkspaceIdentity.fetch_add(1, std::memory_order_relaxed)) {}

// The attachments are left out of the list and so are not copied. The version is carried over,
// which makes the new identity the only thing that tells a fresh copy from its source.
FactorWorkspace::FactorWorkspace(const FactorWorkspace& other)
    : map_(other.map_),
      mode_(other.mode_),
      version_(other.version_),
      identity_(g_nextWorkspaceIdentity.fetch_add(1, std::memory_order_relaxed)) {}

FactorWorkspace& FactorWorkspace::operator=(const FactorWorkspace& other) {
  // Self-assignment keeps the identity and the attachments, since the contents do not change.
  if (this != &other) {
    map_ = other.map_;
    mode_ = other.mode_;
    version_ = other.version_;
    identity_ = g_nextWorkspaceIdentity.fetch_add(1, std::memory_order_relaxed);
    attachments_ = other.attachments_;  // clears ours
  }
  return *this;
}

void FactorWorkspace::Add(std::string_view instrument, FactorDataPtr data) {
  if (IsBlank(instrument)) throw InvalidArgumentError("Instrument cannot be empty.", "instrument");
  if (!data) throw ArgumentNullError("data");
  // Trimmed here and in TryGet alike, so " ABC " and "ABC" name the same entry.
  map_.Set(TrimView(instrument), std::move(data));
  // Wraps instead of overflowing; caches only compare versions for equality.
  version_ = static_cast<int32_t>(static_cast<uint32_t>(version_) + 1u);
}

const FactorDataPtr* FactorWorkspace::TryGet(std::string_view instrument) const {
  return map_.Find(TrimView(instrument));
}

const FactorDataPtr& FactorWorkspace::Get(std::string_view instrument) const {
  const FactorDataPtr* found = TryGet(instrument);
  // The message quotes the name as the caller passed it, untrimmed.
  if (found == nullptr) throw KeyNotFoundError("Instrument '" + std::string(instrument) + "' not found.");
  return *found;
}

std::vector<std::string> FactorWorkspace::Instruments() const {
  std::vector<std::string> keys;
  keys.reserve(map_.Size());
  for (const auto& e : map_.Entries()) keys.push_back(e.first);
  return keys;
}

}  // namespace vantor
