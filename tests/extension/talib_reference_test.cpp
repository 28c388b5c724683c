// The layer against the reference outputs of the real library: every golden case (return code, begin
// index, count and values), every tabulated lookback and every tabulated return code.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "extension/talib/ta_layer.h"

namespace vantor::talib {
namespace {

const std::string kDir = std::string(VN_TEST_DATA_DIR) + "/talib/";

// Keeps empty fields, so "a,,b" yields "a", "" and "b". An empty input yields no parts at all.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) parts.push_back(cur);
  // getline reports no final field when the text ends in the separator, so "a,b," would come back
  // as two parts. The extra empty part makes it three and keeps fields lined up with the header
  // when the last cell of a row is blank.
  if (!s.empty() && s.back() == sep) parts.emplace_back();
  return parts;
}

// Rows of a CSV file as header-keyed fields.
std::vector<std::map<std::string, std::string>> ReadCsv(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> header = Split(line, ',');
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> f = Split(line, ',');
    std::map<std::string, std::string> row;
    // A row shorter than the header simply lacks the trailing keys, and a later at() on such a key
    // throws. Fields beyond the header are dropped.
    for (size_t i = 0; i < header.size() && i < f.size(); ++i) row[header[i]] = f[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

double Num(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Parallel columns: index i is the same bar in all five vectors. The runners pass their raw data
// pointers on, so the lengths have to stay equal.
struct Bars {
  std::vector<double> open, high, low, close, volume;
};

// Loads an input set once and keeps it for the life of the process. "base" is the whole of
// inputs.csv, "short" followed by a number is that many leading rows of the same file, and another
// name x is read from inputs_x.csv. References stay valid while the cache grows, because inserting
// into a std::map does not move existing elements.
const Bars& Variant(const std::string& variant) {
  static std::map<std::string, Bars> cache;
  auto it = cache.find(variant);
  if (it != cache.end()) return it->second;
  std::string file = "inputs.csv";
  size_t limit = SIZE_MAX;
  if (variant.rfind("short", 0) == 0) {
    // The text after the five letters of "short" must begin with a number, otherwise stoul throws.
    // For example, "short50" gives a limit of 50.
    limit = std::stoul(variant.substr(5));
  } else if (variant != "base") {
    file = "inputs_" + variant + ".csv";
  }
  Bars b;
  for (const auto& r : ReadCsv(kDir + file)) {
    // Tested before the row is appended, so a limit of 0 gives empty columns and a limit larger
    // than the file takes every row.
    if (b.close.size() == limit) break;
    b.open.push_back(Num(r.at("open")));
    b.high.push_back(Num(r.at("high")));
    b.low.push_back(Num(r.at("low")));
    b.close.push_back(Num(r.at("close")));
    b.volume.push_back(Num(r.at("volume")));
  }
  return cache.emplace(variant, std::move(b)).first->second;
}

// Parameters by TA-Lib's lower-case names; an absent one is the "use the default" sentinel.
struct Params {
  std::map<std::string, std::string> values;
  // Parses text such as "timeperiod=14;matype=1" into name and value strings. "none" leaves the
  // map empty, so every later lookup falls back to its sentinel. Conversion to a number waits
  // until I, M or R is called, since only the caller knows which type a parameter has.
  explicit Params(const std::string& text) {
    if (text == "none") return;
    for (const std::string& kv : Split(text, ';')) {
      const size_t eq = kv.find('=');
      values[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  int I(const char* name) const {
    auto it = values.find(name);
    // Parsed as long long first, so a table value outside the int range is narrowed by the cast
    // instead of making the parser throw.
    return it == values.end() ? TA_INTEGER_DEFAULT : static_cast<int>(std::stoll(it->second));
  }
  TA_MAType M(const char* name) const { return static_cast<TA_MAType>(I(name)); }
  double R(const char* name) const {
    auto it = values.find(name);
    return it == values.end() ? TA_REAL_DEFAULT : Num(it->second);
  }
};

// Result of one run. The index and count start at -1, so a function that returns without writing
// them is distinguishable from one that reports 0.
struct Call {
  TA_RetCode code;
  int beg = -1;
  int nb = -1;
  std::vector<std::vector<double>> outs;
};

using Runner = std::function<TA_RetCode(const Bars&, int end, const Params&, int*, int*, std::vector<double*>&)>;

// One table entry. The number of outputs has to match the highest o[] index the runner uses plus
// one, because RunCase allocates exactly that many buffers. Entries with a null runner and 0
// outputs serve only the lookback table; running one would throw std::bad_function_call.
struct Function {
  int outputs;
  Runner run;
  std::function<int(const Params&)> lookback;
};

// Shorthand for integer parameters; it works only where a Params named p is in scope, and is
// undefined again right after the table.
#define TP(name) p.I(name)
// Maps the function names used in the CSV tables to calls of the layer. Each runner starts at
// index 0 and treats e as the inclusive last index. A name that is not listed makes at() throw in
// the callers. To add a function, supply its runner and its lookback with the same parameter
// names, spelled as in the params column.
const std::map<std::string, Function>& Functions() {
  using P = const Params&;
  using O = std::vector<double*>&;
  static const std::map<std::string, Function> table = {
      {"MA",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_MA(0, e, b.close.data(), TP("timeperiod"), p.M("matype"), s, n, o[0]);
        },
        [](P p) { return TA_MA_Lookback(TP("timeperiod"), p.M("matype")); }}},
      {"DEMA",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_DEMA(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_DEMA_Lookback(TP("timeperiod")); }}},
      {"KAMA",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_KAMA(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_KAMA_Lookback(TP("timeperiod")); }}},
      {"TEMA",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_TEMA(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_TEMA_Lookback(TP("timeperiod")); }}},
      {"TRIMA",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_TRIMA(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_TRIMA_Lookback(TP("timeperiod")); }}},
      {"WMA",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_WMA(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_WMA_Lookback(TP("timeperiod")); }}},
      {"MAMA",
       {2, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          // The limits are real-valued, so they are read with R and fall back to the real
          // sentinel, not the integer one. With several outputs, the order of o[0], o[1] must
          // follow the column order of the golden file, since CheckGolden pairs them by position.
          return TA_MAMA(0, e, b.close.data(), p.R("fastlimit"), p.R("slowlimit"), s, n, o[0], o[1]);
        },
        [](P p) { return TA_MAMA_Lookback(p.R("fastlimit"), p.R("slowlimit")); }}},
      {"APO",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_APO(0, e, b.close.data(), TP("fastperiod"), TP("slowperiod"), p.M("matype"), s, n, o[0]);
        },
        [](P p) { return TA_APO_Lookback(TP("fastperiod"), TP("slowperiod"), p.M("matype")); }}},
      {"PPO",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_PPO(0, e, b.close.data(), TP("fastperiod"), TP("slowperiod"), p.M("matype"), s, n, o[0]);
        },
        [](P p) { return TA_PPO_Lookback(TP("fastperiod"), TP("slowperiod"), p.M("matype")); }}},
      {"BBANDS",
       {3, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_BBANDS(0, e, b.close.data(), TP("timeperiod"), p.R("nbdevup"), p.R("nbdevdn"), p.M("matype"), s,
                           n, o[0], o[1], o[2]);
        },
        [](P p) {
          return TA_BBANDS_Lookback(TP("timeperiod"), p.R("nbdevup"), p.R("nbdevdn"), p.M("matype"));
        }}},
      {"CMO",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_CMO(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_CMO_Lookback(TP("timeperiod")); }}},
      {"MACD",
       {3, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_MACD(0, e, b.close.data(), TP("fastperiod"), TP("slowperiod"), TP("signalperiod"), s, n, o[0],
                         o[1], o[2]);
        },
        [](P p) { return TA_MACD_Lookback(TP("fastperiod"), TP("slowperiod"), TP("signalperiod")); }}},
      {"MOM",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_MOM(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_MOM_Lookback(TP("timeperiod")); }}},
      {"ROC",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_ROC(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_ROC_Lookback(TP("timeperiod")); }}},
      {"ROCP",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_ROCP(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_ROCP_Lookback(TP("timeperiod")); }}},
      {"ROCR",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_ROCR(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_ROCR_Lookback(TP("timeperiod")); }}},
      {"RSI",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_RSI(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_RSI_Lookback(TP("timeperiod")); }}},
      {"TRIX",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_TRIX(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_TRIX_Lookback(TP("timeperiod")); }}},
      {"LINEARREG",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_LINEARREG(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_LINEARREG_Lookback(TP("timeperiod")); }}},
      {"LINEARREG_ANGLE",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_LINEARREG_ANGLE(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_LINEARREG_ANGLE_Lookback(TP("timeperiod")); }}},
      {"LINEARREG_INTERCEPT",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_LINEARREG_INTERCEPT(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_LINEARREG_INTERCEPT_Lookback(TP("timeperiod")); }}},
      {"LINEARREG_SLOPE",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_LINEARREG_SLOPE(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_LINEARREG_SLOPE_Lookback(TP("timeperiod")); }}},
      {"TSF",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_TSF(0, e, b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_TSF_Lookback(TP("timeperiod")); }}},
      {"AROON",
       {2, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_AROON(0, e, b.high.data(), b.low.data(), TP("timeperiod"), s, n, o[0], o[1]);
        },
        [](P p) { return TA_AROON_Lookback(TP("timeperiod")); }}},
      {"AROONOSC",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_AROONOSC(0, e, b.high.data(), b.low.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_AROONOSC_Lookback(TP("timeperiod")); }}},
      {"ATR",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_ATR(0, e, b.high.data(), b.low.data(), b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_ATR_Lookback(TP("timeperiod")); }}},
      {"BOP",
       {1, [](const Bars& b, int e, P, int* s, int* n, O o) {
          // Takes no optional parameters, so the Params argument is left unnamed in both lambdas.
          return TA_BOP(0, e, b.open.data(), b.high.data(), b.low.data(), b.close.data(), s, n, o[0]);
        },
        [](P) { return TA_BOP_Lookback(); }}},
      {"CCI",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_CCI(0, e, b.high.data(), b.low.data(), b.close.data(), TP("timeperiod"), s, n, o[0]);
        },
        [](P p) { return TA_CCI_Lookback(TP("timeperiod")); }}},
      {"MFI",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_MFI(0, e, b.high.data(), b.low.data(), b.close.data(), b.volume.data(), TP("timeperiod"), s, n,
                        o[0]);
        },
        [](P p) { return TA_MFI_Lookback(TP("timeperiod")); }}},
      {"OBV",
       {1, [](const Bars& b, int e, P, int* s, int* n, O o) {
          return TA_OBV(0, e, b.close.data(), b.volume.data(), s, n, o[0]);
        },
        [](P) { return TA_OBV_Lookback(); }}},
      {"SAREXT",
       {1, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          return TA_SAREXT(0, e, b.high.data(), b.low.data(), p.R("startvalue"), p.R("offsetonreverse"),
                           p.R("accelerationinitlong"), p.R("accelerationlong"), p.R("accelerationmaxlong"),
                           p.R("accelerationinitshort"), p.R("accelerationshort"), p.R("accelerationmaxshort"), s,
                           n, o[0]);
        },
        [](P p) {
          return TA_SAREXT_Lookback(p.R("startvalue"), p.R("offsetonreverse"), p.R("accelerationinitlong"),
                                    p.R("accelerationlong"), p.R("accelerationmaxlong"),
                                    p.R("accelerationinitshort"), p.R("accelerationshort"),
                                    p.R("accelerationmaxshort"));
        }}},
      {"STOCH",
       {2, [](const Bars& b, int e, P p, int* s, int* n, O o) {
          // The two smoothing types are read with M and the three periods with I; each type
          // follows directly after the period it belongs to.
          return TA_STOCH(0, e, b.high.data(), b.low.data(), b.close.data(), TP("fastk_period"), TP("slowk_period"),
                          p.M("slowk_matype"), TP("slowd_period"), p.M("slowd_matype"), s, n, o[0], o[1]);
        },
        [](P p) {
          return TA_STOCH_Lookback(TP("fastk_period"), TP("slowk_period"), p.M("slowk_matype"), TP("slowd_period"),
                                   p.M("slowd_matype"));
        }}},
      {"TRANGE",
       {1, [](const Bars& b, int e, P, int* s, int* n, O o) {
          return TA_TRANGE(0, e, b.high.data(), b.low.data(), b.close.data(), s, n, o[0]);
        },
        [](P) { return TA_TRANGE_Lookback(); }}},
      {"ADOSC", {0, nullptr, [](P p) { return TA_ADOSC_Lookback(TP("fastperiod"), TP("slowperiod")); }}},
      {"ADX", {0, nullptr, [](P p) { return TA_ADX_Lookback(TP("timeperiod")); }}},
      {"MINUS_DI", {0, nullptr, [](P p) { return TA_MINUS_DI_Lookback(TP("timeperiod")); }}},
      {"MINUS_DM", {0, nullptr, [](P p) { return TA_MINUS_DM_Lookback(TP("timeperiod")); }}},
      {"PLUS_DI", {0, nullptr, [](P p) { return TA_PLUS_DI_Lookback(TP("timeperiod")); }}},
      {"PLUS_DM", {0, nullptr, [](P p) { return TA_PLUS_DM_Lookback(TP("timeperiod")); }}},
  };
  return table;
}
#undef TP

// Calls the function over the first `rows` rows with output buffers filled with a marker, so that a
// write beyond the reported count shows.
Call RunCase(const std::string& name, const Bars& bars, int rows, const Params& params) {
  // Throws for a name missing from the table, which ends the test instead of skipping the case.
  const Function& f = Functions().at(name);
  Call c;
  // Eight spare slots beyond the row count give a small overrun room to land in owned memory,
  // where the marker check can find it.
  const size_t cap = static_cast<size_t>(rows) + 8;
  c.outs.assign(f.outputs, std::vector<double>(cap, -12345.0));
  std::vector<double*> ptrs;
  // The pointers refer to buffers inside c.outs, so those vectors must not be resized before the
  // call below has finished.
  for (auto& o : c.outs) ptrs.push_back(o.data());
  // The end index is inclusive: 3 rows become index 2, and 0 rows become -1. Only raw pointers are
  // passed, without lengths, so rows must not exceed the number of bars loaded for the variant.
  c.code = f.run(bars, rows - 1, params, &c.beg, &c.nb, ptrs);
  return c;
}

// Two NaNs count as equal, a NaN against a number does not. The absolute bound of 1e-12 covers
// values near zero, where a relative one would be too strict; above magnitude 1 the relative bound
// takes over, so values around 1000 may differ by about 1e-9.
bool Close(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  const double d = std::fabs(a - b);
  return d <= 1e-12 || d <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

// Returns the number of rows checked; failures are reported through gtest.
int CheckGolden() {
  int passed = 0;
  int bitExact = 0;
  std::map<std::string, int> failedBy;
  const auto index = ReadCsv(kDir + "golden/index.csv");
  for (const auto& row : index) {
    const std::string& file = row.at("file");
    SCOPED_TRACE(file);
    const int rows = std::stoi(row.at("rows"));
    const Call c = RunCase(row.at("function"), Variant(row.at("variant")), rows, Params(row.at("params")));
    // Tracks the same three comparisons as the EXPECT lines below, because those report a failure
    // without yielding a result that the summary could count.
    bool ok = true;
    ok &= c.code == std::stoi(row.at("retcode"));
    ok &= c.beg == std::stoi(row.at("outBegIdx"));
    ok &= c.nb == std::stoi(row.at("outNBElement"));
    EXPECT_EQ(c.code, std::stoi(row.at("retcode")));
    EXPECT_EQ(c.beg, std::stoi(row.at("outBegIdx")));
    EXPECT_EQ(c.nb, std::stoi(row.at("outNBElement")));
    bool exact = true;
    int mismatches = 0;
    std::ifstream in(kDir + "golden/" + file);
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> header = Split(line, ',');
    // The extra column is the leading row label; the outputs start at field 1, hence the j + 1
    // below.
    EXPECT_EQ(header.size(), c.outs.size() + 1);
    for (int r = 0; std::getline(in, line); ++r) {
      const std::vector<std::string> f = Split(line, ',');
      for (size_t j = 0; j + 1 < f.size() && j < c.outs.size(); ++j) {
        const double want = Num(f[j + 1]);
        // Outputs are packed from slot 0, while the golden file has one line per input row. With a
        // begin index of 2 and a count of 3, rows 2, 3 and 4 read slots 0, 1 and 2, and the other
        // rows are expected to hold NaN.
        const bool placed = r >= c.beg && r < c.beg + c.nb;
        const double got = placed ? c.outs[j][r - c.beg] : std::nan("");
        if (!Close(got, want)) {
          // Details are limited to three per case so that one broken function does not flood the
          // log; further mismatches still mark the case as failed.
          if (++mismatches <= 3) ADD_FAILURE() << header[j + 1] << " row " << r << ": got " << got << " want " << want;
          ok = false;
        }
        if (!(std::isnan(got) && std::isnan(want)) && !(got == want)) exact = false;
      }
    }
    // Nothing written past the reported count.
    for (const auto& o : c.outs) {
      // The count may still be -1, which would turn into a huge unsigned start index and skip the
      // scan. Clamping it to 0 checks the entire buffer instead.
      for (size_t i = std::max(c.nb, 0); i < o.size(); ++i) {
        if (o[i] != -12345.0) {
          ADD_FAILURE() << "write beyond the count at " << i;
          ok = false;
          break;
        }
      }
    }
    passed += ok;
    // Counts a case only if it also passed, so this number can't exceed the passed one.
    bitExact += ok && exact;
    if (!ok) ++failedBy[row.at("function")];
  }
  for (const auto& [name, count] : failedBy) std::cout << "golden failures " << name << ": " << count << "\n";
  std::cout << "golden cases passed: " << passed << " of " << index.size() << " (bit-exact: " << bitExact << ")\n";
  return passed;
}

// The parameter names the reference table to run, giving one test per table.
class TalibReference : public ::testing::TestWithParam<std::string> {};

TEST_P(TalibReference, EveryRowMatches) {
  const std::string table = GetParam();
  if (table == "golden") {
    CheckGolden();
  } else if (table == "lookbacks") {
    int n = 0;
    for (const auto& row : ReadCsv(kDir + "lookbacks.csv")) {
      SCOPED_TRACE(row.at("function") + " " + row.at("params"));
      // Needs no price data, so this is the branch that can use the entries without a runner.
      EXPECT_EQ(Functions().at(row.at("function")).lookback(Params(row.at("params"))), std::stoi(row.at("lookback")));
      ++n;
    }
    // Without the fixed count, an empty or truncated table would run fewer comparisons and still
    // pass them. The number has to change along with the rows of lookbacks.csv.
    EXPECT_EQ(n, 4000);
  } else {
    int n = 0;
    for (const auto& row : ReadCsv(kDir + "retcodes.csv")) {
      SCOPED_TRACE(row.at("function") + " " + row.at("params") + " rows " + row.at("rows"));
      const Call c = RunCase(row.at("function"), Variant("base"), std::stoi(row.at("rows")), Params(row.at("params")));
      EXPECT_EQ(static_cast<int>(c.code), std::stoi(row.at("retcode")));
      // Checks the translation into the engine's own code as well, by comparing the name of the
      // mapped member with the table.
      EXPECT_EQ(TalibRetCodeName(ToTalibRetCode(c.code)), row.at("engine_member"));
      ++n;
    }
    EXPECT_EQ(n, 188);
  }
}

// The parameter doubles as the test name suffix, so a new table name may contain only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Tables, TalibReference, ::testing::Values("golden", "lookbacks", "retcodes"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vantor::talib
