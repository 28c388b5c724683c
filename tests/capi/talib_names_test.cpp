// The 54 TA-Lib names through the C interface on a two-instrument panel: every name computes in one call,
// each instrument gets its own results (the shared runs never cross instruments), and the statuses of
// compile-time and evaluation-time failures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capi_test_util.h"

namespace vantor::capi {
namespace {

// Rows taken from the top of each reference file, for inputs and expected values alike, so row r
// of one belongs to row r of the other. Comparing only this prefix works because these indicators
// compute a row from that row and earlier ones.
constexpr size_t kRows = 80;

// Splits the first line into header and returns at most kRows of the lines after it. A file that
// cannot be opened records a test failure but does not stop here: header stays as passed in and
// the result is empty.
std::vector<std::vector<std::string>> ReadRows(const std::string& path, std::vector<std::string>& header) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  // Plain comma splitting with no support for quoted cells. An empty cell in the middle is kept,
  // so "1,,3" gives three cells, but nothing is added after a trailing comma, so "1,2," gives two.
  auto split = [](const std::string& l) {
    std::vector<std::string> cells;
    std::stringstream s(l);
    for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
    return cells;
  };
  if (std::getline(in, line)) header = split(line);
  while (std::getline(in, line) && rows.size() < kRows) rows.push_back(split(line));
  return rows;
}

// Finds the column by its header name, so the order of columns in a reference file does not
// matter, then parses that cell of each row ReadRows returned.
std::vector<double> Column(const std::string& path, const std::string& name) {
  std::vector<std::string> header;
  auto rows = ReadRows(path, header);
  size_t c = 0;
  while (c < header.size() && header[c] != name) ++c;
  // An unknown name leaves c equal to header.size(). The expectation only records this with the
  // path and name; the checked at() below then throws on a row that has no such cell instead of
  // reading past its end.
  EXPECT_LT(c, header.size()) << path << " " << name;
  std::vector<double> v;
  // strtod turns the text "nan" into a NaN, which Close later pairs with a NaN result.
  for (const auto& r : rows) v.push_back(std::strtod(r.at(c).c_str(), nullptr));
  return v;
}

const std::string kData = VN_TEST_DATA_DIR;

// Instruments A and B carry the same first rows of the reference bars in separate buffers.
TestStream Bars() {
  std::vector<std::optional<std::string>> symbols;
  std::vector<std::optional<int32_t>> days;
  // Slot k here, in names and in values is the same field, 0 for open up to 4 for volume. The
  // batch below picks the slots by number, so a new order has to be applied in all of these
  // places.
  std::vector<std::optional<double>> cols[5];
  const char* names[5] = {"open", "high", "low", "close", "volume"};
  std::vector<double> values[5];
  for (int k = 0; k < 5; ++k) values[k] = Column(kData + "/talib/inputs.csv", names[k]);
  // All rows of A come before those of B: rows 0 to 79 are A and 80 to 159 are B. The comparison
  // in AllFiftyFourInOneCall depends on this layout.
  for (const char* s : {"A", "B"}) {
    for (size_t r = 0; r < kRows; ++r) {
      symbols.push_back(s);
      // The dates restart for each symbol, so both instruments cover the same days and a (symbol,
      // dt) pair occurs once.
      days.push_back(kJan1 + static_cast<int32_t>(r));
      // values[k][r] is not bounds-checked, so inputs.csv must supply at least kRows data rows.
      for (int k = 0; k < 5; ++k) cols[k].push_back(values[k][r]);
    }
  }
  return TestStream::Of({Batch({Utf8("symbol", symbols), Date32("dt", days), Float64("open", cols[0]),
                                Float64("high", cols[1]), Float64("low", cols[2]), Float64("close", cols[3]),
                                Float64("volume", cols[4])})});
}

// Ties one expression to the file and header name that hold its expected values. Names that come
// from one multi-output function share a file and differ in the column, as the three MACD entries
// do.
struct NameCase {
  // Pasted into the JSON request without escaping, so it must not contain a double quote or a
  // backslash.
  const char* expression;
  const char* file;  // under tests/data
  const char* column;
};

// Defaults everywhere: the reference file of each name's default parameters.
const NameCase kCases[] = {
    {"TSAtr($high, $low, $close)", "talib/golden/ATR__default__base.csv", "outReal"},
    {"TSMama($close)", "talib/golden/MAMA__default__base.csv", "outMAMA"},
    {"TSFama($close)", "talib/golden/MAMA__default__base.csv", "outFAMA"},
    {"TSRsi($close)", "talib/golden/RSI__default__base.csv", "outReal"},
    {"TSAd($high, $low, $close, $volume)", "talib_compat/AD__none.csv", "base"},
    {"TSAdOsc($high, $low, $close, $volume)", "talib_compat/ADOSC__3_10.csv", "base"},
    {"TSObv($close, $volume)", "talib/golden/OBV__default__base.csv", "outReal"},
    {"TSMfi($high, $low, $close, $volume)", "talib/golden/MFI__default__base.csv", "outReal"},
    {"TSMom($close)", "talib/golden/MOM__default__base.csv", "outReal"},
    {"TSRoc($close)", "talib/golden/ROC__default__base.csv", "outReal"},
    {"TSTrix($close)", "talib/golden/TRIX__default__base.csv", "outReal"},
    {"TSMacd($close)", "talib/golden/MACD__default__base.csv", "outMACD"},
    {"TSMacdSig($close)", "talib/golden/MACD__default__base.csv", "outMACDSignal"},
    {"TSMacdHist($close)", "talib/golden/MACD__default__base.csv", "outMACDHist"},
    {"TSAdx($high, $low, $close)", "talib_compat/ADX__14.csv", "base"},
    {"TSCci($high, $low, $close)", "talib/golden/CCI__default__base.csv", "outReal"},
    {"TSDx($high, $low, $close)", "talib_compat/DX__14.csv", "base"},
    {"TSPlusDi($high, $low, $close)", "talib_compat/PLUS_DI__14.csv", "base"},
    {"TSMinusDi($high, $low, $close)", "talib_compat/MINUS_DI__14.csv", "base"},
    {"TSPlusDm($high, $low)", "talib_compat/PLUS_DM__14.csv", "base"},
    {"TSMinusDm($high, $low)", "talib_compat/MINUS_DM__14.csv", "base"},
    {"TSTrange($high, $low, $close)", "talib/golden/TRANGE__default__base.csv", "outReal"},
    {"TSBeta($high, $low)", "talib_compat/BETA__5.csv", "base"},
    {"TSCorrel($high, $low)", "talib_compat/CORREL__30.csv", "base"},
    {"TSLinReg($close)", "talib/golden/LINEARREG__default__base.csv", "outReal"},
    {"TSLinRegAngle($close)", "talib/golden/LINEARREG_ANGLE__default__base.csv", "outReal"},
    {"TSLinRegInt($close)", "talib/golden/LINEARREG_INTERCEPT__default__base.csv", "outReal"},
    {"TSLinRegSlope($close)", "talib/golden/LINEARREG_SLOPE__default__base.csv", "outReal"},
    {"TSStdDev($close)", "talib_compat/STDDEV__5_1.csv", "base"},
    {"TSTaVar($close)", "talib_compat/VAR__5.csv", "base"},
    {"TSBop($open, $high, $low, $close)", "talib/golden/BOP__default__base.csv", "outReal"},
    {"TSTrima($close)", "talib/golden/TRIMA__default__base.csv", "outReal"},
    {"TSTema($close)", "talib/golden/TEMA__default__base.csv", "outReal"},
    {"TSBbUp($close)", "talib/golden/BBANDS__default__base.csv", "outRealUpperBand"},
    {"TSBbMid($close)", "talib/golden/BBANDS__default__base.csv", "outRealMiddleBand"},
    {"TSBbLow($close)", "talib/golden/BBANDS__default__base.csv", "outRealLowerBand"},
    {"TSSar($high, $low)", "talib_compat/SAR__0.02_0.2.csv", "base"},
    {"TSSarExt($high, $low)", "talib/golden/SAREXT__allzero__base.csv", "outReal"},
    {"TSTaWma($close)", "talib/golden/WMA__default__base.csv", "outReal"},
    {"TSDema($close)", "talib/golden/DEMA__default__base.csv", "outReal"},
    {"TSKama($close)", "talib/golden/KAMA__default__base.csv", "outReal"},
    {"TSMidPoint($close)", "talib_compat/MIDPOINT__14.csv", "base"},
    {"TSMidPrice($high, $low)", "talib_compat/MIDPRICE__14.csv", "base"},
    {"TSTsf($close)", "talib/golden/TSF__default__base.csv", "outReal"},
    {"TSApo($close)", "talib/golden/APO__default__base.csv", "outReal"},
    {"TSCmo($close)", "talib/golden/CMO__default__base.csv", "outReal"},
    {"TSPpo($close)", "talib/golden/PPO__default__base.csv", "outReal"},
    {"TSRocP($close)", "talib/golden/ROCP__default__base.csv", "outReal"},
    {"TSRocR($close)", "talib/golden/ROCR__default__base.csv", "outReal"},
    {"TSAroonUp($high, $low)", "talib/golden/AROON__default__base.csv", "outAroonUp"},
    {"TSAroonDown($high, $low)", "talib/golden/AROON__default__base.csv", "outAroonDown"},
    {"TSAroonOsc($high, $low)", "talib/golden/AROONOSC__default__base.csv", "outReal"},
    {"TSStochK($high, $low, $close)", "talib/golden/STOCH__default__base.csv", "outSlowK"},
    {"TSStochD($high, $low, $close)", "talib/golden/STOCH__default__base.csv", "outSlowD"},
};
// Pins the table to the full set of names: dropping or adding an entry stops the build until the
// count is changed on purpose.
static_assert(std::size(kCases) == 54);

// Accepts a difference within 1e-12, absolute or relative to the larger magnitude. The absolute
// part serves values near zero, where a relative bound shrinks to nothing; for values around 1e6
// the relative part allows about 1e-6.
bool Close(double a, double b) {
  // NaN marks rows without a value and must appear on both sides. Without this line each such row
  // would fail, since a comparison with NaN is false.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  const double d = std::fabs(a - b);
  return d <= 1e-12 || d <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

// Sends the whole table as one request and compares each result column with its reference, once
// per instrument.
TEST(TalibNames, AllFiftyFourInOneCall) {
  Engine e;
  ASSERT_EQ(Load(e.h, Bars()), VN_SUCCESS) << e.LastError();
  std::string json = R"({"factors": [)";
  // The separator goes in front of each entry except the first, which keeps a trailing comma out
  // of the JSON array.
  for (size_t i = 0; i < std::size(kCases); ++i) json += std::string(i ? ", \"" : "\"") + kCases[i].expression + "\"";
  json += "]}";
  Table t = Compute(e.h, json.c_str());
  // 2 leading columns plus 54 factors make 56. Checked fatally because the loop below indexes t[2
  // + i].
  ASSERT_EQ(t.columns.size(), 2 + std::size(kCases));
  ASSERT_EQ(t.Rows(), static_cast<int64_t>(2 * kRows));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const std::vector<double> want = Column(kData + "/" + kCases[i].file, kCases[i].column);
    // Factors come back in request order after the two leading columns, so entry i of kCases is
    // column 2 + i.
    const std::vector<double>& got = t[2 + i].values;
    int bad = 0;
    // Row 80, the first of B, is compared with reference row 0 again. State carried over from A
    // would show up in B's first rows. At most two mismatches per name are printed.
    for (size_t r = 0; r < 2 * kRows; ++r)
      if (!Close(got[r], want[r % kRows]) && ++bad <= 2)
        ADD_FAILURE() << kCases[i].expression << " row " << r << ": " << got[r] << " vs " << want[r % kRows];
  }
}

// Checks the status and the exact message for each rejected expression. Wrong argument counts,
// non-literal parameters and refusals by TA-Lib itself give 5; parameter values rejected before
// TA-Lib runs give 1.
TEST(TalibNames, StatusesOfTheFailures) {
  Engine e;
  ASSERT_EQ(Load(e.h, Bars()), VN_SUCCESS);
  const struct {
    const char* expression;
    int32_t status;
    const char* error;
  } cases[] = {
      {"TSRsi($close, 14, 2)", 5, "TSRsi expects 1..2 expression args and 0 string args, got 3 expr and 0 string."},
      {"TSRsi($close, $open)", 5, "TSRsi argument 1 must be a numeric literal."},
      {"TSRsi($close, 0)", 1, "timeperiod must be > 0. (Parameter 'timeperiod')"},
      {"TSRsi($close, 2.5)", 1, "Expected an integer, got 2.5. (Parameter 'v')"},
      {"TSBbUp($close, 5, 2, 2, 9)", 1, "Unsupported MA type code: 9. (Parameter 'matype')"},
      {"TSMama($close, 0.5, 0)", 1, "fastlimit and slowlimit must be > 0. (Parameter 'ctx')"},
      {"TSAd($high, $low, $close)", 5, "TSAd expects 4 expression args and 0 string args, got 3 expr and 0 string."},
      // Two bad parameters: counts, then positions in order, then the combined limit check.
      {"TSMama($close, -1, NaN)", 1, "Value must be a finite number. (Parameter 'v')"},
      {"TSBbUp($close, 0, NaN)", 1, "timeperiod must be > 0. (Parameter 'timeperiod')"},
      {"TSApo($close, 1, 1, 9)", 1, "Unsupported MA type code: 9. (Parameter 'matype')"},
      {"TSStochK($high, $low, $close, 0, 0, 9, 0, 9)", 1, "fastk must be > 0. (Parameter 'fastk')"},
      {"TSStochD($high, $low, $close, 5, 3, 0, 3, -1)", 1, "Unsupported MA type code: -1. (Parameter 'slowd_matype')"},
      // A finite deviation outside TA-Lib's range passes the build and fails in TA-Lib.
      {"TSBbUp($close, 5, -3.5e37)", 5, "TALib TSBbUp failed with code BadParam."},
  };
  for (const auto& c : cases) {
    // Starts null for each case so that the check after the call shows a failed request hands out
    // no stream.
    ArrowArrayStream* out = nullptr;
    const std::string json = std::string(R"({"factors": [")") + c.expression + "\"]}";
    EXPECT_EQ(vn_compute_factors(e.h, json.c_str(), &out), c.status) << c.expression;
    EXPECT_EQ(e.LastError(), c.error);
    EXPECT_EQ(out, nullptr);
  }
  // TA-Lib refusing a period: an invalid operation at evaluation, status 5.
  ArrowArrayStream* out = nullptr;
  // The j delimiter is needed because the expression contains a parenthesis followed by a quote,
  // which would end a plain raw string early. Period 1 passes the "must be > 0" check that stops 0
  // with status 1, so the refusal comes later.
  const int32_t status = vn_compute_factors(e.h, R"j({"factors": ["TSRsi($close, 1)"]})j", &out);
  EXPECT_EQ(status, 5);
  EXPECT_EQ(e.LastError(), "TALib TSRsi failed with code BadParam.");
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace vantor::capi
