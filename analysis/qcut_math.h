#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace vantor {

// Equal-frequency cutting of sorted data; get(k) is the k-th smallest value.
struct QCutMath {
  template <class Get>
  static double QuantileLinearFromSorted(int32_t n, const Get& get, double p) {
    if (n <= 0) return std::nan("");
    if (p <= 0) return get(0);
    if (p >= 1) return get(n - 1);
    double pos = static_cast<double>(n - 1) * p;
    double lo = std::floor(pos), hi = std::ceil(pos);
    double a = get(static_cast<int32_t>(lo));
    if (lo == hi) return a;
    return (get(static_cast<int32_t>(hi)) - a) * (pos - lo) + a;
  }

  // Quantiles at the probabilities with consecutive duplicates (equal, or both NaN) dropped.
  template <class Get>
  static std::vector<double> BuildEdgesFromSorted(int32_t n, const Get& get, std::span<const double> probabilities) {
    std::vector<double> edges;
    if (n <= 0 || probabilities.size() < 2) return edges;
    edges.reserve(probabilities.size());
    for (double p : probabilities) {
      double raw = QuantileLinearFromSorted(n, get, p);
      if (!edges.empty()) {
        double last = edges.back();
        if (raw == last || (std::isnan(raw) && std::isnan(last))) continue;
      }
      edges.push_back(raw);
    }
    return edges;
  }

  template <class Get>
  static std::vector<double> BuildEqualEdgesFromSorted(int32_t n, const Get& get, int32_t groups) {
    if (groups < 2) return {};
    std::vector<double> probabilities(static_cast<size_t>(groups) + 1);
    for (int32_t i = 0; i <= groups; ++i) probabilities[i] = static_cast<double>(i) / static_cast<double>(groups);
    return BuildEdgesFromSorted(n, get, probabilities);
  }

  // Bin 0 is [e0, e1], bin i > 0 is (e_i, e_(i+1)]; -1 outside.
  static int32_t FindBin(std::span<const double> edges, double x);

  // True when the edges strictly increase: FindBin is then monotone in x and a walk over sorted values
  // gives the same bins.
  static bool StrictlyIncreasing(std::span<const double> edges);
};

}  // namespace vantor
