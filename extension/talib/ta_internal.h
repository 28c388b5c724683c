#pragma once

// Shared pieces of the TA-Lib-compatible layer: parameter checks, the output runner and the moving
// averages that other functions apply to derived series.

#include <array>
#include <climits>
#include <cstddef>
#include <new>

#include "core/scratch_pool.h"
#include "extension/talib/ta_layer.h"

namespace vantor::talib::detail {

inline constexpr int kMaxPeriod = 100000;
// TA-Lib's fixed zero threshold.
inline constexpr double kEpsilon = 1e-14;

inline bool IsZero(double v) { return -kEpsilon < v && v < kEpsilon; }
inline bool IsZeroOrNeg(double v) { return v < kEpsilon; }

// Scratch from the shared pool (it comes back when the lease ends); renting may throw std::bad_alloc,
// which RunKernel turns into TA_ALLOC_ERR.
using Scratch = ScratchPool<double>::Lease;
inline Scratch RentScratch(size_t n) { return ScratchPool<double>::Shared().Rent(n); }

// Packed output of a whole-series computation: value k belongs to row beg + k.
struct Range {
  int beg = 0;
  int nb = 0;
};

// The sentinel takes the default; anything else must lie in [lo, hi].
inline bool IntParam(int& v, int def, int lo, int hi) {
  if (v == TA_INTEGER_DEFAULT) {
    v = def;
    return true;
  }
  return v >= lo && v <= hi;
}

inline bool MaTypeParam(TA_MAType& type) {
  int v = type;
  if (!IntParam(v, TA_MAType_SMA, TA_MAType_SMA, TA_MAType_T3)) return false;
  type = static_cast<TA_MAType>(v);
  return true;
}

// Two ordered comparisons, as TA-Lib: a NaN passes.
inline bool RealParam(double& v, double def, double lo, double hi) {
  if (v == TA_REAL_DEFAULT) {
    v = def;
    return true;
  }
  return !(v < lo) && !(v > hi);
}

// The kernels count rows in int, so the row count endIdx + 1 must be one too.
inline TA_RetCode CheckIndexes(int startIdx, int endIdx) {
  if (startIdx < 0) return TA_OUT_OF_RANGE_START_INDEX;
  if (endIdx < 0 || endIdx < startIdx || endIdx == INT_MAX) return TA_OUT_OF_RANGE_END_INDEX;
  return TA_SUCCESS;
}

// Runs `kernel(outs)`, which computes over rows 0..endIdx and writes its packed values to `outs`, then
// reports the range, dropping rows before startIdx. A kernel never writes more than endIdx + 1 values
// per output; when startIdx > 0 it writes into scratch so the caller's buffers see only what they get.
template <size_t K, class Kernel>
TA_RetCode RunKernel(int startIdx, int endIdx, int* outBegIdx, int* outNBElement, std::array<double*, K> outs,
                     Kernel&& kernel) {
  try {
    Range r;
    int skip = 0;
    if (startIdx == 0) {
      r = kernel(outs);
    } else {
      const size_t n = static_cast<size_t>(endIdx) + 1;
      Scratch scratch = RentScratch(n * K);
      std::array<double*, K> tmp;
      for (size_t j = 0; j < K; ++j) tmp[j] = scratch.Data() + j * n;
      r = kernel(tmp);
      skip = startIdx > r.beg ? startIdx - r.beg : 0;
      if (r.nb > skip) {
        for (size_t j = 0; j < K; ++j) {
          for (int i = skip; i < r.nb; ++i) outs[j][i - skip] = tmp[j][i];
        }
      }
    }
    if (r.nb - skip <= 0) {
      *outBegIdx = 0;
      *outNBElement = 0;
    } else {
      *outBegIdx = r.beg + skip;
      *outNBElement = r.nb - skip;
    }
    return TA_SUCCESS;
  } catch (const std::bad_alloc&) {
    return TA_ALLOC_ERR;
  }
}

// An EMA seeded with the mean of its first p inputs, fed one value at a time (the chained EMAs of DEMA,
// TEMA, TRIX and the MACD signal).
struct EmaStage {
  explicit EmaStage(int p) : p(p), dp(p), k(2.0 / static_cast<double>(p + 1)) {}
  // True once a value is available in `e`.
  bool Push(double v) {
    if (seen < p) {
      sum += v;
      if (++seen < p) return false;
      e = sum / dp;
      return true;
    }
    e = ((v - e) * k) + e;
    return true;
  }
  int p;
  double dp;
  double k;
  int seen = 0;
  double sum = 0.0;
  double e = 0.0;
};

// Moving averages over x[0..n) (x[0] is row 0 of that series) with checked parameters, period >= 1.
// Period 1 copies the input. MAMA ignores the period (limits 0.5 and 0.05), T3 uses volume factor 0.7.
int MaLookback(int period, TA_MAType type);
Range Ma(const double* x, int n, int period, TA_MAType type, double* out);
Range Mama(const double* x, int n, double fastLimit, double slowLimit, double* outMama, double* outFama);

}  // namespace vantor::talib::detail
