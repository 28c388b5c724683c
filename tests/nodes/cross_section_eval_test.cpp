/*
 * Tests the evaluation of cross-sectional nodes, which compare an instrument with the others in
 * its workspace on a date. A node evaluates its operand for the workspace's instruments, computes
 * their rows as one panel and serves later instruments from it. The tests watch this through the
 * operand's call counter, the identity of returned arrays and the error text. Union workspaces
 * line rows up by position and jagged ones by date, so several cases run in both modes. The large
 * panels check that parallel and sequential runs agree bit for bit.
 */
#include "nodes/cross_section_eval.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <cstring>

#include "core/parallel_for.h"
#include "nodes/cross_section_node.h"
#include "xsection_test_nodes.h"

namespace vantor {
namespace {

using namespace vantor::testing;

// Ending shared by the length errors; the tests match whole messages, so it must follow the
// evaluator's wording exactly.
const char* kAlign = ". Align calendars before evaluating cross-sectional operators.";

// count instruments "I00".. of length rows each, sharing one date array; values vary by instrument and row.
std::shared_ptr<FactorWorkspace> UnionPanel(int count, int rows, std::vector<FactorDataPtr>* datas = nullptr) {
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
  std::vector<DateTime> d(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) d[static_cast<size_t>(i)] = DateTime{static_cast<int64_t>(i) * DateTime::kTicksPerDay};
  auto dates = Array<DateTime>::FromVector(d);
  for (int k = 0; k < count; ++k) {
    std::vector<double> v(static_cast<size_t>(rows));
    // The gaps move from one instrument to the next: instrument 0 has NaN at rows 0 and 17,
    // instrument 1 at row 3, where 21 + 13 = 34 = 2 x 17.
    for (int i = 0; i < rows; ++i)
      v[static_cast<size_t>(i)] = (i * 7 + k * 13) % 17 == 0 ? kNaN : std::sin(0.37 * k + 0.011 * i) * (1 + k % 5);
    char name[8];
    std::snprintf(name, sizeof name, "I%02d", k);
    auto data = Inst(name, v, dates);
    ws->Add(name, data);
    if (datas) datas->push_back(data);
  }
  return ws;
}

// Jagged: instrument k keeps the days d with (d + k) % (2 + k % 3) != 0, one duplicate day every 50.
std::shared_ptr<FactorWorkspace> JaggedPanel(int count, int days, std::vector<FactorDataPtr>* datas = nullptr) {
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  for (int k = 0; k < count; ++k) {
    std::vector<DateTime> d;
    std::vector<double> v;
    for (int day = 0; day < days; ++day) {
      if ((day + k) % (2 + k % 3) == 0) continue;
      int reps = day % 50 == 7 ? 2 : 1;
      // Adding r gives the two rows of a repeated day different values, unless both are NaN, so
      // mixing them up would show.
      for (int r = 0; r < reps; ++r) {
        d.push_back(DateTime{static_cast<int64_t>(day) * DateTime::kTicksPerDay});
        v.push_back((day * 3 + k) % 23 == 0 ? kNaN : std::cos(0.21 * k + 0.017 * day + r));
      }
    }
    char name[8];
    std::snprintf(name, sizeof name, "J%02d", k);
    auto data = Inst(name, v, Array<DateTime>::FromVector(d));
    ws->Add(name, data);
    if (datas) datas->push_back(data);
  }
  return ws;
}

TEST(CrossSectionEval, OperandEvaluatedOncePerInstrumentAndPanelShared) {
  std::vector<FactorDataPtr> datas;
  auto ws = UnionPanel(5, 4, &datas);
  auto x = std::make_shared<FieldLeaf>("close");
  auto rank = std::make_shared<CrossSectionNode>(x, CrossSectionKind::Rank);
  int32_t n = Number({x.get(), rank.get()});
  DoubleArray first;
  // The first pass builds the panel with five operand calls; the other four instruments must add
  // none.
  for (const auto& d : datas) {
    Series s = Eval(*rank, n, d, ws);
    if (first.IsNull()) first = s.Doubles;
  }
  EXPECT_EQ(x->calls.load(), 5);
  // Served from the panel: the same row object again, whatever the letter case of the name.
  auto lower = Inst("i00", ToVector(datas[0]->GetField("close")), datas[0]->Dates());
  EXPECT_TRUE(Eval(*rank, n, lower, ws).Doubles.SameAs(first));
  EXPECT_TRUE(Eval(*rank, n, datas[0], ws).Doubles.SameAs(first));
  EXPECT_EQ(x->calls.load(), 5);

  // Another workspace object, a new version or another float32 flag: computed again.
  auto other = std::make_shared<FactorWorkspace>(*ws);
  // The copy holds the same data yet is a different object, so the cache goes by identity and five
  // more calls follow.
  Eval(*rank, n, datas[0], other);
  EXPECT_EQ(x->calls.load(), 10);
  Eval(*rank, n, datas[0], ws, true);
  EXPECT_EQ(x->calls.load(), 15);
  Eval(*rank, n, datas[0], ws, true);
  EXPECT_EQ(x->calls.load(), 15);
  Eval(*rank, n, datas[0], ws, false);  // one entry per cache: the last key stored wins
  EXPECT_EQ(x->calls.load(), 20);
}

TEST(CrossSectionEval, NewWorkspaceVersionInvalidatesEveryCache) {
  for (auto mode : {WorkspaceCrossInstrumentMode::Union, WorkspaceCrossInstrumentMode::Jagged}) {
    auto ws = std::make_shared<FactorWorkspace>(mode);
    auto dates = Dates({"2024-01-01", "2024-01-02"});
    auto a = Inst("A", {1, 2}, dates), b = Inst("B", {3, 1}, dates);
    ws->Add("A", a);
    ws->Add("B", b);
    auto x = std::make_shared<FieldLeaf>("close");
    auto mean = std::make_shared<CrossSectionNode>(x, CrossSectionKind::Mean);
    int32_t n = Number({x.get(), mean.get()});
    ExpectSameDoubles(EvalDoubles(*mean, n, a, ws), {2, 1.5});
    ExpectSameDoubles(EvalDoubles(*mean, n, b, ws), {2, 1.5});
    EXPECT_EQ(x->calls.load(), 2);
    // Adding under an existing name replaces B and counts as a new version. Day 1 becomes (1 + 5)
    // / 2 = 3 and day 2 (2 + 5) / 2 = 3.5; a stale panel would still give 2 and 1.5.
    ws->Add("B", Inst("B", {5, 5}, dates));
    ExpectSameDoubles(EvalDoubles(*mean, n, a, ws), {3, 3.5});
    EXPECT_EQ(x->calls.load(), 4);
    // A third instrument arrives: the metadata, the layout and the panel all follow.
    ws->Add("C", Inst("C", {6, kNaN}, dates));
    // Day 1 is (1 + 5 + 6) / 3 = 4. C's NaN is left out of day 2, which stays at (2 + 5) / 2 = 3.5
    // instead of turning NaN or being divided by 3.
    ExpectSameDoubles(EvalDoubles(*mean, n, a, ws), {4, 3.5});
  }
}

TEST(CrossSectionEval, CurrentInstrumentOutsideTheWorkspaceJoinsEachDate) {
  auto ws = UnionPanel(3, 2);
  auto x = std::make_shared<FieldLeaf>("close");
  auto mean = std::make_shared<CrossSectionNode>(x, CrossSectionKind::Mean);
  int32_t n = Number({x.get(), mean.get()});
  std::vector<double> first;
  for (size_t k = 0; k < 3; ++k) first.push_back(ws->DataAt(k)->GetField("close")[0]);
  for (std::optional<std::string> name : {std::optional<std::string>("OUT"), std::optional<std::string>("  "),
                                          std::optional<std::string>()}) {
    auto outside = Inst(name, {100, 200});
    std::vector<double> vals;
    // NaN is skipped, as in the node: row 0 of I00 is NaN, so the mean covers I01, I02 and 100.
    for (double v : first)
      if (!std::isnan(v)) vals.push_back(v);
    // The current value goes last, after the workspace's own. The comparison is exact, and adding
    // doubles in another order can change the last bits.
    vals.push_back(100);
    int before = x->calls.load();
    EXPECT_EQ(EvalDoubles(*mean, n, outside, ws)[0],
              CrossSectionNode::CalcMean(vals.data(), static_cast<int32_t>(vals.size())));
    EvalDoubles(*mean, n, outside, ws);
    // Two evaluations take four operand calls each: three workspace instruments and the outside
    // one.
    EXPECT_EQ(x->calls.load() - before, 8);  // nothing cached: everything again
  }
  // The same outside instrument of another length is the calendar-length error naming the first instrument.
  ExpectError([&] { EvalDoubles(*mean, n, Inst("OUT", {1, 2, 3}), ws); }, ErrorKind::InvalidOperation,
              std::string("Instrument 'I00' length 2 != current length 3") + kAlign);

  // In a jagged workspace an outside instrument takes the union flavour, with the same rule.
  auto jagged = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  jagged->Add("A", Inst("A", {1, 2}, Dates({"2024-01-01", "2024-01-02"})));
  jagged->Add("B", Inst("B", {3}, Dates({"2024-01-02"})));
  ExpectError([&] { EvalDoubles(*mean, n, Inst("OUT", {4, 6}, Dates({"2024-01-01", "2024-01-02"})), jagged); },
              ErrorKind::InvalidOperation, std::string("Instrument 'B' length 1 != current length 2") + kAlign);
  jagged->Add("B", Inst("B", {3, 5}, Dates({"2024-01-02", "2024-01-03"})));
  // Rows pair by position though B's dates run one day later: (1 + 3 + 4) / 3 = 8 / 3 and (2 + 5 +
  // 6) / 3 = 13 / 3. By date, B's 3 would fall on the second day.
  ExpectSameDoubles(EvalDoubles(*mean, n, Inst("OUT", {4, 6}, Dates({"2024-01-01", "2024-01-02"})), jagged),
                    {8.0 / 3, 13.0 / 3});
}

// The operand's result is measured, not the input: both instruments have three rows, but B's
// operand returns two. The error names B whether B is current or one of the others, in either
// mode.
TEST(CrossSectionEval, ShortOperandResultsAreLengthErrors) {
  struct Case {
    WorkspaceCrossInstrumentMode mode;
    std::string current;
  } cases[] = {{WorkspaceCrossInstrumentMode::Union, "A"},
               {WorkspaceCrossInstrumentMode::Union, "B"},
               {WorkspaceCrossInstrumentMode::Jagged, "A"},
               {WorkspaceCrossInstrumentMode::Jagged, "B"}};
  for (const auto& c : cases) {
    auto ws = std::make_shared<FactorWorkspace>(c.mode);
    auto dates = Dates({"2024-01-01", "2024-01-02", "2024-01-03"});
    auto a = Inst("A", {1, 2, 3}, dates), b = Inst("B", {3, 1, 2}, dates);
    ws->Add("A", a);
    ws->Add("B", b);
    auto x = ShortFor("B");  // a custom operator that returns one row too few for B
    auto rank = std::make_shared<CrossSectionNode>(x, CrossSectionKind::Rank);
    int32_t n = Number({x.get(), rank.get()});
    ExpectError([&] { EvalDoubles(*rank, n, c.current == "A" ? a : b, ws); }, ErrorKind::InvalidOperation,
                std::string("Instrument 'B' length 2 != current length 3") + kAlign);
  }
  // No workspace: the current row itself is checked.
  auto x = ShortFor("A");
  auto mean = std::make_shared<CrossSectionScaleNode>(x, 1.0);
  int32_t n = Number({x.get(), mean.get()});
  // With no workspace there are no others to compare with, yet the operand's length is still
  // checked against the current data.
  ExpectError([&] { EvalDoubles(*mean, n, Inst("A", {1, 2, 3}), nullptr); }, ErrorKind::InvalidOperation,
              std::string("Instrument 'A' length 2 != current length 3") + kAlign);
}

// A cached panel row has the length of the workspace's own instrument. Handed to an object of
// another length it would be read at the wrong rows, so the length check has to hold on the cached
// path as well as on the first evaluation.
TEST(CrossSectionEval, JaggedRowsAreNeverReadAtAnotherLength) {
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  ws->Add("A", Inst("A", {1, 2}, Dates({"2024-01-01", "2024-01-02"})));
  ws->Add("B", Inst("B", {3}, Dates({"2024-01-02"})));
  auto x = std::make_shared<FieldLeaf>("close");
  auto mean = std::make_shared<CrossSectionNode>(x, CrossSectionKind::Mean);
  int32_t n = Number({x.get(), mean.get()});
  // Another data object under a workspace name, of another length: before and after the panel is cached.
  auto impostor = Inst("A", {1, 2, 3}, Dates({"2024-01-01", "2024-01-02", "2024-01-03"}));
  ExpectError([&] { EvalDoubles(*mean, n, impostor, ws); }, ErrorKind::InvalidOperation,
              std::string("Instrument 'A' length 3 != current length 2") + kAlign);
  // On January 1 A is alone, giving 1; on January 2 the mean is (2 + 3) / 2 = 2.5. This call also
  // fills the cache that the next ones meet.
  ExpectSameDoubles(EvalDoubles(*mean, n, ws->Get("A"), ws), {1, 2.5});
  ExpectError([&] { EvalDoubles(*mean, n, impostor, ws); }, ErrorKind::InvalidOperation,
              std::string("Instrument 'A' length 3 != current length 2") + kAlign);
  // Same length: its own values on the current row, the workspace's elsewhere (as documented).
  auto sameLength = Inst("A", {7, 9}, Dates({"2024-01-01", "2024-01-02"}));
  // Values 7 and 9 would have given 7 and (9 + 3) / 2 = 6, so 1 and 2.5 show that the cached row
  // is returned unchanged.
  ExpectSameDoubles(EvalDoubles(*mean, n, sameLength, ws), {1, 2.5});  // served from the cached panel
}

TEST(CrossSectionEval, LayoutErrorsPassThrough) {
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  ws->Add("A", Inst("A", {1}, Dates({"2024-01-01"})));
  ws->Add("B", Inst("B", {3}));
  auto x = std::make_shared<FieldLeaf>("close");
  auto mean = std::make_shared<CrossSectionNode>(x, CrossSectionKind::Mean);
  int32_t n = Number({x.get(), mean.get()});
  // B has no dates, so the jagged layout can't be built even though the current instrument A has
  // them. The layout's own message reaches the caller unchanged.
  ExpectError([&] { EvalDoubles(*mean, n, ws->Get("A"), ws); }, ErrorKind::InvalidOperation,
              "Jagged cross-sectional operators require dates to be provided.");
}

// The parallel loop is visible through its errors: one combined error instead of the first one.
TEST(CrossSectionEval, ParallelThresholdsAndCombinedErrors) {
  // The loop goes parallel when at least 8 other instruments and at least 250,000 values come
  // together. Neither is enough alone: 7 x 200,000 = 1,400,000 values still run in sequence.
  struct Case {
    int instruments, rows;
    WorkspaceCrossInstrumentMode mode;
    bool parallel;
  } cases[] = {
      {9, 31250, WorkspaceCrossInstrumentMode::Union, true},    // 8 others x 31,250 = 250,000
      {9, 31249, WorkspaceCrossInstrumentMode::Union, false},   // 249,992 values
      {8, 200000, WorkspaceCrossInstrumentMode::Union, false},  // 7 others, whatever the length
      {9, 31250, WorkspaceCrossInstrumentMode::Jagged, true},
      {9, 31249, WorkspaceCrossInstrumentMode::Jagged, false},
      {8, 200000, WorkspaceCrossInstrumentMode::Jagged, false},
  };
  for (const auto& c : cases) {
    auto ws = std::make_shared<FactorWorkspace>(c.mode);
    std::vector<DateTime> d(static_cast<size_t>(c.rows));
    for (int i = 0; i < c.rows; ++i) d[static_cast<size_t>(i)] = DateTime{static_cast<int64_t>(i) * DateTime::kTicksPerMinute};
    auto dates = Array<DateTime>::FromVector(d);
    for (int k = 0; k < c.instruments; ++k) {
      std::string name = "I";
      name += std::to_string(k);
      ws->Add(name, Inst(name, std::vector<double>(static_cast<size_t>(c.rows), k), dates));
    }
    // Only I3 fails, so the combined error of a parallel run lists exactly one message and its
    // text does not depend on thread timing.
    auto x = FailingFor("I3", "bad operand");
    auto rank = std::make_shared<CrossSectionNode>(x, CrossSectionKind::Rank);
    int32_t n = Number({x.get(), rank.get()});
    // With I0 current, I3 is one of the others, so its failure is raised inside the loop.
    ExpectError([&] { EvalDoubles(*rank, n, ws->Get("I0"), ws); },
                c.parallel ? ErrorKind::Aggregate : ErrorKind::InvalidOperation,
                c.parallel ? "One or more errors occurred. (bad operand)" : "bad operand");
    // The current instrument's own failure is never combined.
    ExpectError([&] { EvalDoubles(*rank, n, ws->Get("I3"), ws); }, ErrorKind::InvalidOperation, "bad operand");
  }
}

TEST(CrossSectionEval, CombinedErrorLists) {
  EXPECT_EQ(CombinedErrorMessage({}), "One or more errors occurred.");
  // Messages keep their order and are wrapped as they are; inner parentheses are not escaped.
  EXPECT_EQ(CombinedErrorMessage({"a.", "Value cannot be null. (Parameter 'x')"}),
            "One or more errors occurred. (a.) (Value cannot be null. (Parameter 'x'))");
}

// Bit-for-bit equality of every instrument's result between all cores and one.
std::vector<std::vector<double>> EvaluateAll(const std::shared_ptr<FactorWorkspace>& ws,
                                             const std::vector<FactorDataPtr>& datas, bool nested) {
  std::vector<std::vector<double>> out;
  std::vector<NodePtr> keep;
  // Kinds 0 to 6 are cast to CrossSectionKind and 7 stands for the scale node. Results are grouped
  // by kind, so instrument k of kind j is at j x datas.size() + k.
  for (int kind = 0; kind <= 7; ++kind) {
    // New nodes for each kind and call mean that a second run over the same workspace does not
    // start from nodes already evaluated.
    auto x = std::make_shared<FieldLeaf>("close");
    NodePtr inner = x;
    if (nested) inner = std::make_shared<CrossSectionNode>(x, CrossSectionKind::Zscore);
    NodePtr node = kind == 7 ? NodePtr(std::make_shared<CrossSectionScaleNode>(inner, 2.0))
                             : NodePtr(std::make_shared<CrossSectionNode>(inner, static_cast<CrossSectionKind>(kind)));
    int32_t n = nested ? Number({x.get(), inner.get(), node.get()}) : Number({x.get(), node.get()});
    for (const auto& d : datas) out.push_back(EvalDoubles(*node, n, d, ws));
  }
  return out;
}

void ExpectBitIdentical(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].size(), b[i].size());
    // Comparing bytes lets identical NaNs match, which == would not, and tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)), 0) << "result " << i;
  }
}

TEST(CrossSectionEval, ParallelAndSequentialResultsAreBitIdentical) {
  for (bool nested : {false, true}) {
    std::vector<FactorDataPtr> u, j;
    auto union_ = UnionPanel(40, 8000, &u);  // 39 x 8,000 values: parallel
    auto jagged = JaggedPanel(40, 12000, &j);
    auto parallelU = EvaluateAll(union_, u, nested);
    auto parallelJ = EvaluateAll(jagged, j, nested);
    std::vector<std::vector<double>> sequentialU, sequentialJ;
    {
      // The limit lasts as long as this object lives, so the sequential runs must stay inside this
      // block.
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      sequentialU = EvaluateAll(union_, u, nested);
      sequentialJ = EvaluateAll(jagged, j, nested);
    }
    ExpectBitIdentical(parallelU, sequentialU);
    ExpectBitIdentical(parallelJ, sequentialJ);
    // And against the current-only form, computed without any parallel loop or cache.
    Matrix rows;
    for (const auto& d : u) rows.push_back(d->GetField("close"));
    // EvaluateCurrentOnly gets the raw fields, which match the operand of the plain run; the
    // nested run works on z-scores instead.
    if (!nested) {
      // The first 40 results are those of kind 0, so this comparison needs Rank to have the value
      // 0. Instruments 0, 13, 26 and 39 are sampled.
      for (size_t k = 0; k < u.size(); k += 13)
        ExpectSameDoubles(parallelU[k],
                          ToVector(CrossSectionNode::EvaluateCurrentOnly(rows, static_cast<int32_t>(k), 8000,
                                                                         CrossSectionKind::Rank)));
    }
  }
}

}  // namespace
}  // namespace vantor
