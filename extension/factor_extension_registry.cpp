/*
 * Binds the default operator names to their factories and supplies the argument checks that the
 * factories share. Nothing is built during registration: the registry receives name and function
 * pointer pairs, and a factory later runs with the context of one call. A factory first settles
 * the argument counts, then reads its constants, where the positive-integer reader goes through
 * the integer reader and that through the double reader. Each failed check throws, so no operator
 * is built from a refused call. The functions keep no mutable state.
 */
#include "extension/factor_extension_registry.h"

#include <cmath>

#include "core/errors.h"
#include "core/text.h"

namespace vantor {

void FactorExtensionRegistry::RegisterDefaults(const FactorOperatorRegistryPtr& registry) {
  // Tested before the loop because the pointer is dereferenced for the first name, so a null
  // registry fails with nothing registered.
  if (!registry) throw ArgumentNullError("registry");
  // The table is a compile-time constant, and a static member function converts to the plain
  // pointer type only if it takes exactly the create context and returns a FactorOperatorPtr.
  static constexpr struct {
    const char* name;
    FactorOperatorPtr (*factory)(const FactorOperatorCreateContext&);
  } kDefaults[] = {
      {"CSClip", &ClipFactory},
      {"CSFillNa", &FillNaFactory},
      {"TSZScore", &ZScoreFactory},
      {"CSExtFeature", &ExtFeatureFactory},
      {"CSInv", &InvFactory},
      {"TSLogRet", &LogRetFactory},
      {"TSPctSigmoid", &PctSigmoidFactory},
      {"CSSin", &SinFactory},
      {"CSCos", &CosFactory},
      {"CSTan", &TanFactory},
      {"CSExp", &ExpFactory},
      {"CSTanh", &TanhFactory},
      {"TSRankSub", &TsRankSubFactory},
      {"TSRankDiv", &TsRankDivFactory},
      {"TSVwap", &VwapFactory},
      {"TSIv", &IvFactory},
      {"TSQuantileDiff", &QuantileDiffFactory},
      {"TSSnr", &SnrFactory},
      {"TSRollingGap", &RollingGapFactory},
      {"TSAutoCorr", &AutoCorrFactory},
      {"TSXyRsquare", &XyRsquareFactory},
      {"TSBias", &BiasFactory},
      {"TSMar", &MarFactory},
      {"TSUltimateSmooth", &UltimateSmoothFactory},
      {"TSDoubleSma", &DoubleSmaFactory},
      {"TSKdjJ", &KdjJFactory},
      {"TSMode", &ModeFactory},
      {"TSRollingArgMax", &RollingArgMaxFactory},
      {"TSDeriv2", &Deriv2Factory},
  };
  // Plain function pointers: nothing shared is created, so engines may be built on many threads at once.
  for (const auto& d : kDefaults) registry->Register(d.name, d.factory);
  RegisterTalibDefaults(registry);
  RegisterQaCompatDefaults(registry);
}

// Numeric literals count as expression arguments: a two-argument call such as Mode(x, 5) has
// ExprCount 2 and StringCount 0. Factories call this before reading constants, so a wrong count is
// reported ahead of a wrong value.
void FactorExtensionRegistry::Require(const FactorOperatorCreateContext& context, int32_t exprCount,
                                      int32_t stringCount) {
  if (context.ExprCount == exprCount && context.StringCount == stringCount) return;
  throw FormatError(context.Name + " expects " + FormatNumber(exprCount) + " expression args and " +
                    FormatNumber(stringCount) + " string args, got " + FormatNumber(context.ExprCount) +
                    " expr and " + FormatNumber(context.StringCount) + " string.");
}

// Both bounds are inclusive. Refusing string arguments also makes an expression position equal to
// its index in Args, which the ReadOptional functions need, since they compare position with
// ExprCount and then use it as argIndex.
void FactorExtensionRegistry::RequireExprRange(const FactorOperatorCreateContext& context, int32_t min,
                                               int32_t max) {
  if (context.StringCount == 0 && context.ExprCount >= min && context.ExprCount <= max) return;
  throw FormatError(context.Name + " expects " + FormatNumber(min) + ".." + FormatNumber(max) +
                    " expression args and 0 string args, got " + FormatNumber(context.ExprCount) + " expr and " +
                    FormatNumber(context.StringCount) + " string.");
}

double FactorExtensionRegistry::RequireConstDouble(const FactorOperatorCreateContext& context, int32_t argIndex) {
  if (argIndex < 0 || static_cast<size_t>(argIndex) >= context.Args.size()) throw ArgumentOutOfRangeError("argIndex");
  double value = 0;
  if (!context.Args[static_cast<size_t>(argIndex)].TryGetConstNumber(value))
    throw FormatError(context.Name + " argument " + FormatNumber(argIndex) + " must be a numeric literal.");
  // NaN and infinities stop here. Without this, NaN would pass the tolerance test in
  // RequireConstInt, because comparisons with NaN are false, and reach the integer cast.
  if (!std::isfinite(value)) throw ArgumentOutOfRangeError("v", "Value must be a finite number.");
  return value;
}

int32_t FactorExtensionRegistry::RequireConstInt(const FactorOperatorCreateContext& context, int32_t argIndex) {
  const double d = RequireConstDouble(context, argIndex);
  const double r = std::nearbyint(d);  // the default rounding mode: half to even
  // 20.0000000000001 is about 1e-13 from 20 and is accepted as 20, while 2.5 rounds to 2, differs
  // by 0.5 and throws.
  if (std::fabs(d - r) > 1e-12) throw ArgumentOutOfRangeError("v", "Expected an integer, got " + FormatNumber(d) + ".");
  // Saturation comes before the cast because converting an out-of-range double to int32_t is
  // undefined; 3e9 becomes 2147483647.
  if (r >= 2147483647.0) return 2147483647;
  if (r <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(r);
}

int32_t FactorExtensionRegistry::RequirePositiveInt(const FactorOperatorCreateContext& context, int32_t argIndex,
                                                    const std::string& name) {
  const int32_t v = RequireConstInt(context, argIndex);
  // A non-positive value is reported under the caller's name, but a fractional one has already
  // failed in RequireConstInt under "v".
  if (v <= 0) throw ArgumentOutOfRangeError(name, name + " must be > 0.");
  return v;
}

int32_t FactorExtensionRegistry::ReadOptionalPositiveInt(const FactorOperatorCreateContext& context,
                                                         int32_t position, int32_t defaultValue,
                                                         const std::string& name) {
  // Only absence selects the default. An explicit 0 or negative value still throws, and the
  // default itself is returned unchecked.
  if (position >= context.ExprCount) return defaultValue;
  return RequirePositiveInt(context, position, name);
}

// The name goes unused: a bad literal is reported by RequireConstDouble, by argument index or as
// "v".
double FactorExtensionRegistry::ReadOptionalFiniteDouble(const FactorOperatorCreateContext& context,
                                                         int32_t position, double defaultValue,
                                                         const std::string& /*name*/) {
  if (position >= context.ExprCount) return defaultValue;
  return RequireConstDouble(context, position);
}

MAType FactorExtensionRegistry::ReadOptionalMaType(const FactorOperatorCreateContext& context, int32_t position,
                                                   MAType defaultValue, const std::string& name) {
  if (position >= context.ExprCount) return defaultValue;
  const int32_t v = RequireConstInt(context, position);
  // The bounds mirror the contiguous codes of MAType, so adding a type means raising the 8 too. A
  // huge literal is shown in its saturated form: 1e12 is reported as 2147483647.
  if (v < 0 || v > 8) throw ArgumentOutOfRangeError(name, "Unsupported MA type code: " + FormatNumber(v) + ".");
  return static_cast<MAType>(v);
}

}  // namespace vantor
