#include <gtest/gtest.h>

#include "core/factor_engine.h"
#include "native/arrow_session_runner.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::ExpectError;
using Plan = ArrowSessionRunner::ComputedFieldPlan;

std::vector<Plan> Plans(const std::vector<std::pair<std::string, std::string>>& fields) {
  static FactorEngine engine(nullptr);
  std::vector<Plan> plans;
  for (const auto& [name, expression] : fields) plans.push_back(Plan{name, expression, engine.Compile(expression)});
  return plans;
}

std::vector<std::string> Order(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string> names;
  for (const Plan& p : ArrowSessionRunner::OrderComputedFieldPlans(Plans(fields))) names.push_back(p.Name);
  return names;
}

// First in, first out: fields without pending dependencies keep their input order, and a field joins the
// end of the queue once its last dependency is out.
TEST(OrderComputedFieldPlans, KahnFirstInFirstOut) {
  EXPECT_EQ(Order({{"x", "$close"}, {"c", "$a + $B"}, {"a", "$close"}, {"b", "$A * 2"}, {"y", "$open"}}),
            (std::vector<std::string>{"x", "a", "y", "b", "c"}));
  EXPECT_EQ(Order({{"b", "$a + 1"}, {"a", "$close * 2"}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Order({{"p", "$close"}, {"q", "$open"}}), (std::vector<std::string>{"p", "q"}));
}

TEST(OrderComputedFieldPlans, SelfReferenceAndCycles) {
  ExpectError([] { Order({{"x", "$y"}, {"y", "$X"}}); }, ErrorKind::InvalidOperation,
              "Computed fields dependency cycle detected.");
  ExpectError([] { Order({{"z", "$close"}, {"x", "$X + 1"}}); }, ErrorKind::InvalidOperation,
              "Computed field 'x' cannot reference itself.");
  // A cycle away from the first fields still leaves them unordered.
  ExpectError([] { Order({{"a", "$close"}, {"b", "$c"}, {"c", "$b + $a"}}); }, ErrorKind::InvalidOperation,
              "Computed fields dependency cycle detected.");
}

}  // namespace
}  // namespace vantor
