// Element-wise nodes over 10 million rows against plain loops doing the same arithmetic.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "core/eval_context.h"
#include "nodes/elementwise_nodes.h"

namespace vantor {
namespace {

// Times expression nodes beside hand-written loops over the same two columns of random doubles.
// The columns are built once on first use and shared. RunNode numbers a small node tree and
// evaluates its root in a new context per iteration, while RunLoop applies a lambda to each row
// and writes a new array. Both report rows per second, so a node and its loop can be compared
// directly.
constexpr int32_t kRows = 10'000'000;

// Holds the data twice: the vectors feed the plain loops and data feeds the nodes. The fixed seed
// repeats the same values on each run, and the range from 0.5 to 100 keeps division and logarithm
// away from zero, negative and NaN input.
struct Fixture {
  std::vector<double> a, b;
  FactorDataPtr data;
  Fixture() : a(kRows), b(kRows) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.5, 100.0);
    for (int32_t i = 0; i < kRows; ++i) {
      a[static_cast<size_t>(i)] = u(rng);
      b[static_cast<size_t>(i)] = u(rng);
    }
    data = std::make_shared<const FactorData>(
        FieldList{{"a", DoubleArray::Copy(a.data(), kRows)}, {"b", DoubleArray::Copy(b.data(), kRows)}}, std::nullopt,
        Array<DateTime>());
  }
};

// The static is built at the first call, before that caller's timed loop, and later benchmarks
// reuse it.
const Fixture& Data() {
  static Fixture f;
  return f;
}

// Builds root over fields a and b; ids are the creation order.
template <class Build>
void RunNode(benchmark::State& state, Build build, bool f32 = false) {
  const Fixture& fx = Data();
  int32_t count = 0;
  // Gives nodes consecutive ids from 0 and leaves count at the number of nodes. Copies of this
  // lambda share count by reference, so a build function must pass each node it creates through it
  // exactly once.
  auto number = [&](NodePtr n) {
    n->Id = count++;
    return n;
  };
  NodePtr a = number(std::make_shared<FieldNode>("a"));
  // Numbered even when the tree ignores b, so a one-input tree still has ids 0 and 1 for the
  // fields and 2 for its root.
  NodePtr b = number(std::make_shared<FieldNode>("b"));
  NodePtr root = build(a, b, number);
  for (auto _ : state) {
    // A new context per iteration keeps results held in one context out of the next. count is
    // final here because the tree is complete.
    EvalContext ctx(fx.data, nullptr, count, f32);
    benchmark::DoNotOptimize(root->Evaluate(ctx).Doubles.Data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// fn receives both columns for each row; one-input loops ignore the second value.
template <class Fn>
void RunLoop(benchmark::State& state, Fn fn) {
  const Fixture& fx = Data();
  const double* a = fx.a.data();
  const double* b = fx.b.data();
  for (auto _ : state) {
    // A fresh output each time, as the node allocates one per evaluation.
    std::unique_ptr<double[]> out(new double[kRows]);
    double* o = out.get();
    for (int32_t i = 0; i < kRows; ++i) o[i] = fn(a[i], b[i]);
    benchmark::DoNotOptimize(o);
    // Makes the compiler treat the written memory as observed, so the stores to out cannot be
    // removed.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The operands must already be numbered; only the new node gets an id here.
template <BinaryNumericOp Op>
NodePtr Binary(NodePtr a, NodePtr b, auto number) {
  return number(std::make_shared<BinaryNumericNode>(a, b, Op));
}

void NodeAdd(benchmark::State& s) { RunNode(s, [](auto a, auto b, auto nb) { return Binary<BinaryNumericOp::Add>(a, b, nb); }); }
void LoopAdd(benchmark::State& s) { RunLoop(s, [](double x, double y) { return x + y; }); }

void NodeMulScalar(benchmark::State& s) {
  RunNode(s, [](auto a, auto, auto nb) {
    // The constant is numbered before the product that uses it: the fields are 0 and 1, the
    // constant 2, the product 3.
    return Binary<BinaryNumericOp::Mul>(a, nb(std::make_shared<ConstNode>(1.5)), nb);
  });
}
void LoopMulScalar(benchmark::State& s) { RunLoop(s, [](double x, double) { return x * 1.5; }); }

void NodeDiv(benchmark::State& s) { RunNode(s, [](auto a, auto b, auto nb) { return Binary<BinaryNumericOp::Div>(a, b, nb); }); }
void LoopDiv(benchmark::State& s) { RunLoop(s, [](double x, double y) { return x / y; }); }

void NodeMaximum(benchmark::State& s) {
  RunNode(s, [](auto a, auto b, auto nb) { return Binary<BinaryNumericOp::Maximum>(a, b, nb); });
}
void LoopMaximum(benchmark::State& s) {
  RunLoop(s, [](double x, double y) {
    // A NaN differs from itself, so this catches one on either side, and the sum passes it on.
    if (x != x || y != y) return x + y;
    // Matters for zeros, which compare equal whatever their sign: -0.0 and +0.0 give +0.0 in
    // either order.
    if (x == y) return std::signbit(x) ? y : x;
    return x > y ? x : y;
  });
}

void NodeAddFloat32(benchmark::State& s) {
  // The last argument becomes the context's f32 flag; the tree is the same as in NodeAdd.
  RunNode(s, [](auto a, auto b, auto nb) { return Binary<BinaryNumericOp::Add>(a, b, nb); }, true);
}
void LoopAddFloat32(benchmark::State& s) {
  // Both inputs are rounded to float before the addition and the sum is widened again, so the
  // output array still holds doubles.
  RunLoop(s, [](double x, double y) { return static_cast<double>(static_cast<float>(x) + static_cast<float>(y)); });
}

void NodeAbs(benchmark::State& s) {
  RunNode(s, [](auto a, auto, auto nb) { return nb(std::make_shared<AbsNode>(a)); });
}
void LoopAbs(benchmark::State& s) { RunLoop(s, [](double x, double) { return std::fabs(x); }); }

void NodeLog(benchmark::State& s) {
  RunNode(s, [](auto a, auto, auto nb) { return nb(std::make_shared<LogNode>(a)); });
}
void LoopLog(benchmark::State& s) { RunLoop(s, [](double x, double) { return std::log(x); }); }

void NodeIfCompare(benchmark::State& s) {
  RunNode(s, [](auto a, auto b, auto nb) {
    // Created first because the choice node takes it as input; the ids are 2 for the comparison
    // and 3 for the choice.
    NodePtr c = nb(std::make_shared<CompareNode>(a, b, CompareOp::Greater));
    return nb(std::make_shared<IfNode>(c, a, b));
  });
}
void LoopIfCompare(benchmark::State& s) { RunLoop(s, [](double x, double y) { return x > y ? x : y; }); }

BENCHMARK(NodeAdd)->Unit(benchmark::kMillisecond);
BENCHMARK(LoopAdd)->Unit(benchmark::kMillisecond);
BENCHMARK(NodeMulScalar)->Unit(benchmark::kMillisecond);
BENCHMARK(LoopMulScalar)->Unit(benchmark::kMillisecond);
BENCHMARK(NodeDiv)->Unit(benchmark::kMillisecond);
BENCHMARK(LoopDiv)->Unit(benchmark::kMillisecond);
BENCHMARK(NodeMaximum)->Unit(benchmark::kMillisecond);
BENCHMARK(LoopMaximum)->Unit(benchmark::kMillisecond);
BENCHMARK(NodeAddFloat32)->Unit(benchmark::kMillisecond);
BENCHMARK(LoopAddFloat32)->Unit(benchmark::kMillisecond);
BENCHMARK(NodeAbs)->Unit(benchmark::kMillisecond);
BENCHMARK(LoopAbs)->Unit(benchmark::kMillisecond);
BENCHMARK(NodeLog)->Unit(benchmark::kMillisecond);
BENCHMARK(LoopLog)->Unit(benchmark::kMillisecond);
BENCHMARK(NodeIfCompare)->Unit(benchmark::kMillisecond);
BENCHMARK(LoopIfCompare)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantor

BENCHMARK_MAIN();
