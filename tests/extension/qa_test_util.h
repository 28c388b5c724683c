/*
 * Turns named columns into a data set, runs an expression on it and returns the result as plain
 * doubles, whatever kind of value came out. Two such results can then be compared row by row.
 */
#pragma once

// Compiling and evaluating expressions against the extension vocabulary, and comparing results bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/factor_data.h"
#include "core/factor_engine.h"
#include "extension/factor_extension_registry.h"
#include "test_util.h"

namespace vantor::testing {

inline std::shared_ptr<FactorEngine> QaEngine() {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  FactorExtensionRegistry::RegisterDefaults(registry);
  return std::make_shared<FactorEngine>(registry);
}

inline FactorDataPtr Columns(std::vector<std::pair<std::string, std::vector<double>>> columns) {
  FieldList fields;
  for (auto& [name, values] : columns) fields.emplace_back(name, Doubles(std::move(values)));
  return std::make_shared<const FactorData>(fields, "X", Array<DateTime>());
}

inline std::vector<double> Values(const FactorValue& v) {
  std::vector<double> out;
  // Booleans become 1.0 and 0.0, so conditions and numeric results go through the same comparison.
  for (int32_t i = 0; i < v.Length; ++i)
    out.push_back(v.Kind == FactorValueKind::Bool ? (v.Bools[i] ? 1.0 : 0.0) : v.Doubles[i]);
  return out;
}

inline std::vector<double> Eval(FactorEngine& engine, const std::string& expression, const FactorDataPtr& data) {
  return Values(engine.Compile(expression)->Evaluate(data));
}

// Same bits, except that every NaN equals every NaN.
inline bool SameBits(double a, double b) {
  // NaNs may differ in sign or payload bits, so they are settled before the bits are read.
  if (std::isnan(a) && std::isnan(b)) return true;
  // Unlike ==, comparing bits tells 0.0 from -0.0.
  uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

inline void ExpectSameBits(const std::vector<double>& actual, const std::vector<double>& expected,
                           const std::string& what) {
  // A size mismatch returns from this helper only, before the loop can index past the shorter
  // vector; the calling test carries on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i)
    EXPECT_TRUE(SameBits(actual[i], expected[i]))
        << what << " row " << i << ": got " << actual[i] << ", expected " << expected[i];
}

}  // namespace vantor::testing
