#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capi_test_util.h"

namespace vantor::capi {
namespace {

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

TEST(QaOperators, ArgumentFailuresAndTheirStatus) {
  Engine e;
  ASSERT_EQ(Load(e.h, kPrices), VN_SUCCESS) << e.LastError();
  struct Case {
    const char* factor;
    int32_t status;
    const char* message;
  };
  const Case cases[] = {
      {"TSSum($close, 5, 1)", VN_FAILURE, "TSSum expects 1 or 2 expression args: TSSum(x[, p])."},
      {"TSSum($close, $open)", VN_FAILURE, "TSSum argument 1 must be a numeric literal."},
      {"TSMax($close, 'a')", VN_FAILURE, "TSMax expects 1 or 2 expression args: TSMax(x[, p])."},
      {"CSMaxN($close)", VN_FAILURE, "CSMaxN expects 2 or 3 expression args."},
      {"TSArgMax($close)", VN_FAILURE, "TSArgMax expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      {"TSQuantile($close)", VN_FAILURE,
       "TSQuantile expects 2 or 3 expression args: TSQuantile(x, p_or_q[, q_or_p])."},
      {"TSSum($close, 0)", VN_INVALID_ARGUMENT, "p must be > 0. (Parameter 'p')"},
      {"TSSum($close, 2.5)", VN_INVALID_ARGUMENT, "Expected an integer, got 2.5. (Parameter 'v')"},
      {"TSVar($close, 5, -1)", VN_INVALID_ARGUMENT, "ddof must be >= 0. (Parameter 'ddof')"},
      {"TSQuantile($close, 0.5, 1)", VN_INVALID_ARGUMENT, "p must be > 0. (Parameter 'p')"},
      {"TSQuantile($close, 5, 1.5)", VN_INVALID_ARGUMENT, "q must be in [0, 1]. (Parameter 'q')"},
      {"TSPercentile($close, 1.5)", VN_INVALID_ARGUMENT, "q must be in [0, 1]. (Parameter 'q')"},
      {"TSSma($close, 0, 1)", VN_INVALID_ARGUMENT, "m must be non-zero. (Parameter 'm2')"},
      {"TSSma($close, 1, 3)", VN_INVALID_ARGUMENT, "n/m must be in (0, 1]. (Parameter 'alpha')"},
      {"TSMacdCompat($close, 0)", VN_INVALID_ARGUMENT, "short_window must be > 0. (Parameter 'short_window')"},
      {"TSMacdCompat($close, 3, 0)", VN_INVALID_ARGUMENT, "long_window must be > 0. (Parameter 'long_window')"},
      {"TSRsiCompat($close, -2)", VN_INVALID_ARGUMENT, "window must be > 0. (Parameter 'window')"},
      {"TSSequence(0)", VN_INVALID_ARGUMENT, "n must be > 0. (Parameter 'n')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    const std::string json = std::string(R"({"factors": ["$close", ")") + c.factor + "\"]}";
    ArrowArrayStream* out = reinterpret_cast<ArrowArrayStream*>(0x1);
    EXPECT_EQ(vn_compute_factors(e.h, json.c_str(), &out), c.status);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(e.LastError(), c.message);
  }
}

}  // namespace
}  // namespace vantor::capi
