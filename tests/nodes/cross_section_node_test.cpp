/*
 * Checks the cross-sectional statistics against CSV fixtures, hand-worked cases and slower
 * restatements of the same definitions. Tests of whole nodes build instruments, add them to a
 * Union or Jagged workspace, put a leaf under the node, number both and evaluate instrument by
 * instrument. The leaf counts its evaluations, which shows whether a panel was computed once and
 * then shared. Other tests call the static panel functions directly on a matrix with one row per
 * instrument. NaN stands for a missing value: it is left out of its date's statistic and its own
 * result is NaN. The parallel threshold is static state, so the test that changes it also puts it
 * back.
 */
#include "nodes/cross_section_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fstream>
#include <map>
#include <sstream>

#include "xsection_test_nodes.h"

namespace vantor {
namespace {

using namespace vantor::testing;

// Splits on bare commas, without quoting, and keeps the header as row 0. An empty last cell yields
// no cell at all, so a missing value has to be spelled out in the fixture.
std::vector<std::vector<std::string>> ReadCsv(const std::string& name) {
  std::ifstream in(std::string(VN_TEST_DATA_DIR) + "/xsection/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// strtod reads "nan" and "inf" as well as numbers, which is how missing values come out of the
// fixtures. Text that is no number becomes 0 without an error.
double Num(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Exact where the engine's arithmetic and the oracle's coincide (ranks, medians, scaling); a tight
// relative tolerance where the summation schemes differ (compensated and Welford against numpy).
void ExpectStatistic(const std::string& kind, double actual, double expected, const std::string& where) {
  // NaN compares unequal to itself, so it must be settled before the comparisons below, which
  // would fail even on a correct NaN.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << kind << " " << where << ": " << actual;
    return;
  }
  if (kind == "rank" || kind == "median" || kind == "scale" || kind == "scale_t2.5") {
    EXPECT_EQ(actual, expected) << kind << " " << where;
    return;
  }
  // The tolerance is relative above 1 and absolute below it: an expected mean of 2000 allows 2e-9,
  // one of 0.003 allows 1e-12. Skew and kurtosis get a wider one because third and fourth powers
  // magnify rounding differences.
  const double tol = (kind == "skew" || kind == "kurt" ? 1e-9 : 1e-12) * std::max(1.0, std::fabs(expected));
  EXPECT_NEAR(actual, expected, tol) << kind << " " << where;
}

// Scaling has a node class of its own because it carries a target, so its two names are handled
// before the table. A name found nowhere makes at() throw.
NodePtr MakeNode(const std::string& kind, NodePtr x) {
  static const std::map<std::string, CrossSectionKind> kinds = {
      {"rank", CrossSectionKind::Rank},     {"mean", CrossSectionKind::Mean},     {"std", CrossSectionKind::Std},
      {"skew", CrossSectionKind::Skew},     {"kurt", CrossSectionKind::Kurt},     {"median", CrossSectionKind::Median},
      {"zscore", CrossSectionKind::Zscore}};
  if (kind == "scale") return std::make_shared<CrossSectionScaleNode>(x, 1.0);
  if (kind == "scale_t2.5") return std::make_shared<CrossSectionScaleNode>(x, 2.5);
  return std::make_shared<CrossSectionNode>(x, kinds.at(kind));
}

// The order is part of the fixture format: the jagged test reads the statistic at index c from
// column 2 + c. The names also form the union fixtures' file names, so renaming or reordering an
// entry needs matching fixtures.
const std::vector<std::string> kKinds = {"rank", "mean", "std", "skew", "kurt", "median", "zscore", "scale", "scale_t2.5"};

// In the fixtures the first row holds the instrument names and each further row is one date, so a
// column is an instrument's series and row i + 1 belongs to date i.
TEST(CrossSectionStatistics, UnionPanelsMatchTheFixtures) {
  auto input = ReadCsv("union_input.csv");
  const auto& names = input[0];
  const size_t dates = input.size() - 1;
  std::vector<DateTime> d;
  for (size_t i = 0; i < dates; ++i) d.push_back(DateTime{static_cast<int64_t>(i) * DateTime::kTicksPerDay});
  auto shared = Array<DateTime>::FromVector(d);
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
  std::vector<FactorDataPtr> datas;
  for (size_t k = 0; k < names.size(); ++k) {
    std::vector<double> col;
    for (size_t i = 1; i <= dates; ++i) col.push_back(Num(input[i][k]));
    datas.push_back(Inst(names[k], col, shared));
    ws->Add(names[k], datas.back());
  }
  for (const auto& kind : kKinds) {
    auto expected = ReadCsv("union_" + kind + ".csv");
    // A new leaf for each statistic starts its call counter at zero, which the count at the end of
    // the loop relies on.
    auto x = std::make_shared<FieldLeaf>("close");
    NodePtr node = MakeNode(kind, x);
    int32_t n = Number({x.get(), node.get()});
    for (size_t k = 0; k < names.size(); ++k) {
      auto actual = EvalDoubles(*node, n, datas[k], ws);
      for (size_t i = 0; i < dates; ++i)
        ExpectStatistic(kind, actual[i], Num(expected[i + 1][k]), names[k] + " date " + std::to_string(i));
    }
    EXPECT_EQ(x->calls.load(), static_cast<int>(names.size())) << kind;  // once per instrument, panel shared
  }
}

// Input rows are instrument, day number and value. Expected rows are instrument, row index within
// that instrument, then one column per statistic in the order of kKinds.
TEST(CrossSectionStatistics, JaggedPanelsMatchTheFixtures) {
  auto input = ReadCsv("jagged_input.csv");
  std::map<std::string, std::pair<std::vector<DateTime>, std::vector<double>>> rows;
  std::vector<std::string> order;
  for (size_t i = 1; i < input.size(); ++i) {
    auto& r = rows[input[i][0]];
    // An empty date list means the name is seen for the first time. The separate list keeps the
    // order of the file, which the map, sorted by name, would lose.
    if (r.first.empty()) order.push_back(input[i][0]);
    r.first.push_back(DateTime{static_cast<int64_t>(std::stoi(input[i][1])) * DateTime::kTicksPerDay});
    r.second.push_back(Num(input[i][2]));
  }
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  std::map<std::string, FactorDataPtr> datas;
  for (const auto& name : order) {
    datas[name] = Inst(name, rows[name].second, Array<DateTime>::FromVector(rows[name].first));
    ws->Add(name, datas[name]);
  }
  auto expected = ReadCsv("jagged_expected.csv");
  for (size_t c = 0; c < kKinds.size(); ++c) {
    const auto& kind = kKinds[c];
    auto x = std::make_shared<FieldLeaf>("close");
    NodePtr node = MakeNode(kind, x);
    int32_t n = Number({x.get(), node.get()});
    std::map<std::string, std::vector<double>> actual;
    // All instruments are evaluated before any comparison, so an expected row can look up its
    // instrument wherever it stands in the file, and the call count stays at one per instrument.
    for (const auto& name : order) actual[name] = EvalDoubles(*node, n, datas[name], ws);
    for (size_t i = 1; i < expected.size(); ++i) {
      const auto& e = expected[i];
      ExpectStatistic(kind, actual[e[0]][static_cast<size_t>(std::stoi(e[1]))], Num(e[2 + c]), e[0] + " row " + e[1]);
    }
    EXPECT_EQ(x->calls.load(), static_cast<int>(order.size())) << kind;
  }
}

// One date across instruments "A", "B", ... of a union workspace: every instrument's result.
std::vector<double> OneDate(const NodePtr& node, const std::vector<NodePtr>& leaves, std::vector<double> values) {
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
  auto dates = Dates({"2024-01-02"});
  std::vector<FactorDataPtr> datas;
  for (size_t k = 0; k < values.size(); ++k) {
    datas.push_back(Inst(std::string(1, static_cast<char>('A' + k)), {values[k]}, dates));
    ws->Add(*datas.back()->Instrument(), datas.back());
  }
  // Ids run from 0 through the leaves to the node, and the final value is the node count passed to
  // the evaluation. With one leaf, the leaf gets 0, the node 1 and the count is 2.
  int32_t id = 0;
  for (const auto& l : leaves) l->Id = id++;
  node->Id = id++;
  std::vector<double> out;
  for (const auto& d : datas) out.push_back(EvalDoubles(*node, id, d, ws)[0]);
  return out;
}

TEST(CrossSectionStatistics, HandCases) {
  // Rank is the average rank divided by the valid count: 3, 1, 3 sort to ranks 2.5, 1, 2.5, and
  // over 3 give 0.8333, 0.3333, 0.8333. Std divides by n - 1, so 1 to 4 give sqrt(5 / 3) =
  // 1.29099. Skew uses population moments: 1, 2, 10 have second moment 16.222 and third 44.074,
  // and 44.074 / 16.222^1.5 = 0.67455.
  struct Case {
    std::string name;
    CrossSectionKind kind;
    std::vector<double> values, expected;
  } cases[] = {
      {"rank with ties", CrossSectionKind::Rank, {3, 1, 3, kNaN}, {0.8333333333333334, 0.3333333333333333, 0.8333333333333334, kNaN}},
      {"signed zeros tie", CrossSectionKind::Rank, {-0.0, 0.0, 1}, {0.5, 0.5, 1}},
      {"rank of infinities", CrossSectionKind::Rank, {kInf, -kInf, 0}, {1, 1.0 / 3, 2.0 / 3}},
      {"mean skips NaN", CrossSectionKind::Mean, {1, kNaN, 3}, {2, kNaN, 2}},
      {"mean stays infinite", CrossSectionKind::Mean, {kInf, 1}, {kInf, kInf}},
      {"mean of opposite infinities", CrossSectionKind::Mean, {kInf, -kInf}, {kNaN, kNaN}},
      {"compensated mean", CrossSectionKind::Mean, {0.1, 0.1, 0.1}, {0.10000000000000002, 0.10000000000000002, 0.10000000000000002}},
      {"std of one value", CrossSectionKind::Std, {kNaN, 4}, {kNaN, kNaN}},
      {"std", CrossSectionKind::Std, {1, 2, 3, 4}, {1.2909944487358056, 1.2909944487358056, 1.2909944487358056, 1.2909944487358056}},
      {"skew of two values", CrossSectionKind::Skew, {1, 2}, {kNaN, kNaN}},
      {"skew", CrossSectionKind::Skew, {1, 2, 10}, {0.6745554845457661, 0.6745554845457661, 0.6745554845457661}},
      {"kurt of a constant", CrossSectionKind::Kurt, {2, 2, 2, 2}, {kNaN, kNaN, kNaN, kNaN}},
      {"kurt of three values", CrossSectionKind::Kurt, {1, 2, 3}, {kNaN, kNaN, kNaN}},
      {"median of an even count", CrossSectionKind::Median, {4, 1, 3, 2}, {2.5, 2.5, 2.5, 2.5}},
      {"median of an odd count", CrossSectionKind::Median, {4, kNaN, 1, 3}, {3, kNaN, 3, 3}},
      {"zscore of equal values", CrossSectionKind::Zscore, {1, 1}, {kNaN, kNaN}},
      // The compensated mean is 0.10000000000000002 and the deviation 0: NaN, never an infinity.
      {"zscore with zero deviation", CrossSectionKind::Zscore, {0.1, 0.1, 0.1}, {kNaN, kNaN, kNaN}},
      {"zscore with an infinite value", CrossSectionKind::Zscore, {kInf, 1, 2}, {kNaN, kNaN, kNaN}},
      {"zscore", CrossSectionKind::Zscore, {1, 2, 3}, {-1, 0, 1}},
  };
  for (const auto& c : cases) {
    auto x = std::make_shared<FieldLeaf>("close");
    auto node = std::make_shared<CrossSectionNode>(x, c.kind);
    ExpectSameDoubles(OneDate(node, {x}, c.values), c.expected, c.name);
  }

  // Each value is multiplied by the target and divided by the sum of absolute values: 1 and -3 sum
  // to 4 and give 0.25 and -0.75. A zero sum gives NaN, and a negative target flips the signs.
  struct ScaleCase {
    std::vector<double> values;
    double target;
    std::vector<double> expected;
  } scales[] = {
      {{1, -3, kNaN}, 1.0, {0.25, -0.75, kNaN}},
      {{0, 0}, 1.0, {kNaN, kNaN}},
      {{2, 2}, 3.0, {1.5, 1.5}},
      {{kNaN, kNaN}, 1.0, {kNaN, kNaN}},
      {{1, 3}, -2.0, {-0.5, -1.5}},
  };
  for (const auto& c : scales) {
    auto x = std::make_shared<FieldLeaf>("close");
    auto node = std::make_shared<CrossSectionScaleNode>(x, c.target);
    ExpectSameDoubles(OneDate(node, {x}, c.values), c.expected, "scale");
  }

  // A bool operand ranks as 1.0 and 0.0.
  auto b = BoolAbove(1.5);
  // With the threshold 1.5 the values 1, 2, 3 become 0, 1, 1. The two ones share rank 2.5, hence
  // 1/3 and 5/6.
  auto rank = std::make_shared<CrossSectionNode>(b, CrossSectionKind::Rank);
  ExpectSameDoubles(OneDate(rank, {b}, {1, 2, 3}), {1.0 / 3, 5.0 / 6, 5.0 / 6});
}

TEST(CrossSectionStatistics, CurrentOnlyFormAgreesWithThePanelForm) {
  auto input = ReadCsv("union_input.csv");
  Matrix rows;
  // The fixture is laid out by date and the matrix by instrument, so the columns are turned into
  // rows here.
  for (size_t k = 0; k < input[0].size(); ++k) {
    std::vector<double> col;
    for (size_t i = 1; i < input.size(); ++i) col.push_back(Num(input[i][k]));
    rows.push_back(Doubles(col));
  }
  const int32_t length = static_cast<int32_t>(input.size() - 1);
  // The valid kinds are 0 to 6; 7 is already rejected, as the Errors test shows.
  for (int kind = 0; kind <= 6; ++kind) {
    auto panel = CrossSectionNode::EvaluatePanel(rows, length, static_cast<CrossSectionKind>(kind));
    for (size_t k = 0; k < rows.size(); ++k)
      ExpectSameDoubles(ToVector(CrossSectionNode::EvaluateCurrentOnly(rows, static_cast<int32_t>(k), length,
                                                                       static_cast<CrossSectionKind>(kind))),
                        ToVector((*panel)[k]), "kind " + std::to_string(kind));
  }
  // Scaling divides first in the panel form and multiplies first in the other: compare loosely.
  auto panel = CrossSectionScaleNode::EvaluatePanel(rows, length, 2.5);
  for (size_t k = 0; k < rows.size(); ++k) {
    auto one = ToVector(CrossSectionScaleNode::EvaluateCurrentOnly(rows, static_cast<int32_t>(k), length, 2.5));
    for (int32_t i = 0; i < length; ++i) {
      double e = (*panel)[k][i];
      // A NaN expectation needs its own check, since a NaN difference never lies within a
      // tolerance.
      if (std::isnan(e)) EXPECT_TRUE(std::isnan(one[static_cast<size_t>(i)]));
      else EXPECT_NEAR(one[static_cast<size_t>(i)], e, 1e-15 * std::max(1.0, std::fabs(e)));
    }
  }
}

// Wide cross-sections take another sorting path: their ranks must still equal the counting definition.
TEST(CrossSectionStatistics, WideCrossSectionsRankByCounting) {
  const int32_t width = 700, length = 6;
  Matrix rows;
  const double specials[] = {kInf, -kInf, 0.0, -0.0, kNaN, 1e-300, -1e-300, 5e300};
  for (int32_t k = 0; k < width; ++k) {
    std::vector<double> v(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) {
      // A repeatable scatter without a random generator. Because 1009 is prime and larger than the
      // width, no two instruments share h on one date.
      const int32_t h = (k * 7919 + i * 104729) % 1009;
      // The 16 lowest h values pick each special twice. Even dates get 37 whole-number levels for
      // 700 instruments, so long runs of ties; odd dates get widely spread values whose ties come
      // from the specials, such as 0.0 beside -0.0.
      v[static_cast<size_t>(i)] = h < 16 ? specials[h % 8] : (i % 2 == 0 ? (h % 37) - 18.0 : std::sin(h) * 1e6);
    }
    rows.push_back(Doubles(v));
  }
  auto panel = CrossSectionNode::EvaluatePanelRank(rows, length);
  // Every seventh instrument is enough of a sample, as the single-instrument form goes through the
  // whole cross-section for each one it is asked about.
  for (int32_t k = 0; k < width; k += 7)
    ExpectSameDoubles(ToVector((*panel)[static_cast<size_t>(k)]),
                      ToVector(CrossSectionNode::EvaluateCurrentOnly(rows, k, length, CrossSectionKind::Rank)));

  // The same values as one jagged date per row: one bucket of every instrument.
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  std::vector<FactorDataPtr> datas;
  auto dates = Dates({"2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-06"});
  for (int32_t k = 0; k < width; ++k) {
    char name[8];
    std::snprintf(name, sizeof name, "W%03d", k);
    datas.push_back(Inst(name, ToVector(rows[static_cast<size_t>(k)]), dates));
    ws->Add(name, datas.back());
  }
  auto x = std::make_shared<FieldLeaf>("close");
  auto rank = std::make_shared<CrossSectionNode>(x, CrossSectionKind::Rank);
  int32_t n = Number({x.get(), rank.get()});
  for (int32_t k = 0; k < width; k += 7)
    ExpectSameDoubles(EvalDoubles(*rank, n, datas[static_cast<size_t>(k)], ws), ToVector((*panel)[static_cast<size_t>(k)]));
}

// Panels large enough for several blocks of dates, with ties, -0.0 beside 0.0, infinities and NaN; the
// jagged ones with staggered listings, some with gaps and repeated dates, some without (which the layout
// places without reading their dates again), one of them with an instrument out of date order (which
// takes the layout's general path).
int8_t Level(int k, int day) { return static_cast<int8_t>((k * 7 + day * 3) % 11 - 5); }
// Eleven levels from -2.5 to 2.5 over 64 instruments force ties. Level 0 comes in both signs: on
// day 9 instrument 0 gets -0.0 and instrument 11 gets 0.0, and these must tie. The NaN test comes
// first, so it wins over the infinity of instrument 3.
double TieValue(int k, int day) {
  if ((k + day) % 13 == 0) return kNaN;
  if (k == 3 && day % 97 == 0) return kInf;
  const int8_t level = Level(k, day);
  return level == 0 && k % 9 == 0 ? -0.0 : level * 0.5;
}

std::vector<FactorDataPtr> TiePanel(bool jagged, bool outOfOrder) {
  constexpr int kInstruments = 64, kDays = 5000;
  std::vector<FactorDataPtr> datas;
  for (int k = 0; k < kInstruments; ++k) {
    std::vector<DateTime> d;
    std::vector<double> v;
    // Start dates are 37 days apart, so instrument 63 begins at day 2331 and early dates have few
    // members.
    for (int day = jagged ? k * 37 : 0; day < kDays; ++day) {
      const bool irregular = jagged && k % 5 != 0;  // the others list every date from their start, once
      if (irregular && (day + k) % (5 + k % 4) == 0) continue;
      const int reps = irregular && day % 61 == k % 7 ? 2 : 1;
      for (int r = 0; r < reps; ++r) {
        d.push_back(DateTime{static_cast<int64_t>(day) * DateTime::kTicksPerDay});
        // The second row of a repeated date takes the neighbouring instrument's value. The two
        // rows therefore usually differ, and a panel that took the first row instead of the last
        // would show.
        v.push_back(r == 0 ? TieValue(k, day) : TieValue(k + 1, day));
      }
    }
    // Only the dates are swapped, after the rows are built, so the values stay where they were.
    // Instrument 5 starts at day 185 without gaps, so days 195 and 585 change places.
    if (outOfOrder && k == 5) std::swap(d[10], d[400]);
    char name[8];
    std::snprintf(name, sizeof name, "T%02d", k);
    datas.push_back(Inst(name, v, Array<DateTime>::FromVector(d)));
  }
  return datas;
}

std::vector<std::vector<double>> Rows(const MatrixPtr& m) {
  std::vector<std::vector<double>> out;
  for (const auto& r : *m) out.push_back(ToVector(r));
  return out;
}

// Stricter than comparing doubles: 0.0 and -0.0 count as different, and NaN matches when its bits
// are the same. The sizes are asserted first so that memcmp stays inside both rows.
void ExpectSameBytes(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b,
                     const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].size(), b[i].size()) << what;
    EXPECT_EQ(std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)), 0) << what << " row " << i;
  }
}

// The jagged form read straight from its definition: bucket by bucket over the entries, each statistic
// from its Calc function, written over every row of each run.
std::vector<std::vector<double>> JaggedByDefinition(const WorkspaceJaggedCrossSectionLayout::Layout& layout,
                                                    const Matrix& rows, int kind) {
  // Everything starts as NaN, so runs whose last row is missing need no further handling: they
  // never become members and are never written.
  std::vector<std::vector<double>> out;
  for (const auto& d : *layout.Datas) out.emplace_back(static_cast<size_t>(d->Length()), kNaN);
  for (int32_t b = 0; b < layout.BucketCount(); ++b) {
    std::vector<double> valid;
    std::vector<WorkspaceJaggedCrossSectionLayout::JaggedBucketEntry> members;
    // The entries of bucket b lie from offset b up to, but not including, offset b + 1, so the
    // offsets hold one more element than there are buckets.
    for (int32_t p = layout.BucketOffsets[static_cast<size_t>(b)]; p < layout.BucketOffsets[static_cast<size_t>(b) + 1]; ++p) {
      const auto& e = layout.Entries()[static_cast<size_t>(p)];
      const double v = rows[static_cast<size_t>(e.InstrumentIndex)][e.LastRowIndex];
      // The two lists grow together: valid[m] is the value of members[m], which the loop below
      // depends on.
      if (!std::isnan(v)) valid.push_back(v), members.push_back(e);
    }
    const int32_t n = static_cast<int32_t>(valid.size());
    double sumAbs = 0;
    for (double v : valid) sumAbs = std::fabs(v) + sumAbs;
    for (size_t m = 0; m < members.size(); ++m) {
      // The Calc functions take a writable pointer, so each call works on a fresh copy. Otherwise
      // a reordering inside one of them could break the pairing of valid with members.
      std::vector<double> copy = valid;
      const double x = valid[m];
      double r;
      switch (kind) {
        case 0: r = CrossSectionNode::CalcRank(copy.data(), n, x); break;
        case 1: r = CrossSectionNode::CalcMean(copy.data(), n); break;
        case 2: r = CrossSectionNode::CalcStd(copy.data(), n); break;
        case 3: r = CrossSectionNode::CalcSkew(copy.data(), n); break;
        case 4: r = CrossSectionNode::CalcKurt(copy.data(), n); break;
        case 5: r = CrossSectionNode::CalcMedian(copy.data(), n); break;
        case 6: r = CrossSectionNode::CalcZscore(copy.data(), n, x); break;
        // Multiplying before dividing is deliberate here: the result is compared byte for byte,
        // and the other order can round differently.
        default: r = sumAbs == 0 ? kNaN : (2.5 * x) / sumAbs; break;
      }
      auto& row = out[static_cast<size_t>(members[m].InstrumentIndex)];
      std::fill(row.begin() + members[m].RowStart, row.begin() + members[m].RowEndExclusive, r);
    }
  }
  return out;
}

TEST(CrossSectionStatistics, PanelsAreBitIdenticalWithParallelismForcedOnAndOff) {
  // A failed ASSERT returns from the test at once. Restoring the threshold in a destructor covers
  // that exit too, so later tests run with the normal value.
  struct Restore {
    ~Restore() { CrossSectionNode::SetParallelMinValues(CrossSectionEval::kParallelMinValues); }
  } restore;
  // The threshold is set before the function runs: 0 lets a panel of any size go parallel, the
  // largest int64 keeps it sequential. The result is copied into plain vectors for the byte
  // comparison.
  const auto compute = [](bool parallel, auto&& fn) {
    CrossSectionNode::SetParallelMinValues(parallel ? 0 : std::numeric_limits<int64_t>::max());
    return Rows(fn());
  };
  // Kind 7 is this test's own number for scaling with target 2.5, not a CrossSectionKind; every
  // use of k is guarded against it.
  for (int kind = 0; kind <= 7; ++kind) {
    const auto k = static_cast<CrossSectionKind>(kind);
    const std::string name = "kind " + std::to_string(kind);
    {
      Matrix rows;
      for (const auto& d : TiePanel(false, false)) rows.push_back(d->GetField("close"));
      const int32_t length = rows[0].Size();
      auto fn = [&] {
        return kind == 7 ? CrossSectionScaleNode::EvaluatePanel(rows, length, 2.5)
                         : CrossSectionNode::EvaluatePanel(rows, length, k);
      };
      const auto on = compute(true, fn), off = compute(false, fn);
      ExpectSameBytes(on, off, "union " + name);
      // Scaling is left out because its single-instrument form rounds in another order and would
      // not match bit for bit.
      if (kind != 7) {
        // Steps of nine hit exactly the instruments to which TieValue gives -0.0.
        for (int32_t r = 0; r < static_cast<int32_t>(rows.size()); r += 9)
          ExpectSameBytes({on[static_cast<size_t>(r)]},
                          {ToVector(CrossSectionNode::EvaluateCurrentOnly(rows, r, length, k))}, "current " + name);
      }
    }
    for (bool outOfOrder : {false, true}) {
      auto datas = TiePanel(true, outOfOrder);
      auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
      for (const auto& d : datas) ws->Add(*d->Instrument(), d);
      auto layout = WorkspaceJaggedCrossSectionLayout::Get(ws.get());
      if (!outOfOrder) {
        ASSERT_GE(layout->BlockCount(), 2) << "the panel must span several blocks";
      }
      Matrix rows;
      // The rows must follow the layout's own instrument order, since its entries refer to them by
      // InstrumentIndex.
      for (const auto& d : *layout->Datas) rows.push_back(d->GetField("close"));
      auto fn = [&] {
        return kind == 7 ? CrossSectionScaleNode::EvaluateJaggedPanel(*layout, rows, 2.5)
                         : CrossSectionNode::EvaluateJaggedPanel(*layout, rows, k);
      };
      const std::string what = (outOfOrder ? "jagged out of order " : "jagged ") + name;
      const auto on = compute(true, fn), off = compute(false, fn);
      ExpectSameBytes(on, off, what);
      // One comparison covers both runs, as they were just shown to have the same bytes.
      ExpectSameBytes(on, JaggedByDefinition(*layout, rows, kind), what + " against the definition");
    }
  }
}

// A cross-section of one member has rank 1 and is its own mean and median, while the statistics
// that need a spread are NaN.
TEST(CrossSectionNode, WithoutAWorkspaceSeesOnlyTheCurrentInstrument) {
  auto data = Inst("A", {2, kNaN, -3});
  std::vector<std::pair<CrossSectionKind, std::vector<double>>> cases = {
      {CrossSectionKind::Rank, {1, kNaN, 1}},     {CrossSectionKind::Mean, {2, kNaN, -3}},
      {CrossSectionKind::Median, {2, kNaN, -3}},  {CrossSectionKind::Std, {kNaN, kNaN, kNaN}},
      {CrossSectionKind::Skew, {kNaN, kNaN, kNaN}}, {CrossSectionKind::Kurt, {kNaN, kNaN, kNaN}},
      {CrossSectionKind::Zscore, {kNaN, kNaN, kNaN}}};
  auto empty = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
  for (const auto& [kind, expected] : cases) {
    auto x = std::make_shared<FieldLeaf>("close");
    auto node = std::make_shared<CrossSectionNode>(x, kind);
    int32_t n = Number({x.get(), node.get()});
    ExpectSameDoubles(EvalDoubles(*node, n, data, nullptr), expected);
    ExpectSameDoubles(EvalDoubles(*node, n, data, empty), expected);  // no instruments: as no workspace
    EXPECT_EQ(x->calls.load(), 2);  // nothing cached
  }
  auto x = std::make_shared<FieldLeaf>("close");
  auto scale = std::make_shared<CrossSectionScaleNode>(x, 2.0);
  int32_t n = Number({x.get(), scale.get()});
  // With one member, x * 2 / |x| leaves the target with the sign of x: 2 and -2.
  ExpectSameDoubles(EvalDoubles(*scale, n, data, nullptr), {2, kNaN, -2});
}

TEST(CrossSectionNode, ResultIsFloat64AndPassesFieldsAndWindowsThrough) {
  auto x = std::make_shared<FieldLeaf>("close");
  auto node = std::make_shared<CrossSectionNode>(x, CrossSectionKind::Mean);
  int32_t n = Number({x.get(), node.get()});
  Series s = Eval(*node, n, Inst("A", {1, 2}), nullptr, true);
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);
  EXPECT_EQ(s.Kind, SeriesKind::Double);
  CaseInsensitiveSet fields;
  node->CollectFields(fields);
  EXPECT_TRUE(fields.Contains("CLOSE"));
  // A cross-section reads other instruments on the same date and no further rows of its own, so
  // both node classes report the same pair for this leaf.
  EXPECT_EQ(node->GetExtendedWindowSize(), (WindowPair{3, 1}));
  auto scale = std::make_shared<CrossSectionScaleNode>(x, 1.0);
  EXPECT_EQ(scale->GetExtendedWindowSize(), (WindowPair{3, 1}));
}

TEST(CrossSectionNode, Errors) {
  ExpectError([] { CrossSectionNode(nullptr, CrossSectionKind::Rank); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'x')");
  ExpectError([] { CrossSectionScaleNode(nullptr, 1.0); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'x')");
  const std::string kindError = "Specified argument was out of the range of valid values. (Parameter 'kind')";
  auto x = std::make_shared<FieldLeaf>("close");
  // The constructor accepts a kind outside the enumeration; the error comes when the node is
  // evaluated.
  auto bad = std::make_shared<CrossSectionNode>(x, static_cast<CrossSectionKind>(7));
  int32_t n = Number({x.get(), bad.get()});
  ExpectError([&] { EvalDoubles(*bad, n, Inst("A", {1}), nullptr); }, ErrorKind::ArgumentOutOfRange, kindError);
  Matrix rows = {Doubles({1})};
  ExpectError([&] { CrossSectionNode::EvaluatePanel(rows, 1, static_cast<CrossSectionKind>(-1)); },
              ErrorKind::ArgumentOutOfRange, kindError);
  // The broadcast form gives one value per date to all members. A rank differs from member to
  // member, so this kind is refused although it is valid elsewhere.
  ExpectError([&] { CrossSectionNode::EvaluatePanelBroadcast(rows, 1, CrossSectionKind::Rank); },
              ErrorKind::ArgumentOutOfRange, kindError);
  // The panel forms never read past a row: rows must have the stated length.
  const std::string rowsError = "Specified argument was out of the range of valid values. (Parameter 'rows')";
  Matrix ragged = {Doubles({1, 2}), Doubles({1})};
  for (int kind = 0; kind <= 6; ++kind)
    ExpectError([&] { CrossSectionNode::EvaluatePanel(ragged, 2, static_cast<CrossSectionKind>(kind)); },
                ErrorKind::ArgumentOutOfRange, rowsError);
  ExpectError([&] { CrossSectionScaleNode::EvaluatePanel(ragged, 2, 1.0); }, ErrorKind::ArgumentOutOfRange, rowsError);
  // With a single row, 0 is the only valid index, so 1 is the first one out of range.
  ExpectError([&] { CrossSectionNode::EvaluateCurrentOnly(rows, 1, 1, CrossSectionKind::Mean); },
              ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'currentRow')");
  // No instruments is not an error, whatever length is stated: the panel is simply empty.
  EXPECT_TRUE(CrossSectionNode::EvaluatePanel(Matrix{}, 3, CrossSectionKind::Rank)->empty());
}

std::shared_ptr<FactorWorkspace> JaggedOf(std::vector<FactorDataPtr> datas) {
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  for (const auto& d : datas) ws->Add(*d->Instrument(), d);
  return ws;
}

TEST(CrossSectionNode, JaggedRunsAreRepresentedByTheirLastRow) {
  auto a = Inst("A", {1, 2, 5}, Dates({"2024-01-01", "2024-01-02", "2024-01-02"}));
  auto b = Inst("B", {3}, Dates({"2024-01-02"}));
  auto ws = JaggedOf({a, b});
  auto x = std::make_shared<FieldLeaf>("close");
  auto mean = std::make_shared<CrossSectionNode>(x, CrossSectionKind::Mean);
  int32_t n = Number({x.get(), mean.get()});
  // On the second date A counts as 5, not 2, so the mean with B's 3 is 4 and goes to both rows of
  // A's run. On the first date A is alone and keeps 1.
  ExpectSameDoubles(EvalDoubles(*mean, n, a, ws), {1, 4, 4});
  ExpectSameDoubles(EvalDoubles(*mean, n, b, ws), {4});

  // The last row of A's run is missing: the whole run is missing and the date is computed without A.
  auto a2 = Inst("A", {1, 2, kNaN}, Dates({"2024-01-01", "2024-01-02", "2024-01-02"}));
  auto ws2 = JaggedOf({a2, b});
  auto y = std::make_shared<FieldLeaf>("close");
  auto rank = std::make_shared<CrossSectionNode>(y, CrossSectionKind::Rank);
  auto std_ = std::make_shared<CrossSectionNode>(y, CrossSectionKind::Std);
  n = Number({y.get(), rank.get(), std_.get()});
  ExpectSameDoubles(EvalDoubles(*rank, n, a2, ws2), {1, kNaN, kNaN});  // a one-member bucket ranks 1
  ExpectSameDoubles(EvalDoubles(*rank, n, b, ws2), {1});
  // Neither date has two valid members: the first lists A alone, and on the second only B remains.
  // The sample deviation is therefore NaN on all rows.
  ExpectSameDoubles(EvalDoubles(*std_, n, a2, ws2), {kNaN, kNaN, kNaN});

  auto z = std::make_shared<FieldLeaf>("close");
  auto scale = std::make_shared<CrossSectionScaleNode>(z, 2.0);
  n = Number({z.get(), scale.get()});
  // On the second date the absolute sum is 5 + 3 = 8, so A gets 5 * 2 / 8 = 1.25 on both rows and
  // B gets 0.75. Alone on the first date, A gets the full target.
  ExpectSameDoubles(EvalDoubles(*scale, n, a, ws), {2, 1.25, 1.25});
  ExpectSameDoubles(EvalDoubles(*scale, n, b, ws), {0.75});
}

}  // namespace
}  // namespace vantor
