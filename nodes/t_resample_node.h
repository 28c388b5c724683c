#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date_time.h"
#include "nodes/node.h"

namespace vantor {

// TResample(x, freq, func): x aggregated over calendar buckets of the instrument's own dates; each
// bucket's aggregate stands on its first row, every other row is NaN.
class TResampleNode final : public Node {
 public:
  enum class ResampleUnit : int32_t { Minute = 0, Hour = 1, Day = 2, Week = 3, Month = 4, Quarter = 5, Year = 6 };
  struct ResampleRule {
    ResampleUnit Unit = ResampleUnit::Day;
    int32_t Step = 1;
    int32_t WeekStart = 1;  // Sunday 0 .. Saturday 6
  };

  TResampleNode(NodePtr x, std::string_view freq, std::string_view func);
  const NodePtr& X() const { return x_; }
  const std::string& Freq() const { return freq_; }
  const std::string& Func() const { return func_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  std::string StructureTag() const override { return "TResample " + TextTag(freq_) + " " + TextTag(func_); }
  void Operands(std::vector<const Node*>& out) const override { out.push_back(x_.get()); }

  static ResampleRule ParseRule(std::string_view freq);
  // An absent or blank anchor is Monday.
  static int32_t ParseWeekStart(std::optional<std::string_view> anchor);
  static std::string NormalizeFunc(std::string_view func);
  // values: a bucket's non-NaN values in row order (median may reorder them).
  static double Aggregate(std::string_view name, std::vector<double>& values);
  static double AggregateProd(const std::vector<double>& values);
  static double AggregateVar(const std::vector<double>& values, bool takeSquareRoot);
  static double AggregateMedian(std::vector<double>& values);

  static DateTime GetBucketKey(DateTime date, const ResampleRule& rule);
  static DateTime FloorTicks(DateTime date, int64_t stepTicks);
  static DateTime GetWeekBucketStart(DateTime date, int32_t step, int32_t weekStart);
  static DateTime StartOfWeek(DateTime date, int32_t weekStart);
  static DateTime GetWeekAnchor(int32_t weekStart);
  static DateTime GetMonthBucketStart(DateTime date, int32_t step);
  static DateTime GetQuarterBucketStart(DateTime date, int32_t step);
  static DateTime GetYearBucketStart(DateTime date, int32_t step);

 protected:
  Series EvaluateCore(EvalContext& context) const override;

 private:
  NodePtr x_;
  std::string freq_;
  std::string func_;
};

}  // namespace vantor
