// Placeholders until each function is written.
#include "extension/talib/ta_layer.h"

namespace vantor::talib {
TA_RetCode TA_LINEARREG(int, int, const double*, int, int*, int*, double*) { return TA_NOT_SUPPORTED; }
int TA_LINEARREG_Lookback(int) { return -1; }
TA_RetCode TA_LINEARREG_ANGLE(int, int, const double*, int, int*, int*, double*) { return TA_NOT_SUPPORTED; }
int TA_LINEARREG_ANGLE_Lookback(int) { return -1; }
TA_RetCode TA_LINEARREG_INTERCEPT(int, int, const double*, int, int*, int*, double*) { return TA_NOT_SUPPORTED; }
int TA_LINEARREG_INTERCEPT_Lookback(int) { return -1; }
TA_RetCode TA_LINEARREG_SLOPE(int, int, const double*, int, int*, int*, double*) { return TA_NOT_SUPPORTED; }
int TA_LINEARREG_SLOPE_Lookback(int) { return -1; }
TA_RetCode TA_TSF(int, int, const double*, int, int*, int*, double*) { return TA_NOT_SUPPORTED; }
int TA_TSF_Lookback(int) { return -1; }
// The parameters are unnamed because nothing is read or written: the output pointers' targets keep
// their contents, and the status alone tells the caller. ToTalibRetCode turns it into
// NotSupported.
TA_RetCode TA_AROON(int, int, const double*, const double*, int, int*, int*, double*, double*) { return TA_NOT_SUPPORTED; }
// -1 is also what the oscillator lookbacks return for parameters they refuse.
int TA_AROON_Lookback(int) { return -1; }
TA_RetCode TA_AROONOSC(int, int, const double*, const double*, int, int*, int*, double*) { return TA_NOT_SUPPORTED; }
int TA_AROONOSC_Lookback(int) { return -1; }
TA_RetCode TA_ATR(int, int, const double*, const double*, const double*, int, int*, int*, double*) { return TA_NOT_SUPPORTED; }
// BuildAtr does not ask this function; it takes its lookback from AtrLookback.
int TA_ATR_Lookback(int) { return -1; }
TA_RetCode TA_BOP(int, int, const double*, const double*, const double*, const double*, int*, int*, double*) { return TA_NOT_SUPPORTED; }
// BuildBop states a lookback of 0 itself, and so does BuildObv.
int TA_BOP_Lookback() { return -1; }
TA_RetCode TA_CCI(int, int, const double*, const double*, const double*, int, int*, int*, double*) { return TA_NOT_SUPPORTED; }
int TA_CCI_Lookback(int) { return -1; }
TA_RetCode TA_MFI(int, int, const double*, const double*, const double*, const double*, int, int*, int*, double*) { return TA_NOT_SUPPORTED; }
// BuildMfi works out its lookback from the period and the unstable period instead.
int TA_MFI_Lookback(int) { return -1; }
TA_RetCode TA_OBV(int, int, const double*, const double*, int*, int*, double*) { return TA_NOT_SUPPORTED; }
int TA_OBV_Lookback() { return -1; }
// The eight doubles are passed by position, in the order of kNames in BuildSarExt.
TA_RetCode TA_SAREXT(int, int, const double*, const double*, double, double, double, double, double, double, double, double, int*, int*, double*) { return TA_NOT_SUPPORTED; }
int TA_SAREXT_Lookback(double, double, double, double, double, double, double, double) { return -1; }
TA_RetCode TA_STOCH(int, int, const double*, const double*, const double*, int, int, TA_MAType, int, TA_MAType, int*, int*, double*, double*) { return TA_NOT_SUPPORTED; }
// BuildStoch hands this value to its operator as the lookback.
int TA_STOCH_Lookback(int, int, TA_MAType, int, TA_MAType) { return -1; }
TA_RetCode TA_TRANGE(int, int, const double*, const double*, const double*, int*, int*, double*) { return TA_NOT_SUPPORTED; }
// BuildTrange passes a lookback of 1 without asking here.
int TA_TRANGE_Lookback() { return -1; }
// From here on there are lookbacks alone. The builders for these names compute with
// TalibCompatOperators and ask the layer just for the number of leading rows.
int TA_ADOSC_Lookback(int, int) { return -1; }
int TA_ADX_Lookback(int) { return -1; }
int TA_MINUS_DI_Lookback(int) { return -1; }
int TA_MINUS_DM_Lookback(int) { return -1; }
int TA_PLUS_DI_Lookback(int) { return -1; }
int TA_PLUS_DM_Lookback(int) { return -1; }

}  // namespace vantor::talib
