#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/workspace_jagged_cross_section_layout.h"
#include "nodes/cross_section_eval.h"
#include "nodes/node.h"

namespace vantor {

enum class CrossSectionKind : int32_t { Rank = 0, Mean = 1, Std = 2, Skew = 3, Kurt = 4, Median = 5, Zscore = 6 };

// CSRank, CSMean, CSStd, CSSkew, CSKurt, CSMedian and CSZScore: each instrument's value on a date replaced by
// a statistic of every instrument's value on that date. The panel is computed once and shared.
class CrossSectionNode final : public Node {
 public:
  using Layout = WorkspaceJaggedCrossSectionLayout::Layout;
  using Entry = WorkspaceJaggedCrossSectionLayout::JaggedBucketEntry;

  CrossSectionNode(NodePtr x, CrossSectionKind kind);
  const NodePtr& X() const { return x_; }
  CrossSectionKind Kind() const { return kind_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  std::string StructureTag() const override { return "CS " + std::to_string(static_cast<int32_t>(kind_)); }
  void Operands(std::vector<const Node*>& out) const override { out.push_back(x_.get()); }

  // Union form: every row has length rows; row order is the summation order.
  static MatrixPtr EvaluatePanel(const Matrix& rows, int32_t length, CrossSectionKind kind);
  static MatrixPtr EvaluatePanelBroadcast(const Matrix& rows, int32_t length, CrossSectionKind statistic);
  static MatrixPtr EvaluatePanelZscore(const Matrix& rows, int32_t length);
  static MatrixPtr EvaluatePanelRank(const Matrix& rows, int32_t length);
  static DoubleArray EvaluateCurrentOnly(const Matrix& rows, int32_t currentRow, int32_t length, CrossSectionKind kind);
  // Jagged form: rows[j] is the operand on layout.Datas[j]; dates come from the layout's buckets.
  static MatrixPtr EvaluateJaggedPanel(const Layout& layout, const Matrix& rows, CrossSectionKind kind);
  // Ranks a bucket's count valid values, each paired with its place in the bucket (sorted in place), and
  // writes each rank at results[place].
  static void FillJaggedRankBucket(double* results, std::pair<double, int32_t>* valid, int32_t count);
  static PanelBuffer AllocateMatrix(size_t rowCount, int32_t length, bool fillNaN);
  static PanelBuffer AllocateJaggedMatrix(const std::vector<FactorDataPtr>& datas, bool fillNaN = true);

  // Panels of fewer values are computed on the calling thread, larger ones date by date in parallel.
  // Settable so that tests can force either way.
  static int64_t ParallelMinValues();
  static void SetParallelMinValues(int64_t values);

  // Statistics over the first count values (all non-NaN). CalcMedian reorders them.
  static double CalcRank(const double* values, int32_t count, double x);
  static double CalcMean(const double* values, int32_t count);
  static double CalcStd(const double* values, int32_t count);
  static double CalcSkew(const double* values, int32_t count);
  static double CalcKurt(const double* values, int32_t count);
  static double CalcMedian(double* values, int32_t count);
  // NaN when the standard deviation is zero or not finite.
  static double CalcZscore(const double* values, int32_t count, double x);

 protected:
  Series EvaluateCore(EvalContext& context) const override;

 private:
  NodePtr x_;
  CrossSectionKind kind_;
  mutable CrossSectionEval::NodeCaches caches_;
};

// CSScale: a date's values rescaled so that their absolute values sum to Target.
class CrossSectionScaleNode final : public Node {
 public:
  using Layout = WorkspaceJaggedCrossSectionLayout::Layout;

  CrossSectionScaleNode(NodePtr x, double target);
  const NodePtr& X() const { return x_; }
  double Target() const { return target_; }
  void CollectFields(CaseInsensitiveSet& fields) const override;
  WindowPair GetExtendedWindowSize() const override;
  std::string StructureTag() const override { return "CSScale " + BitsTag(target_); }
  void Operands(std::vector<const Node*>& out) const override { out.push_back(x_.get()); }

  static MatrixPtr EvaluatePanel(const Matrix& rows, int32_t length, double target);
  static DoubleArray EvaluateCurrentOnly(const Matrix& rows, int32_t currentRow, int32_t length, double target);
  static MatrixPtr EvaluateJaggedPanel(const Layout& layout, const Matrix& rows, double target);

 protected:
  Series EvaluateCore(EvalContext& context) const override;

 private:
  NodePtr x_;
  double target_;
  mutable CrossSectionEval::NodeCaches caches_;
};

}  // namespace vantor
