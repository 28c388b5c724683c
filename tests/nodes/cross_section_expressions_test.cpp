// Cross-sectional, cross-instrument and resampling names compiled from text and evaluated instrument by
// instrument, the way the engine runs them.

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/factor_engine.h"
#include "xsection_util.h"

namespace vantor {
namespace {

using namespace vantor::testing;

// Returns its operand and counts how often it is evaluated.
class CountingOp : public FactorOperatorBase {
 public:
  explicit CountingOp(std::atomic<int>* calls) : calls_(calls) {}
  FactorSeries Evaluate(const FactorOperatorContext&, std::span<const FactorSeries> args) const override {
    ++*calls_;
    return args[0];
  }

 private:
  std::atomic<int>* calls_;
};

struct Engine {
  std::atomic<int> calls{0};
  FactorOperatorRegistryPtr registry = std::make_shared<FactorOperatorRegistry>();
  FactorEngine engine{registry};
  Engine() {
    registry->Register("Counted", [this](const FactorOperatorCreateContext&) {
      return std::make_shared<CountingOp>(&calls);
    });
  }
  CompiledFactorPtr operator()(const std::string& text) { return engine.Compile(text); }
};

std::vector<double> Values(const CompiledFactor& f, const FactorDataPtr& data, const FactorWorkspacePtr& ws) {
  FactorValue v = f.Evaluate(data, ws);
  EXPECT_EQ(v.Kind, FactorValueKind::Double) << f.Expression();
  return ToVector(v.Doubles);
}

void ExpectNear(const std::vector<double>& actual, const std::vector<double>& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (std::isnan(expected[i]))
      EXPECT_TRUE(std::isnan(actual[i])) << what << " row " << i << ": " << actual[i];
    else
      EXPECT_NEAR(actual[i], expected[i], 1e-14) << what << " row " << i;
  }
}

// Four instruments on one calendar of three dates; the dates' cross-sections are [3, 1, 3, NaN],
// [4, 1, 3, 2] and [1, -3, NaN, 0].
struct UnionPanel {
  std::shared_ptr<FactorWorkspace> ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
  std::map<std::string, FactorDataPtr> data;
  UnionPanel() {
    auto dates = Dates({"2024-01-02", "2024-01-03", "2024-01-04"});
    const std::map<std::string, std::vector<double>> close = {
        {"A", {3, 4, 1}}, {"B", {1, 1, -3}}, {"C", {3, 3, kNaN}}, {"D", {kNaN, 2, 0}}};
    // Added out of name order: the statistics do not depend on it.
    for (const char* name : {"C", "A", "D", "B"}) {
      data[name] = Inst(name, close.at(name), dates);
      ws->Add(name, data[name]);
    }
  }
};

// Three instruments on calendars of their own: d1 holds A 1 and C 3, d2 holds A's run [2, 5] and B 3, d3 C 7.
struct JaggedPanel {
  std::shared_ptr<FactorWorkspace> ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  std::map<std::string, FactorDataPtr> data;
  JaggedPanel() {
    data["A"] = Inst("A", {1, 2, 5}, Dates({"2024-01-01", "2024-01-02", "2024-01-02"}));
    data["B"] = Inst("B", {3}, Dates({"2024-01-02"}));
    data["C"] = Inst("C", {3, 7}, Dates({"2024-01-01", "2024-01-03"}));
    for (const auto& [name, d] : data) ws->Add(name, d);
  }
};

TEST(CrossSectionExpressions, EveryStatisticOnAUnionPanel) {
  // Oracle: scipy.stats.rankdata (average) / count, numpy mean, median and std(ddof=1), scipy skew and
  // kurtosis with bias=True (population moments), |v| sums for the scale.
  using Rows = std::map<std::string, std::vector<double>>;
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"CSRank($close)",
       {{"A", {0.8333333333333334, 1.0, 1.0}},
        {"B", {0.3333333333333333, 0.25, 0.3333333333333333}},
        {"C", {0.8333333333333334, 0.75, kNaN}},
        {"D", {kNaN, 0.5, 0.6666666666666666}}}},
      {"CSMean($close)",
       {{"A", {2.3333333333333335, 2.5, -0.6666666666666666}},
        {"B", {2.3333333333333335, 2.5, -0.6666666666666666}},
        {"C", {2.3333333333333335, 2.5, kNaN}},
        {"D", {kNaN, 2.5, -0.6666666666666666}}}},
      {"CSStd($close)",
       {{"A", {1.1547005383792515, 1.2909944487358056, 2.081665999466133}},
        {"B", {1.1547005383792515, 1.2909944487358056, 2.081665999466133}},
        {"C", {1.1547005383792515, 1.2909944487358056, kNaN}},
        {"D", {kNaN, 1.2909944487358056, 2.081665999466133}}}},
      {"CSSkew($close)",
       {{"A", {-0.7071067811865479, 0.0, -0.5280049792181881}},
        {"B", {-0.7071067811865479, 0.0, -0.5280049792181881}},
        {"C", {-0.7071067811865479, 0.0, kNaN}},
        {"D", {kNaN, 0.0, -0.5280049792181881}}}},
      {"CSKurt($close)",
       {{"A", {kNaN, -1.36, kNaN}}, {"B", {kNaN, -1.36, kNaN}}, {"C", {kNaN, -1.36, kNaN}},
        {"D", {kNaN, -1.36, kNaN}}}},
      {"CSMedian($close)",
       {{"A", {3, 2.5, 0}}, {"B", {3, 2.5, 0}}, {"C", {3, 2.5, kNaN}}, {"D", {kNaN, 2.5, 0}}}},
      {"CSZScore($close)",
       {{"A", {0.5773502691896256, 1.161895003862225, 0.8006407690254355}},
        {"B", {-1.1547005383792517, -1.161895003862225, -1.12089707663561}},
        {"C", {0.5773502691896256, 0.3872983346207417, kNaN}},
        {"D", {kNaN, -0.3872983346207417, 0.3202563076101742}}}},
      {"CSScale($close)",
       {{"A", {0.42857142857142855, 0.4, 0.25}},
        {"B", {0.14285714285714285, 0.1, -0.75}},
        {"C", {0.42857142857142855, 0.3, kNaN}},
        {"D", {kNaN, 0.2, 0.0}}}},
      {"CSScale($close, 2.5)",
       {{"A", {1.0714285714285714, 1.0, 0.625}},
        {"B", {0.35714285714285715, 0.25, -1.875}},
        {"C", {1.0714285714285714, 0.75, kNaN}},
        {"D", {kNaN, 0.5, 0.0}}}},
  };
  UnionPanel p;
  Engine compile;
  for (const auto& [text, rows] : cases) {
    auto f = compile(text);
    for (const auto& [name, expected] : rows) ExpectNear(Values(*f, p.data[name], p.ws), expected, text + " " + name);
  }
}

TEST(CrossSectionExpressions, StatisticsOnAJaggedPanel) {
  const double r = 0.7071067811865475, s = 1.4142135623730951;
  using Rows = std::map<std::string, std::vector<double>>;
  const std::vector<std::pair<std::string, Rows>> cases = {
      // A's run on d2 is represented by its last row (5) and receives the result on both rows.
      {"CSMean($close)", {{"A", {2, 4, 4}}, {"B", {4}}, {"C", {2, 7}}}},
      {"CSRank($close)", {{"A", {0.5, 1, 1}}, {"B", {0.5}}, {"C", {1, 1}}}},
      {"CSStd($close)", {{"A", {s, s, s}}, {"B", {s}}, {"C", {s, kNaN}}}},
      {"CSZScore($close)", {{"A", {-r, r, r}}, {"B", {-r}}, {"C", {r, kNaN}}}},
      {"CSMedian($close)", {{"A", {2, 4, 4}}, {"B", {4}}, {"C", {2, 7}}}},
      {"CSScale($close, 2)", {{"A", {0.5, 1.25, 1.25}}, {"B", {0.75}}, {"C", {1.5, 2}}}},
  };
  JaggedPanel p;
  Engine compile;
  for (const auto& [text, rows] : cases) {
    auto f = compile(text);
    for (const auto& [name, expected] : rows) ExpectNear(Values(*f, p.data[name], p.ws), expected, text + " " + name);
  }
}

TEST(CrossSectionExpressions, StatisticsNestedInExpressions) {
  UnionPanel p;
  Engine compile;
  auto zscore = compile("CSZScore($close)");
  auto byHand = compile("($close - CSMean($close)) / CSStd($close)");
  auto rank = compile("CSRank($close)");
  // A monotone transform keeps the ranks; the inner and the outer node each keep a panel of their own.
  auto rankOfZ = compile("CSRank(CSZScore($close))");
  auto above = compile("CSRank($close) > 0.5");
  auto doubled = compile("CSMean($close * 2) - 2 * CSMean($close)");
  for (const auto& [name, d] : p.data) {
    ExpectSameDoubles(Values(*byHand, d, p.ws), Values(*zscore, d, p.ws), name);
    ExpectSameDoubles(Values(*rankOfZ, d, p.ws), Values(*rank, d, p.ws), name);
    std::vector<double> r = Values(*rank, d, p.ws);
    FactorValue flags = above->Evaluate(d, p.ws);
    ASSERT_EQ(flags.Kind, FactorValueKind::Bool);
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(flags.Bools[static_cast<int32_t>(i)], r[i] > 0.5) << name;
    // Doubling is exact, so the compensated mean doubles exactly.
    for (double v : Values(*doubled, d, p.ws)) EXPECT_TRUE(std::isnan(v) || v == 0) << name << ": " << v;
  }
  // Without a workspace only the instrument itself is in the cross-section.
  ExpectSameDoubles(Values(*rank, p.data["D"], nullptr), {kNaN, 1, 1});
  ExpectSameDoubles(Values(*compile("CSMedian($close) + CSStd($close)"), p.data["A"], nullptr), {kNaN, kNaN, kNaN});
}

TEST(CrossSectionExpressions, PanelComputedOncePerWorkspaceAndShared) {
  UnionPanel u;
  JaggedPanel j;
  Engine compile;
  auto f = compile("CSRank(Counted($close)) * 10");
  std::map<std::string, std::vector<double>> first;
  for (const auto& [name, d] : u.data) first[name] = Values(*f, d, u.ws);
  // One operand evaluation per instrument, made by the first instrument; the others read the panel.
  EXPECT_EQ(compile.calls.load(), 4);
  // The same text compiles to the same nodes, so a second pass is served entirely from the panel.
  auto again = compile(" CSRank(Counted($close)) * 10 ");
  EXPECT_EQ(again, f);
  for (const auto& [name, d] : u.data) ExpectSameDoubles(Values(*again, d, u.ws), first[name], name);
  EXPECT_EQ(compile.calls.load(), 4);
  ExpectNear(first["B"], {3.333333333333333, 2.5, 3.333333333333333}, "B");

  // Another workspace object with the same contents is computed afresh, once.
  auto copy = std::make_shared<FactorWorkspace>(*u.ws);
  for (const auto& [name, d] : u.data) ExpectSameDoubles(Values(*f, d, copy), first[name], name);
  EXPECT_EQ(compile.calls.load(), 8);

  // Jagged: the same, with each instrument's own row count.
  compile.calls = 0;
  auto mean = compile("CSMean(Counted($close))");
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [name, d] : j.data) Values(*mean, d, j.ws);
  EXPECT_EQ(compile.calls.load(), 3);
  ExpectSameDoubles(Values(*mean, j.data["A"], j.ws), {2, 4, 4});
}

// One compiled factor evaluated by several threads at once, the way concurrent calls share the compile
// cache: each thread walks the instruments in its own order, alternating workspaces and the float32 flag
// so that the single-entry caches keep being replaced under it. Every result must equal the sequential one.
TEST(CrossSectionExpressions, ConcurrentEvaluationsShareOneTree) {
  auto makeJagged = [](int count, int days) {
    auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
    for (int k = 0; k < count; ++k) {
      std::vector<DateTime> d;
      std::vector<double> v;
      for (int day = 0; day < days; ++day) {
        if ((day + k) % (2 + k % 3) == 0) continue;
        d.push_back(DateTime{(738000 + static_cast<int64_t>(day)) * DateTime::kTicksPerDay});
        v.push_back((day * 3 + k) % 11 == 0 ? kNaN : std::cos(0.21 * k + 0.017 * day));
      }
      std::string name = "J";
      name += std::to_string(k);
      ws->Add(name, Inst(name, v, Array<DateTime>::FromVector(d)));
    }
    return ws;
  };
  auto makeUnion = [](int count, int days) {
    auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
    std::vector<DateTime> d;
    for (int day = 0; day < days; ++day) d.push_back(DateTime{(738000 + static_cast<int64_t>(day)) * DateTime::kTicksPerDay});
    auto dates = Array<DateTime>::FromVector(d);
    for (int k = 0; k < count; ++k) {
      std::vector<double> v;
      for (int day = 0; day < days; ++day) v.push_back((day + k) % 7 == 0 ? kNaN : std::sin(0.3 * k + 0.01 * day));
      std::string name = "J";
      name += std::to_string(k);
      ws->Add(name, Inst(name, v, dates));
    }
    return ws;
  };
  // Small panels stay on the calling threads; the last one is large enough for the parallel loop.
  const std::vector<std::shared_ptr<FactorWorkspace>> workspaces = {makeJagged(6, 40), makeUnion(5, 30),
                                                                     makeJagged(12, 40000)};
  int64_t total = 0, longest = 0;
  for (size_t k = 0; k < workspaces[2]->Count(); ++k) {
    total += workspaces[2]->DataAt(k)->Length();
    longest = std::max<int64_t>(longest, workspaces[2]->DataAt(k)->Length());
  }
  ASSERT_GE(total - longest, 250000);  // whichever instrument comes first, the others go parallel
  const std::string text =
      "CSZScore($close) + CSRank(ChangeInstrument('J0', $close) - $close) + "
      "CSScale(Mask(TResample($close, 'W', 'mean'), 'J3')) + CSMedian(CSMean($close))";
  using Results = std::vector<std::vector<std::vector<double>>>;  // [flag * workspaces + w][instrument]
  auto slot = [&](bool f32, size_t w) { return (f32 ? workspaces.size() : 0) + w; };
  Results expected(2 * workspaces.size());
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    for (bool f32 : {false, true})
      for (size_t w = 0; w < workspaces.size(); ++w) {
        Engine fresh;
        auto f = fresh(text);
        for (size_t i = 0; i < workspaces[w]->Count(); ++i)
          expected[slot(f32, w)].push_back(
              ToVector(f->Evaluate(workspaces[w]->DataAt(i), workspaces[w], std::nullopt, std::nullopt, f32).Doubles));
      }
  }
  Engine shared;
  auto f = shared(text);
  constexpr int kThreads = 6;
  std::vector<Results> got(kThreads, Results(2 * workspaces.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round)
        for (size_t w0 = 0; w0 < workspaces.size(); ++w0) {
          const size_t w = (w0 + static_cast<size_t>(t)) % workspaces.size();
          const bool f32 = (t + round) % 2 == 1;
          const size_t n = workspaces[w]->Count();
          auto& out = got[static_cast<size_t>(t)][slot(f32, w)];
          out.assign(n, {});
          for (size_t k = 0; k < n; ++k) {
            const size_t i = (k * 7 + static_cast<size_t>(t)) % n;  // 7 is prime to every count here
            out[i] = ToVector(f->Evaluate(workspaces[w]->DataAt(i), workspaces[w], std::nullopt, std::nullopt, f32).Doubles);
          }
        }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (size_t s = 0; s < expected.size(); ++s) {
      const auto& out = got[static_cast<size_t>(t)][s];
      if (out.empty()) continue;  // this thread never ran that flag on that workspace
      ASSERT_EQ(out.size(), expected[s].size());
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i].size(), expected[s][i].size());
        EXPECT_EQ(std::memcmp(out[i].data(), expected[s][i].data(), out[i].size() * sizeof(double)), 0)
            << "thread " << t << " slot " << s << " instrument " << i;
      }
    }
}

TEST(CrossInstrumentExpressions, UnionRowForRow) {
  UnionPanel p;
  Engine compile;
  auto change = compile("ChangeInstrument(' a ', $close)");
  auto mask = compile("Mask($close, 'A')");
  for (const auto& [name, d] : p.data) {
    ExpectSameDoubles(Values(*change, d, p.ws), {3, 4, 1}, name);
    ExpectSameDoubles(Values(*mask, d, p.ws), {3, 4, 1}, name);
  }
  ExpectSameDoubles(Values(*compile("$close / ChangeInstrument('A', $close)"), p.data["B"], p.ws), {1.0 / 3, 0.25, -3});
  // The other instrument's cross-sectional row.
  ExpectSameDoubles(Values(*compile("ChangeInstrument('D', CSRank($close))"), p.data["A"], p.ws), {kNaN, 0.5, 0.6666666666666666});
  FactorValue flags = compile("Mask($close > 2, 'C')")->Evaluate(p.data["B"], p.ws);
  ASSERT_EQ(flags.Kind, FactorValueKind::Bool);
  EXPECT_EQ(std::vector<bool>(flags.Bools.begin(), flags.Bools.end()), (std::vector<bool>{true, true, false}));

  // Rows already line up: the operand is evaluated again for every current instrument.
  auto counted = compile("ChangeInstrument('A', Counted($close))");
  for (const auto& [name, d] : p.data) Values(*counted, d, p.ws);
  EXPECT_EQ(compile.calls.load(), 4);

  ExpectError([&] { compile("ChangeInstrument('Z', $close)")->Evaluate(p.data["A"], p.ws); }, ErrorKind::KeyNotFound,
              "Instrument 'Z' not found. Provide a FactorWorkspace for multi-instrument evaluation.");
  // Without a workspace only the instrument itself resolves, in any letter case.
  ExpectSameDoubles(Values(*compile("Mask($close, 'b')"), p.data["B"], nullptr), {1, 1, -3});
  ExpectError([&] { mask->Evaluate(p.data["B"], nullptr); }, ErrorKind::KeyNotFound,
              "Instrument 'A' not found. Provide a FactorWorkspace for multi-instrument evaluation.");
  // A current instrument from outside the workspace, of another length.
  auto outside = Inst("X", {1, 2}, Dates({"2024-01-02", "2024-01-03"}));
  ExpectError([&] { change->Evaluate(outside, p.ws); }, ErrorKind::InvalidOperation,
              "Instrument 'a' length 3 != current length 2. Align calendars before evaluating cross-instrument "
              "expressions.");
}

TEST(CrossInstrumentExpressions, JaggedProjectsByDate) {
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  auto a = Inst("A", {1, 2, 7, 3}, Dates({"2024-01-01", "2024-01-02", "2024-01-02", "2024-01-03"}));
  auto b = Inst("B", {4, 5, 6}, Dates({"2024-01-02", "2024-01-03", "2024-01-04"}));
  ws->Add("A", a);
  ws->Add("B", b);
  Engine compile;
  // A's duplicate run on 2024-01-02 hands over its last row.
  ExpectSameDoubles(Values(*compile("ChangeInstrument('A', $close)"), b, ws), {7, 3, kNaN});
  ExpectSameDoubles(Values(*compile("Mask($close, 'a')"), b, ws), {7, 3, kNaN});
  ExpectSameDoubles(Values(*compile("Mask($close, 'B')"), a, ws), {kNaN, 4, 4, 5});
  ExpectSameDoubles(Values(*compile("$close - ChangeInstrument('A', $close)"), b, ws), {-3, 2, kNaN});
  FactorValue flags = compile("ChangeInstrument('A', $close > 2)")->Evaluate(b, ws);
  ASSERT_EQ(flags.Kind, FactorValueKind::Bool);
  EXPECT_EQ(std::vector<bool>(flags.Bools.begin(), flags.Bools.end()), (std::vector<bool>{true, true, false}));

  // The other instrument's series is computed once per workspace version, whoever asks.
  auto counted = compile("ChangeInstrument('A', Counted($close))");
  for (int pass = 0; pass < 2; ++pass) {
    ExpectSameDoubles(Values(*counted, b, ws), {7, 3, kNaN});
    ExpectSameDoubles(Values(*counted, a, ws), {1, 2, 7, 3});
  }
  EXPECT_EQ(compile.calls.load(), 1);
  ws->Add("C", Inst("C", {9}, Dates({"2024-01-03"})));
  ExpectSameDoubles(Values(*counted, ws->Get("C"), ws), {3});
  EXPECT_EQ(compile.calls.load(), 2);
}

// Large enough for the parallel loop: the other instruments' cross-instrument references are projected
// concurrently, and the results must not depend on it.
TEST(CrossInstrumentExpressions, NestedInAParallelCrossSection) {
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  std::vector<FactorDataPtr> datas;
  for (int k = 0; k < 10; ++k) {
    std::vector<DateTime> d;
    std::vector<double> v;
    for (int day = 0; day < 45000; ++day) {
      if ((day + k) % (3 + k % 4) == 0) continue;
      d.push_back(DateTime{static_cast<int64_t>(day) * DateTime::kTicksPerDay});
      v.push_back((day * 5 + k) % 29 == 0 ? kNaN : std::sin(0.3 * k + 0.01 * day));
    }
    std::string name = "J";
    name += std::to_string(k);
    datas.push_back(Inst(name, v, Array<DateTime>::FromVector(d)));
    ws->Add(name, datas.back());
  }
  int64_t others = 0;
  for (size_t k = 1; k < datas.size(); ++k) others += datas[k]->Length();
  ASSERT_GE(others, 250000);  // J0, evaluated first, builds the panels
  auto run = [&] {
    // A fresh engine each time: nothing cached from the other run.
    Engine compile;
    auto f = compile("CSRank($close - ChangeInstrument('J0', Counted($close))) + CSMean(Mask($close, 'J5'))");
    std::vector<std::vector<double>> out;
    for (const auto& d : datas) out.push_back(Values(*f, d, ws));
    EXPECT_GE(compile.calls.load(), 1);
    return out;
  };
  auto parallel = run();
  std::vector<std::vector<double>> sequential;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    sequential = run();
  }
  ASSERT_EQ(parallel.size(), sequential.size());
  for (size_t i = 0; i < parallel.size(); ++i) {
    ASSERT_EQ(parallel[i].size(), sequential[i].size());
    EXPECT_EQ(std::memcmp(parallel[i].data(), sequential[i].data(), parallel[i].size() * sizeof(double)), 0) << i;
  }
}

TEST(ResampleExpressions, FrequenciesAndFunctionsFromText) {
  // Tuesday, Wednesday, the next two Mondays.
  auto data = Inst("A", {1, 2, 4, 8}, Dates({"2024-01-02", "2024-01-03", "2024-01-08", "2024-01-15"}));
  struct Case {
    std::string text;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"TResample($close, 'W', 'sum')", {3, kNaN, 4, 8}},
      {"TResample($close, ' w-mon ', 'sum')", {3, kNaN, 4, 8}},
      // Weeks from Wednesday: the Tuesday is alone, the Wednesday joins the next Monday.
      {"TResample($close, 'W-WED', 'sum')", {1, 6, kNaN, 8}},
      {"TResample($close, '1W-wednesday', 'sum')", {1, 6, kNaN, 8}},
      {"TResample($close, 'W-SUN', 'last')", {2, kNaN, 4, 8}},
      {"TResample($close, '1W-FRI', 'last')", {2, kNaN, 4, 8}},
      // Pairs of weeks counted from 0001-01-01: 2024-01-08 and 2024-01-15 share one.
      {"TResample($close, '2W', 'sum')", {3, kNaN, 12, kNaN}},
      {"TResample($close, '2WEEKS', ' AVG ')", {1.5, kNaN, 6, kNaN}},
      {"TResample($close, 'M', 'count')", {4, kNaN, kNaN, kNaN}},
      {"TResample($close, 'D', 'Mean')", {1, 2, 4, 8}},
      // Unicode white space around the frequency is trimmed.
      {"TResample($close, '\u3000W-WED\u00A0', 'max')", {1, 4, kNaN, 8}},
      {"TResample($close > 1, 'MS', 'sum')", {3, kNaN, kNaN, kNaN}},
  };
  Engine compile;
  for (const auto& c : cases) ExpectSameDoubles(Values(*compile(c.text), data, nullptr), c.expected, c.text);
  // Each instrument of a workspace buckets its own dates.
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  ws->Add("A", data);
  ExpectSameDoubles(Values(*compile("TResample(CSRank($close), 'W-WED', 'count')"), data, ws), {1, 2, kNaN, 1});
}

TEST(ResampleExpressions, EvaluationErrors) {
  auto data = Inst("A", {1, 2}, Dates({"2024-01-02", "2024-01-03"}));
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Unicode decimal digits are digits of the step, but only ASCII ones parse.
      {"TResample($close, '\uFF12W', 'sum')", ErrorKind::Format, "The input string '\uFF12' was not in a correct format."},
      {"TResample($close, '1\u0662D', 'sum')", ErrorKind::Format,
       "The input string '1\u0662' was not in a correct format."},
      {"TResample($close, '\u0967\u0966W-FRI', 'sum')", ErrorKind::Format,
       "The input string '\u0967\u0966' was not in a correct format."},
      {"TResample($close, '0W', 'sum')", ErrorKind::NotSupported, "TResample frequency '0W' has an invalid step."},
      {"TResample($close, '99999999999D', 'sum')", ErrorKind::Overflow,
       "Value was either too large or too small for an Int32."},
      {"TResample($close, ' 15 ', 'sum')", ErrorKind::NotSupported, "TResample frequency '15' is not supported."},
      {"TResample($close, 's', 'sum')", ErrorKind::NotSupported, "TResample freq 's' is not supported."},
      {"TResample($close, 'w-xyz', 'sum')", ErrorKind::NotSupported, "TResample weekly anchor 'XYZ' is not supported."},
      {"TResample($close, 'W', 'average')", ErrorKind::NotSupported, "TResample func 'average' is not supported."},
      {"TResample($close, 'D', ' LAST1 ')", ErrorKind::NotSupported, "TResample func 'last1' is not supported."},
  };
  Engine compile;
  for (const auto& c : cases) {
    auto f = compile(c.text);  // compiles: frequency and function are checked when evaluated
    ExpectError([&] { f->Evaluate(data); }, c.kind, c.message);
  }
  auto undated = Inst("A", {1, 2});
  ExpectError([&] { compile("TResample(1, 'W', 'sum')")->Evaluate(undated); }, ErrorKind::NotSupported,
              "TResample requires FactorData.Dates to be provided.");
  // Argument errors fail the compilation, and keep failing for that text.
  for (int i = 0; i < 2; ++i)
    ExpectError([&] { compile("TResample($close, 'W')"); }, ErrorKind::Format, "TResample expects 3 arguments, got 2.");
  ExpectError([&] { compile("CSRank($close, 5)"); }, ErrorKind::Format, "CSRank expects 1 arguments, got 2.");
  ExpectError([&] { compile("CSScale($w, $v)"); }, ErrorKind::Format, "Argument 1 must be a numeric literal.");
  ExpectError([&] { compile("ChangeInstrument($close, $close)"); }, ErrorKind::Format,
              "Argument 0 must be a string literal.");
}

}  // namespace
}  // namespace vantor
