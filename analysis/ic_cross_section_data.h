#pragma once

#include <cstdint>
#include <vector>

#include "core/array.h"
#include "core/date_time.h"

namespace vantor {

// One date's cross-section as parallel lists; the analysis rewrites factors (and labels) in place.
struct IcDateBucket {
  std::vector<double> Factor;
  std::vector<double> Label;
  std::vector<int32_t> InstrumentIndex;
  // Empty unless the caller fills them (neutralisation only).
  std::vector<double> Industry;
  std::vector<double> Size;

  IcDateBucket() = default;
  // Room for capacity factor, label and instrument entries (none when capacity <= 0).
  explicit IcDateBucket(int32_t capacity) {
    if (capacity > 0) {
      Factor.reserve(static_cast<size_t>(capacity));
      Label.reserve(static_cast<size_t>(capacity));
      InstrumentIndex.reserve(static_cast<size_t>(capacity));
    }
  }

  bool HasIndustry() const { return !Industry.empty() && Industry.size() == Factor.size(); }
  bool HasSize() const { return !Size.empty() && Size.size() == Factor.size(); }
};

// The analysed dates (ascending) with one bucket per date. Buckets are held by value, so no bucket can
// stand at two dates.
struct IcCrossSectionData {
  Array<DateTime> Dates;
  std::vector<IcDateBucket> Buckets;
};

}  // namespace vantor
