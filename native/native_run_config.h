#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor {

// The parsed configuration of vn_compute_factors; immutable once built.
struct NativeRunConfig {
  std::vector<std::string> Factors;  // trimmed, empty ones dropped, at least one
  std::optional<std::vector<std::string>> FactorNames;
  std::optional<double> FillNaValue;

  static NativeRunConfig Parse(std::string_view text);
  // The configured names, or factor_1, factor_2, ... when none are given.
  std::vector<std::string> ResolveFactorNames() const;
};

}  // namespace vantor
