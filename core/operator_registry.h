#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/concurrent_hash_map.h>

#include "core/factor_data.h"
#include "core/factor_value.h"
#include "core/name_map.h"
#include "core/window.h"

namespace vantor {

enum class FactorOperatorArgKind : int32_t { Expr = 1, String = 2 };

// One argument of an operator call, as the factory sees it.
struct FactorOperatorCreateArg {
  std::optional<std::string> Text;  // a String argument's literal
  double ConstNumber = 0;
  FactorOperatorArgKind Kind = FactorOperatorArgKind::Expr;
  int32_t ArgIndex = 0;
  int32_t ExprIndex = -1;
  bool IsConstNumber = false;
  bool IsConstBool = false;
  bool ConstBool = false;

  bool TryGetString(std::string& text) const;
  bool TryGetConstNumber(double& value) const;
  std::string ToString() const;
};

struct FactorOperatorCreateContext {
  std::string Name;
  std::vector<FactorOperatorCreateArg> Args;
  int32_t ExprCount = 0;
  int32_t StringCount = 0;
};

// What an operator sees at evaluation; Data's Length is the row count it must return.
struct FactorOperatorContext {
  FactorOperatorContext(FactorDataPtr data, FactorWorkspacePtr workspace);
  FactorDataPtr Data;
  FactorWorkspacePtr Workspace;  // null for single-instrument evaluation
};

// A custom operator. Evaluate must be safe for concurrent calls and must never write into its arguments.
class IFactorOperator {
 public:
  virtual ~IFactorOperator() = default;
  virtual FactorSeries Evaluate(const FactorOperatorContext& context, std::span<const FactorSeries> args) const = 0;
  virtual WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const = 0;
  virtual void CollectAdditionalFields(CaseInsensitiveSet& fields) const = 0;
};

class FactorOperatorBase : public IFactorOperator {
 public:
  // Component-wise maximum of the argument pairs, starting from (0, 0).
  WindowPair GetExtendedWindowSize(std::span<const WindowPair> argWindows) const override;
  void CollectAdditionalFields(CaseInsensitiveSet& fields) const override;
};

using FactorOperatorPtr = std::shared_ptr<const IFactorOperator>;
using FactorOperatorFactory = std::function<FactorOperatorPtr(const FactorOperatorCreateContext&)>;

// Operator names are case-sensitive; registration replaces and always moves the version.
class FactorOperatorRegistry {
 public:
  FactorOperatorRegistry() = default;

  void Register(std::string_view name, FactorOperatorFactory factory);
  // Blank names are never found.
  bool TryGet(std::string_view name, FactorOperatorFactory& factory) const;
  int32_t Version() const { return version_.load(std::memory_order_acquire); }
  // Every registered name, sorted; not for use while registrations run.
  std::vector<std::string> Names() const;

  // Trimmed; only the text after the last "." kept.
  static std::string NormalizeName(std::string_view rawName);

 private:
  tbb::concurrent_hash_map<std::string, FactorOperatorFactory> map_;
  std::atomic<int32_t> version_{0};
};

using FactorOperatorRegistryPtr = std::shared_ptr<FactorOperatorRegistry>;

}  // namespace vantor
