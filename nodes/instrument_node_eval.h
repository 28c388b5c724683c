#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "nodes/node.h"

namespace vantor {

// Evaluation of an expression on another instrument, handed to the current one: projected by date in a
// jagged workspace (the other instrument's series cached on the node), row for row otherwise.
class InstrumentNodeEval {
 public:
  // Workspace is the workspace's Identity(), 0 without one.
  struct CacheKey {
    uint64_t Workspace = 0;
    int32_t Version = 0;
    bool Float32Arithmetic = false;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
  };

  // One entry: the series of one instrument (names compared without regard to case) under one key.
  class SourceSeriesCache {
   public:
    bool TryGet(const CacheKey& key, std::string_view instrument, Series& series) const;
    void Set(const CacheKey& key, std::string_view instrument, Series series);

   private:
    mutable std::mutex mutex_;
    bool filled_ = false;
    CacheKey key_;
    std::string instrument_;
    Series series_;
  };

  static Series Evaluate(SourceSeriesCache& cache, std::string_view instrument, const Node& expr,
                         EvalContext& context);
  static Series GetOrEvaluateSourceSeries(SourceSeriesCache& cache, std::string_view instrument, const Node& expr,
                                          EvalContext& context, const FactorDataPtr& source);

  // The cross-instrument calendar-length error.
  [[noreturn]] static void ThrowLengthMismatch(std::string_view instrument, int64_t length, int64_t currentLength);
};

// ChangeInstrument(instrument, expr).
class ChangeInstrumentNode final : public Node {
 public:
  ChangeInstrumentNode(std::string_view instrument, NodePtr expr);
  const std::string& Instrument() const { return instrument_; }
  const NodePtr& Expr() const { return expr_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  std::string StructureTag() const override { return "ChangeInstrument " + TextTag(instrument_); }
  void Operands(std::vector<const Node*>& out) const override { out.push_back(expr_.get()); }

 protected:
  Series EvaluateCore(EvalContext& context) const override;

 private:
  std::string instrument_;
  NodePtr expr_;
  mutable InstrumentNodeEval::SourceSeriesCache cache_;
};

// Mask(expr, instrument): ChangeInstrument with its arguments the other way round.
class MaskNode final : public Node {
 public:
  MaskNode(NodePtr expr, std::string_view instrument);
  const std::string& Instrument() const { return instrument_; }
  const NodePtr& Expr() const { return expr_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  std::string StructureTag() const override { return "Mask " + TextTag(instrument_); }
  void Operands(std::vector<const Node*>& out) const override { out.push_back(expr_.get()); }

 protected:
  Series EvaluateCore(EvalContext& context) const override;

 private:
  NodePtr expr_;
  std::string instrument_;
  mutable InstrumentNodeEval::SourceSeriesCache cache_;
};

}  // namespace vantor
