/*
 * Checks how an expression evaluated on another instrument's data is fitted to the rows of the
 * current one. In a Jagged workspace values are matched by date; in a Union workspace, without a
 * workspace or without dates, rows are taken by position and differing lengths are an error. Nodes
 * go through Number before evaluation, and its result is passed to Eval or EvalDoubles with the
 * current instrument and the workspace. The call counter on FieldLeaf shows whether the source
 * expression ran again or a cached series was used.
 */
#include "nodes/instrument_node_eval.h"

#include <gtest/gtest.h>

#include "nodes/cross_section_node.h"
#include "xsection_test_nodes.h"

namespace vantor {
namespace {

using namespace vantor::testing;

// Tail of the length errors, appended straight after the last number, hence the leading full stop:
// "length 2 != current length 3. Align calendars...".
const char* kAlign = ". Align calendars before evaluating cross-instrument expressions.";

// A and B both have three rows but start a day apart, so a length check alone would accept them.
// Only matching by date can tell that B's first row belongs to A's second.
struct Jagged {
  std::shared_ptr<FactorWorkspace> ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  FactorDataPtr a = Inst("A", {1, 2, 3}, Dates({"2024-01-01", "2024-01-02", "2024-01-03"}));
  FactorDataPtr b = Inst("B", {4, 5, 6}, Dates({"2024-01-02", "2024-01-03", "2024-01-04"}));
  Jagged() {
    ws->Add("A", a);
    ws->Add("B", b);
  }
};

// ChangeInstrument(instrument, expr) and Mask(expr, instrument) over the same leaf.
std::vector<NodePtr> BothForms(const std::string& instrument, const NodePtr& expr) {
  return {std::make_shared<ChangeInstrumentNode>(instrument, expr), std::make_shared<MaskNode>(expr, instrument)};
}

TEST(InstrumentNodeEval, JaggedProjectsByDate) {
  Jagged j;
  auto x = std::make_shared<FieldLeaf>("close");
  for (const auto& node : BothForms(" A ", x)) {
    int32_t n = Number({x.get(), node.get()});
    // B's dates 01-02 and 01-03 pick A's 2 and 3; A has no 01-04, which gives NaN. The padded name
    // " A " still finds A.
    ExpectSameDoubles(EvalDoubles(*node, n, j.b, j.ws), {2, 3, kNaN});
    ExpectSameDoubles(EvalDoubles(*node, n, j.a, j.ws), {1, 2, 3});
  }
  auto flag = BoolAbove(1.5);
  for (const auto& node : BothForms("A", flag)) {
    int32_t n = Number({flag.get(), node.get()});
    // A bool series has no NaN, so the unmatched date 01-04 becomes false. The values 2 and 3 on
    // the shared dates are above 1.5 and stay true.
    Series s = Eval(*node, n, j.b, j.ws);
    ASSERT_EQ(s.Kind, SeriesKind::Bool);
    EXPECT_EQ(std::vector<bool>(s.Bools.begin(), s.Bools.end()), (std::vector<bool>{true, true, false}));
  }
  auto constant = Scalar(5.0);
  for (const auto& node : BothForms("a", constant)) {
    int32_t n = Number({constant.get(), node.get()});
    Series s = Eval(*node, n, j.b, j.ws);
    // Projection turns even a constant into an array, because it counts as present only on A's
    // dates: 5 on 01-02 and 01-03, NaN on 01-04.
    EXPECT_FALSE(s.IsScalar);
    ExpectSameDoubles(ToVector(s.Doubles), {5, 5, kNaN});
    EXPECT_TRUE(Eval(*node, n, j.a, j.ws).IsScalar);  // its own dates: unchanged
  }
  // A run of equal dates in the source hands over its last row.
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  // The date 01-02 holds both 2 and 7, and the projection must yield 7. Source and target lengths
  // also differ here, four against three, which is no error when dates decide.
  ws->Add("A", Inst("A", {1, 2, 7, 3}, Dates({"2024-01-01", "2024-01-02", "2024-01-02", "2024-01-03"})));
  ws->Add("B", j.b);
  auto y = std::make_shared<FieldLeaf>("close");
  ChangeInstrumentNode change("A", y);
  int32_t n = Number({y.get(), &change});
  ExpectSameDoubles(EvalDoubles(change, n, j.b, ws), {7, 3, kNaN});
}

TEST(InstrumentNodeEval, JaggedSourceSeriesIsCachedPerWorkspaceVersionAndFlag) {
  Jagged j;
  j.ws->Add("C", Inst("C", {7, 8}, Dates({"2024-01-01", "2024-01-04"})));
  auto x = std::make_shared<FieldLeaf>("close");
  ChangeInstrumentNode node("A", x);
  int32_t n = Number({x.get(), &node});
  EvalDoubles(node, n, j.b, j.ws);
  // C has 01-01 and 01-04, so it reads 1 and NaN. The cached item must be A's own series before
  // projection; reusing the result already fitted to B would give wrong rows here.
  ExpectSameDoubles(EvalDoubles(node, n, j.ws->Get("C"), j.ws), {1, kNaN});
  EXPECT_EQ(x->calls.load(), 1);  // the other instrument's expression ran once
  // The changed last argument needs an entry of its own, so the leaf runs a second time.
  EvalDoubles(node, n, j.b, j.ws, true);
  EXPECT_EQ(x->calls.load(), 2);
  // The copy holds the same instruments but is a separate workspace, and entries are not shared
  // between the two.
  auto copy = std::make_shared<FactorWorkspace>(*j.ws);
  EvalDoubles(node, n, j.b, copy, true);
  EXPECT_EQ(x->calls.load(), 3);
  // Replacing A must make the earlier series stale. With the old entry the result would still be
  // 2, 3, NaN rather than the new 9s.
  j.ws->Add("A", Inst("A", {9, 9, 9}, Dates({"2024-01-01", "2024-01-02", "2024-01-03"})));
  ExpectSameDoubles(EvalDoubles(node, n, j.b, j.ws), {9, 9, kNaN});
  EXPECT_EQ(x->calls.load(), 4);

  // A name spelt in another case is the same instrument and hits the entry.
  auto y = std::make_shared<FieldLeaf>("close");
  auto lower = std::make_shared<ChangeInstrumentNode>("b", y);
  n = Number({y.get(), lower.get()});
  EvalDoubles(*lower, n, j.a, j.ws);
  EvalDoubles(*lower, n, j.ws->Get("C"), j.ws);
  EXPECT_EQ(y->calls.load(), 1);
}

// OUT is not in the workspace and resolves through the current instrument's own name, ignoring
// case. Two different data sets can thus answer to one name while the workspace stays unchanged,
// so an entry keyed by workspace and name would give the second the first one's values.
TEST(InstrumentNodeEval, OutsideCurrentInstrumentNamingItselfIsNeverCached) {
  Jagged j;
  auto x = std::make_shared<FieldLeaf>("close");
  ChangeInstrumentNode node("OUT", x);
  int32_t n = Number({x.get(), &node});
  auto first = Inst("OUT", {1, 2}, Dates({"2024-01-01", "2024-01-02"}));
  auto second = Inst("out", {3, 4}, Dates({"2024-01-05", "2024-01-06"}));
  ExpectSameDoubles(EvalDoubles(node, n, first, j.ws), {1, 2});
  ExpectSameDoubles(EvalDoubles(node, n, second, j.ws), {3, 4});  // its own data, not the first one's
}

TEST(InstrumentNodeEval, UnionAndNoWorkspaceTakeRowsAsTheyStand) {
  auto dates = Dates({"2024-01-01", "2024-01-02"});
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
  auto a = Inst("A", {1, 2}, dates), b = Inst("B", {3, 4}, dates);
  ws->Add("A", a);
  ws->Add("B", b);
  auto x = std::make_shared<FieldLeaf>("close");
  for (const auto& node : BothForms("A", x)) {
    int32_t n = Number({x.get(), node.get()});
    // With equal lengths the source column itself is returned, sharing storage with A's field, not
    // a copy.
    EXPECT_TRUE(Eval(*node, n, b, ws).Doubles.SameAs(a->GetField("close")));
  }
  EXPECT_EQ(x->calls.load(), 2);  // re-evaluated every time: nothing cached
  auto c = Scalar(2.0);
  ChangeInstrumentNode scalar("A", c);
  int32_t n = Number({c.get(), &scalar});
  // No date matching takes place here, so a constant stays a scalar, unlike in the Jagged case.
  EXPECT_TRUE(Eval(scalar, n, b, ws).IsScalar);
  auto flag = BoolAbove(1.5);
  ChangeInstrumentNode boolean("A", flag);
  n = Number({flag.get(), &boolean});
  EXPECT_EQ(Eval(boolean, n, b, ws).Kind, SeriesKind::Bool);

  // The B passed in has three rows and is not the two-row B in the workspace. A scalar would fit
  // any length, yet A's two rows are still checked against the current three.
  ExpectError([&] { Eval(scalar, n, Inst("B", {1, 2, 3}, Dates({"2024-01-01", "2024-01-02", "2024-01-03"})), ws); },
              ErrorKind::InvalidOperation, std::string("Instrument 'A' length 2 != current length 3") + kAlign);

  // Without a workspace only the current instrument resolves, in any letter case.
  ChangeInstrumentNode self("a", x);
  n = Number({x.get(), &self});
  ExpectSameDoubles(EvalDoubles(self, n, a, nullptr), {1, 2});
  ChangeInstrumentNode other("Z", x);
  n = Number({x.get(), &other});
  ExpectError([&] { Eval(other, n, a, nullptr); }, ErrorKind::KeyNotFound,
              "Instrument 'Z' not found. Provide a FactorWorkspace for multi-instrument evaluation.");
}

TEST(InstrumentNodeEval, JaggedWithoutDatesFallsBackToRowCounts) {
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  ws->Add("A", Inst("A", {1, 2}));
  ws->Add("B", Inst("B", {3, 4}, Dates({"2024-01-01", "2024-01-02"})));
  ws->Add("C", Inst("C", {5}));
  ws->Add("D", Inst("D", {6, 7, 8}));
  auto x = std::make_shared<FieldLeaf>("close");
  ChangeInstrumentNode node(" A ", x);
  int32_t n = Number({x.get(), &node});
  // A has no dates, so its rows cannot be matched to B's. Both have two rows, and the values pass
  // over by position.
  ExpectSameDoubles(EvalDoubles(node, n, ws->Get("B"), ws), {1, 2});
  ExpectError([&] { Eval(node, n, ws->Get("C"), ws); }, ErrorKind::InvalidOperation,
              std::string("Instrument 'A' length 2 != current length 1") + kAlign);
  // Both without dates: no projection is possible, so the row counts decide as well.
  ExpectError([&] { Eval(node, n, ws->Get("D"), ws); }, ErrorKind::InvalidOperation,
              std::string("Instrument 'A' length 2 != current length 3") + kAlign);
}

TEST(InstrumentNodeEval, ShortSeriesFromTheOtherInstrumentIsALengthError) {
  Jagged j;
  // The leaf yields two values for A although A has three rows, so the 2 in the messages below is
  // the length of the series, not of the instrument.
  auto x = ShortFor("A");
  ChangeInstrumentNode node("A", x);
  int32_t n = Number({x.get(), &node});
  ExpectError([&] { Eval(node, n, j.b, j.ws); }, ErrorKind::InvalidOperation,
              std::string("Instrument 'A' length 2 != current length 3") + kAlign);
  ExpectError([&] { Eval(node, n, j.b, j.ws); }, ErrorKind::InvalidOperation,  // nothing was cached
              std::string("Instrument 'A' length 2 != current length 3") + kAlign);
  auto dates = Dates({"2024-01-01", "2024-01-02", "2024-01-03"});
  // Here both instruments share the same three dates, which leaves the short series as the sole
  // cause of the error.
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
  ws->Add("A", Inst("A", {1, 2, 3}, dates));
  ws->Add("B", Inst("B", {1, 2, 3}, dates));
  ExpectError([&] { Eval(node, n, ws->Get("B"), ws); }, ErrorKind::InvalidOperation,
              std::string("Instrument 'A' length 2 != current length 3") + kAlign);
}

TEST(InstrumentNodeEval, InsideACrossSectionalOperandEvaluatedInParallel) {
  // CSRank(ChangeInstrument('J00', close)) over a panel large enough for the parallel loop: every thread
  // reads the same cached source series.
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  std::vector<FactorDataPtr> datas;
  for (int k = 0; k < 12; ++k) {
    std::vector<DateTime> d;
    std::vector<double> v;
    // Start days are staggered by k % 3, so the calendars differ and a row index means different
    // days in different instruments.
    for (int day = k % 3; day < 30000; ++day) {
      d.push_back(DateTime{static_cast<int64_t>(day) * DateTime::kTicksPerDay});
      v.push_back(day * 0.5 + k);
    }
    char name[8];
    std::snprintf(name, sizeof name, "J%02d", k);
    datas.push_back(Inst(name, v, Array<DateTime>::FromVector(d)));
    ws->Add(name, datas.back());
  }
  auto x = std::make_shared<FieldLeaf>("close");
  auto change = std::make_shared<ChangeInstrumentNode>("J00", x);
  auto mean = std::make_shared<CrossSectionNode>(change, CrossSectionKind::Mean);
  int32_t n = Number({x.get(), change.get(), mean.get()});
  // J04 starts on day 1 because 4 % 3 is 1, so out[0] is the mean for day 1.
  auto out = EvalDoubles(*mean, n, datas[4], ws);
  // All twelve members need J00's series, but the leaf may run just once, even when several
  // threads ask for it together.
  EXPECT_EQ(x->calls.load(), 1);
  // Day 1 exists for instruments with k % 3 <= 1; J00 has it, so every member reads 0.5.
  EXPECT_EQ(out[0], 0.5);
}

TEST(InstrumentNodeEval, Construction) {
  auto x = std::make_shared<FieldLeaf>("close");
  // Both arguments are bad here, which fixes the order of the checks: this node tests the
  // instrument first, while MaskNode below tests the expression first.
  ExpectError([] { ChangeInstrumentNode(" ", nullptr); }, ErrorKind::InvalidArgument,
              "Instrument cannot be empty. (Parameter 'instrument')");
  ExpectError([] { ChangeInstrumentNode("A", nullptr); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'expr')");
  ExpectError([] { MaskNode(nullptr, " "); }, ErrorKind::ArgumentNull, "Value cannot be null. (Parameter 'expr')");
  ExpectError([&] { MaskNode(x, "\t"); }, ErrorKind::InvalidArgument,
              "Instrument cannot be empty. (Parameter 'instrument')");
  MaskNode mask(x, " BENCH ");
  EXPECT_EQ(mask.Instrument(), "BENCH");
  EXPECT_EQ(mask.GetExtendedWindowSize(), (WindowPair{3, 1}));
  ChangeInstrumentNode change(" BENCH", x);
  EXPECT_EQ(change.Instrument(), "BENCH");
  CaseInsensitiveSet fields;
  // The field name is known only to the leaf, so finding it shows that collection passes through
  // to the operand.
  change.CollectFields(fields);
  EXPECT_TRUE(fields.Contains("close"));
}

}  // namespace
}  // namespace vantor
