#include "core/parallel_for.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "core/errors.h"

namespace vantor {

std::string CombinedErrorMessage(const std::vector<std::string>& messages) {
  std::string text = "One or more errors occurred.";
  for (const auto& m : messages) text += " (" + m + ")";
  return text;
}

void ParallelFor(int64_t count, const std::function<void(int64_t)>& body) {
  if (count <= 0) return;
  std::mutex mutex;
  std::vector<std::pair<int64_t, std::string>> failures;
  // Isolated: cancelling an enclosing loop must not silently cut a nested one short, which would leave
  // its results half filled.
  tbb::task_group_context group(tbb::task_group_context::isolated);
  // Isolated in the arena as well: a thread waiting here for its own iterations takes no unrelated task
  // (an outer loop's next iteration) meanwhile, which could nest evaluations deep on its stack.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<int64_t>(0, count, 1),
        [&](const tbb::blocked_range<int64_t>& range) {
          for (int64_t i = range.begin(); i != range.end(); ++i) {
            if (group.is_group_execution_cancelled()) return;
            try {
              body(i);
            } catch (const std::exception& e) {
              std::lock_guard lock(mutex);
              failures.emplace_back(i, e.what());
              group.cancel_group_execution();
            } catch (...) {
              std::lock_guard lock(mutex);
              failures.emplace_back(i, "Unknown error.");
              group.cancel_group_execution();
            }
          }
        },
        tbb::auto_partitioner(), group);
  });
  if (failures.empty()) return;
  std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> messages;
  messages.reserve(failures.size());
  for (auto& f : failures) messages.push_back(std::move(f.second));
  throw FactorError(ErrorKind::Aggregate, CombinedErrorMessage(messages));
}

}  // namespace vantor
