// The default rolling extension names through the C interface: every factory message with its
// status, and evaluation per instrument.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capi_test_util.h"

namespace vantor::capi {
namespace {

// Rows are interleaved on purpose. Grouped and sorted, A closes at 1, 2, 3 and b at 10, 20, with
// open constantly 1; the expected values further down follow that order.
const TestStream kTwoInstruments = Panel({
    {"b", kJan1 + 1, 20, 1},
    {"A", kJan1 + 2, 3, 1},
    {"b", kJan1, 10, 1},
    {"A", kJan1, 1, 1},
    {"A", kJan1 + 1, 2, 1},
});

// The expression is inserted without JSON escaping, so it must not contain double quotes or
// backslashes. String arguments within it use single quotes.
std::string FactorsJson(const std::string& expression) { return R"j({"factors": [")j" + expression + R"j("]})j"; }

// The status tells two kinds of refusal apart: a wrong number or kind of arguments gives
// VN_FAILURE, while a literal with an unacceptable value gives VN_INVALID_ARGUMENT.
TEST(DefaultRollingNames, FactoryMessagesAndStatus) {
  Engine e;
  ASSERT_EQ(Load(e.h, kTwoInstruments), VN_SUCCESS);
  const std::string window = "window must be > 0. (Parameter 'window')";
  // This text says QuantileDiff without the TS prefix used in expressions, and it covers a surplus
  // string argument as well as a wrong count.
  const std::string quantileCount = "QuantileDiff expects 2 or 3 expression args: QuantileDiff(x, window[, q]).";
  // Argument positions in the messages count from zero, so "argument 1" is the one after $close. A
  // constant expression such as 2 + 3 is not a literal and is refused. The count is checked before
  // the literals: TSRollingGap($close, $open) has the right count and fails only on the kind of
  // its window.
  const struct {
    const char* expression;
    int32_t status;
    std::string message;
  } cases[] = {
      {"TSRankSub($close, $open)", VN_FAILURE, "TSRankSub expects 3 expression args and 0 string args, got 2 expr and 0 string."},
      {"TSRankSub($close, $open, 0)", VN_INVALID_ARGUMENT, window},
      {"TSRankDiv($close)", VN_FAILURE, "TSRankDiv expects 3 expression args and 0 string args, got 1 expr and 0 string."},
      {"TSRankDiv($close, $open, -1)", VN_INVALID_ARGUMENT, window},
      {"TSVwap($close, $open)", VN_FAILURE, "TSVwap expects 3 expression args and 0 string args, got 2 expr and 0 string."},
      {"TSVwap($close, $open, 0)", VN_INVALID_ARGUMENT, window},
      {"TSIv($close, 5, 1)", VN_FAILURE, "TSIv expects 2 expression args and 0 string args, got 3 expr and 0 string."},
      {"TSIv($close, 0)", VN_INVALID_ARGUMENT, window},
      {"TSIv($close, -5)", VN_INVALID_ARGUMENT, window},
      {"TSIv($close, 2.5)", VN_INVALID_ARGUMENT, "Expected an integer, got 2.5. (Parameter 'v')"},
      {"TSIv($close, 2 + 3)", VN_FAILURE, "TSIv argument 1 must be a numeric literal."},
      {"TSIv($close, NaN)", VN_INVALID_ARGUMENT, "Value must be a finite number. (Parameter 'v')"},
      {"TSQuantileDiff($close)", VN_FAILURE, quantileCount},
      {"TSQuantileDiff($close, 20, 0.5, 1)", VN_FAILURE, quantileCount},
      {"TSQuantileDiff($close, 20, 'a')", VN_FAILURE, quantileCount},
      {"TSQuantileDiff($close, 0)", VN_INVALID_ARGUMENT, window},
      {"TSQuantileDiff($close, 20, 1.5)", VN_INVALID_ARGUMENT, "q must be in [0, 1]. (Parameter 'q')"},
      {"TSQuantileDiff($close, 20, -0.1)", VN_INVALID_ARGUMENT, "q must be in [0, 1]. (Parameter 'q')"},
      {"TSQuantileDiff($close, 20, Inf)", VN_INVALID_ARGUMENT, "Value must be a finite number. (Parameter 'v')"},
      {"TSQuantileDiff($close, 20, $open)", VN_FAILURE, "TSQuantileDiff argument 2 must be a numeric literal."},
      // The window is checked before the quantile.
      {"TSQuantileDiff($close, 0, 1.5)", VN_INVALID_ARGUMENT, window},
      {"TSSnr($close)", VN_FAILURE, "TSSnr expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      {"TSSnr($close, 0)", VN_INVALID_ARGUMENT, window},
      {"TSRollingGap($close, $open)", VN_FAILURE, "TSRollingGap argument 1 must be a numeric literal."},
      {"TSRollingGap($close, 0)", VN_INVALID_ARGUMENT, window},
      {"TSAutoCorr($close, 3, 3)", VN_FAILURE, "TSAutoCorr expects 2 expression args and 0 string args, got 3 expr and 0 string."},
      {"TSAutoCorr($close, 0)", VN_INVALID_ARGUMENT, window},
      {"TSXyRsquare($close, 3)", VN_FAILURE, "TSXyRsquare expects 3 expression args and 0 string args, got 2 expr and 0 string."},
      {"TSXyRsquare($close, $open, 0)", VN_INVALID_ARGUMENT, window},
      {"TSBias($close, 'x')", VN_FAILURE, "TSBias expects 2 expression args and 0 string args, got 1 expr and 1 string."},
      {"TSBias($close, 0)", VN_INVALID_ARGUMENT, window},
      {"TSMar($close)", VN_FAILURE, "TSMar expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      {"TSMar($close, 0)", VN_INVALID_ARGUMENT, "timeperiod must be > 0. (Parameter 'timeperiod')"},
      {"TSMar($close, 1.5)", VN_INVALID_ARGUMENT, "Expected an integer, got 1.5. (Parameter 'v')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    ArrowArrayStream* out = nullptr;
    // The temporary string from FactorsJson lives until the end of the full expression, so its
    // pointer stays valid throughout the call.
    EXPECT_EQ(vn_compute_factors(e.h, FactorsJson(c.expression).c_str(), &out), c.status);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(e.LastError(), c.message);
  }
}

TEST(DefaultRollingNames, EvaluatePerInstrument) {
  Engine e;
  ASSERT_EQ(Load(e.h, kTwoInstruments), VN_SUCCESS);
  // A window a hair away from 2 is accepted as an integer, whereas 2.5 is refused above. A window
  // of 1e10 is accepted too, and with so few rows its result is NaN throughout.
  Table r = Compute(e.h, R"j({"factors": ["TSRollingGap($close, 2)", "TSRankSub($close, $open, 2.0000000000001)",
                                         "TSIv($close, 1e10)", "TSQuantileDiff($close, 1, 1)", "TSMar($close, 1)"]})j");
  ASSERT_EQ(r.columns.size(), 7u);
  EXPECT_EQ(r[1].texts, (std::vector<std::string>{"A", "A", "A", "b", "b"}));
  const double n = std::nan("");
  // One list per factor, A's three rows first and then b's two. Windows must not cross
  // instruments: the gap for b is NaN and then 20 - 10 = 10, never 10 - 3 = 7 against A's last
  // close. For TSMar, A's returns are 2 / 1 - 1 = 1 and 3 / 2 - 1 = 0.5, which appear negated.
  const std::vector<std::vector<double>> expected = {
      {n, 1, 1, n, 10},
      // Open ties across the window: its rank is 1.5, the rising close ranks 2.
      {n, 0.5, 0.5, n, 0.5},
      {n, n, n, n, n},
      {n, 1, 1, n, 10},
      // One-row means equal the value, so every sign is -1: minus the return.
      {n, -1, -0.5, n, -1},
  };
  for (size_t k = 0; k < expected.size(); ++k) {
    // The size is asserted first because the loop below indexes both vectors without a bounds
    // check.
    ASSERT_EQ(r[2 + k].values.size(), expected[k].size()) << k;
    for (size_t i = 0; i < expected[k].size(); ++i) {
      // NaN never equals itself, so an expected NaN needs its own test instead of EXPECT_EQ.
      if (std::isnan(expected[k][i]))
        EXPECT_TRUE(std::isnan(r[2 + k].values[i])) << k << " row " << i;
      else
        EXPECT_EQ(r[2 + k].values[i], expected[k][i]) << k << " row " << i;
    }
  }
}

}  // namespace
}  // namespace vantor::capi
