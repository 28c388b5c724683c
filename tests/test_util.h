#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/array.h"
#include "core/errors.h"

namespace vantor::testing {

// Runs fn and checks that it throws a FactorError of the kind with exactly the rendered text.
template <class Fn>
void ExpectError(Fn&& fn, ErrorKind kind, const std::string& what) {
  try {
    fn();
    ADD_FAILURE() << "expected an error: " << what;
  } catch (const FactorError& e) {
    EXPECT_EQ(static_cast<int>(e.Kind()), static_cast<int>(kind)) << e.what();
    EXPECT_EQ(std::string(e.what()), what);
  }
}

inline DoubleArray Doubles(std::vector<double> v) { return DoubleArray::FromVector(std::move(v)); }
inline BoolArray Bools(std::vector<bool> v) {
  bool* p;
  BoolArray a = BoolArray::Allocate(static_cast<int32_t>(v.size()), p);
  for (size_t i = 0; i < v.size(); ++i) p[i] = v[i];
  return a;
}

}  // namespace vantor::testing
