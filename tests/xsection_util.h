/*
 * Small builders and checks for tests that work on dated instrument data. D and Dates turn text
 * into time stamps, Inst wraps closing values and optional dates into a FactorData, and ToVector
 * copies an array out so that ExpectSameDoubles can compare it with expected values.
 */
#pragma once

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/date_time.h"
#include "core/factor_data.h"
#include "test_util.h"

namespace vantor::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// "yyyy-MM-dd" or "yyyy-MM-dd HH:mm".
inline DateTime D(const std::string& text) {
  // Fields are cut at fixed positions, so month and day need two digits each.
  int y = std::stoi(text.substr(0, 4)), m = std::stoi(text.substr(5, 2)), d = std::stoi(text.substr(8, 2));
  int hh = text.size() > 10 ? std::stoi(text.substr(11, 2)) : 0;
  int mm = text.size() > 13 ? std::stoi(text.substr(14, 2)) : 0;
  // The result is dereferenced unchecked, so the text must name a real date and time.
  return *DateTime::FromParts(y, m, d, hh, mm);
}

inline Array<DateTime> Dates(const std::vector<std::string>& texts) {
  std::vector<DateTime> v;
  for (const auto& t : texts) v.push_back(D(t));
  return Array<DateTime>::FromVector(std::move(v));
}

// One instrument with a "close" field.
inline FactorDataPtr Inst(std::optional<std::string> name, std::vector<double> close,
                          Array<DateTime> dates = Array<DateTime>()) {
  return std::make_shared<const FactorData>(FieldList{{"close", Doubles(std::move(close))}}, std::move(name),
                                            std::move(dates));
}

inline std::vector<double> ToVector(const DoubleArray& a) { return std::vector<double>(a.begin(), a.end()); }

// Element-wise equality that treats two NaNs as equal and tells -0 from 0 apart only through ==.
inline void ExpectSameDoubles(const std::vector<double>& actual, const std::vector<double>& expected,
                              const std::string& what = {}) {
  // Guards the indexing below; on a mismatch it leaves only this helper, and the calling test goes
  // on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    // NaN never equals itself, so an expected NaN needs its own check; an unexpected one fails the
    // == comparison.
    if (std::isnan(expected[i]))
      EXPECT_TRUE(std::isnan(actual[i])) << what << " row " << i << ": " << actual[i];
    else
      EXPECT_EQ(actual[i], expected[i]) << what << " row " << i;
  }
}

}  // namespace vantor::testing
