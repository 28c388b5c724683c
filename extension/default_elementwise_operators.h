#pragma once

#include <cstdint>
#include <string>

#include "core/operator_registry.h"

namespace vantor {

// Row-wise operators of the default extension names; every output row reads only the same row of the
// arguments, except the return operators, which also read the row before.

class ClipOperator final : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
};

class FillNaOperator final : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
};

// The instrument's own column of a field named by a string literal.
class ExtFeatureOperator final : public FactorOperatorBase {
 public:
  // Trimmed; a blank name is an invalid argument naming "field".
  explicit ExtFeatureOperator(std::string_view field);
  const std::string& Field() const { return field_; }
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  // The field joins the expression's fields, so computed fields it reads are built first.
  void CollectAdditionalFields(CaseInsensitiveSet& fields) const override;

 private:
  std::string field_;
};

enum class NivexUnaryKind : int32_t { Sin = 0, Cos = 1, Tan = 2, Exp = 3, Tanh = 4 };

class NivexUnaryOperator final : public FactorOperatorBase {
 public:
  explicit NivexUnaryOperator(NivexUnaryKind kind) : kind_(kind) {}
  NivexUnaryKind Kind() const { return kind_; }
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;

 private:
  NivexUnaryKind kind_;
};

// log(x[i] / x[i-1]); row 0 is NaN.
class LogRetOperator final : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;
};

// The logistic function of the relative change; row 0 is NaN.
class PctSigmoidOperator final : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;
};

// 1 / x, NaN for either zero.
class InvOperator final : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const override;
};

}  // namespace vantor
