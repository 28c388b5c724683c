/*
 * Builds a seeded random panel of factor and label values, one bucket per date, for tests that
 * need repeatable input. The generator is drawn from in a fixed sequence, so adding, removing or
 * reordering a draw changes the values that follow for the same seed.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "analysis/ic_cross_section_data.h"

namespace vantor::ic_testing {

// A generated panel: jagged instrument sets, ties (values on a coarse grid), NaN factors and labels,
// some infinite values, dates with 0, 1, 4 and 5 pairs, constant dates.
inline IcCrossSectionData MakePanel(int32_t dates, int32_t instruments, uint32_t seed, bool withSpecials = true) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> z(0, 1);
  IcCrossSectionData data;
  std::vector<DateTime> dv;
  for (int32_t d = 0; d < dates; ++d) {
    // Dates rise in steps of three days, so a bound one tick past a date cannot reach the next.
    dv.push_back(DateTime{DateTime::kUnixEpochTicks + (int64_t{19000} + 3 * d) * DateTime::kTicksPerDay});
    IcDateBucket b(instruments);
    int32_t n = instruments;
    if (withSpecials) {
      switch (d % 23) {
        case 3: n = 0; break;
        case 5: n = 1; break;
        case 7: n = 4; break;
        case 11: n = 5; break;
        // The cap lies between about 80% and 100% of the instruments; with 80 of them, a draw of
        // 0.5 gives 80 - 8 = 72.
        default: n = instruments - static_cast<int32_t>(u(rng) * instruments * 0.2); break;
      }
    }
    const bool constant = withSpecials && d % 23 == 13;
    const bool coarse = d % 2 == 0;
    for (int32_t k = 0; k < instruments && static_cast<int32_t>(b.Factor.size()) < n; ++k) {
      if (u(rng) < 0.1) continue;  // jagged: the instrument is missing that date
      double f = z(rng);
      if (coarse) f = std::round(f * 4) / 4;  // many ties
      if (constant) f = 1.5;
      // The label is taken from the factor before the specials below, so a NaN or infinite factor
      // still has a finite label.
      double l = 0.3 * f + z(rng) * 0.02;
      if (withSpecials && d % 4 == 1) {
        double r = u(rng);
        if (r < 0.02) f = std::numeric_limits<double>::quiet_NaN();
        else if (r < 0.03) l = std::numeric_limits<double>::quiet_NaN();
        else if (r < 0.032) f = -0.0;
        else if (r < 0.033 && d % 5 == 1) f = INFINITY;
      }
      b.Factor.push_back(f);
      b.Label.push_back(l);
      b.InstrumentIndex.push_back(k);
    }
    data.Buckets.push_back(std::move(b));
  }
  data.Dates = Array<DateTime>::FromVector(dv);
  return data;
}

}  // namespace vantor::ic_testing
