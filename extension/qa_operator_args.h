#pragma once

// How the Qa-compatible rolling and pairwise operators read their arguments.

#include <cstdint>
#include <span>
#include <string>

#include "core/errors.h"
#include "core/factor_value.h"

namespace vantor::qa_args {

// An argument read as n float64 rows as it is, sharing the argument's own array when it has one. A
// series shorter than the rows is refused rather than read past its end.
inline DoubleArray Raw(const FactorSeries& series, int32_t n) {
  DoubleArray a = series.ToDoubleArray();
  if (a.Size() < n) throw InvalidOperationError("Argument series is shorter than the rows evaluated.");
  return a.Size() == n ? a : DoubleArray::Wrap(a.Owner(), a.Data(), n);
}

inline std::span<const double> Rows(const DoubleArray& a, int32_t n) { return {a.Data(), static_cast<size_t>(n)}; }

inline void RequireCount(std::span<const FactorSeries> args, size_t min, size_t max, const char* message) {
  if (args.size() < min || args.size() > max) throw FormatError(message);
}

}  // namespace vantor::qa_args
