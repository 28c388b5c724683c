// The TA-Lib-compatible layer: one function per input, with fuzzed lengths, index ranges, periods, MA types,
// real parameters and NaN patterns. Inputs are exactly endIdx + 1 values long and every output exactly
// endIdx - startIdx + 1, so a read or write beyond what the calling convention allows is caught.

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "extension/talib/ta_layer.h"

namespace {

using namespace vantor::talib;

// State of one fuzzed library call: the byte source, the index range, the buffers and the two
// results the library writes back. start and end must be set before Series or Out is called,
// because both size their buffers from them. The arrays stay alive until the Call is destroyed,
// which is after Check has run.
struct Call {
  explicit Call(FuzzedDataProvider& p) : in(p) {}
  FuzzedDataProvider& in;
  int start = 0, end = -1;
  std::vector<std::unique_ptr<double[]>> owned;
  int outBeg = -1, outNb = -1;

  // Counts both ends of the range, so start 3 and end 10 give 8. A reversed range or a negative
  // end gives 0. A negative start still counts, so start -2 with end 5 gives 8 although the series
  // has only 6 values.
  size_t OutCount() const { return end >= start && end >= 0 ? static_cast<size_t>(end - start + 1) : 0; }

  // Half the draws take boundary values such as the default marker, 0, 1 and INT_MAX, which a
  // uniform draw would rarely hit. The rest cover -2 to 60, so many periods fit inside a series of
  // up to 301 values.
  int Period() {
    static const int kSpecial[] = {TA_INTEGER_DEFAULT, -1, 0, 1, 2, 3, 4, 5, 14, 30, 100000, INT_MAX};
    if (in.ConsumeBool()) return in.PickValueInArray(kSpecial);
    return in.ConsumeIntegralInRange<int>(-2, 60);
  }
  // TA-Lib numbers its averages 0 to 8, so -1 and 9 step one past each end and exercise the
  // rejection of unknown types.
  TA_MAType MaType() { return static_cast<TA_MAType>(in.ConsumeIntegralInRange<int>(-1, 9)); }
  double Real() {
    // 4.9e-324 is the smallest positive double, so dividing by it or squaring it reaches overflow
    // and underflow.
    static const double kSpecial[] = {TA_REAL_DEFAULT, 0.0, -0.0, 0.02, 0.2, 0.5, 1.0, 2.0, -1.0, 1e308,
                                      NAN, INFINITY, -INFINITY, 4.9e-324};
    if (in.ConsumeBool()) return in.PickValueInArray(kSpecial);
    return in.ConsumeFloatingPointInRange<double>(-10.0, 10.0);
  }
  // A series of endIdx + 1 values: steps of a walk with NaN, infinite and constant stretches.
  const double* Series() {
    size_t n = end >= 0 ? static_cast<size_t>(end) + 1 : 0;
    // The vector may reallocate as it grows, but that moves only the unique_ptrs, so array
    // pointers handed out earlier remain valid.
    owned.push_back(std::make_unique<double[]>(n == 0 ? 1 : n));
    double* v = owned.back().get();
    double level = 100;
    for (size_t i = 0; i < n; ++i) {
      // Once the input is used up the provider returns 0, so the rest of the series becomes NaN.
      uint8_t b = in.ConsumeIntegral<uint8_t>();
      // Only the last branch moves the level, by (b - 150) / 16: 48 lowers it by 6.375 and 255
      // raises it by 6.5625. Bytes 10 to 39 repeat the level, giving flat stretches, and after a
      // NaN, infinity or zero the walk resumes from where it stood.
      if (b < 8) v[i] = NAN;
      else if (b == 8) v[i] = INFINITY;
      else if (b == 9) v[i] = -INFINITY;
      else if (b < 40) v[i] = level;
      else if (b < 48) v[i] = 0;
      else v[i] = level += (b - 150) / 16.0;
    }
    return v;
  }
  // Takes no fuzz bytes, so it can stand in an argument list beside one Period call without making
  // the input's meaning depend on evaluation order.
  double* Out() {
    owned.push_back(std::make_unique<double[]>(OutCount() == 0 ? 1 : OutCount()));
    return owned.back().get();
  }
  void Check(TA_RetCode rc) {
    // A rejected call promises nothing about its outputs, so only successes are judged.
    if (rc != TA_SUCCESS) return;
    // The count starts at -1, so a success that never stores it is caught too. The sign test must
    // come first, as a negative count would turn huge in the cast.
    if (outNb < 0 || static_cast<size_t>(outNb) > OutCount()) Fault("more outputs than the range holds");
    // With start 10 and end 20, a begin of 15 allows 6 values (15 + 5 = 20) and a seventh faults.
    // Begin is ignored when nothing was produced.
    if (outNb > 0 && (outBeg < start || outBeg + (outNb - 1) > end)) Fault("outputs outside the asked range");
  }
  [[noreturn]] void Fault(const char* what) {
    std::fprintf(stderr, "fault: %s (start %d, end %d, begin %d, count %d)\n", what, start, end, outBeg, outNb);
    std::abort();
  }
};

}  // namespace

// Draws the function number and the index range, lets the chosen case build its arguments from the
// remaining bytes, then checks the result. Empty input is valid: it selects case 0 with start and
// end both -2.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  Call c(in);
  const int which = in.ConsumeIntegralInRange<int>(0, 32);
  int n = in.ConsumeIntegralInRange<int>(0, 300);
  // Half the runs use the full length n, where n = 0 gives -1. The others may pick a negative end,
  // and start may lie up to two past n, so empty and reversed ranges occur.
  c.end = in.ConsumeBool() ? n - 1 : in.ConsumeIntegralInRange<int>(-2, n);
  c.start = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int>(-2, n + 2);
  const int s = c.start, e = c.end;
  // These point into the Call, so Check sees exactly what the library stored.
  int* b = &c.outBeg;
  int* k = &c.outNb;
  TA_RetCode rc = TA_SUCCESS;
  switch (which) {
    // C++ leaves the evaluation order of arguments open. Cases that draw several parameters put
    // them in locals first, so the same input means the same call with each compiler.
    case 0: { auto x = c.Series(); int p = c.Period(); auto t = c.MaType(); rc = TA_MA(s, e, x, p, t, b, k, c.Out()); break; }
    case 1: { auto x = c.Series(); rc = TA_DEMA(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 2: { auto x = c.Series(); rc = TA_KAMA(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 3: { auto x = c.Series(); double f = c.Real(), l = c.Real(); auto o1 = c.Out(); auto o2 = c.Out(); rc = TA_MAMA(s, e, x, f, l, b, k, o1, o2); break; }
    case 4: { auto x = c.Series(); rc = TA_TEMA(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 5: { auto x = c.Series(); rc = TA_TRIMA(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 6: { auto x = c.Series(); rc = TA_WMA(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 7: { auto x = c.Series(); int f = c.Period(), sl = c.Period(); auto t = c.MaType(); rc = TA_APO(s, e, x, f, sl, t, b, k, c.Out()); break; }
    case 8: { auto x = c.Series(); int f = c.Period(), sl = c.Period(); auto t = c.MaType(); rc = TA_PPO(s, e, x, f, sl, t, b, k, c.Out()); break; }
    case 9: { auto x = c.Series(); int p = c.Period(); double u = c.Real(), d = c.Real(); auto t = c.MaType();
              auto o1 = c.Out(); auto o2 = c.Out(); auto o3 = c.Out(); rc = TA_BBANDS(s, e, x, p, u, d, t, b, k, o1, o2, o3); break; }
    case 10: { auto x = c.Series(); rc = TA_CMO(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 11: { auto x = c.Series(); int f = c.Period(), sl = c.Period(), sg = c.Period();
               auto o1 = c.Out(); auto o2 = c.Out(); auto o3 = c.Out(); rc = TA_MACD(s, e, x, f, sl, sg, b, k, o1, o2, o3); break; }
    case 12: { auto x = c.Series(); rc = TA_MOM(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 13: { auto x = c.Series(); rc = TA_ROC(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 14: { auto x = c.Series(); rc = TA_ROCP(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 15: { auto x = c.Series(); rc = TA_ROCR(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 16: { auto x = c.Series(); rc = TA_RSI(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 17: { auto x = c.Series(); rc = TA_TRIX(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 18: { auto x = c.Series(); rc = TA_LINEARREG(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 19: { auto x = c.Series(); rc = TA_LINEARREG_ANGLE(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 20: { auto x = c.Series(); rc = TA_LINEARREG_INTERCEPT(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 21: { auto x = c.Series(); rc = TA_LINEARREG_SLOPE(s, e, x, c.Period(), b, k, c.Out()); break; }
    case 22: { auto x = c.Series(); rc = TA_TSF(s, e, x, c.Period(), b, k, c.Out()); break; }
    // The series are drawn independently, so a high may lie below its low.
    case 23: { auto h = c.Series(); auto l = c.Series(); int p = c.Period(); auto o1 = c.Out(); auto o2 = c.Out();
               rc = TA_AROON(s, e, h, l, p, b, k, o1, o2); break; }
    case 24: { auto h = c.Series(); auto l = c.Series(); rc = TA_AROONOSC(s, e, h, l, c.Period(), b, k, c.Out()); break; }
    case 25: { auto h = c.Series(); auto l = c.Series(); auto cl = c.Series(); rc = TA_ATR(s, e, h, l, cl, c.Period(), b, k, c.Out()); break; }
    case 26: { auto o = c.Series(); auto h = c.Series(); auto l = c.Series(); auto cl = c.Series(); rc = TA_BOP(s, e, o, h, l, cl, b, k, c.Out()); break; }
    case 27: { auto h = c.Series(); auto l = c.Series(); auto cl = c.Series(); rc = TA_CCI(s, e, h, l, cl, c.Period(), b, k, c.Out()); break; }
    case 28: { auto h = c.Series(); auto l = c.Series(); auto cl = c.Series(); auto v = c.Series();
               rc = TA_MFI(s, e, h, l, cl, v, c.Period(), b, k, c.Out()); break; }
    case 29: { auto x = c.Series(); auto v = c.Series(); rc = TA_OBV(s, e, x, v, b, k, c.Out()); break; }
    case 30: { auto h = c.Series(); auto l = c.Series(); double r[8];
               for (double& v : r) v = c.Real();
               rc = TA_SAREXT(s, e, h, l, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], b, k, c.Out()); break; }
    case 31: { auto h = c.Series(); auto l = c.Series(); auto cl = c.Series(); int fk = c.Period(), sk = c.Period();
               auto skt = c.MaType(); int sd = c.Period(); auto sdt = c.MaType(); auto o1 = c.Out(); auto o2 = c.Out();
               rc = TA_STOCH(s, e, h, l, cl, fk, sk, skt, sd, sdt, b, k, o1, o2); break; }
    default: { auto h = c.Series(); auto l = c.Series(); auto cl = c.Series(); rc = TA_TRANGE(s, e, h, l, cl, b, k, c.Out()); break; }
  }
  c.Check(rc);
  return 0;
}
