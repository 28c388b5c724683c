// The 54 TA-Lib operator names: registration and keys, the builders' checks, defaults and lookbacks, and
// evaluation through the engine against TA-Lib's reference outputs (argument order, output index,
// placement and the shared multi-output runs at once).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "core/factor_engine.h"
#include "extension/factor_extension_registry.h"
#include "extension/talib_compat_operators.h"
#include "extension/talib_operators.h"
#include "talib_csv.h"
#include "xsection_util.h"

namespace vantor {
namespace {

using namespace vantor::testing;
using R = FactorExtensionRegistry;
using T = TalibCompatOperators;

// ---- Call contexts as the resolver builds them ----

struct Arg {
  // Expr stands for an argument that is an expression rather than a literal; only Number fills the
  // value below.
  enum Kind { Number, Expr, String } kind;
  double number = 0;
};
Arg N(double v) { return {Arg::Number, v}; }
const Arg X{Arg::Expr};
const Arg Str{Arg::String};

// Builds the context the factories receive. ArgIndex counts all arguments while ExprIndex counts
// only those that are not strings: for X, Str, N(3) the ArgIndex values are 0, 1, 2 and the 3 gets
// ExprIndex 1, with ExprCount 2 and StringCount 1.
FactorOperatorCreateContext Call(const std::string& name, std::vector<Arg> args) {
  FactorOperatorCreateContext c;
  c.Name = name;
  for (const Arg& a : args) {
    FactorOperatorCreateArg arg;
    // Taken before the push, so it is the position this argument will have.
    arg.ArgIndex = static_cast<int32_t>(c.Args.size());
    if (a.kind == Arg::String) {
      arg.Kind = FactorOperatorArgKind::String;
      arg.Text = "x";
      ++c.StringCount;
    } else {
      arg.ExprIndex = c.ExprCount++;
      // A literal counts as an expression argument too; this flag is what sets it apart, and
      // ConstNumber is 0 for a plain expression.
      arg.IsConstNumber = a.kind == Arg::Number;
      arg.ConstNumber = a.number;
    }
    c.Args.push_back(arg);
  }
  return c;
}

// The reference points into the operator that op owns, so callers keep op in a named variable for
// as long as they use the result.
const TalibFunctionOperator& Built(const FactorOperatorPtr& op) {
  auto* t = dynamic_cast<const TalibFunctionOperator*>(op.get());
  EXPECT_NE(t, nullptr);
  return *t;
}

// ---- Registration and keys ----

constexpr const char* kNames[] = {
    "TSAtr",    "TSMama",      "TSFama",     "TSRsi",     "TSAd",        "TSAdOsc",       "TSObv",      "TSMfi",
    "TSMom",    "TSRoc",       "TSTrix",     "TSMacd",    "TSMacdSig",   "TSMacdHist",    "TSAdx",      "TSCci",
    "TSDx",     "TSPlusDi",    "TSMinusDi",  "TSPlusDm",  "TSMinusDm",   "TSTrange",      "TSBeta",     "TSCorrel",
    "TSLinReg", "TSLinRegAngle", "TSLinRegInt", "TSLinRegSlope", "TSStdDev", "TSTaVar",   "TSBop",      "TSTrima",
    "TSTema",   "TSBbUp",      "TSBbMid",    "TSBbLow",   "TSSar",       "TSSarExt",      "TSTaWma",    "TSDema",
    "TSKama",   "TSMidPoint",  "TSMidPrice", "TSTsf",     "TSApo",       "TSCmo",         "TSPpo",      "TSRocP",
    "TSRocR",   "TSAroonUp",   "TSAroonDown", "TSAroonOsc", "TSStochK",  "TSStochD"};

TEST(TalibRegistration, FiftyFourNamesShareOneFactory) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  R::RegisterTalibDefaults(registry);
  // The registry's version goes up by one for each registration, so here it doubles as a count of
  // the names.
  EXPECT_EQ(registry->Version(), 54);
  using Fn = FactorOperatorPtr (*)(const FactorOperatorCreateContext&);
  for (const char* name : kNames) {
    FactorOperatorFactory f;
    ASSERT_TRUE(registry->TryGet(name, f)) << name;
    // target returns null unless the stored callable is a plain function pointer of exactly this
    // type; a lambda or bind would fail here before its address is compared.
    ASSERT_NE(f.target<Fn>(), nullptr) << name;
    EXPECT_EQ(*f.target<Fn>(), &R::TalibFactory) << name;
  }
  // Twice into one registry: the same names, the version raised by 54 again.
  R::RegisterTalibDefaults(registry);
  EXPECT_EQ(registry->Version(), 108);
  // Between the default group and the Qa-compatible group, and unshadowed by either.
  auto all = std::make_shared<FactorOperatorRegistry>();
  R::RegisterDefaults(all);
  for (const char* name : kNames) {
    FactorOperatorFactory f;
    ASSERT_TRUE(all->TryGet(name, f)) << name;
    EXPECT_NE(f.target<Fn>(), nullptr) << name;
  }
  ExpectError([] { R::RegisterTalibDefaults(nullptr); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'registry')");
}

TEST(TalibRegistration, KeysAndTheNotSupportedName) {
  // Separators go, letters are upper-cased and one leading TS is dropped, but only when at least
  // two characters follow it: TSF and TSx keep theirs, TSTS becomes TS, and TSTSRsi loses just the
  // first. That keeps TSTsf and TSF on the same key.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"TSMacdSig", "MACDSIG"}, {"TSAd", "AD"},          {"TSDx", "DX"},
      {"TSTsf", "TSF"},         {"TSF", "TSF"},          {"TSMacdHist", "MACDHIST"},
      {"TSLinRegInt", "LINREGINT"}, {"ts_rsi", "RSI"},   {"TS.Rsi 2", "RSI2"},
      {"TSTS", "TS"},           {"TSx", "TSX"},          {"tsts", "TS"},
      {"TSTSRsi", "TSRSI"},     {"TS\xC2\xB2Rsi", "RSI"},  // superscript two is no decimal digit
      {"TSRsi\xD9\xA3", "RSI\xD9\xA3"},                    // an Arabic-Indic digit is one
      {"TS\xC3\xA9ma", "\xC3\x89MA"},                      // e acute upper-cased
      {"", ""},
  };
  for (const auto& [name, key] : keys) EXPECT_EQ(R::NormalizeTalibKey(name), key) << name;

  // The message carries the name as the caller wrote it, not the normalized key FOO.
  ExpectError([] { R::TalibFactory(Call("TSFoo", {X})); }, ErrorKind::NotSupported,
              "Unsupported TALib extension operator: TSFoo.");
  // The further spellings of the switch build like their registered keys.
  for (const char* name : {"TSVar", "TVar", "Twma", "WmaTa", "LinearRegIntercept", "LINEARREG", "BbandsUp"})
    EXPECT_NE(R::TalibFactory(Call(name, {X})), nullptr) << name;
  // The signal line has a long spelling as well, and the TS prefix is optional because
  // normalization removes it anyway.
  EXPECT_NE(R::TalibFactory(Call("MacdSignal", {X})), nullptr);
}

// ---- Builders: counts, parameters, defaults, lookbacks ----

struct BuildCase {
  std::string name;
  std::vector<Arg> args;
  // Expected value of Lookback(), which can be negative for a period of 1 or one above the limit.
  int32_t lookback;
  // Leading arguments that are data; the rest are literal parameters fixed when the operator is
  // built.
  int32_t series;
};

TEST(TalibBuilders, LookbacksAndSeriesCounts) {
  // The numbers follow from the periods: TEMA 3 * 29 = 87, DEMA 2 * 29 = 58, TRIX 3 * 29 + 1 = 88,
  // MACD 25 + 8 = 33 whichever of fast and slow comes first, and MACD 5, 35, 5 gives 34 + 4 = 38.
  // TSStochD with 9, 5, 4 gives 8 + 4 + 3 = 15. TSAdOsc takes the longer period less 1, so 12 and
  // 4 give 11. 14.0000000000001 is close enough to an integer to be read as 14.
  const std::vector<BuildCase> cases = {
      {"TSRsi", {X}, 14, 1},           {"TSRsi", {X, N(14)}, 14, 1},     {"TSRsi", {X, N(14.0000000000001)}, 14, 1},
      {"TSRsi", {X, N(1)}, -1, 1},     {"TSCmo", {X}, 14, 1},            {"TSTsf", {X}, 13, 1},
      {"TSLinReg", {X}, 13, 1},        {"TSLinRegAngle", {X, N(2)}, 1, 1}, {"TSMom", {X}, 10, 1},
      {"TSRoc", {X, N(1)}, 1, 1},      {"TSRocP", {X}, 10, 1},           {"TSRocR", {X}, 10, 1},
      {"TSKama", {X}, 30, 1},          {"TSTema", {X}, 87, 1},           {"TSDema", {X}, 58, 1},
      {"TSTrix", {X}, 88, 1},          {"TSTrix", {X, N(1)}, -2, 1},     {"TSTrima", {X}, 29, 1},
      {"TSTaWma", {X}, 29, 1},         {"TSCci", {X, X, X}, 13, 3},      {"TSAroonOsc", {X, X}, 14, 2},
      {"TSApo", {X}, 25, 1},           {"TSPpo", {X, N(5), N(20), N(1)}, 19, 1},
      {"TSAtr", {X, X, X}, 14, 3},     {"TSAtr", {X, X, X, N(1)}, 1, 3}, {"TSDx", {X, X, X}, 14, 3},
      {"TSDx", {X, X, X, N(1)}, -1, 3}, {"TSMfi", {X, X, X, X}, 14, 4},  {"TSMfi", {X, X, X, X, N(1)}, -1, 4},
      {"TSAdx", {X, X, X}, 27, 3},     {"TSAdx", {X, X, X, N(1)}, -1, 3}, {"TSPlusDi", {X, X, X}, 14, 3},
      {"TSMinusDi", {X, X, X, N(1)}, 1, 3}, {"TSPlusDm", {X, X}, 13, 2}, {"TSMinusDm", {X, X, N(1)}, 1, 2},
      {"TSAd", {X, X, X, X}, 0, 4},    {"TSAdOsc", {X, X, X, X}, 9, 4},  {"TSAdOsc", {X, X, X, X, N(12), N(4)}, 11, 4},
      {"TSObv", {X, X}, 0, 2},         {"TSBop", {X, X, X, X}, 0, 4},    {"TSTrange", {X, X, X}, 1, 3},
      {"TSBeta", {X, X}, 5, 2},        {"TSCorrel", {X, X}, 29, 2},      {"TSTaVar", {X}, 4, 1},
      {"TSStdDev", {X}, 4, 1},         {"TSStdDev", {X, N(1)}, -1, 1},   {"TSStdDev", {X, N(3), N(-2)}, 2, 1},
      {"TSMidPoint", {X}, 13, 1},      {"TSMidPoint", {X, N(1)}, -1, 1}, {"TSMidPrice", {X, X, N(2)}, 1, 2},
      {"TSSar", {X, X}, 1, 2},         {"TSSarExt", {X, X, N(1), N(2), N(3), N(4), N(5), N(6), N(7), N(8)}, 1, 2},
      {"TSMama", {X}, 32, 1},          {"TSFama", {X, N(0.3), N(0.1)}, 32, 1},
      {"TSMacd", {X}, 33, 1},          {"TSMacdSig", {X, N(26), N(12)}, 33, 1}, {"TSMacdHist", {X, N(5), N(35), N(5)}, 38, 1},
      {"TSBbUp", {X}, 4, 1},           {"TSBbMid", {X, N(1)}, -1, 1},    {"TSBbLow", {X, N(10), N(1), N(1), N(1)}, 9, 1},
      {"TSAroonUp", {X, X}, 14, 2},    {"TSAroonDown", {X, X, N(1)}, -1, 2}, {"TSAroonUp", {X, X, N(2)}, 2, 2},
      {"TSStochK", {X, X, X}, 8, 3},   {"TSStochD", {X, X, X, N(9), N(5), N(0), N(4), N(2)}, 15, 3},
      // Saturated literals: the lookback functions refuse them, nothing overflows.
      {"TSRsi", {X, N(1e10)}, -1, 1},  {"TSBeta", {X, X, N(1e10)}, 2147483647, 2},
      {"TSAdx", {X, X, X, N(1e10)}, -1, 3},
  };
  for (const BuildCase& c : cases) {
    const FactorOperatorCreateContext ctx = Call(c.name, c.args);
    // Building needs no data, so a period of 1 that fails later at evaluation still gives an
    // operator here.
    FactorOperatorPtr op = R::TalibFactory(ctx);
    const TalibFunctionOperator& t = Built(op);
    EXPECT_EQ(t.Lookback(), c.lookback) << c.name << " with " << c.args.size();
    EXPECT_EQ(t.SeriesInputCount(), c.series) << c.name;
    // Literals are included: TSRsi(x, 14) has two expression arguments but one series.
    EXPECT_EQ(t.ExpressionArgCount(), ctx.ExprCount) << c.name;
    // The name keeps the caller's spelling, which later error messages use.
    EXPECT_EQ(t.Name(), c.name);
  }
  // The window: the arguments' look-back plus a positive lookback; nothing added for -1.
  const WindowPair w[] = {{3, 1}, {0, 0}};
  FactorOperatorPtr rsi = R::TalibFactory(Call("TSRsi", {X, N(14)}));
  // 3 rows from the arguments plus 14 of its own make 17; the look-ahead of 1 passes through
  // unchanged.
  EXPECT_EQ(rsi->GetExtendedWindowSize(w).Lookback, 17);
  EXPECT_EQ(rsi->GetExtendedWindowSize(w).Lookahead, 1);
  FactorOperatorPtr rsi1 = R::TalibFactory(Call("TSRsi", {X, N(1)}));
  // Adding the -1 would give 2 and cut a row the arguments need.
  EXPECT_EQ(rsi1->GetExtendedWindowSize(w).Lookback, 3);
  FactorOperatorPtr beta = R::TalibFactory(Call("TSBeta", {X, X, N(1e10)}));
  // 3 + 2147483647 does not fit in 32 bits, so the sum stays at the largest int instead of
  // wrapping to a negative window.
  EXPECT_EQ(beta->GetExtendedWindowSize(w).Lookback, 2147483647);
}

struct ErrorCase {
  std::string name;
  std::vector<Arg> args;
  ErrorKind kind;
  std::string message;
};

TEST(TalibBuilders, EveryCheckAndMessage) {
  const std::string range = "Specified argument was out of the range of valid values.";
  // Argument numbers in the messages start at 0, so argument 1 is the period of TSRsi. Periods
  // must be whole numbers above 0, and moving-average codes -1, 9 and 10 are refused. A period of
  // 1 is not listed because it passes the builders and is judged at evaluation.
  const std::vector<ErrorCase> cases = {
      {"TSRsi", {Str}, ErrorKind::Format, "TSRsi expects 1..2 expression args and 0 string args, got 0 expr and 1 string."},
      {"TSRsi", {X, N(14), N(2)}, ErrorKind::Format,
       "TSRsi expects 1..2 expression args and 0 string args, got 3 expr and 0 string."},
      {"TSRsi", {X, N(14.5)}, ErrorKind::ArgumentOutOfRange, "Expected an integer, got 14.5. (Parameter 'v')"},
      {"TSRsi", {X, N(0)}, ErrorKind::ArgumentOutOfRange, "timeperiod must be > 0. (Parameter 'timeperiod')"},
      {"TSRsi", {X, N(-3)}, ErrorKind::ArgumentOutOfRange, "timeperiod must be > 0. (Parameter 'timeperiod')"},
      {"TSRsi", {X, X}, ErrorKind::Format, "TSRsi argument 1 must be a numeric literal."},
      {"TSRsi", {X, N(NAN)}, ErrorKind::ArgumentOutOfRange, "Value must be a finite number. (Parameter 'v')"},
      {"TSAd", {X, X, X}, ErrorKind::Format, "TSAd expects 4 expression args and 0 string args, got 3 expr and 0 string."},
      {"TSObv", {X, X, Str}, ErrorKind::Format, "TSObv expects 2 expression args and 0 string args, got 2 expr and 1 string."},
      {"TSTrange", {X, X}, ErrorKind::Format,
       "TSTrange expects 3 expression args and 0 string args, got 2 expr and 0 string."},
      {"TSCci", {X, X}, ErrorKind::Format, "TSCci expects 3..4 expression args and 0 string args, got 2 expr and 0 string."},
      {"TSApo", {X, N(0)}, ErrorKind::ArgumentOutOfRange, "fastperiod must be > 0. (Parameter 'fastperiod')"},
      {"TSPpo", {X, N(3), N(-1)}, ErrorKind::ArgumentOutOfRange, "slowperiod must be > 0. (Parameter 'slowperiod')"},
      {"TSApo", {X, N(12), N(26), N(9)}, ErrorKind::ArgumentOutOfRange, "Unsupported MA type code: 9. (Parameter 'matype')"},
      {"TSAdOsc", {X, X, X, X, N(3), N(0)}, ErrorKind::ArgumentOutOfRange,
       "slowperiod must be > 0. (Parameter 'slowperiod')"},
      {"TSStdDev", {X, N(5), N(INFINITY)}, ErrorKind::ArgumentOutOfRange, "Value must be a finite number. (Parameter 'v')"},
      {"TSSar", {X, X, X}, ErrorKind::Format, "TSSar argument 2 must be a numeric literal."},
      {"TSSarExt", {X, X, N(0), N(0), N(0), N(0), N(0), N(0), N(0), N(0), N(0)}, ErrorKind::Format,
       "TSSarExt expects 2..10 expression args and 0 string args, got 11 expr and 0 string."},
      {"TSMama", {X, N(0.5), N(0)}, ErrorKind::ArgumentOutOfRange, "fastlimit and slowlimit must be > 0. (Parameter 'ctx')"},
      {"TSFama", {X, N(-0.5)}, ErrorKind::ArgumentOutOfRange, "fastlimit and slowlimit must be > 0. (Parameter 'ctx')"},
      // Both limits are read before the combined check.
      {"TSMama", {X, N(-0.5), X}, ErrorKind::Format, "TSMama argument 2 must be a numeric literal."},
      {"TSMacd", {X, N(12), N(26), N(0)}, ErrorKind::ArgumentOutOfRange,
       "signalperiod must be > 0. (Parameter 'signalperiod')"},
      {"TSBbUp", {X, N(5), N(2), N(2), N(-1)}, ErrorKind::ArgumentOutOfRange,
       "Unsupported MA type code: -1. (Parameter 'matype')"},
      {"TSBbLow", {X, N(5), N(2), N(2), N(0), N(1)}, ErrorKind::Format,
       "TSBbLow expects 1..5 expression args and 0 string args, got 6 expr and 0 string."},
      {"TSAroonUp", {X, X, N(0)}, ErrorKind::ArgumentOutOfRange, "timeperiod must be > 0. (Parameter 'timeperiod')"},
      {"TSStochK", {X, X, X, N(5), N(3), N(9)}, ErrorKind::ArgumentOutOfRange,
       "Unsupported MA type code: 9. (Parameter 'slowk_matype')"},
      {"TSStochD", {X, X, X, N(0)}, ErrorKind::ArgumentOutOfRange, "fastk must be > 0. (Parameter 'fastk')"},
      {"TSStochD", {X, X, X, N(5), N(0)}, ErrorKind::ArgumentOutOfRange, "slowk must be > 0. (Parameter 'slowk')"},
      {"TSStochD", {X, X, X, N(5), N(3), N(0), N(0)}, ErrorKind::ArgumentOutOfRange, "slowd must be > 0. (Parameter 'slowd')"},
      {"TSStochD", {X, X, X, N(5), N(3), N(0), N(3), N(10)}, ErrorKind::ArgumentOutOfRange,
       "Unsupported MA type code: 10. (Parameter 'slowd_matype')"},
      // Counts are checked before any parameter.
      {"TSStochD", {X, N(0)}, ErrorKind::Format,
       "TSStochD expects 3..8 expression args and 0 string args, got 2 expr and 0 string."},
  };
  for (const ErrorCase& c : cases) {
    // Operator names repeat in the table, so the expected message labels the row.
    SCOPED_TRACE(c.message);
    // The factory itself must throw, before any data is involved.
    ExpectError([&] { R::TalibFactory(Call(c.name, c.args)); }, c.kind, c.message);
  }
}

// ---- Evaluation through the engine ----

FactorDataPtr BarsData(const std::string& variant, size_t rows = SIZE_MAX) {
  // A limit of 0 rows still yields all five fields, each empty, which is how the zero-row test
  // gets its data.
  const CsvTable& t = TalibInputs(variant);
  FieldList fields;
  // Field names match the fixture's column headers and are what $open, $high and the others in an
  // expression refer to.
  for (const char* f : {"open", "high", "low", "close", "volume"}) fields.emplace_back(f, Doubles(t.Doubles(f, rows)));
  return std::make_shared<const FactorData>(fields, std::nullopt, Array<DateTime>());
}

struct Engine {
  FactorOperatorRegistryPtr registry = std::make_shared<FactorOperatorRegistry>();
  std::unique_ptr<FactorEngine> engine;
  Engine() {
    // Registration comes before the engine is built, so the operators are known before the first
    // Compile.
    R::RegisterDefaults(registry);
    engine = std::make_unique<FactorEngine>(registry);
  }
  std::vector<double> Eval(const std::string& text, const FactorDataPtr& data) {
    FactorValue v = engine->Compile(text)->Evaluate(data);
    EXPECT_EQ(v.Kind, FactorValueKind::Double) << text;
    // Copied into a plain vector, so the result outlives the engine's value.
    return std::vector<double>(v.Doubles.begin(), v.Doubles.end());
  }
};

// Built on first use and shared by the evaluation tests, so registering the default operators is
// not repeated for each of them.
Engine& TheEngine() {
  static Engine e;
  return e;
}

// What each name computes: a TA-Lib reference file and column, or an own routine over the bars.
struct NameCase {
  std::string expression;
  std::string golden;  // FUNCTION__paramset, empty for own routines
  // Column of that file to compare with; functions with several outputs have one column per
  // operator name.
  std::string column;
  // Null for rows backed by a file. When set, it computes the expected values from the same bars,
  // and they are compared exactly rather than within a tolerance.
  std::function<DoubleArray(const FactorData&)> own;
};

// Takes the bare field name, without the $ that expressions put in front.
std::span<const double> F(const FactorData& d, const char* name) { return d.GetField(name).Span(); }

std::vector<NameCase> NameCases() {
  // A short expression checks the defaults, and the file or the call behind it states them:
  // TSAdOsc must equal periods 3 and 10, TSSar 0.02 and 0.2. Longer ones use unequal parameters,
  // such as 2.5 and 1 for the upper and lower band, so that swapped arguments change the result.
  // Names that share a TA-Lib function, such as TSMacd, TSMacdSig and TSMacdHist, read different
  // columns of one file, which pins the output index.
  return {
      {"TSAtr($high, $low, $close)", "ATR__default", "outReal", nullptr},
      {"TSAtr($high, $low, $close, 5)", "ATR__tp5", "outReal", nullptr},
      {"TSMama($close)", "MAMA__default", "outMAMA", nullptr},
      {"TSFama($close)", "MAMA__default", "outFAMA", nullptr},
      {"TSFama($close, 0.3, 0.1)", "MAMA__fl0.3_sl0.1", "outFAMA", nullptr},
      {"TSMama($close, 0.3, 0.1)", "MAMA__fl0.3_sl0.1", "outMAMA", nullptr},
      {"TSRsi($close)", "RSI__default", "outReal", nullptr},
      {"TSRsi($close, 9)", "RSI__tp9", "outReal", nullptr},
      {"TSObv($close, $volume)", "OBV__default", "outReal", nullptr},
      {"TSMfi($high, $low, $close, $volume)", "MFI__default", "outReal", nullptr},
      {"TSMfi($high, $low, $close, $volume, 5)", "MFI__tp5", "outReal", nullptr},
      {"TSMom($close)", "MOM__default", "outReal", nullptr},
      {"TSMom($close, 1)", "MOM__tp1", "outReal", nullptr},
      {"TSRoc($close, 20)", "ROC__tp20", "outReal", nullptr},
      {"TSRocP($close)", "ROCP__default", "outReal", nullptr},
      {"TSRocR($close, 1)", "ROCR__tp1", "outReal", nullptr},
      {"TSTrix($close)", "TRIX__default", "outReal", nullptr},
      {"TSTrix($close, 5)", "TRIX__tp5", "outReal", nullptr},
      {"TSMacd($close)", "MACD__default", "outMACD", nullptr},
      {"TSMacdSig($close)", "MACD__default", "outMACDSignal", nullptr},
      {"TSMacdHist($close)", "MACD__default", "outMACDHist", nullptr},
      {"TSMacdHist($close, 5, 35, 5)", "MACD__fast5_slow35_sig5", "outMACDHist", nullptr},
      {"TSMacd($close, 26, 12)", "MACD__fast26_slow12_sig9", "outMACD", nullptr},
      {"TSCci($high, $low, $close)", "CCI__default", "outReal", nullptr},
      {"TSCci($high, $low, $close, 20)", "CCI__tp20", "outReal", nullptr},
      {"TSTrange($high, $low, $close)", "TRANGE__default", "outReal", nullptr},
      {"TSLinReg($close)", "LINEARREG__default", "outReal", nullptr},
      {"TSLinRegAngle($close, 25)", "LINEARREG_ANGLE__tp25", "outReal", nullptr},
      {"TSLinRegInt($close)", "LINEARREG_INTERCEPT__default", "outReal", nullptr},
      {"TSLinRegSlope($close, 2)", "LINEARREG_SLOPE__tp2", "outReal", nullptr},
      {"TSBop($open, $high, $low, $close)", "BOP__default", "outReal", nullptr},
      {"TSTrima($close)", "TRIMA__default", "outReal", nullptr},
      {"TSTrima($close, 11)", "TRIMA__tp11", "outReal", nullptr},
      {"TSTema($close, 10)", "TEMA__tp10", "outReal", nullptr},
      {"TSBbUp($close)", "BBANDS__default", "outRealUpperBand", nullptr},
      {"TSBbMid($close)", "BBANDS__default", "outRealMiddleBand", nullptr},
      {"TSBbLow($close)", "BBANDS__default", "outRealLowerBand", nullptr},
      {"TSBbLow($close, 14, 2.5, 1, 2)", "BBANDS__tp14_up2.5_dn1_ma2", "outRealLowerBand", nullptr},
      {"TSBbUp($close, 14, 2.5, 1, 2)", "BBANDS__tp14_up2.5_dn1_ma2", "outRealUpperBand", nullptr},
      {"TSBbMid($close, 40, 2, 2, 7)", "BBANDS__tp40_up2_dn2_ma7", "outRealMiddleBand", nullptr},
      {"TSSarExt($high, $low)", "SAREXT__allzero", "outReal", nullptr},
      {"TSSarExt($high, $low, 0, 0.01, 0.01, 0.01, 0.1, 0.03, 0.03, 0.3)", "SAREXT__offset0.01_asym", "outReal",
       nullptr},
      {"TSTaWma($close)", "WMA__default", "outReal", nullptr},
      {"TSDema($close)", "DEMA__default", "outReal", nullptr},
      {"TSKama($close, 10)", "KAMA__tp10", "outReal", nullptr},
      {"TSTsf($close)", "TSF__default", "outReal", nullptr},
      {"TSApo($close)", "APO__default", "outReal", nullptr},
      {"TSApo($close, 5, 20, 1)", "APO__fast5_slow20_ma1", "outReal", nullptr},
      {"TSCmo($close)", "CMO__default", "outReal", nullptr},
      {"TSPpo($close, 12, 26, 8)", "PPO__fast12_slow26_ma8", "outReal", nullptr},
      {"TSAroonUp($high, $low)", "AROON__default", "outAroonUp", nullptr},
      {"TSAroonDown($high, $low)", "AROON__default", "outAroonDown", nullptr},
      {"TSAroonDown($high, $low, 25)", "AROON__tp25", "outAroonDown", nullptr},
      {"TSAroonOsc($high, $low)", "AROONOSC__default", "outReal", nullptr},
      {"TSStochK($high, $low, $close)", "STOCH__default", "outSlowK", nullptr},
      {"TSStochD($high, $low, $close)", "STOCH__default", "outSlowD", nullptr},
      {"TSStochD($high, $low, $close, 9, 5, 0, 4, 2)", "STOCH__fastk9_slowk5_ma0_slowd4_ma2", "outSlowD", nullptr},
      {"TSStochK($high, $low, $close, 9, 5, 0, 4, 2)", "STOCH__fastk9_slowk5_ma0_slowd4_ma2", "outSlowK", nullptr},
      // Own routines, with their defaults and argument order.
      {"TSAd($high, $low, $close, $volume)", "", "",
       [](const FactorData& d) { return T::Ad(F(d, "high"), F(d, "low"), F(d, "close"), F(d, "volume")); }},
      {"TSAdOsc($high, $low, $close, $volume)", "", "",
       [](const FactorData& d) { return T::AdOsc(F(d, "high"), F(d, "low"), F(d, "close"), F(d, "volume"), 3, 10); }},
      {"TSAdOsc($high, $low, $close, $volume, 10, 4)", "", "",
       [](const FactorData& d) { return T::AdOsc(F(d, "high"), F(d, "low"), F(d, "close"), F(d, "volume"), 10, 4); }},
      {"TSAdx($high, $low, $close)", "", "",
       [](const FactorData& d) { return T::Adx(F(d, "high"), F(d, "low"), F(d, "close"), 14); }},
      {"TSDx($high, $low, $close, 5)", "", "",
       [](const FactorData& d) { return T::Dx(F(d, "high"), F(d, "low"), F(d, "close"), 5); }},
      {"TSPlusDi($high, $low, $close)", "", "",
       [](const FactorData& d) { return T::DirectionalIndicator(F(d, "high"), F(d, "low"), F(d, "close"), 14, true); }},
      {"TSMinusDi($high, $low, $close, 3)", "", "",
       [](const FactorData& d) { return T::DirectionalIndicator(F(d, "high"), F(d, "low"), F(d, "close"), 3, false); }},
      {"TSPlusDm($high, $low)", "", "",
       [](const FactorData& d) { return T::DirectionalMovement(F(d, "high"), F(d, "low"), 14, true); }},
      {"TSMinusDm($high, $low, 4)", "", "",
       [](const FactorData& d) { return T::DirectionalMovement(F(d, "high"), F(d, "low"), 4, false); }},
      {"TSBeta($high, $close)", "", "", [](const FactorData& d) { return T::Beta(F(d, "high"), F(d, "close"), 5); }},
      {"TSCorrel($close, $open, 10)", "", "",
       [](const FactorData& d) { return T::Correl(F(d, "close"), F(d, "open"), 10); }},
      {"TSStdDev($close)", "", "", [](const FactorData& d) { return T::StdDev(F(d, "close"), 5, 1.0); }},
      {"TSStdDev($close, 7, 2.5)", "", "", [](const FactorData& d) { return T::StdDev(F(d, "close"), 7, 2.5); }},
      {"TSTaVar($close)", "", "", [](const FactorData& d) { return T::Var(F(d, "close"), 5); }},
      {"TSMidPoint($close)", "", "", [](const FactorData& d) { return T::MidPoint(F(d, "close"), 14); }},
      {"TSMidPrice($high, $low, 3)", "", "",
       [](const FactorData& d) { return T::MidPrice(F(d, "high"), F(d, "low"), 3); }},
      {"TSSar($high, $low)", "", "", [](const FactorData& d) { return T::Sar(F(d, "high"), F(d, "low"), 0.02, 0.2); }},
      {"TSSar($high, $low, 0.05, 0.3)", "", "",
       [](const FactorData& d) { return T::Sar(F(d, "high"), F(d, "low"), 0.05, 0.3); }},
  };
}

// TA-Lib's tolerance; the layer is expected to be bit-exact.
bool Close(double a, double b) {
  // NaN never compares equal, so it is settled first: two NaNs match, one alone does not.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  const double d = std::fabs(a - b);
  // The absolute bound serves values near 0, the relative one larger values: at 1000 a difference
  // of up to 1e-9 passes.
  return d <= 1e-12 || d <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

TEST(TalibOperators, AllNamesThroughTheEngineOnTheReferenceInputs) {
  Engine& e = TheEngine();
  const std::vector<NameCase> cases = NameCases();
  std::set<std::string> covered;
  // Each variant names both an input file and the ending of the expected files; for base the input
  // is the plain inputs.csv.
  for (const char* variant : {"base", "leadnan", "midnan", "flat", "const", "const100"}) {
    FactorDataPtr data = BarsData(variant);
    for (const NameCase& c : cases) {
      // Cuts at the parenthesis, so TSAtr with and without a period counts once.
      covered.insert(c.expression.substr(0, c.expression.find('(')));
      const std::vector<double> got = e.Eval(c.expression, data);
      std::vector<double> want;
      if (c.own) {
        // Calls the routine directly on the same data, so this branch checks argument order,
        // defaults and wiring, not the arithmetic.
        DoubleArray w = c.own(*data);
        want.assign(w.begin(), w.end());
      } else {
        // TSRsi with period 9 on midnan reads golden/RSI__tp9__midnan.csv. The files must hold one
        // row per bar, so a value in the wrong row shows up as a mismatch.
        want = ReadCsvTable(TalibDataDir() + "golden/" + c.golden + "__" + variant + ".csv").Doubles(c.column);
      }
      // Stops the test on unequal lengths, as the loop indexes both vectors by the same row.
      ASSERT_EQ(got.size(), want.size()) << c.expression;
      // Counts mismatches per expression and variant; only the first three are printed, and since
      // the count is raised only on a mismatch, matching rows leave it alone.
      int bad = 0;
      for (size_t r = 0; r < got.size(); ++r)
        if (!(c.own ? SameValue(got[r], want[r]) : Close(got[r], want[r])) && ++bad <= 3)
          ADD_FAILURE() << c.expression << " " << variant << " row " << r << ": " << got[r] << " vs " << want[r];
    }
  }
  // Fails when a name loses its last row in NameCases.
  EXPECT_EQ(covered.size(), 54u);
}

// One factor over siblings: one shared run serves both, and the difference of the Aroon pair is AROONOSC.
TEST(TalibOperators, SiblingsInOneFactor) {
  Engine& e = TheEngine();
  FactorDataPtr data = BarsData("base");
  // Up minus down is by definition the oscillator, so a swapped output index would flip the sign.
  const std::vector<double> osc = e.Eval("TSAroonUp($high, $low) - TSAroonDown($high, $low)", data);
  const std::vector<double> want = ReadCsvTable(TalibDataDir() + "golden/AROONOSC__default__base.csv").Doubles("outReal");
  for (size_t r = 0; r < want.size(); ++r) EXPECT_TRUE(Close(osc[r], want[r])) << r;
  // The histogram is line minus signal, so the whole expression must cancel to 0. The loop starts
  // at row 33, the lookback of the default periods and the first row with all three values.
  const std::vector<double> macd =
      e.Eval("TSMacd($close) - TSMacdSig($close) - TSMacdHist($close)", data);
  for (size_t r = 33; r < macd.size(); ++r) EXPECT_NEAR(macd[r], 0.0, 1e-12) << r;
}

TEST(TalibOperators, ZeroAndOneRowAndTheirFailures) {
  Engine& e = TheEngine();
  FactorDataPtr none = BarsData("base", 0), one = BarsData("base", 1);
  // The last entry has a period that TA-Lib refuses: with no rows it gives an empty result, and
  // with one row it fails below.
  for (const char* text : {"TSMacd($close)", "TSRsi($close)", "TSAroonUp($high, $low)", "TSAd($high, $low, $close, $volume)",
                           "TSBbMid($close)", "TSRsi($close, 1)"})
    EXPECT_TRUE(e.Eval(text, none).empty()) << text;
  // RSI with the default 14 needs 15 rows for its first value, so one row yields one NaN and no
  // error.
  EXPECT_TRUE(std::isnan(e.Eval("TSRsi($close)", one)[0]));
  // The lookback of 1 covers the only row, and the result still has one entry per input row.
  EXPECT_EQ(e.Eval("TSTrange($high, $low, $close)", one).size(), 1u);
  // A period TA-Lib refuses fails at evaluation, with the operator's name, on any row count but zero.
  ExpectError([&] { e.Eval("TSRsi($close, 1)", one); }, ErrorKind::InvalidOperation,
              "TALib TSRsi failed with code BadParam.");
  // The builder asks only for limits above 0, so 0.995 passes it; TA-Lib accepts at most 0.99 and
  // refuses it here.
  ExpectError([&] { e.Eval("TSMama($close, 0.995)", one); }, ErrorKind::InvalidOperation,
              "TALib TSMama failed with code BadParam.");
}

// Period 1 where TA-Lib accepts it and where it refuses it (its return codes for period 1).
TEST(TalibOperators, PeriodOneAsTalibDecides) {
  // Keys are the function names used in the return-code table; each expression sets only the
  // period, to 1.
  const std::map<std::string, std::string> expressions = {
      {"AROONOSC", "TSAroonOsc($high, $low, 1)"}, {"ATR", "TSAtr($high, $low, $close, 1)"},
      {"CCI", "TSCci($high, $low, $close, 1)"},   {"CMO", "TSCmo($close, 1)"},
      {"DEMA", "TSDema($close, 1)"},              {"KAMA", "TSKama($close, 1)"},
      {"LINEARREG", "TSLinReg($close, 1)"},       {"LINEARREG_ANGLE", "TSLinRegAngle($close, 1)"},
      {"LINEARREG_INTERCEPT", "TSLinRegInt($close, 1)"}, {"LINEARREG_SLOPE", "TSLinRegSlope($close, 1)"},
      {"MFI", "TSMfi($high, $low, $close, $volume, 1)"}, {"MOM", "TSMom($close, 1)"},
      {"ROC", "TSRoc($close, 1)"},                {"ROCP", "TSRocP($close, 1)"},
      {"ROCR", "TSRocR($close, 1)"},              {"RSI", "TSRsi($close, 1)"},
      {"TEMA", "TSTema($close, 1)"},              {"TRIMA", "TSTrima($close, 1)"},
      {"TRIX", "TSTrix($close, 1)"},              {"TSF", "TSTsf($close, 1)"},
      {"WMA", "TSTaWma($close, 1)"},              {"AROON", "TSAroonUp($high, $low, 1)"},
      {"BBANDS", "TSBbUp($close, 1)"},
  };
  Engine& e = TheEngine();
  FactorDataPtr data = BarsData("base", 50);
  const CsvTable codes = ReadCsvTable(TalibDataDir() + "retcodes.csv");
  size_t seen = 0;
  for (const auto& row : codes.rows) {
    const std::string& fn = row[codes.Column("function")];
    const std::string& params = row[codes.Column("params")];
    // The semicolon keeps timeperiod=14 out while sets with further parameters after the 1 pass.
    if (params != "timeperiod=1" && params.rfind("timeperiod=1;", 0) != 0) continue;
    auto it = expressions.find(fn);
    // Rows for functions outside the map are passed over; the count at the end makes sure none of
    // the map's own is missed.
    if (it == expressions.end()) continue;
    ++seen;
    const std::string member = row[codes.Column("engine_member")];
    // The error names the operator, not the TA-Lib function, so the name is cut from the
    // expression: TSTaWma for WMA.
    const std::string name = it->second.substr(0, it->second.find('('));
    if (member == "Success") {
      // Success means no error and one value per row; only the length is checked here.
      EXPECT_EQ(e.Eval(it->second, data).size(), 50u) << it->second;
    } else {
      ExpectError([&] { e.Eval(it->second, data); }, ErrorKind::InvalidOperation,
                  "TALib " + name + " failed with code " + member + ".");
    }
  }
  // Without this count a fixture that lacked a function's row would let the loop pass without
  // testing it.
  EXPECT_EQ(seen, expressions.size());
  // The own routines decide for themselves: DX and the DI/DM family take 1, MIDPOINT gives NaN.
  EXPECT_FALSE(std::isnan(e.Eval("TSDx($high, $low, $close, 1)", data)[5]));
  // Row 5 lies past the one-row lookback that the DM family has at period 1.
  EXPECT_FALSE(std::isnan(e.Eval("TSPlusDm($high, $low, 1)", data)[5]));
  // The builder gives this period a lookback of -1, and the evaluation answers with NaN instead of
  // an error.
  EXPECT_TRUE(std::isnan(e.Eval("TSMidPoint($close, 1)", data)[5]));
}

TEST(TalibOperators, HugePeriodsCostNothing) {
  Engine& e = TheEngine();
  FactorDataPtr data = BarsData("base");
  // A monotonic clock, so a change of the system time cannot affect the limit.
  const auto start = std::chrono::steady_clock::now();
  // 1e10 does not fit an int and is held at 2147483647, as the lookback of TSBeta above shows. The
  // own routines must see that the period exceeds the row count and return NaN without work that
  // grows with the period.
  for (const char* text : {"TSBeta($high, $low, 1e10)", "TSCorrel($high, $low, 1e10)", "TSTaVar($close, 1e10)",
                           "TSMidPoint($close, 1e10)", "TSMidPrice($high, $low, 1e10)", "TSAdx($high, $low, $close, 1e10)",
                           "TSDx($high, $low, $close, 1e10)", "TSPlusDm($high, $low, 1e10)",
                           "TSAdOsc($high, $low, $close, $volume, 1e10, 1e10)", "TSStdDev($close, 1e10)"}) {
    // All rows must be NaN; the assertion stops at the first that is not.
    for (double v : e.Eval(text, data)) ASSERT_TRUE(std::isnan(v)) << text;
  }
  // The layer refuses periods above its range at once.
  for (const char* text : {"TSRsi($close, 1e10)", "TSMacd($close, 1e10)", "TSAroonUp($high, $low, 1e10)",
                           "TSStochK($high, $low, $close, 1e10)", "TSBbUp($close, 1e10)"})
    EXPECT_THROW(e.Eval(text, data), FactorError) << text;
  // Covers both loops, compiling included, so cost that grows with the period instead of the row
  // count shows up as a failure.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// ---- The operator's own checks ----

TEST(TalibFunctionOperator, ArgumentCountAndInputLengths) {
  FactorOperatorPtr op = R::TalibFactory(Call("TSRsi", {X, N(3)}));
  FactorDataPtr data = BarsData("base", 5);
  FactorOperatorContext ctx(data, nullptr);
  // The second entry fills the slot of the literal 3, which is passed as an argument like any
  // other. The first has 3 rows where the data has 5.
  const FactorSeries wrong[] = {FactorSeries::From(Doubles({1, 2, 3})), FactorSeries::Scalar(3.0, 5)};
  ExpectError([&] { op->Evaluate(ctx, wrong); }, ErrorKind::InvalidOperation, "TSRsi input 0 has length 3, expected 5.");
  // The same short series is passed alone, and the count error is reported rather than the length
  // error, so the count is checked first.
  ExpectError([&] { op->Evaluate(ctx, std::span<const FactorSeries>(wrong, 1)); }, ErrorKind::Format,
              "TSRsi expects 2 expression arguments.");
  FactorOperatorPtr obv = R::TalibFactory(Call("TSObv", {X, X}));
  // The first input fits, so the error must name input 1, counted from 0.
  const FactorSeries second[] = {FactorSeries::From(Doubles({1, 2, 3, 4, 5})), FactorSeries::From(Doubles({1, 2}))};
  ExpectError([&] { obv->Evaluate(ctx, second); }, ErrorKind::InvalidOperation, "TSObv input 1 has length 2, expected 5.");
  // A scalar input becomes a series of the row count.
  const FactorSeries scalar[] = {FactorSeries::Scalar(2.0, 5), FactorSeries::Scalar(3.0, 5)};
  FactorSeries r = op->Evaluate(ctx, scalar);
  EXPECT_EQ(r.Length(), 5);
}

}  // namespace
}  // namespace vantor
