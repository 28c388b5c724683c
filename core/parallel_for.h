#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vantor {

// The text of a failure raised by a set of parallel iterations: "One or more errors occurred." followed,
// for each failed iteration, by " (" + its message + ")".
std::string CombinedErrorMessage(const std::vector<std::string>& messages);

// Runs body(i) for every i in [0, count) on the platform's workers; the calling thread takes part, so a
// body may itself run a ParallelFor without deadlocking. The first failure stops iterations that have not
// started; once every running one has finished, all failures are raised together as one error of kind
// Aggregate, in ascending iteration order.
void ParallelFor(int64_t count, const std::function<void(int64_t)>& body);

}  // namespace vantor
