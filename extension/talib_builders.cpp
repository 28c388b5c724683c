// The TA-Lib operator builders: argument checks and constants at compile time, the lookback computed once,
// and a compute function that runs the layer's function (or an own routine) over the whole series.

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/text.h"
#include "extension/factor_extension_registry.h"
#include "extension/talib/ta_layer.h"
#include "extension/talib_compat_operators.h"
#include "extension/talib_shapes.h"

namespace vantor {
namespace {

namespace ta = talib;
using R = FactorExtensionRegistry;
using Inputs = std::span<const DoubleArray>;
using ComputeFunction = TalibFunctionOperator::ComputeFunction;
using namespace talib_shapes;

// Integer codes in keys: the code itself.
std::string Code(MAType type) { return FormatNumber(static_cast<int32_t>(type)); }

// The common last step of the builders: it joins the compute function with the operator's name,
// its expression count, the number of input series and the lookback. ExprCount counts constant
// arguments too, so it can be larger than seriesCount.
FactorOperatorPtr Make(const FactorOperatorCreateContext& c, int32_t seriesCount, int32_t lookback,
                       ComputeFunction compute) {
  return std::make_shared<TalibFunctionOperator>(c.Name, std::move(compute), c.ExprCount, seriesCount, lookback);
}

// The result is a view without a copy, so it may be used only while the array lives.
std::span<const double> S(const DoubleArray& a) { return a.Span(); }

// A period plus TA-Lib's unstable period of the function, saturated to int32.
int32_t WithUnstable(int32_t p, ta::TA_FuncUnstId id) {
  // The sum is formed in 64 bits, since a period near the int32 limit plus the unstable period
  // would overflow. The unstable period is read when the operator is built; a later change of the
  // setting does not alter the lookback of an existing operator.
  const int64_t v = static_cast<int64_t>(p) + static_cast<int64_t>(ta::TA_GetUnstablePeriod(id));
  return v > 2147483647 ? 2147483647 : static_cast<int32_t>(v);
}

// A named function, so that BuildAtr can pass its address as the lookback rule.
int32_t AtrLookback(int32_t p) { return WithUnstable(p, ta::TA_FUNC_UNST_ATR); }

// Own routines: the row count is not used, the inputs are the instrument's series.
template <class Fn>
FactorOperatorPtr Own(const FactorOperatorCreateContext& c, int32_t seriesCount, int32_t lookback, Fn fn) {
  // fn is captured by value because the compute function outlives this call.
  return Make(c, seriesCount, lookback, [fn](Inputs in, int32_t) { return fn(in); });
}

// Own routines over high, low, close and one period (DX, ADX, the DI pair).
template <class Fn>
FactorOperatorPtr OwnHlcPeriod(const FactorOperatorCreateContext& c, int32_t (*lookback)(int32_t), Fn fn) {
  // Three series and, as an optional fourth argument at index 3, the period, with 14 as its
  // default.
  R::RequireExprRange(c, 3, 4);
  const int32_t p = R::ReadOptionalPositiveInt(c, 3, 14, "timeperiod");
  // The lookback is worked out once, here, while fn runs on each computation with the same p.
  return Own(c, 3, lookback(p), [p, fn](Inputs in) { return fn(S(in[0]), S(in[1]), S(in[2]), p); });
}

// Directional movement needs high and low but no close, so the period moves to index 2. plus
// selects the direction, and each direction brings its own lookback rule.
FactorOperatorPtr OwnDm(const FactorOperatorCreateContext& c, int32_t (*lookback)(int32_t), bool plus) {
  R::RequireExprRange(c, 2, 3);
  const int32_t p = R::ReadOptionalPositiveInt(c, 2, 14, "timeperiod");
  return Own(c, 2, lookback(p), [p, plus](Inputs in) {
    return TalibCompatOperators::DirectionalMovement(S(in[0]), S(in[1]), p, plus);
  });
}

// Gives -1 as the lookback for period 1, for functions that need at least two rows, and the given
// value otherwise. The argument is worked out before the call in either case.
int32_t AboveOne(int32_t p, int32_t value) { return p > 1 ? value : -1; }

}  // namespace

// Builds an operator for a layer function over one series and one period. The argument limits, the
// period's position and its default come from the caller, so functions with different signatures
// can share this path.
FactorOperatorPtr FactorExtensionRegistry::BuildUnaryPeriod(const FactorOperatorCreateContext& context,
                                                            int32_t minArgs, int32_t maxArgs, int32_t periodIndex,
                                                            int32_t defaultPeriod, const std::string& periodName,
                                                            PeriodLookback lookback, UnaryPeriodEval run) {
  RequireExprRange(context, minArgs, maxArgs);
  const int32_t p = ReadOptionalPositiveInt(context, periodIndex, defaultPeriod, periodName);
  // The name and the period are copied into the closure, because the operator is used after the
  // context reference has gone out of scope.
  return Make(context, 1, lookback(p), [name = context.Name, p, run](Inputs in, int32_t rows) {
    const double* x = in[0].Data();
    // This inner lambda holds references to locals of the compute call, so it must not be kept
    // beyond that call. RunSingle supplies the range and the output buffer, and run reports the
    // rows it wrote through o.
    return TalibOperatorMath::RunSingle(
        name, rows, [&](TalibInputRange r, double* out, TalibOutputRange& o) { return run(x, r, out, o, p); });
  });
}

// The same path as BuildUnaryPeriod for functions over high, low and close, which have to be the
// first three expressions in that order.
FactorOperatorPtr FactorExtensionRegistry::BuildHlcPeriod(const FactorOperatorCreateContext& context,
                                                          int32_t minArgs, int32_t maxArgs, int32_t periodIndex,
                                                          int32_t defaultPeriod, PeriodLookback lookback,
                                                          HlcPeriodEval run) {
  RequireExprRange(context, minArgs, maxArgs);
  const int32_t p = ReadOptionalPositiveInt(context, periodIndex, defaultPeriod, "timeperiod");
  return Make(context, 3, lookback(p), [name = context.Name, p, run](Inputs in, int32_t rows) {
    const double *h = in[0].Data(), *l = in[1].Data(), *c = in[2].Data();
    return TalibOperatorMath::RunSingle(
        name, rows, [&](TalibInputRange r, double* out, TalibOutputRange& o) { return run(h, l, c, r, out, o, p); });
  });
}

// The variant for functions over high and low alone; the series count of 2 has to match the two
// arrays read below.
FactorOperatorPtr FactorExtensionRegistry::BuildHlPeriod(const FactorOperatorCreateContext& context, int32_t minArgs,
                                                         int32_t maxArgs, int32_t periodIndex, int32_t defaultPeriod,
                                                         PeriodLookback lookback, HlPeriodEval run) {
  RequireExprRange(context, minArgs, maxArgs);
  const int32_t p = ReadOptionalPositiveInt(context, periodIndex, defaultPeriod, "timeperiod");
  return Make(context, 2, lookback(p), [name = context.Name, p, run](Inputs in, int32_t rows) {
    const double *h = in[0].Data(), *l = in[1].Data();
    return TalibOperatorMath::RunSingle(
        name, rows, [&](TalibInputRange r, double* out, TalibOutputRange& o) { return run(h, l, r, out, o, p); });
  });
}

FactorOperatorPtr FactorExtensionRegistry::BuildUnaryFastSlowMa(const FactorOperatorCreateContext& context,
                                                                FastSlowMaLookback lookback, UnaryFastSlowMaEval run) {
  // One series and up to three constants: the two periods and the type of average.
  RequireExprRange(context, 1, 4);
  const int32_t fast = ReadOptionalPositiveInt(context, 1, 12, "fastperiod");
  const int32_t slow = ReadOptionalPositiveInt(context, 2, 26, "slowperiod");
  const MAType type = ReadOptionalMaType(context, 3, MAType::Sma, "matype");
  // The periods go on as given, without sorting. For APO and PPO the layer's kernel and lookback
  // both accept them in either order.
  return Make(context, 1, lookback(fast, slow, type), [name = context.Name, fast, slow, type, run](Inputs in,
                                                                                                 int32_t rows) {
    const double* x = in[0].Data();
    return TalibOperatorMath::RunSingle(name, rows, [&](TalibInputRange r, double* out, TalibOutputRange& o) {
      return run(x, r, out, o, fast, slow, type);
    });
  });
}

FactorOperatorPtr FactorExtensionRegistry::BuildAtr(const FactorOperatorCreateContext& context) {
  // The lookback is the period plus ATR's unstable period: 14 with the default period and an
  // unstable period of 0.
  return BuildHlcPeriod(context, 3, 4, 3, 14, &AtrLookback, &HlcPeriod<ta::TA_ATR>);
}

FactorOperatorPtr FactorExtensionRegistry::BuildDx(const FactorOperatorCreateContext& context) {
  // Neither lambda captures anything: OwnHlcPeriod takes the lookback as a plain function pointer
  // and hands the period to both as an argument.
  return OwnHlcPeriod(context, [](int32_t p) { return AboveOne(p, WithUnstable(p, ta::TA_FUNC_UNST_DX)); },
                      [](auto h, auto l, auto c, int32_t p) { return TalibCompatOperators::Dx(h, l, c, p); });
}

// Written out in full because it has a fourth series, volume, which moves the period to index 4.
FactorOperatorPtr FactorExtensionRegistry::BuildMfi(const FactorOperatorCreateContext& context) {
  RequireExprRange(context, 4, 5);
  const int32_t p = ReadOptionalPositiveInt(context, 4, 14, "timeperiod");
  // The first value needs p changes and so p earlier rows, plus the unstable period; period 1
  // gives -1.
  return Make(context, 4, AboveOne(p, WithUnstable(p, ta::TA_FUNC_UNST_MFI)), [name = context.Name, p](Inputs in,
                                                                                                  int32_t rows) {
    const double *h = in[0].Data(), *l = in[1].Data(), *c = in[2].Data(), *v = in[3].Data();
    return TalibOperatorMath::RunSingle(name, rows, [&](TalibInputRange r, double* out, TalibOutputRange& o) {
      // The layer function writes the first row and the number of rows into o, next to the values
      // in out, and its status is translated for RunSingle.
      return ta::ToTalibRetCode(ta::TA_MFI(r.Start, r.End, h, l, c, v, p, &o.BeginIndex, &o.ElementCount, out));
    });
  });
}

FactorOperatorPtr FactorExtensionRegistry::BuildAdx(const FactorOperatorCreateContext& context) {
  // The values come from the own routine, but the lookback is asked from the layer, so the two
  // have to agree on where the first value stands.
  return OwnHlcPeriod(context, [](int32_t p) { return static_cast<int32_t>(ta::TA_ADX_Lookback(p)); },
                      [](auto h, auto l, auto c, int32_t p) { return TalibCompatOperators::Adx(h, l, c, p); });
}

FactorOperatorPtr FactorExtensionRegistry::BuildPlusDi(const FactorOperatorCreateContext& context) {
  return OwnHlcPeriod(context, [](int32_t p) { return static_cast<int32_t>(ta::TA_PLUS_DI_Lookback(p)); },
                      [](auto h, auto l, auto c, int32_t p) {
                        // true selects the plus side; BuildMinusDi runs the same routine with
                        // false and asks for its own lookback.
                        return TalibCompatOperators::DirectionalIndicator(h, l, c, p, true);
                      });
}

FactorOperatorPtr FactorExtensionRegistry::BuildMinusDi(const FactorOperatorCreateContext& context) {
  return OwnHlcPeriod(context, [](int32_t p) { return static_cast<int32_t>(ta::TA_MINUS_DI_Lookback(p)); },
                      [](auto h, auto l, auto c, int32_t p) {
                        return TalibCompatOperators::DirectionalIndicator(h, l, c, p, false);
                      });
}

FactorOperatorPtr FactorExtensionRegistry::BuildPlusDm(const FactorOperatorCreateContext& context) {
  // The lookback function and the flag have to name the same direction, as nothing in OwnDm
  // compares them.
  return OwnDm(context, [](int32_t p) { return static_cast<int32_t>(ta::TA_PLUS_DM_Lookback(p)); }, true);
}

FactorOperatorPtr FactorExtensionRegistry::BuildMinusDm(const FactorOperatorCreateContext& context) {
  return OwnDm(context, [](int32_t p) { return static_cast<int32_t>(ta::TA_MINUS_DM_Lookback(p)); }, false);
}

FactorOperatorPtr FactorExtensionRegistry::BuildAd(const FactorOperatorCreateContext& context) {
  Require(context, 4, 0);
  // A running total has a value from the first row on, so the lookback is 0. The order is high,
  // low, close, volume.
  return Own(context, 4, 0,
             [](Inputs in) { return TalibCompatOperators::Ad(S(in[0]), S(in[1]), S(in[2]), S(in[3])); });
}

FactorOperatorPtr FactorExtensionRegistry::BuildAdOsc(const FactorOperatorCreateContext& context) {
  RequireExprRange(context, 4, 6);
  // The periods follow the four series, at indexes 4 and 5, with defaults 3 and 10.
  const int32_t fast = ReadOptionalPositiveInt(context, 4, 3, "fastperiod");
  const int32_t slow = ReadOptionalPositiveInt(context, 5, 10, "slowperiod");
  // The layer supplies the lookback and the own routine the values; both get the periods in the
  // order given.
  return Own(context, 4, ta::TA_ADOSC_Lookback(fast, slow), [fast, slow](Inputs in) {
    return TalibCompatOperators::AdOsc(S(in[0]), S(in[1]), S(in[2]), S(in[3]), fast, slow);
  });
}

FactorOperatorPtr FactorExtensionRegistry::BuildObv(const FactorOperatorCreateContext& context) {
  Require(context, 2, 0);
  // The lookback is a plain 0, since the total already has a value at row 0. The first series is
  // the price and the second the volume that is added or taken away.
  return Make(context, 2, 0, [name = context.Name](Inputs in, int32_t rows) {
    const double *x = in[0].Data(), *v = in[1].Data();
    return TalibOperatorMath::RunSingle(name, rows, [&](TalibInputRange r, double* out, TalibOutputRange& o) {
      return ta::ToTalibRetCode(ta::TA_OBV(r.Start, r.End, x, v, &o.BeginIndex, &o.ElementCount, out));
    });
  });
}

FactorOperatorPtr FactorExtensionRegistry::BuildBop(const FactorOperatorCreateContext& context) {
  Require(context, 4, 0);
  return Make(context, 4, 0, [name = context.Name](Inputs in, int32_t rows) {
    // The open comes first here, ahead of high, low and close, unlike the other builders that take
    // these prices.
    const double *op = in[0].Data(), *h = in[1].Data(), *l = in[2].Data(), *c = in[3].Data();
    return TalibOperatorMath::RunSingle(name, rows, [&](TalibInputRange r, double* out, TalibOutputRange& o) {
      return ta::ToTalibRetCode(ta::TA_BOP(r.Start, r.End, op, h, l, c, &o.BeginIndex, &o.ElementCount, out));
    });
  });
}

FactorOperatorPtr FactorExtensionRegistry::BuildTrange(const FactorOperatorCreateContext& context) {
  Require(context, 3, 0);
  // The true range compares a row with the close of the row before, so the first row has no value
  // and the lookback is 1.
  return Make(context, 3, 1, [name = context.Name](Inputs in, int32_t rows) {
    const double *h = in[0].Data(), *l = in[1].Data(), *c = in[2].Data();
    return TalibOperatorMath::RunSingle(name, rows, [&](TalibInputRange r, double* out, TalibOutputRange& o) {
      return ta::ToTalibRetCode(ta::TA_TRANGE(r.Start, r.End, h, l, c, &o.BeginIndex, &o.ElementCount, out));
    });
  });
}

FactorOperatorPtr FactorExtensionRegistry::BuildBeta(const FactorOperatorCreateContext& context) {
  RequireExprRange(context, 2, 3);
  const int32_t p = ReadOptionalPositiveInt(context, 2, 5, "timeperiod");
  // The lookback is p, one row more than the window itself, because beta is taken over changes
  // from row to row and p changes need p + 1 values.
  return Own(context, 2, p, [p](Inputs in) { return TalibCompatOperators::Beta(S(in[0]), S(in[1]), p); });
}

FactorOperatorPtr FactorExtensionRegistry::BuildCorrel(const FactorOperatorCreateContext& context) {
  RequireExprRange(context, 2, 3);
  const int32_t p = ReadOptionalPositiveInt(context, 2, 30, "timeperiod");
  // Correlation uses the values themselves, so the first full window ends at row p - 1: 29 for the
  // default of 30.
  return Own(context, 2, p - 1, [p](Inputs in) { return TalibCompatOperators::Correl(S(in[0]), S(in[1]), p); });
}

FactorOperatorPtr FactorExtensionRegistry::BuildTaVar(const FactorOperatorCreateContext& context) {
  RequireExprRange(context, 1, 2);
  const int32_t p = ReadOptionalPositiveInt(context, 1, 5, "timeperiod");
  // Period 1 is accepted here and gives a lookback of 0, whereas BuildStdDev turns it into -1.
  return Own(context, 1, p - 1, [p](Inputs in) { return TalibCompatOperators::Var(S(in[0]), p); });
}

FactorOperatorPtr FactorExtensionRegistry::BuildStdDev(const FactorOperatorCreateContext& context) {
  RequireExprRange(context, 1, 3);
  const int32_t p = ReadOptionalPositiveInt(context, 1, 5, "timeperiod");
  // nbDev is a factor for the deviation and has no influence on the lookback.
  const double nbDev = ReadOptionalFiniteDouble(context, 2, 1.0, "nbdev");
  return Own(context, 1, AboveOne(p, p - 1),
             [p, nbDev](Inputs in) { return TalibCompatOperators::StdDev(S(in[0]), p, nbDev); });
}

FactorOperatorPtr FactorExtensionRegistry::BuildMidPoint(const FactorOperatorCreateContext& context) {
  RequireExprRange(context, 1, 2);
  const int32_t p = ReadOptionalPositiveInt(context, 1, 14, "timeperiod");
  // The window of p values is full at row p - 1, which is 13 for the default; period 1 gives -1.
  return Own(context, 1, AboveOne(p, p - 1), [p](Inputs in) { return TalibCompatOperators::MidPoint(S(in[0]), p); });
}

FactorOperatorPtr FactorExtensionRegistry::BuildMidPrice(const FactorOperatorCreateContext& context) {
  RequireExprRange(context, 2, 3);
  const int32_t p = ReadOptionalPositiveInt(context, 2, 14, "timeperiod");
  // As in BuildMidPoint, but over two series, so the period stands at index 2.
  return Own(context, 2, AboveOne(p, p - 1),
             [p](Inputs in) { return TalibCompatOperators::MidPrice(S(in[0]), S(in[1]), p); });
}

FactorOperatorPtr FactorExtensionRegistry::BuildSar(const FactorOperatorCreateContext& context) {
  RequireExprRange(context, 2, 4);
  // Two series, then the acceleration step at index 2 and its upper limit at index 3, with
  // defaults 0.02 and 0.2.
  const double acceleration = ReadOptionalFiniteDouble(context, 2, 0.02, "acceleration");
  const double maximum = ReadOptionalFiniteDouble(context, 3, 0.2, "maximum");
  // The lookback of 1 is fixed: the first row serves to start the trend, and neither constant
  // changes that.
  return Own(context, 2, 1, [acceleration, maximum](Inputs in) {
    return TalibCompatOperators::Sar(S(in[0]), S(in[1]), acceleration, maximum);
  });
}

FactorOperatorPtr FactorExtensionRegistry::BuildSarExt(const FactorOperatorCreateContext& context) {
  // Two series and up to eight constants, hence at most 10 expressions.
  RequireExprRange(context, 2, 10);
  // The order of these names is the order in which TA_SAREXT takes its values, since both the loop
  // and the call below go by position.
  static const char* const kNames[8] = {"startValue",          "offsetOnReverse",      "accelerationInitLong",
                                        "accelerationLong",    "accelerationMaxLong",  "accelerationInitShort",
                                        "accelerationShort",   "accelerationMaxShort"};
  std::array<double, 8> v{};
  // Constant k stands at expression 2 + k, so accelerationInitLong, with k = 2, is read from index
  // 4. Each has 0 as its default.
  for (int32_t k = 0; k < 8; ++k) v[static_cast<size_t>(k)] = ReadOptionalFiniteDouble(context, 2 + k, 0.0, kNames[k]);
  // The array is copied into the closure as a whole, so the operator does not depend on the
  // builder's local v.
  return Make(context, 2, 1, [name = context.Name, v](Inputs in, int32_t rows) {
    const double *h = in[0].Data(), *l = in[1].Data();
    return TalibOperatorMath::RunSingle(name, rows, [&](TalibInputRange r, double* out, TalibOutputRange& o) {
      return ta::ToTalibRetCode(ta::TA_SAREXT(r.Start, r.End, h, l, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
                                              &o.BeginIndex, &o.ElementCount, out));
    });
  });
}

// One calculation yields two lines, and outputIndex selects the one this operator returns.
FactorOperatorPtr FactorExtensionRegistry::BuildMama(const FactorOperatorCreateContext& context,
                                                     int32_t outputIndex) {
  RequireExprRange(context, 1, 3);
  const double fast = ReadOptionalFiniteDouble(context, 1, 0.5, "fastlimit");
  const double slow = ReadOptionalFiniteDouble(context, 2, 0.05, "slowlimit");
  // Refused while the operator is built, so a bad limit does not wait until the first computation.
  if (fast <= 0 || slow <= 0) throw ArgumentOutOfRangeError("ctx", "fastlimit and slowlimit must be > 0.");
  // The key holds the function and its constants but not outputIndex, so the operators for both
  // lines have the same key and can share one calculation. The input arrays are passed separately,
  // as the key says nothing about them.
  std::string key = "MAMA|" + FormatNumber(fast) + "|" + FormatNumber(slow);
  // 32 rows are needed before the first value, plus MAMA's unstable period; the two limits do not
  // change that.
  return Make(context, 1, WithUnstable(32, ta::TA_FUNC_UNST_MAMA), [name = context.Name, key = std::move(key), outputIndex, fast, slow](Inputs in,
                                                                                                 int32_t rows) {
    const double* x = in[0].Data();
    // rows, outputIndex and in go along with the key. The lambda fills both lines in any case, and
    // the choice between them is left to outputIndex.
    return TalibOperatorMath::RunDoubleShared(
        key, name, rows, outputIndex, in, [&](TalibInputRange r, double* mama, double* fama, TalibOutputRange& o) {
          return ta::ToTalibRetCode(
              ta::TA_MAMA(r.Start, r.End, x, fast, slow, &o.BeginIndex, &o.ElementCount, mama, fama));
        });
  });
}

// Returns one of three lines, the MACD line, its signal or the histogram, all from a single
// calculation.
FactorOperatorPtr FactorExtensionRegistry::BuildMacd(const FactorOperatorCreateContext& context,
                                                     int32_t outputIndex) {
  RequireExprRange(context, 1, 4);
  const int32_t fast = ReadOptionalPositiveInt(context, 1, 12, "fastperiod");
  const int32_t slow = ReadOptionalPositiveInt(context, 2, 26, "slowperiod");
  const int32_t signal = ReadOptionalPositiveInt(context, 3, 9, "signalperiod");
  // With the defaults this is MACD|12|26|9. The bars keep numbers from running together, and the
  // periods stand as given, so 26 and 12 make another key than 12 and 26 although the results
  // agree.
  std::string key = "MACD|" + FormatNumber(fast) + "|" + FormatNumber(slow) + "|" + FormatNumber(signal);
  // 33 for the defaults; a signal period of 1 follows the special case in TA_MACD_Lookback.
  return Make(context, 1, ta::TA_MACD_Lookback(fast, slow, signal),
              [name = context.Name, key = std::move(key), outputIndex, fast, slow, signal](Inputs in, int32_t rows) {
                const double* x = in[0].Data();
                return TalibOperatorMath::RunTripleShared(
                    key, name, rows, outputIndex, in,
                    [&](TalibInputRange r, double* line, double* sig, double* hist, TalibOutputRange& o) {
                      // line, sig and hist have to be in the order of the layer's outputs, because
                      // outputIndex counts in that order.
                      return ta::ToTalibRetCode(ta::TA_MACD(r.Start, r.End, x, fast, slow, signal, &o.BeginIndex,
                                                            &o.ElementCount, line, sig, hist));
                    });
              });
}

FactorOperatorPtr FactorExtensionRegistry::BuildBbands(const FactorOperatorCreateContext& context,
                                                       int32_t outputIndex) {
  RequireExprRange(context, 1, 5);
  const int32_t p = ReadOptionalPositiveInt(context, 1, 5, "timeperiod");
  // Each band has its own multiplier, so the bands need not lie at equal distances from the
  // middle.
  const double up = ReadOptionalFiniteDouble(context, 2, 2.0, "nbdevup");
  const double dn = ReadOptionalFiniteDouble(context, 3, 2.0, "nbdevdn");
  const MAType type = ReadOptionalMaType(context, 4, MAType::Sma, "matype");
  // The bands need a period of at least 2, as BandParams checks, so period 1 gives -1 without
  // asking the moving average's lookback, which applies its own limits.
  const int32_t lookback = p > 1 ? ta::TA_MA_Lookback(p, ToTa(type)) : -1;
  // Every constant that changes the result has to be in the key; without the type, two kinds of
  // average with equal numbers would be taken for the same calculation.
  std::string key = "BBANDS|" + FormatNumber(p) + "|" + FormatNumber(up) + "|" + FormatNumber(dn) + "|" + Code(type);
  return Make(context, 1, lookback,
              [name = context.Name, key = std::move(key), outputIndex, p, up, dn, type](Inputs in, int32_t rows) {
                const double* x = in[0].Data();
                return TalibOperatorMath::RunTripleShared(
                    key, name, rows, outputIndex, in,
                    [&](TalibInputRange r, double* upper, double* middle, double* lower, TalibOutputRange& o) {
                      // Index 0 is the upper band, 1 the middle and 2 the lower one, following the
                      // order of these buffers.
                      return ta::ToTalibRetCode(ta::TA_BBANDS(r.Start, r.End, x, p, up, dn, ToTa(type),
                                                              &o.BeginIndex, &o.ElementCount, upper, middle, lower));
                    });
              });
}

FactorOperatorPtr FactorExtensionRegistry::BuildAroon(const FactorOperatorCreateContext& context,
                                                      int32_t outputIndex) {
  RequireExprRange(context, 2, 3);
  const int32_t p = ReadOptionalPositiveInt(context, 2, 14, "timeperiod");
  std::string key = "AROON|" + FormatNumber(p);
  // A period p looks back over p earlier rows plus the current one, so the first value is at row
  // p, 14 for the default. Period 1 gives -1.
  return Make(context, 2, p >= 2 ? p : -1, [name = context.Name, key = std::move(key), outputIndex, p](Inputs in,
                                                                                                    int32_t rows) {
    const double *h = in[0].Data(), *l = in[1].Data();
    // The down line comes first and the up line second, so outputIndex 0 means down.
    return TalibOperatorMath::RunDoubleShared(
        key, name, rows, outputIndex, in, [&](TalibInputRange r, double* down, double* upOut, TalibOutputRange& o) {
          return ta::ToTalibRetCode(ta::TA_AROON(r.Start, r.End, h, l, p, &o.BeginIndex, &o.ElementCount, down, upOut));
        });
  });
}

FactorOperatorPtr FactorExtensionRegistry::BuildStoch(const FactorOperatorCreateContext& context,
                                                      int32_t outputIndex) {
  RequireExprRange(context, 3, 8);
  // The constants alternate after the first: fastk at 3, slowk and its type at 4 and 5, slowd and
  // its type at 6 and 7. A caller who sets slowd therefore has to give the slowk type as well.
  const int32_t fastK = ReadOptionalPositiveInt(context, 3, 5, "fastk");
  const int32_t slowK = ReadOptionalPositiveInt(context, 4, 3, "slowk");
  const MAType slowKType = ReadOptionalMaType(context, 5, MAType::Sma, "slowk_matype");
  const int32_t slowD = ReadOptionalPositiveInt(context, 6, 3, "slowd");
  const MAType slowDType = ReadOptionalMaType(context, 7, MAType::Sma, "slowd_matype");
  // All five constants are part of the key, even for the K line, because the shared calculation
  // yields both lines.
  std::string key = "STOCH|" + FormatNumber(fastK) + "|" + FormatNumber(slowK) + "|" + Code(slowKType) + "|" +
                    FormatNumber(slowD) + "|" + Code(slowDType);
  // The lookback depends on all three periods and on both types, so it is left to the layer.
  const int32_t lookback = ta::TA_STOCH_Lookback(fastK, slowK, ToTa(slowKType), slowD, ToTa(slowDType));
  return Make(context, 3, lookback,
              [name = context.Name, key = std::move(key), outputIndex, fastK, slowK, slowKType, slowD,
               slowDType](Inputs in, int32_t rows) {
                const double *h = in[0].Data(), *l = in[1].Data(), *c = in[2].Data();
                return TalibOperatorMath::RunDoubleShared(
                    key, name, rows, outputIndex, in,
                    [&](TalibInputRange r, double* k, double* d, TalibOutputRange& o) {
                      // k is filled before d, which makes outputIndex 0 the K line and 1 the D
                      // line.
                      return ta::ToTalibRetCode(ta::TA_STOCH(r.Start, r.End, h, l, c, fastK, slowK, ToTa(slowKType),
                                                             slowD, ToTa(slowDType), &o.BeginIndex, &o.ElementCount,
                                                             k, d));
                    });
              });
}

}  // namespace vantor
