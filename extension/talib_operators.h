#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/array.h"
#include "core/operator_registry.h"
#include "extension/talib/ta_layer.h"

namespace vantor {

using RetCode = talib::TalibRetCode;

// TA-Lib's input range: rows Start..End, the end included.
struct TalibInputRange {
  int32_t Start = 0;
  int32_t End = -1;
};

// TA-Lib's description of a packed result: value k belongs to row BeginIndex + k.
struct TalibOutputRange {
  int32_t BeginIndex = 0;
  int32_t ElementCount = 0;
};

// One TA-Lib run over inputs the closure holds: fills the buffers and the output range.
using TalibSingleEval = std::function<RetCode(TalibInputRange, double*, TalibOutputRange&)>;
using TalibDoubleEval = std::function<RetCode(TalibInputRange, double*, double*, TalibOutputRange&)>;
using TalibTripleEval = std::function<RetCode(TalibInputRange, double*, double*, double*, TalibOutputRange&)>;

// Runs TA-Lib functions over whole series and spreads their packed output onto its rows (NaN elsewhere).
// Sibling operators of one multi-output function share a run through two process-wide caches; an entry
// matches only the very same input buffers, held weakly so that the cache never keeps a dead column alive.
class TalibOperatorMath {
 public:
  TalibOperatorMath() = delete;

  static DoubleArray RunSingle(const std::string& name, int32_t length, const TalibSingleEval& evaluate);
  static DoubleArray RunDoubleShared(const std::string& cacheKey, const std::string& name, int32_t length,
                                     int32_t outputIndex, std::span<const DoubleArray> inputs,
                                     const TalibDoubleEval& evaluate);
  static DoubleArray RunTripleShared(const std::string& cacheKey, const std::string& name, int32_t length,
                                     int32_t outputIndex, std::span<const DoubleArray> inputs,
                                     const TalibTripleEval& evaluate);

  static void EnsureSuccess(const std::string& name, RetCode code);
  static void PlacePackedOutput(int32_t length, std::span<const double> packed, TalibOutputRange range,
                                std::span<double> destination);
  static DoubleArray CreateNaNArray(int32_t length);
  static TalibInputRange CreateInputRange(int32_t length);
  static DoubleArray Clone(const DoubleArray& array);

  // An input's identity without owning it: the buffer owner's control block, the data and the length.
  class InputIdentity {
   public:
    InputIdentity() = default;
    explicit InputIdentity(const DoubleArray& array);
    bool Present() const { return present_; }
    bool Expired() const { return present_ && owner_.expired(); }
    // The same buffer, and that buffer still alive; an absent input matches an absent one.
    bool Matches(const DoubleArray& array) const;

   private:
    std::weak_ptr<const void> owner_;
    const double* data_ = nullptr;
    int32_t size_ = 0;
    bool present_ = false;
  };

  template <int N>
  struct OutputCacheEntry {
    InputIdentity Input0, Input1, Input2;
    int32_t Length = 0;
    DoubleArray Outputs[N];
    mutable std::atomic<int32_t> RemainingReads{N - 1};

    bool AnyInputExpired() const { return Input0.Expired() || Input1.Expired() || Input2.Expired(); }
    // True with the outputs when length and every input match; else false and the outputs empty.
    bool TryGet(const DoubleArray& input0, const DoubleArray& input1, const DoubleArray& input2, int32_t length,
                DoubleArray (&outputs)[N]) const;
  };
  using DoubleOutputCacheEntry = OutputCacheEntry<2>;
  using TripleOutputCacheEntry = OutputCacheEntry<3>;

  // Entries currently stored (live or not yet purged), for tests and diagnostics.
  static size_t DoubleOutputCacheSize();
  static size_t TripleOutputCacheSize();
};

// One TA-Lib operator of a compiled call: immutable, shared by every instrument and thread.
class TalibFunctionOperator final : public FactorOperatorBase {
 public:
  using ComputeFunction = std::function<DoubleArray(std::span<const DoubleArray> inputs, int32_t rows)>;

  TalibFunctionOperator(std::string name, ComputeFunction compute, int32_t expressionArgCount,
                        int32_t seriesInputCount, int32_t lookback);

  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;

  const std::string& Name() const { return name_; }
  int32_t ExpressionArgCount() const { return expressionArgCount_; }
  int32_t SeriesInputCount() const { return seriesInputCount_; }
  int32_t Lookback() const { return lookback_; }

 private:
  std::string name_;
  ComputeFunction compute_;
  int32_t expressionArgCount_;
  int32_t seriesInputCount_;
  int32_t lookback_;
};

}  // namespace vantor
