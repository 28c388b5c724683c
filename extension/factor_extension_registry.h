/*
 * Declares how operator names in an expression become operator objects. Registration stores
 * pointers to static factories; when a call is compiled, its factory receives the create context,
 * checks the arguments and returns a new operator. The checking functions are shared by the
 * factories and report bad input by throwing. TA-Lib names take a longer path through one common
 * factory, with builders that accept a lookback function and a calculation function as pointers.
 * The class holds no data members, so everything a factory needs must come from its context or
 * from constants.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/operator_registry.h"
#include "extension/talib_operators.h"

namespace vantor {

// Moving-average type codes of the TA-Lib-compatible operators.
enum class MAType : int32_t { Sma = 0, Ema = 1, Wma = 2, Dema = 3, Tema = 4, Trima = 5, Kama = 6, Mama = 7, T3 = 8 };

// Fills a registry with the extension vocabulary; run once per engine handle, before the registry is used.
// The argument checks run inside the factories, when an expression is compiled.
class FactorExtensionRegistry {
 public:
  // A null registry is a missing argument naming "registry". Default names first, then the TA-Lib
  // group, then the Qa-compatible group, so a later group wins a shared name.
  static void RegisterDefaults(const FactorOperatorRegistryPtr& registry);
  // RegisterDefaults calls this after its own table and only once the registry is known not to be
  // null.
  static void RegisterTalibDefaults(const FactorOperatorRegistryPtr& registry);
  // Runs last of the three groups, so moving the call earlier would change which factory a shared
  // name reaches.
  static void RegisterQaCompatDefaults(const FactorOperatorRegistryPtr& registry);

  // Exactly exprCount expression and stringCount string arguments, else a format error.
  static void Require(const FactorOperatorCreateContext& context, int32_t exprCount, int32_t stringCount);
  // min..max expression arguments and no string argument, else a format error.
  static void RequireExprRange(const FactorOperatorCreateContext& context, int32_t min, int32_t max);
  // The finite numeric literal at argIndex (call order, string arguments counted).
  static double RequireConstDouble(const FactorOperatorCreateContext& context, int32_t argIndex);
  // A literal within 1e-12 of an integer, rounded half to even and saturated to int32.
  static int32_t RequireConstInt(const FactorOperatorCreateContext& context, int32_t argIndex);
  // Optional trailing constants: the default when position is past the expression arguments.
  static int32_t ReadOptionalPositiveInt(const FactorOperatorCreateContext& context, int32_t position,
                                         int32_t defaultValue, const std::string& name);
  // The value may be zero or negative, since only finiteness is checked; a factory with a narrower
  // range must test it afterwards.
  static double ReadOptionalFiniteDouble(const FactorOperatorCreateContext& context, int32_t position,
                                         double defaultValue, const std::string& name);
  // Accepts the codes 0 to 8, so 1 selects Ema and 9 throws. The code goes through
  // RequireConstInt, so 1.5 is refused rather than rounded.
  static MAType ReadOptionalMaType(const FactorOperatorCreateContext& context, int32_t position,
                                   MAType defaultValue, const std::string& name);
  // RequireConstInt that must be > 0, else "<name> must be > 0." naming name.
  static int32_t RequirePositiveInt(const FactorOperatorCreateContext& context, int32_t argIndex,
                                    const std::string& name);

  // Factories of the default names; each checks its call and builds a new operator.
  static FactorOperatorPtr ClipFactory(const FactorOperatorCreateContext& context);
  // The table in RegisterDefaults, not the method name, decides what users write; this one answers
  // to CSFillNa. Renaming a method leaves the vocabulary unchanged.
  static FactorOperatorPtr FillNaFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr ExtFeatureFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr InvFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr LogRetFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr PctSigmoidFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr SinFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr CosFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TanFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr ExpFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TanhFactory(const FactorOperatorCreateContext& context);
  // Registered as TSZScore. ZScoreOperator accepts window 0 as expanding, a value that
  // RequirePositiveInt would refuse.
  static FactorOperatorPtr ZScoreFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsRankSubFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsRankDivFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr VwapFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr IvFactory(const FactorOperatorCreateContext& context);
  // QuantileDiffOperator needs a quantile besides its window, and its constructor takes the
  // quantile first; both are numeric, so swapped arguments would still compile.
  static FactorOperatorPtr QuantileDiffFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr SnrFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr RollingGapFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr AutoCorrFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr XyRsquareFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BiasFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr MarFactory(const FactorOperatorCreateContext& context);
  // Expects the series and a finite period above 0, which need not be whole: 10.5 is accepted.
  // Zero is refused because the operator divides by the period when it computes its coefficients.
  static FactorOperatorPtr UltimateSmoothFactory(const FactorOperatorCreateContext& context);
  // Expects the series, fast and slow, both positive integers, with no order required between
  // them. DoubleSma(x, 20, 5) is built and gives the 20-row mean minus the 5-row mean, with its
  // first possible value at row index 19.
  static FactorOperatorPtr DoubleSmaFactory(const FactorOperatorCreateContext& context);
  // The call order is series, slow window, com, while the operator's constructor takes com first.
  // The decay is 1 - 1 / (com + 1): com 2 gives 2/3, and com 0 gives 0, so both means keep just
  // the current value and J equals the raw stochastic value.
  static FactorOperatorPtr KdjJFactory(const FactorOperatorCreateContext& context);
  // The window must be a positive integer. With window 1 each row is its own mode, and a window
  // longer than the series is still built but evaluates to NaN throughout.
  static FactorOperatorPtr ModeFactory(const FactorOperatorCreateContext& context);
  // The resulting operator counts from the oldest row of the window, so values run from 0 to
  // window - 1. For a window of 3 holding 5, 7, 7 the result is 1, the earlier of the tied maxima.
  static FactorOperatorPtr RollingArgMaxFactory(const FactorOperatorCreateContext& context);
  // Windows 1 and 2 pass the check here, yet the operator returns NaN throughout for them, as a
  // parabola needs three points. A window of 3 holding 0, 1, 4 gives 1, the t^2 coefficient.
  static FactorOperatorPtr Deriv2Factory(const FactorOperatorCreateContext& context);

  // The TA-Lib group: 54 names sharing one factory, which reduces the call name to a key and builds.
  static void RegisterTalibCanonical(const FactorOperatorRegistryPtr& registry, const std::string& name);
  // A function pointer carries no record of the name it was registered under, so the call name in
  // the context is what tells the shared names apart. Under the key rule below, TSF keeps its TS
  // because it has only three characters.
  static FactorOperatorPtr TalibFactory(const FactorOperatorCreateContext& context);
  // Letters and decimal digits only, upper-cased; one leading "TS" dropped when longer than 3 characters.
  static std::string NormalizeTalibKey(std::string_view name);

  // TA-Lib function shapes handed to the generic builders.
  using UnaryPeriodEval = RetCode (*)(const double* in, TalibInputRange range, double* out,
                                      TalibOutputRange& outRange, int32_t period);
  using HlcPeriodEval = RetCode (*)(const double* high, const double* low, const double* close,
                                    TalibInputRange range, double* out, TalibOutputRange& outRange, int32_t period);
  using HlPeriodEval = RetCode (*)(const double* high, const double* low, TalibInputRange range, double* out,
                                   TalibOutputRange& outRange, int32_t period);
  using UnaryFastSlowMaEval = RetCode (*)(const double* in, TalibInputRange range, double* out,
                                          TalibOutputRange& outRange, int32_t fast, int32_t slow, MAType type);
  using PeriodLookback = int32_t (*)(int32_t period);
  using FastSlowMaLookback = int32_t (*)(int32_t fast, int32_t slow, MAType type);

  // lookback and run are plain function pointers, so a lambda passed for either must capture
  // nothing. They must describe the same TA-Lib function, because the lookback states how many
  // earlier rows are needed before the first output.
  static FactorOperatorPtr BuildUnaryPeriod(const FactorOperatorCreateContext& context, int32_t minArgs,
                                            int32_t maxArgs, int32_t periodIndex, int32_t defaultPeriod,
                                            const std::string& periodName, PeriodLookback lookback,
                                            UnaryPeriodEval run);
  // run takes high, low and close as three pointers of the same type, so a function with them in
  // another order would compile and compute wrong values.
  static FactorOperatorPtr BuildHlcPeriod(const FactorOperatorCreateContext& context, int32_t minArgs,
                                          int32_t maxArgs, int32_t periodIndex, int32_t defaultPeriod,
                                          PeriodLookback lookback, HlcPeriodEval run);
  // For functions that read high and low but no close. The two function shapes are distinct types,
  // so one cannot be passed to the other builder by mistake.
  static FactorOperatorPtr BuildHlPeriod(const FactorOperatorCreateContext& context, int32_t minArgs,
                                         int32_t maxArgs, int32_t periodIndex, int32_t defaultPeriod,
                                         PeriodLookback lookback, HlPeriodEval run);
  // There are no parameters for argument limits or defaults, so a caller cannot vary them. The
  // lookback receives the average type as well because warm-up depends on it: in TA-Lib, with slow
  // 26 and no unstable period, Sma needs 25 earlier rows and Dema 50.
  static FactorOperatorPtr BuildUnaryFastSlowMa(const FactorOperatorCreateContext& context,
                                                FastSlowMaLookback lookback, UnaryFastSlowMaEval run);

  static FactorOperatorPtr BuildAtr(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildDx(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildMfi(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildAdx(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildPlusDi(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildMinusDi(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildPlusDm(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildMinusDm(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildAd(const FactorOperatorCreateContext& context);
  // TA-Lib's ADOSC reads high, low, close and volume and takes two periods, so none of the generic
  // function shapes above fits it.
  static FactorOperatorPtr BuildAdOsc(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildObv(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildBop(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildTrange(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildBeta(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildCorrel(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildTaVar(const FactorOperatorCreateContext& context);
  // TA-Lib divides by the period, not by the period minus one, and scales the result by a
  // deviation multiplier. For 1 and 3 with multiplier 1 it yields 1, where the sample deviation
  // used by ZScoreOperator is about 1.414.
  static FactorOperatorPtr BuildStdDev(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildMidPoint(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildMidPrice(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BuildSar(const FactorOperatorCreateContext& context);
  // TA-Lib's SAREXT takes eight optional numbers, with separate acceleration settings for long and
  // short, and writes negative values while the position is short.
  static FactorOperatorPtr BuildSarExt(const FactorOperatorCreateContext& context);
  // An operator's Evaluate returns one series, but TA-Lib's MAMA computes two, MAMA and FAMA;
  // hence the output index here and on the builders that follow.
  static FactorOperatorPtr BuildMama(const FactorOperatorCreateContext& context, int32_t outputIndex);
  // TA-Lib produces the MACD line, the signal line and the histogram, in that order.
  static FactorOperatorPtr BuildMacd(const FactorOperatorCreateContext& context, int32_t outputIndex);
  // TA-Lib's output order is upper, middle, lower band.
  static FactorOperatorPtr BuildBbands(const FactorOperatorCreateContext& context, int32_t outputIndex);
  // TA-Lib lists the down line before the up line, which is easy to reverse when choosing an
  // index.
  static FactorOperatorPtr BuildAroon(const FactorOperatorCreateContext& context, int32_t outputIndex);
  static FactorOperatorPtr BuildStoch(const FactorOperatorCreateContext& context, int32_t outputIndex);

  // Factories of the Qa-compatible names, in their registration order.
  static FactorOperatorPtr SqrtFactory(const FactorOperatorCreateContext& context);
  // Each factory in this group keeps the single-parameter signature, the form the default table
  // also registers. A function with extra parameters, such as BuildMacd, has to be called from a
  // factory instead.
  static FactorOperatorPtr FloorFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr PowFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr LogFactoryCompat(const FactorOperatorCreateContext& context);
  // InvFactory above has the same parameter list, so this second version needs its own name: two
  // static members cannot be overloaded without differing parameters.
  static FactorOperatorPtr InvFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr MaxFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr MinFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr SequenceFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr CountFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr SumAcFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsZScoreFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsSumFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsMeanFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsStdFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsVarFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsMaxFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsMinFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsMedianFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsRankFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsSkewFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsKurtFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsMadFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsCorrFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsQuantileFactoryCompat(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsPctChangeFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsArgMaxFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsArgMinFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr HighDayFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr LowDayFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr ProdFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr DecayLinearFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr SumIfFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr FilterFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr TsCovarianceFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr RegBetaFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr RegResiFactory(const FactorOperatorCreateContext& context);
  // The three bands have a factory each, whereas BuildBbands takes an output index: a registered
  // pointer has no place for an additional argument.
  static FactorOperatorPtr BbMiddleFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BbUpperFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr BbLowerFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr PercentileFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr SmaFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr MacdFactory(const FactorOperatorCreateContext& context);
  static FactorOperatorPtr RsiFactory(const FactorOperatorCreateContext& context);
};

}  // namespace vantor
