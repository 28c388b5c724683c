/*
 * Assigns values to bins over an ascending edge list and tests whether neighbouring edges strictly
 * rise.
 */
#include "analysis/qcut_math.h"

namespace vantor {

int32_t QCutMath::FindBin(std::span<const double> edges, double x) {
  if (edges.size() < 2) return -1;
  const int32_t k = static_cast<int32_t>(edges.size()) - 1;
  if (x < edges[0]) return -1;
  if (x > edges[k]) return -1;
  if (x <= edges[1]) return 0;
  for (int32_t i = 1; i <= k - 1; ++i) {
    if (edges[i] < x && x <= edges[i + 1]) return i;
  }
  // A NaN x fails each comparison above and ends up here.
  return k - 1;
}

bool QCutMath::StrictlyIncreasing(std::span<const double> edges) {
  for (size_t i = 1; i < edges.size(); ++i) {
    if (!(edges[i - 1] < edges[i])) return false;
  }
  return true;
}

}  // namespace vantor
