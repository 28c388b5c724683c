/*
 * Implements the nodes that compute rolling statistics over one or two operands. A node evaluates
 * its operands in the caller's context, turns them into double arrays and passes them with its
 * window to a kernel, a small struct that forwards to RollingOps. The same node derives the rows
 * it needs by widening its operand's window with a QlibWindow rule. Kernels are chosen at compile
 * time as template arguments, and the explicit instantiations in this source supply the code for
 * each one.
 */
#include "nodes/rolling_nodes.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/errors.h"
#include "core/rolling_ops.h"
#include "core/window.h"

namespace vantor {

namespace {

// Computed fields loaded as float32 mark their columns and constants; only Ref and Delta keep the mark.
bool MarkedSingle(const EvalContext& context, const Series& s) {
  // All three conditions must hold: a series marked float32 is still treated as float64 when the
  // context does not ask for single-precision arithmetic.
  return context.Float32Arithmetic() && s.Kind == SeriesKind::Double && s.Precision == SeriesPrecision::Float32;
}

}  // namespace

namespace rolling_kernels {

// Window rule inherited by the kernels that read a window of n rows; Ref and Delta define their
// own because they read a single displaced row.
struct RollingRule {
  static WindowPair Window(WindowPair w, int32_t n) { return QlibWindow::Rolling(w, n); }
};

struct Ref {
  static WindowPair Window(WindowPair w, int32_t n) { return QlibWindow::Ref(w, n); }
  static Series Apply(const EvalContext& context, const Series& s, int32_t n) {
    // Only moves values, so a single-precision operand stays single precision.
    return Series::From(RollingOps::Ref(SeriesUtil::ToDoubleArray(s), n),
                        MarkedSingle(context, s) ? SeriesPrecision::Float32 : SeriesPrecision::Float64);
  }
};

struct Delta {
  // Reads the row N back (or -N ahead), like Ref.
  static WindowPair Window(WindowPair w, int32_t n) { return QlibWindow::Ref(w, n); }
  static Series Apply(const EvalContext& context, const Series& s, int32_t n) {
    DoubleArray v = SeriesUtil::ToDoubleArray(s);
    // A marked operand takes the single-precision kernel, and the result is marked again, so a
    // Delta or Ref stacked on top sees the mark too.
    if (MarkedSingle(context, s)) return Series::From(RollingOps::DeltaSingle(v, n), SeriesPrecision::Float32);
    return Series::From(RollingOps::Delta(v, n));
  }
};

// Offers Apply instead of Run, which WindowNode looks for first. The context is not consulted, so
// no float32 mark is passed on.
struct Rsquare : RollingRule {
  static Series Apply(const EvalContext&, const Series& s, int32_t n) {
    return Series::From(RollingOps::RsquareMaskedNearConstant(SeriesUtil::ToDoubleArray(s), n));
  }
};

// Mean and Sum share one kernel; the last argument selects the mean. Std and Var, Max and Min, and
// IdxMax and IdxMin are paired by a flag in the same way.
struct Mean : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::RollingSumMeanCore(v, n, true); }
};
struct Sum : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::RollingSumMeanCore(v, n, false); }
};
struct Std : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::RollingVarStdCore(v, n, true); }
};
struct Var : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::RollingVarStdCore(v, n, false); }
};
struct Skew : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::RollingSkewPandas(v, n); }
};
struct Kurt : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::RollingKurtPandas(v, n); }
};
struct Max : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::RollingExtrema(v, n, true); }
};
struct Min : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::RollingExtrema(v, n, false); }
};
struct IdxMax : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::RollingIdxExtrema(v, n, true); }
};
struct IdxMin : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::RollingIdxExtrema(v, n, false); }
};
// The median is the 0.5 quantile from the kernel QuantileNode uses, so both give the same values
// for the same operand and window.
struct Med : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::Quantile(v, n, 0.5); }
};
struct Mad : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::Mad(v, n); }
};
struct Rank : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::Rank(v, n); }
};
struct Count : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::Count(v, n); }
};
struct Slope : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::Slope(v, n); }
};
struct Resi : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::Resi(v, n); }
};
struct Wma : RollingRule {
  static DoubleArray Run(const DoubleArray& v, int32_t n) { return RollingOps::Wma(v, n); }
};

// The pair kernels have no Window member: PairWindowNode applies the pair rule itself, the same
// one for Cov and Corr.
struct Cov {
  static DoubleArray Run(const DoubleArray& v, const DoubleArray& w, int32_t n) { return RollingOps::Cov(v, w, n); }
};

struct Corr {
  static DoubleArray Run(const DoubleArray& v, const DoubleArray& w, int32_t n) {
    // Expanding: only the kernel's own floor on the paired values; rolling: each series also judged
    // over its own valid values, not only the complete pairs.
    return RollingOps::CorrMaskedNearConstant(v, w, n);
  }
};

}  // namespace rolling_kernels

// ---- Single-operand window nodes ----

namespace {

// The kernel's name without its namespace: Mean, Std, ...
template <class Kernel>
std::string KernelTag() {
  int status = 0;
  // The demangled text is allocated with malloc and belongs to the caller, hence the free below,
  // which also accepts null. If demangling fails, the raw type name serves instead and still
  // differs between kernels.
  char* text = abi::__cxa_demangle(typeid(Kernel).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && text != nullptr ? text : typeid(Kernel).name();
  std::free(text);
  // "vantor::rolling_kernels::Mean" is cut to "Mean"; a name without "::" is kept whole.
  const size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

template <class Kernel>
WindowNode<Kernel>::WindowNode(NodePtr x, int32_t n) : x_(std::move(x)), n_(n) {
  // The member is tested, not the parameter, which has already been moved from.
  if (!x_) throw ArgumentNullError("x");
}

template <class Kernel>
void WindowNode<Kernel>::CollectFields(CaseInsensitiveSet& fields) const {
  x_->CollectFields(fields);
}

template <class Kernel>
WindowPair WindowNode<Kernel>::GetExtendedWindowSize() const {
  // The operand's window is worked out first and then widened by the kernel's rule, so nested
  // windows add up from the inside out.
  return Kernel::Window(x_->GetExtendedWindowSize(), n_);
}

template <class Kernel>
std::string WindowNode<Kernel>::StructureTag() const {
  // Gives texts such as "Mean 5" or "Ref -1". Kernel and window must both appear, or nodes with
  // different results would carry equal tags.
  return KernelTag<Kernel>() + " " + std::to_string(n_);
}

template <class Kernel>
Series WindowNode<Kernel>::EvaluateCore(EvalContext& context) const {
  const Series& s = x_->Evaluate(context);
  // Decided at compile time by whether the kernel has a matching Apply. Such kernels receive the
  // series itself and can see its precision mark; the rest get plain doubles through Run, and the
  // mark ends here.
  if constexpr (requires { Kernel::Apply(context, s, n_); }) {
    return Kernel::Apply(context, s, n_);
  } else {
    return Series::From(Kernel::Run(SeriesUtil::ToDoubleArray(s), n_));
  }
}

// The member bodies are visible only in this source, so each kernel needs its instantiation here
// to match the extern declaration in the header. A new kernel without one compiles in other
// sources but fails to link.
template class WindowNode<rolling_kernels::Ref>;
template class WindowNode<rolling_kernels::Mean>;
template class WindowNode<rolling_kernels::Sum>;
template class WindowNode<rolling_kernels::Std>;
template class WindowNode<rolling_kernels::Var>;
template class WindowNode<rolling_kernels::Skew>;
template class WindowNode<rolling_kernels::Kurt>;
template class WindowNode<rolling_kernels::Max>;
template class WindowNode<rolling_kernels::Min>;
template class WindowNode<rolling_kernels::IdxMax>;
template class WindowNode<rolling_kernels::IdxMin>;
template class WindowNode<rolling_kernels::Med>;
template class WindowNode<rolling_kernels::Mad>;
template class WindowNode<rolling_kernels::Rank>;
template class WindowNode<rolling_kernels::Count>;
template class WindowNode<rolling_kernels::Delta>;
template class WindowNode<rolling_kernels::Slope>;
template class WindowNode<rolling_kernels::Rsquare>;
template class WindowNode<rolling_kernels::Resi>;
template class WindowNode<rolling_kernels::Wma>;

// ---- Quantile and EMA ----

QuantileNode::QuantileNode(NodePtr x, int32_t n, double q) : x_(std::move(x)), n_(n), q_(q) {
  if (!x_) throw ArgumentNullError("x");
}

void QuantileNode::CollectFields(CaseInsensitiveSet& fields) const { x_->CollectFields(fields); }

WindowPair QuantileNode::GetExtendedWindowSize() const {
  // The same rule that RollingRule applies; q has no effect on the rows needed.
  return QlibWindow::Rolling(x_->GetExtendedWindowSize(), n_);
}

Series QuantileNode::EvaluateCore(EvalContext& context) const {
  return Series::From(RollingOps::Quantile(SeriesUtil::ToDoubleArray(x_->Evaluate(context)), n_, q_));
}

EmaNode::EmaNode(NodePtr x, double n) : x_(std::move(x)), n_(n) {
  if (!x_) throw ArgumentNullError("x");
}

void EmaNode::CollectFields(CaseInsensitiveSet& fields) const { x_->CollectFields(fields); }

// EMA has a rule of its own, which takes n as a double because it may be a smoothing factor
// instead of a row count.
WindowPair EmaNode::GetExtendedWindowSize() const { return QlibWindow::RollingEwm(x_->GetExtendedWindowSize(), n_); }

Series EmaNode::EvaluateCore(EvalContext& context) const {
  return Series::From(RollingOps::Ema(SeriesUtil::ToDoubleArray(x_->Evaluate(context)), n_));
}

// ---- Two-operand window nodes ----

template <class Kernel>
PairWindowNode<Kernel>::PairWindowNode(NodePtr x, NodePtr y, int32_t n) : x_(std::move(x)), y_(std::move(y)), n_(n) {
  if (!x_) throw ArgumentNullError("x");
  if (!y_) throw ArgumentNullError("y");
}

template <class Kernel>
void PairWindowNode<Kernel>::CollectFields(CaseInsensitiveSet& fields) const {
  x_->CollectFields(fields);
  y_->CollectFields(fields);
}

template <class Kernel>
std::string PairWindowNode<Kernel>::StructureTag() const {
  return KernelTag<Kernel>() + " " + std::to_string(n_);
}

template <class Kernel>
WindowPair PairWindowNode<Kernel>::GetExtendedWindowSize() const {
  // Both operand windows go into one rule, so the result has to cover what either side needs.
  return QlibWindow::PairRolling(x_->GetExtendedWindowSize(), y_->GetExtendedWindowSize(), n_);
}

template <class Kernel>
Series PairWindowNode<Kernel>::EvaluateCore(EvalContext& context) const {
  // Both operands are evaluated in the same context, so a node that appears on both sides is
  // computed once. The first is converted before the second is evaluated, so no reference into the
  // context's cache is held across that call.
  DoubleArray v = SeriesUtil::ToDoubleArray(x_->Evaluate(context));
  DoubleArray w = SeriesUtil::ToDoubleArray(y_->Evaluate(context));
  return Series::From(Kernel::Run(v, w, n_));
}

template class PairWindowNode<rolling_kernels::Corr>;
template class PairWindowNode<rolling_kernels::Cov>;

}  // namespace vantor
