#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/date_time.h"
#include "core/name_map.h"

namespace vantor {

using FieldList = std::vector<std::pair<std::string, DoubleArray>>;

// One instrument's rows: immutable once built; its columns and dates are shared, never copied.
class FactorData {
 public:
  // fields are visited in list order (the map's enumeration order); dates may be null (absent).
  FactorData(const FieldList& fields, std::optional<std::string> instrument, Array<DateTime> dates);

  static std::string NormalizeFieldName(std::string_view name);

  const DoubleArray& GetField(std::string_view name) const;
  // nullptr when the normalised name is missing.
  const DoubleArray* FindField(std::string_view name) const;
  const CaseInsensitiveMap<DoubleArray>& Fields() const { return fields_; }
  const std::optional<std::string>& Instrument() const { return instrument_; }
  const Array<DateTime>& Dates() const { return dates_; }
  int32_t Length() const { return length_; }

  // Copies rows start..endInclusive of every column (and the dates) into a new FactorData.
  std::shared_ptr<const FactorData> Slice(int32_t startIndex, int32_t endIndexInclusive) const;

 private:
  CaseInsensitiveMap<DoubleArray> fields_;
  std::optional<std::string> instrument_;
  Array<DateTime> dates_;
  int32_t length_ = 0;
};

using FactorDataPtr = std::shared_ptr<const FactorData>;

enum class WorkspaceCrossInstrumentMode : int32_t { Union = 0, Jagged = 1 };

// Derived data the evaluator attaches to one workspace object (calendar metadata, jagged layouts), one
// object per type, created on first use. It dies with the workspace; a copy or an assignment starts empty,
// so nothing derived from other contents is ever served.
class WorkspaceAttachments {
 public:
  WorkspaceAttachments() = default;
  WorkspaceAttachments(const WorkspaceAttachments&) {}
  WorkspaceAttachments& operator=(const WorkspaceAttachments&);
  std::shared_ptr<void> GetOrCreate(std::type_index type, const std::function<std::shared_ptr<void>()>& make) const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

// All loaded instruments. Filled by one thread before evaluation; evaluation threads only read it.
class FactorWorkspace {
 public:
  explicit FactorWorkspace(WorkspaceCrossInstrumentMode mode);
  // A copy is another workspace: it gets its own identity, so no cache keyed on the original serves it.
  FactorWorkspace(const FactorWorkspace& other);
  FactorWorkspace& operator=(const FactorWorkspace& other);

  void Add(std::string_view instrument, FactorDataPtr data);
  const FactorDataPtr& Get(std::string_view instrument) const;
  // nullptr when missing.
  const FactorDataPtr* TryGet(std::string_view instrument) const;

  size_t Count() const { return map_.Size(); }
  const std::string& InstrumentAt(size_t i) const { return map_.KeyAt(i); }
  const FactorDataPtr& DataAt(size_t i) const { return map_.ValueAt(i); }
  // Keys in insertion order.
  std::vector<std::string> Instruments() const;

  WorkspaceCrossInstrumentMode Mode() const { return mode_; }
  int32_t Version() const { return version_; }
  // Unique for the life of the process; derived caches key on it, never on an address.
  uint64_t Identity() const { return identity_; }

  // The workspace's attached T (default-constructed on first use); valid while the workspace lives.
  template <class T>
  T& Attached() const {
    auto p = attachments_.GetOrCreate(typeid(T), [] { return std::static_pointer_cast<void>(std::make_shared<T>()); });
    return *static_cast<T*>(p.get());
  }

 private:
  CaseInsensitiveMap<FactorDataPtr> map_;
  WorkspaceCrossInstrumentMode mode_;
  int32_t version_ = 0;
  uint64_t identity_;
  WorkspaceAttachments attachments_;
};

using FactorWorkspacePtr = std::shared_ptr<const FactorWorkspace>;

}  // namespace vantor
