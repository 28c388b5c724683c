#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capi_test_util.h"
#include "extension/qa_call_failures.h"

namespace vantor::capi {
namespace {

using vantor::testing::kQaCallFailures;
using vantor::testing::QaCallFailure;

const TestStream kPrices = Panel({
    {"A", kJan1, 1, 2},
    {"A", kJan1 + 1, 2, 2},
    {"A", kJan1 + 2, 4, 2},
    {"A", kJan1 + 3, 3, 2},
    {"B", kJan1, 10, 1},
    {"B", kJan1 + 1, 10, 1},
});

TEST(QaOperators, ComputedThroughTheCInterface) {
  Engine e;
  ASSERT_EQ(Load(e.h, kPrices), VN_SUCCESS) << e.LastError();
  Table r = Compute(e.h, R"j({"factors": ["TSSum($close, 2)", "TSZScore($close, 3)", "CSInv($open - 2)",
                                          "TSHighDay($close, 3)", "TSBbMiddle($close, $open)"]})j");
  ASSERT_EQ(r.columns.size(), 7u);
  EXPECT_EQ(r[2].values, (std::vector<double>{1, 3, 6, 7, 10, 20}));
  // The Qa forms of TSZScore and CSInv are the ones registered last.
  EXPECT_TRUE(std::isnan(r[3].values[0]));
  EXPECT_TRUE(std::isnan(r[3].values[5]));  // equal values: 0 / 0
  EXPECT_EQ(r[4].values[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(r[5].values, (std::vector<double>{1, 1, 1, 2, 1, 2}));
  // A's window is 2 on every row, B's 1.
  EXPECT_EQ(r[6].values, (std::vector<double>{1, 1.5, 3, 3.5, 10, 10}));
}

// Format errors give status 5, out-of-range errors status 1, each with its text.
TEST(QaOperators, ArgumentFailuresAndTheirStatus) {
  Engine e;
  TestStream t = TestStream::Of({Batch({Utf8("symbol", {"A", "A"}), Date32("dt", {kJan1, kJan1 + 1}),
                                        Float64("x", {1, 2}), Float64("y", {3, 4})})});
  ASSERT_EQ(Load(e.h, t), VN_SUCCESS) << e.LastError();
  for (const QaCallFailure& c : kQaCallFailures) {
    SCOPED_TRACE(c.expression);
    // The expressions hold no double quote or backslash, so they stand in the JSON text as they are.
    const std::string json = std::string(R"({"factors": ["$x", ")") + c.expression + "\"]}";
    ArrowArrayStream* out = reinterpret_cast<ArrowArrayStream*>(0x1);
    EXPECT_EQ(vn_compute_factors(e.h, json.c_str(), &out), c.format ? VN_FAILURE : VN_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(e.LastError(), c.message);
  }
}

}  // namespace
}  // namespace vantor::capi
