/*
 * Gives tests one path from expression text to plain vectors: DataOf wraps columns into an
 * instrument, Eval compiles through the shared engine and unpacks the result, and the Expect
 * helpers compare it row by row.
 */
#pragma once

// Compiles expressions against a registry filled with the default extension names and evaluates them
// over one instrument; compares results bit for bit (NaN equals NaN, -0 differs from +0).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/factor_engine.h"
#include "extension/factor_extension_registry.h"
#include "test_util.h"

namespace vantor::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Built on the first call and then shared by all callers in the program, so tests must not rely on
// a fresh engine.
inline FactorEngine& DefaultEngine() {
  static FactorEngine engine([] {
    auto registry = std::make_shared<FactorOperatorRegistry>();
    FactorExtensionRegistry::RegisterDefaults(registry);
    return registry;
  }());
  return engine;
}

// The instrument is named X and carries no dates.
inline FactorDataPtr DataOf(const std::vector<std::pair<std::string, std::vector<double>>>& fields) {
  FieldList list;
  for (const auto& [name, values] : fields) list.emplace_back(name, Doubles(values));
  return std::make_shared<const FactorData>(list, "X", Array<DateTime>());
}

inline std::vector<double> Eval(const std::string& text, const FactorDataPtr& data) {
  FactorValue v = DefaultEngine().Compile(text)->Evaluate(data);
  // Comparisons yield booleans; converting them lets callers check one type.
  DoubleArray d = v.Kind == FactorValueKind::Bool ? CompiledFactor::ToDoubleArray(v.Bools) : v.Doubles;
  return std::vector<double>(d.begin(), d.end());
}

// x is the field read as $x.
inline std::vector<double> Eval(const std::string& text, const std::vector<double>& x) {
  return Eval(text, DataOf({{"x", x}}));
}

inline bool SameValue(double a, double b) {
  // a == b alone would accept -0 for +0 and reject NaN against NaN.
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

inline void ExpectSame(const std::vector<double>& actual, const std::vector<double>& expected,
                       const std::string& what) {
  // Returns from the helper on a mismatch, so the loop cannot index past the shorter vector.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(SameValue(actual[i], expected[i])) << what << " row " << i << ": " << actual[i] << " vs " << expected[i];
}

inline void ExpectNear(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                       const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    // A tolerance means nothing for NaN or an infinity, so those rows must match exactly.
    if (std::isnan(expected[i]) || std::isinf(expected[i]))
      EXPECT_TRUE(SameValue(actual[i], expected[i])) << what << " row " << i << ": " << actual[i];
    else
      EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " row " << i;
  }
}

}  // namespace vantor::testing
