/*
 * Declares the calls that turn price or volume rows into indicator values, each computing function
 * paired with a lookback that takes the same optional parameters but no data. A caller can ask the
 * lookback how many leading rows yield nothing, size its buffers from the answer, run the
 * computation, and then read the two range outputs before using the packed values. Return codes
 * exist in two numberings, the C one used by the computing functions and the engine's own, joined
 * by a mapping function. Sentinel constants let a caller leave a parameter unset. A few lookbacks
 * stand alone, for indicators that have no computing function in this layer.
 */
#pragma once

// A TA-Lib-compatible indicator layer with TA-Lib's C function shapes:
//   TA_X(startIdx, endIdx, inputs..., parameters..., &outBegIdx, &outNBElement, outputs...)
// Value k of every output belongs to row outBegIdx + k. Only in[0..endIdx] is read and only
// out[0..outNBElement) is written. Every function is pure and thread-safe (no global state); unstable
// periods are 0 and the compatibility mode is TA-Lib's default. Results are computed over rows 0..endIdx
// (endIdx below INT_MAX); a startIdx above the first output row drops the earlier rows of that computation.
// Scratch comes from the shared pool; TA_ALLOC_ERR when it cannot be had.

#include <climits>
#include <string_view>

namespace vantor::talib {

// TA-Lib's return codes with their C numbers.
enum TA_RetCode : int {
  // The averages also return this when there are too few rows for one value; outBegIdx and
  // outNBElement are then both 0, so test the count as well as the code.
  TA_SUCCESS = 0,
  // In the averages this covers a null pointer and a parameter out of range. It is returned before
  // anything is written, so the range outputs keep their old contents.
  TA_BAD_PARAM = 2,
  // RunKernel returns this for a caught std::bad_alloc. The averages rent scratch only when
  // startIdx is above 0, so their runs from row 0 do not meet it.
  TA_ALLOC_ERR = 3,
  // Tested before endIdx: startIdx = -1 with endIdx = -1 gives this code, not the next one.
  TA_OUT_OF_RANGE_START_INDEX = 12,
  // For example startIdx = 5 with endIdx = 4.
  TA_OUT_OF_RANGE_END_INDEX = 13,
  TA_NOT_SUPPORTED = 16,
  TA_INTERNAL_ERROR = 5000,
};

// TA-Lib's moving-average type codes.
enum TA_MAType : int {
  // Also the type that MaTypeParam puts in place of the integer sentinel.
  TA_MAType_SMA = 0,
  TA_MAType_EMA = 1,
  TA_MAType_WMA = 2,
  TA_MAType_DEMA = 3,
  TA_MAType_TEMA = 4,
  TA_MAType_TRIMA = 5,
  TA_MAType_KAMA = 6,
  // Needs 32 leading rows at every period above 1; at period 1 it is a plain copy like the other
  // types.
  TA_MAType_MAMA = 7,
  // MaTypeParam accepts the whole span from SMA to this code, so the numbers between must stay
  // contiguous, and a type added after this one is rejected until that check is changed too.
  TA_MAType_T3 = 8,
};

// "Use the default" sentinels: an integer parameter equal to INT_MIN, a real exactly equal to -4e37.
inline constexpr int TA_INTEGER_DEFAULT = INT_MIN;
// RealParam looks for this value before it tests the range, so it is not rejected for lying far
// below the lower limit.
inline constexpr double TA_REAL_DEFAULT = -4e37;

// The engine's own return-code members (numbered differently from TA-Lib's C codes).
enum class TalibRetCode : int {
  Success = 0,
  // The C code for the same meaning is 2, which here means OutOfRangeParam; a cast would turn a
  // null pointer error into a range error.
  BadParam = 1,
  OutOfRangeParam = 2,
  // Apart from Success, this is the one member whose number equals its C counterpart, so a test
  // that uses only these two cannot reveal a wrong cast.
  AllocError = 3,
  NotSupported = 4,
  InternalError = 5,
};

// Maps a layer code onto the engine member by meaning; numbers are never cast across.
TalibRetCode ToTalibRetCode(TA_RetCode code);
// The member's name as the engine writes it in messages ("Success", "BadParam", "OutOfRangeParam", ...).
std::string_view TalibRetCodeName(TalibRetCode code);

// Functions whose lookback TA-Lib extends by a settable "unstable period". The layer holds no settings:
// every unstable period is 0, which is what the engine's lookbacks read.
enum TA_FuncUnstId : int {
  // Numbered from 0 in the order of this list, which leaves out some of TA-Lib's entries, so the
  // numbers must not be exchanged with the C library.
  TA_FUNC_UNST_ADX,
  TA_FUNC_UNST_ATR,
  TA_FUNC_UNST_CMO,
  TA_FUNC_UNST_DX,
  TA_FUNC_UNST_EMA,
  TA_FUNC_UNST_KAMA,
  TA_FUNC_UNST_MAMA,
  TA_FUNC_UNST_MFI,
  TA_FUNC_UNST_MINUS_DI,
  TA_FUNC_UNST_MINUS_DM,
  TA_FUNC_UNST_PLUS_DI,
  TA_FUNC_UNST_PLUS_DM,
  TA_FUNC_UNST_RSI,
  TA_FUNC_UNST_T3,
};
// The argument has no name because the answer does not depend on it. The result is unsigned, so
// adding it to an int makes the sum unsigned: -1 + 0u is UINT_MAX, not -1.
constexpr unsigned TA_GetUnstablePeriod(TA_FuncUnstId) { return 0; }

// ---- Moving averages ---------------------------------------------------------------------------
TA_RetCode TA_MA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, TA_MAType optInMAType,
                 int* outBegIdx, int* outNBElement, double outReal[]);
// Returns -1 for a bad period or type. At the default period 30, SMA gives 29, KAMA 30, DEMA 58,
// TEMA 87 and T3 174; period 1 gives 0 for every type.
int TA_MA_Lookback(int optInTimePeriod, TA_MAType optInMAType);

// The standalone averages with a period reject 1, which TA_MA accepts as a copy.
TA_RetCode TA_DEMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                   int* outNBElement, double outReal[]);
// Two chained EMAs each use up period - 1 rows, so period 10 gives 18.
int TA_DEMA_Lookback(int optInTimePeriod);
TA_RetCode TA_KAMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                   int* outNBElement, double outReal[]);
// Equals the period itself, since that many price changes need one row more than that many prices.
int TA_KAMA_Lookback(int optInTimePeriod);
// Each limit must lie in 0.01..0.99, with defaults 0.5 and 0.05. They are not compared with each
// other, and both output buffers are required.
TA_RetCode TA_MAMA(int startIdx, int endIdx, const double inReal[], double optInFastLimit, double optInSlowLimit,
                   int* outBegIdx, int* outNBElement, double outMAMA[], double outFAMA[]);
// The limits decide only between -1 and 32; valid values do not change the warm-up.
int TA_MAMA_Lookback(double optInFastLimit, double optInSlowLimit);
TA_RetCode TA_TEMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                   int* outNBElement, double outReal[]);
// Three chained EMAs, so period 10 gives 27.
int TA_TEMA_Lookback(int optInTimePeriod);
TA_RetCode TA_TRIMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                    int* outNBElement, double outReal[]);
// Gives period - 1 for odd and even periods alike, although the two are computed differently.
int TA_TRIMA_Lookback(int optInTimePeriod);
TA_RetCode TA_WMA(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]);
int TA_WMA_Lookback(int optInTimePeriod);

// ---- Oscillators over one series -----------------------------------------------------------------
TA_RetCode TA_APO(int startIdx, int endIdx, const double inReal[], int optInFastPeriod, int optInSlowPeriod,
                  TA_MAType optInMAType, int* outBegIdx, int* outNBElement, double outReal[]);
int TA_APO_Lookback(int optInFastPeriod, int optInSlowPeriod, TA_MAType optInMAType);
// PPO divides APO's difference by the slow average and multiplies by 100: averages of 51 and 50
// give 1 from APO and 2 here.
TA_RetCode TA_PPO(int startIdx, int endIdx, const double inReal[], int optInFastPeriod, int optInSlowPeriod,
                  TA_MAType optInMAType, int* outBegIdx, int* outNBElement, double outReal[]);
int TA_PPO_Lookback(int optInFastPeriod, int optInSlowPeriod, TA_MAType optInMAType);
// The three bands share one range, so the three buffers need equal room and index k means the same
// row in each.
TA_RetCode TA_BBANDS(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, double optInNbDevUp,
                     double optInNbDevDn, TA_MAType optInMAType, int* outBegIdx, int* outNBElement,
                     double outRealUpperBand[], double outRealMiddleBand[], double outRealLowerBand[]);
int TA_BBANDS_Lookback(int optInTimePeriod, double optInNbDevUp, double optInNbDevDn, TA_MAType optInMAType);
TA_RetCode TA_CMO(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]);
int TA_CMO_Lookback(int optInTimePeriod);
// The histogram is the MACD line minus its signal. All three outputs start at the signal's first
// row, so earlier MACD values are not reported.
TA_RetCode TA_MACD(int startIdx, int endIdx, const double inReal[], int optInFastPeriod, int optInSlowPeriod,
                   int optInSignalPeriod, int* outBegIdx, int* outNBElement, double outMACD[],
                   double outMACDSignal[], double outMACDHist[]);
int TA_MACD_Lookback(int optInFastPeriod, int optInSlowPeriod, int optInSignalPeriod);
TA_RetCode TA_MOM(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]);
int TA_MOM_Lookback(int optInTimePeriod);
TA_RetCode TA_ROC(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]);
int TA_ROC_Lookback(int optInTimePeriod);
TA_RetCode TA_ROCP(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                   int* outNBElement, double outReal[]);
int TA_ROCP_Lookback(int optInTimePeriod);
// A price of 110 against 100 earlier gives 10 from TA_MOM, 10 from TA_ROC, 0.1 from TA_ROCP and
// 1.1 here.
TA_RetCode TA_ROCR(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                   int* outNBElement, double outReal[]);
int TA_ROCR_Lookback(int optInTimePeriod);
TA_RetCode TA_RSI(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]);
int TA_RSI_Lookback(int optInTimePeriod);
TA_RetCode TA_TRIX(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                   int* outNBElement, double outReal[]);
// Three chained EMAs plus one row for the rate of change, so period 30 gives 3 * 29 + 1 = 88.
int TA_TRIX_Lookback(int optInTimePeriod);

// ---- Linear regression family --------------------------------------------------------------------
TA_RetCode TA_LINEARREG(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                        int* outNBElement, double outReal[]);
int TA_LINEARREG_Lookback(int optInTimePeriod);
TA_RetCode TA_LINEARREG_ANGLE(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                              int* outBegIdx, int* outNBElement, double outReal[]);
int TA_LINEARREG_ANGLE_Lookback(int optInTimePeriod);
TA_RetCode TA_LINEARREG_INTERCEPT(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                                  int* outBegIdx, int* outNBElement, double outReal[]);
int TA_LINEARREG_INTERCEPT_Lookback(int optInTimePeriod);
TA_RetCode TA_LINEARREG_SLOPE(int startIdx, int endIdx, const double inReal[], int optInTimePeriod,
                              int* outBegIdx, int* outNBElement, double outReal[]);
int TA_LINEARREG_SLOPE_Lookback(int optInTimePeriod);
// Extends the fitted line one row past the window. For the window 1, 2, 3 the intercept is 1, the
// slope 1, the angle 45 degrees, TA_LINEARREG gives 3 and this gives 4.
TA_RetCode TA_TSF(int startIdx, int endIdx, const double inReal[], int optInTimePeriod, int* outBegIdx,
                  int* outNBElement, double outReal[]);
int TA_TSF_Lookback(int optInTimePeriod);

// ---- Price-bar functions -------------------------------------------------------------------------
TA_RetCode TA_AROON(int startIdx, int endIdx, const double inHigh[], const double inLow[], int optInTimePeriod,
                    int* outBegIdx, int* outNBElement, double outAroonDown[], double outAroonUp[]);
int TA_AROON_Lookback(int optInTimePeriod);
// Holds up minus down in one series. TA_AROON takes its down buffer before its up buffer, and
// swapped arguments would still compile.
TA_RetCode TA_AROONOSC(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                       int optInTimePeriod, int* outBegIdx, int* outNBElement, double outReal[]);
int TA_AROONOSC_Lookback(int optInTimePeriod);
TA_RetCode TA_ATR(int startIdx, int endIdx, const double inHigh[], const double inLow[], const double inClose[],
                  int optInTimePeriod, int* outBegIdx, int* outNBElement, double outReal[]);
int TA_ATR_Lookback(int optInTimePeriod);
TA_RetCode TA_BOP(int startIdx, int endIdx, const double inOpen[], const double inHigh[], const double inLow[],
                  const double inClose[], int* outBegIdx, int* outNBElement, double outReal[]);
// Each value uses only its own bar, so there is no warm-up.
int TA_BOP_Lookback();
TA_RetCode TA_CCI(int startIdx, int endIdx, const double inHigh[], const double inLow[], const double inClose[],
                  int optInTimePeriod, int* outBegIdx, int* outNBElement, double outReal[]);
int TA_CCI_Lookback(int optInTimePeriod);
TA_RetCode TA_MFI(int startIdx, int endIdx, const double inHigh[], const double inLow[], const double inClose[],
                  const double inVolume[], int optInTimePeriod, int* outBegIdx, int* outNBElement,
                  double outReal[]);
int TA_MFI_Lookback(int optInTimePeriod);
// A running total depends on every row from 0, so a later startIdx leaves the values of the
// remaining rows unchanged.
TA_RetCode TA_OBV(int startIdx, int endIdx, const double inReal[], const double inVolume[], int* outBegIdx,
                  int* outNBElement, double outReal[]);
int TA_OBV_Lookback();
TA_RetCode TA_SAREXT(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                     double optInStartValue, double optInOffsetOnReverse, double optInAccelerationInitLong,
                     double optInAccelerationLong, double optInAccelerationMaxLong,
                     double optInAccelerationInitShort, double optInAccelerationShort,
                     double optInAccelerationMaxShort, int* outBegIdx, int* outNBElement, double outReal[]);
int TA_SAREXT_Lookback(double optInStartValue, double optInOffsetOnReverse, double optInAccelerationInitLong,
                       double optInAccelerationLong, double optInAccelerationMaxLong,
                       double optInAccelerationInitShort, double optInAccelerationShort,
                       double optInAccelerationMaxShort);
// Slow D is a moving average of slow K, and both are reported over one range that begins where D
// does.
TA_RetCode TA_STOCH(int startIdx, int endIdx, const double inHigh[], const double inLow[], const double inClose[],
                    int optInFastK_Period, int optInSlowK_Period, TA_MAType optInSlowK_MAType,
                    int optInSlowD_Period, TA_MAType optInSlowD_MAType, int* outBegIdx, int* outNBElement,
                    double outSlowK[], double outSlowD[]);
int TA_STOCH_Lookback(int optInFastK_Period, int optInSlowK_Period, TA_MAType optInSlowK_MAType,
                      int optInSlowD_Period, TA_MAType optInSlowD_MAType);
TA_RetCode TA_TRANGE(int startIdx, int endIdx, const double inHigh[], const double inLow[],
                     const double inClose[], int* outBegIdx, int* outNBElement, double outReal[]);
// Row 0 has no previous close, so the first value belongs to row 1.
int TA_TRANGE_Lookback();

// ---- Lookbacks of functions the engine computes with its own routines ------------------------------
int TA_ADOSC_Lookback(int optInFastPeriod, int optInSlowPeriod);
// The directional index needs its own warm-up before it can be averaged: period 14 gives 2 * 14 -
// 1 = 27.
int TA_ADX_Lookback(int optInTimePeriod);
int TA_MINUS_DI_Lookback(int optInTimePeriod);
// One row less than the DI lookback for periods above 1: period 14 gives 13 here and 14 there.
int TA_MINUS_DM_Lookback(int optInTimePeriod);
int TA_PLUS_DI_Lookback(int optInTimePeriod);
int TA_PLUS_DM_Lookback(int optInTimePeriod);

}  // namespace vantor::talib
