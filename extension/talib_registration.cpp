/*
 * Connects the TA-Lib operator names to the code that builds each operator. Registration puts
 * every listed name under one shared factory and builds nothing yet. When an operator is created,
 * the factory reduces the requested name to a key, finds that key in a table made on first use,
 * and calls the builder stored there. A new operator therefore needs both a listed name and a
 * table entry under the key to which that name reduces.
 */
#include <functional>
#include <string>
#include <unordered_map>

#include "core/errors.h"
#include "core/text.h"
#include "extension/factor_extension_registry.h"
#include "extension/talib/ta_layer.h"
#include "extension/talib_shapes.h"
#include "parsing/utf16.h"

namespace vantor {
namespace {

namespace ta = talib;
using namespace talib_shapes;
using R = FactorExtensionRegistry;
using Builder = std::function<FactorOperatorPtr(const FactorOperatorCreateContext&)>;

// Each name must reduce to a key of the table below, as "TSMacdSig" does to "MACDSIG".
// Registration does not check this; a name without a key fails only when its operator is created.
constexpr const char* kTalibNames[] = {
    "TSAtr",         "TSMama",      "TSFama",     "TSRsi",         "TSAd",         "TSAdOsc",     "TSObv",
    "TSMfi",         "TSMom",       "TSRoc",      "TSTrix",        "TSMacd",       "TSMacdSig",   "TSMacdHist",
    "TSAdx",         "TSCci",       "TSDx",       "TSPlusDi",      "TSMinusDi",    "TSPlusDm",    "TSMinusDm",
    "TSTrange",      "TSBeta",      "TSCorrel",   "TSLinReg",      "TSLinRegAngle", "TSLinRegInt", "TSLinRegSlope",
    "TSStdDev",      "TSTaVar",     "TSBop",      "TSTrima",       "TSTema",       "TSBbUp",      "TSBbMid",
    "TSBbLow",       "TSSar",       "TSSarExt",   "TSTaWma",       "TSDema",       "TSKama",      "TSMidPoint",
    "TSMidPrice",    "TSTsf",       "TSApo",      "TSCmo",         "TSPpo",        "TSRocP",      "TSRocR",
    "TSAroonUp",     "TSAroonDown", "TSAroonOsc", "TSStochK",      "TSStochD",
};
// A name added or dropped stops the build until this count is changed as well.
static_assert(std::size(kTalibNames) == 54);

// The lambda captures by value, because the builder lives in the table long after these parameters
// are gone.
Builder Unary(int32_t defaultPeriod, R::PeriodLookback lookback, R::UnaryPeriodEval run) {
  return [=](const FactorOperatorCreateContext& c) {
    return R::BuildUnaryPeriod(c, 1, 2, 1, defaultPeriod, "timeperiod", lookback, run);
  };
}

// N is the output index handed to a builder that sibling operators share, so the siblings differ
// in nothing else here.
template <int N>
Builder Output(FactorOperatorPtr (*build)(const FactorOperatorCreateContext&, int32_t)) {
  return [build](const FactorOperatorCreateContext& c) { return build(c, N); };
}

// Key -> builder with its fixed arguments; built once, read concurrently.
const std::unordered_map<std::string, Builder>& KeySwitch() {
  // The table is filled once under C++'s thread-safe static initialisation and is const
  // afterwards, so lookups need no lock.
  static const std::unordered_map<std::string, Builder> table = [] {
    std::unordered_map<std::string, Builder> t;
    // Each of these rows gives the default period, the lookback function and the run. The last two
    // must name the same TA-Lib function: they have the same types in every row, so a mixed-up
    // pair would still compile.
    t["RSI"] = Unary(14, &ta::TA_RSI_Lookback, &UnaryPeriod<ta::TA_RSI>);
    t["CMO"] = Unary(14, &ta::TA_CMO_Lookback, &UnaryPeriod<ta::TA_CMO>);
    t["TSF"] = Unary(14, &ta::TA_TSF_Lookback, &UnaryPeriod<ta::TA_TSF>);
    t["LINREG"] = Unary(14, &ta::TA_LINEARREG_Lookback, &UnaryPeriod<ta::TA_LINEARREG>);
    t["LINREGANGLE"] = Unary(14, &ta::TA_LINEARREG_ANGLE_Lookback, &UnaryPeriod<ta::TA_LINEARREG_ANGLE>);
    t["LINREGINT"] = Unary(14, &ta::TA_LINEARREG_INTERCEPT_Lookback, &UnaryPeriod<ta::TA_LINEARREG_INTERCEPT>);
    t["LINREGSLOPE"] = Unary(14, &ta::TA_LINEARREG_SLOPE_Lookback, &UnaryPeriod<ta::TA_LINEARREG_SLOPE>);
    t["MOM"] = Unary(10, &ta::TA_MOM_Lookback, &UnaryPeriod<ta::TA_MOM>);
    t["ROC"] = Unary(10, &ta::TA_ROC_Lookback, &UnaryPeriod<ta::TA_ROC>);
    t["ROCP"] = Unary(10, &ta::TA_ROCP_Lookback, &UnaryPeriod<ta::TA_ROCP>);
    t["ROCR"] = Unary(10, &ta::TA_ROCR_Lookback, &UnaryPeriod<ta::TA_ROCR>);
    t["KAMA"] = Unary(30, &ta::TA_KAMA_Lookback, &UnaryPeriod<ta::TA_KAMA>);
    t["TEMA"] = Unary(30, &ta::TA_TEMA_Lookback, &UnaryPeriod<ta::TA_TEMA>);
    t["DEMA"] = Unary(30, &ta::TA_DEMA_Lookback, &UnaryPeriod<ta::TA_DEMA>);
    t["TRIX"] = Unary(30, &ta::TA_TRIX_Lookback, &UnaryPeriod<ta::TA_TRIX>);
    t["TRIMA"] = Unary(30, &ta::TA_TRIMA_Lookback, &UnaryPeriod<ta::TA_TRIMA>);
    // This key carries a TA prefix that the TA-Lib function itself, TA_WMA, does not have.
    t["TAWMA"] = Unary(30, &ta::TA_WMA_Lookback, &UnaryPeriod<ta::TA_WMA>);
    // The general builders take more than the context, so a lambda fixes the other arguments and
    // leaves the signature the table needs.
    t["CCI"] = [](const FactorOperatorCreateContext& c) {
      return R::BuildHlcPeriod(c, 3, 4, 3, 14, &ta::TA_CCI_Lookback, &HlcPeriod<ta::TA_CCI>);
    };
    t["AROONOSC"] = [](const FactorOperatorCreateContext& c) {
      return R::BuildHlPeriod(c, 2, 3, 2, 14, &ta::TA_AROONOSC_Lookback, &HlPeriod<ta::TA_AROONOSC>);
    };
    t["APO"] = [](const FactorOperatorCreateContext& c) {
      return R::BuildUnaryFastSlowMa(c, &FastSlowMaLookback<ta::TA_APO_Lookback>, &UnaryFastSlowMa<ta::TA_APO>);
    };
    t["PPO"] = [](const FactorOperatorCreateContext& c) {
      return R::BuildUnaryFastSlowMa(c, &FastSlowMaLookback<ta::TA_PPO_Lookback>, &UnaryFastSlowMa<ta::TA_PPO>);
    };
    // These builders already take just the context, so their addresses go in directly.
    t["ATR"] = &R::BuildAtr;
    t["DX"] = &R::BuildDx;
    t["MFI"] = &R::BuildMfi;
    t["ADX"] = &R::BuildAdx;
    t["PLUSDI"] = &R::BuildPlusDi;
    t["MINUSDI"] = &R::BuildMinusDi;
    t["PLUSDM"] = &R::BuildPlusDm;
    t["MINUSDM"] = &R::BuildMinusDm;
    t["AD"] = &R::BuildAd;
    t["ADOSC"] = &R::BuildAdOsc;
    t["OBV"] = &R::BuildObv;
    t["BOP"] = &R::BuildBop;
    t["TRANGE"] = &R::BuildTrange;
    t["BETA"] = &R::BuildBeta;
    t["CORREL"] = &R::BuildCorrel;
    t["STDDEV"] = &R::BuildStdDev;
    t["MIDPOINT"] = &R::BuildMidPoint;
    t["MIDPRICE"] = &R::BuildMidPrice;
    t["SAR"] = &R::BuildSar;
    t["SAREXT"] = &R::BuildSarExt;
    t["TAVAR"] = &R::BuildTaVar;
    // The index must follow the order in which the shared builder numbers its outputs, here 0 for
    // MAMA and 1 for FAMA.
    t["MAMA"] = Output<0>(&R::BuildMama);
    t["FAMA"] = Output<1>(&R::BuildMama);
    t["MACD"] = Output<0>(&R::BuildMacd);
    t["MACDSIG"] = Output<1>(&R::BuildMacd);
    t["MACDHIST"] = Output<2>(&R::BuildMacd);
    t["BBUP"] = Output<0>(&R::BuildBbands);
    t["BBMID"] = Output<1>(&R::BuildBbands);
    t["BBLOW"] = Output<2>(&R::BuildBbands);
    // Down comes before up, the order in which TA-Lib's AROON function returns its two outputs.
    t["AROONDOWN"] = Output<0>(&R::BuildAroon);
    t["AROONUP"] = Output<1>(&R::BuildAroon);
    t["STOCHK"] = Output<0>(&R::BuildStoch);
    t["STOCHD"] = Output<1>(&R::BuildStoch);
    // Further spellings that no registered name produces.
    for (auto [alias, key] : {std::pair{"VAR", "TAVAR"}, {"TVAR", "TAVAR"}, {"TWMA", "TAWMA"}, {"WMATA", "TAWMA"},
                              {"MACDSIGNAL", "MACDSIG"}, {"BBANDSUP", "BBUP"}, {"BBANDSMID", "BBMID"},
                              {"BBANDSLOW", "BBLOW"}, {"LINEARREG", "LINREG"}, {"LINEARREGANGLE", "LINREGANGLE"},
                              {"LINEARREGINTERCEPT", "LINREGINT"}, {"LINEARREGSLOPE", "LINREGSLOPE"}}) {
      // The loop must come after the main entries, since at() throws for a key that is not there
      // yet. The alias gets its own copy of the builder.
      Builder b = t.at(key);
      t[alias] = std::move(b);
    }
    return t;
  }();
  return table;
}

}  // namespace

// Only the listed names are registered. The further spellings in the table stay reachable through
// the factory but are not added to the registry here.
void FactorExtensionRegistry::RegisterTalibDefaults(const FactorOperatorRegistryPtr& registry) {
  if (!registry) throw ArgumentNullError("registry");
  for (const char* name : kTalibNames) RegisterTalibCanonical(registry, name);
}

void FactorExtensionRegistry::RegisterTalibCanonical(const FactorOperatorRegistryPtr& registry,
                                                     const std::string& name) {
  if (!registry) throw ArgumentNullError("registry");
  // One factory value for the process, created on first use (thread-safe static initialisation).
  static const FactorOperatorFactory factory = &FactorExtensionRegistry::TalibFactory;
  // All names share the same factory, which tells the operators apart by the name in the create
  // context.
  registry->Register(name, factory);
}

std::string FactorExtensionRegistry::NormalizeTalibKey(std::string_view name) {
  // Classified and counted by UTF-16 code units, as the expression language sees names.
  const std::u16string units = parsing::ToUtf16(name);
  std::u16string kept;
  kept.reserve(units.size());
  for (char16_t u : units) {
    // Dropping everything but letters and digits makes "TS_RSI" and "TSRsi" the same key.
    if (!parsing::IsLetterUnit(u) && !parsing::IsDigitUnit(u)) continue;
    if (u < 0x80) {
      // ASCII letters are raised by arithmetic, 'a' (97) becoming 'A' (65); digits and capitals
      // pass unchanged.
      kept.push_back(u >= u'a' && u <= u'z' ? static_cast<char16_t>(u - 32) : u);
    } else {
      const std::u16string upper = parsing::ToUtf16(FoldCase(parsing::ToUtf8(u)));
      // A folded form of any other length is refused and the original unit kept, so each kept unit
      // adds exactly one unit to the key.
      kept += upper.size() == 1 ? upper : std::u16string(1, u);
    }
  }
  // The prefix goes after the case change, so "ts" counts too, and it goes only once: "TSTsf"
  // becomes "TSF". The length test protects a plain "TSF", which would otherwise shrink to "F".
  if (kept.size() > 3 && kept[0] == u'T' && kept[1] == u'S') kept.erase(0, 2);
  return parsing::ToUtf8(kept);
}

FactorOperatorPtr FactorExtensionRegistry::TalibFactory(const FactorOperatorCreateContext& context) {
  const auto& table = KeySwitch();
  auto it = table.find(NormalizeTalibKey(context.Name));
  // The message quotes the name as it was given, not the reduced key, so the user can find it in
  // the expression.
  if (it == table.end()) throw NotSupportedError("Unsupported TALib extension operator: " + context.Name + ".");
  return it->second(context);
}

}  // namespace vantor
