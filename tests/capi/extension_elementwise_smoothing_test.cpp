// The element-wise, smoothing and shape extension names as a host meets them: registered at engine
// creation, their refusals with message and status, and a field read by name ordering computed fields.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capi_test_util.h"

namespace vantor::capi {
namespace {

// A single instrument with closes 1, 3, 6 and opens 2, 2, 7; the worked values below build on
// these.
const TestStream kRows = Panel({{"A", kJan1, 1, 2}, {"A", kJan1 + 1, 3, 2}, {"A", kJan1 + 2, 6, 7}});

// Result of one factor call: the message is filled only on failure and the values only on success.
struct Outcome {
  int32_t status;
  std::string message;
  std::vector<double> values;
};

// Runs one expression and returns plain copies, so that callers handle neither streams nor
// borrowed text. The expression goes into the JSON unescaped and must not contain double quotes or
// backslashes.
Outcome RunFactor(vn_engine_handle h, const std::string& factor) {
  const std::string json = "{\"factors\": [\"" + factor + "\"]}";
  ArrowArrayStream* out = nullptr;
  Outcome o{vn_compute_factors(h, json.c_str(), &out), "", {}};
  if (o.status != VN_SUCCESS) {
    // Copied into a string at once, because the engine's own text is only good until the next
    // working call on that handle.
    o.message = vn_get_last_error(h);
    return o;
  }
  // The rows are copied out before the stream is released on the next line.
  Table t = ReadAll(out);
  vn_release_array_stream(out);
  // Date, instrument and one factor make three columns. With any other shape the values stay
  // empty, and the comparisons made by the callers fail.
  if (t.columns.size() == 3) o.values = t[2].values;
  return o;
}

TEST(ElementwiseSmoothingExtensions, RefusalsWithTheirStatus) {
  struct Refusal {
    const char* factor;
    int32_t status;
    const char* message;
  };
  // Checks run in stages: argument count and kind, then whether constants are literals, then their
  // values. The first two give VN_FAILURE, the last VN_INVALID_ARGUMENT. Values are examined from
  // left to right, so TSDoubleSma($close, 0, -1) complains about fast, and slow is reported only
  // once fast is valid. The normalised field name loses its "$" but keeps its case, hence
  // 'Volume'.
  const Refusal cases[] = {
      {"CSClip($close, 1)", VN_FAILURE, "CSClip expects 3 expression args and 0 string args, got 2 expr and 0 string."},
      {"CSFillNa($close)", VN_FAILURE, "CSFillNa expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      {"CSExtFeature($close)", VN_FAILURE,
       "CSExtFeature expects 0 expression args and 1 string args, got 1 expr and 0 string."},
      {"CSExtFeature('a', 'b')", VN_FAILURE,
       "CSExtFeature expects 0 expression args and 1 string args, got 0 expr and 2 string."},
      {"TSLogRet($close, 1)", VN_FAILURE, "TSLogRet expects 1 expression args and 0 string args, got 2 expr and 0 string."},
      {"TSPctSigmoid($close, $open)", VN_FAILURE,
       "TSPctSigmoid expects 1 expression args and 0 string args, got 2 expr and 0 string."},
      {"CSSin($close, 1)", VN_FAILURE, "CSSin expects 1 expression args and 0 string args, got 2 expr and 0 string."},
      {"CSCos($close, 1)", VN_FAILURE, "CSCos expects 1 expression args and 0 string args, got 2 expr and 0 string."},
      {"CSTan($close, 1)", VN_FAILURE, "CSTan expects 1 expression args and 0 string args, got 2 expr and 0 string."},
      {"CSExp($close, 1)", VN_FAILURE, "CSExp expects 1 expression args and 0 string args, got 2 expr and 0 string."},
      {"CSTanh('close')", VN_FAILURE, "CSTanh expects 1 expression args and 0 string args, got 0 expr and 1 string."},
      {"TSUltimateSmooth($close)", VN_FAILURE,
       "TSUltimateSmooth expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      {"TSDoubleSma($close, 3)", VN_FAILURE,
       "TSDoubleSma expects 3 expression args and 0 string args, got 2 expr and 0 string."},
      {"TSKdjJ($close, 9)", VN_FAILURE, "TSKdjJ expects 3 expression args and 0 string args, got 2 expr and 0 string."},
      {"TSMode($close)", VN_FAILURE, "TSMode expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      {"TSRollingArgMax($close, 2, 3)", VN_FAILURE,
       "TSRollingArgMax expects 2 expression args and 0 string args, got 3 expr and 0 string."},
      {"TSDeriv2($close, 'w')", VN_FAILURE,
       "TSDeriv2 expects 2 expression args and 0 string args, got 1 expr and 1 string."},
      // Constants must be numeric literals.
      {"TSMode($close, 2 + 3)", VN_FAILURE, "TSMode argument 1 must be a numeric literal."},
      {"TSDoubleSma($close, 3, $open)", VN_FAILURE, "TSDoubleSma argument 2 must be a numeric literal."},
      {"TSKdjJ($close, 9, $open)", VN_FAILURE, "TSKdjJ argument 2 must be a numeric literal."},
      {"TSUltimateSmooth($close, $open)", VN_FAILURE, "TSUltimateSmooth argument 1 must be a numeric literal."},
      // Literals out of range, not integers or not finite.
      {"TSMode($close, 0)", VN_INVALID_ARGUMENT, "window must be > 0. (Parameter 'window')"},
      {"TSRollingArgMax($close, -5)", VN_INVALID_ARGUMENT, "window must be > 0. (Parameter 'window')"},
      {"TSDeriv2($close, -1e10)", VN_INVALID_ARGUMENT, "window must be > 0. (Parameter 'window')"},
      {"TSDeriv2($close, 2.5)", VN_INVALID_ARGUMENT, "Expected an integer, got 2.5. (Parameter 'v')"},
      {"TSMode($close, NaN)", VN_INVALID_ARGUMENT, "Value must be a finite number. (Parameter 'v')"},
      {"TSDoubleSma($close, 0, -1)", VN_INVALID_ARGUMENT, "fast must be > 0. (Parameter 'fast')"},
      {"TSDoubleSma($close, 5, -1)", VN_INVALID_ARGUMENT, "slow must be > 0. (Parameter 'slow')"},
      {"TSKdjJ($close, 0, -1)", VN_INVALID_ARGUMENT, "slow must be > 0. (Parameter 'slow')"},
      {"TSKdjJ($close, 9, -1)", VN_INVALID_ARGUMENT, "com must be >= 0. (Parameter 'com')"},
      {"TSKdjJ($close, 9, Inf)", VN_INVALID_ARGUMENT, "Value must be a finite number. (Parameter 'v')"},
      {"TSUltimateSmooth($close, 0)", VN_INVALID_ARGUMENT, "period must be > 0. (Parameter 'period')"},
      {"TSUltimateSmooth($close, -0.5)", VN_INVALID_ARGUMENT, "period must be > 0. (Parameter 'period')"},
      {"CSExtFeature(' ')", VN_INVALID_ARGUMENT, "Field cannot be empty. (Parameter 'field')"},
      // A field the instrument lacks fails at evaluation, quoting the normalised name.
      {"CSExtFeature('$Volume')", VN_FAILURE, "Field 'Volume' not found."},
  };
  Engine e;
  ASSERT_EQ(Load(e.h, kRows), VN_SUCCESS) << e.LastError();
  // One engine serves the whole table, so each message must replace the one left by the case
  // before it.
  for (const Refusal& c : cases) {
    const Outcome o = RunFactor(e.h, c.factor);
    EXPECT_EQ(o.status, c.status) << c.factor;
    EXPECT_EQ(o.message, c.message) << c.factor;
  }
}

TEST(ElementwiseSmoothingExtensions, AcceptedForms) {
  Engine e;
  ASSERT_EQ(Load(e.h, kRows), VN_SUCCESS) << e.LastError();
  // These sit just inside the limits tested above: the smoothing period may be fractional, com may
  // be 0, and a window may miss an integer by a tiny amount. TSDoubleSma also takes a fast length
  // above the slow one, here 20 against 5.
  const char* accepted[] = {"TSUltimateSmooth($close, 0.5)", "TSKdjJ($close, 9, 0)", "TSMode($close, 2.0000000000001)",
                            "TSDoubleSma($close, 20, 5)", "TSDeriv2($close, 1e10)"};
  for (const char* factor : accepted) EXPECT_EQ(RunFactor(e.h, factor).status, VN_SUCCESS) << factor;
  // The bounds may be a constant or a series. Closes 1, 3, 6 held between 2 and the opens 2, 2, 7
  // give 2, 2, 6.
  EXPECT_EQ(RunFactor(e.h, "CSClip($close, 2, $open)").values, (std::vector<double>{2, 2, 6}));
  // '$CLOSE' finds the close column regardless of case. On the last row the close is 6 and the
  // window of opens is 2, 7 with its maximum on the newest row, which contributes 1: 6 + 1 = 7.
  EXPECT_EQ(RunFactor(e.h, "CSExtFeature('$CLOSE') + TSRollingArgMax($open, 2)").values[2], 7);
  const Outcome mode = RunFactor(e.h, "TSMode($open, 2)");
  ASSERT_EQ(mode.values.size(), 3u);
  // The first row has only one value for a window of two, so the result is NaN; the second sees 2
  // and 2, whose mode is 2.
  EXPECT_TRUE(std::isnan(mode.values[0]));
  EXPECT_EQ(mode.values[1], 2);
}

// y reads x by name and comes first in the document: the name alone orders it after x.
TEST(ElementwiseSmoothingExtensions, FieldReadByNameOrdersComputedFields) {
  Engine e;
  ASSERT_EQ(Load(e.h, kRows, R"j({"computedFields": {"y": "CSExtFeature('x') * 2", "x": "$close + 1"}})j"), VN_SUCCESS)
      << e.LastError();
  // x is 2, 4, 7 and y doubles it. These values can only appear if x was computed before y.
  EXPECT_EQ(RunFactor(e.h, "$y").values, (std::vector<double>{4, 8, 14}));
  // Here x reads y through a quoted name and y reads x through "$x". Both forms count as
  // dependencies, so the load is refused instead of evaluating either field.
  EXPECT_EQ(Load(e.h, kRows, R"j({"computedFields": {"x": "CSExtFeature('y')", "y": "$x"}})j"), VN_FAILURE);
  EXPECT_EQ(e.LastError(), "Computed fields dependency cycle detected.");
}

}  // namespace
}  // namespace vantor::capi
