/*
 * Checks the node that groups a dated series into calendar buckets. ParseRule turns the frequency
 * text into a unit, a step and a week start; each row's date is then floored to a bucket key, and
 * neighbouring rows with equal keys are aggregated. The result goes on the first row of the bucket
 * and the other rows become NaN, so the output keeps the input's length. The tests follow that
 * path from parsing through keys to functions, calling the static helpers directly where a full
 * evaluation would hide the detail, and end with error order and construction.
 */
#include "nodes/t_resample_node.h"

#include <gtest/gtest.h>

#include <limits>

#include "xsection_test_nodes.h"

namespace vantor {
namespace {

using namespace vantor::testing;
using Unit = TResampleNode::ResampleUnit;

// Runs one node over a single column. The leaf is numbered before the node that reads it, and both
// must be listed in that call. dates and values need equal lengths, since the node rejects a
// mismatch.
std::vector<double> Resample(const std::vector<std::string>& dates, std::vector<double> values,
                             const std::string& freq, const std::string& func) {
  auto x = std::make_shared<FieldLeaf>("close");
  auto node = std::make_shared<TResampleNode>(x, freq, func);
  int32_t n = Number({x.get(), node.get()});
  return EvalDoubles(*node, n, Inst("A", std::move(values), Dates(dates)), nullptr);
}

TEST(TResampleNode, FrequencyGrammar) {
  // weekStart counts from Sunday as 0 to Saturday as 6; without an anchor it is 1, Monday.
  struct Case {
    std::string freq;
    Unit unit;
    int32_t step, weekStart;
  } cases[] = {
      {"M", Unit::Month, 1, 1},          {"ms", Unit::Month, 1, 1},        {"ME", Unit::Month, 1, 1},
      {"1MONTH", Unit::Month, 1, 1},     {"  month ", Unit::Month, 1, 1},  {"5T", Unit::Minute, 5, 1},
      {"5min", Unit::Minute, 5, 1},      {"Minutes", Unit::Minute, 1, 1},  {"2H", Unit::Hour, 2, 1},
      {"hr", Unit::Hour, 1, 1},          {"3days", Unit::Day, 3, 1},       {"D-MON", Unit::Day, 1, 1},
      {"D-XYZ", Unit::Day, 1, 1},        {"W", Unit::Week, 1, 1},          {"w-sun", Unit::Week, 1, 0},
      {"1W-FRI", Unit::Week, 1, 5},      {"2wk-Saturday", Unit::Week, 2, 6}, {"W--SUN", Unit::Week, 1, 0},
      {" w - tue ", Unit::Week, 1, 2},   {"-W- -THU", Unit::Week, 1, 4},   {"WEEKS-", Unit::Week, 1, 1},
      {"2Q", Unit::Quarter, 2, 1},       {"QE", Unit::Quarter, 1, 1},      {"quarters", Unit::Quarter, 1, 1},
      {"5Y", Unit::Year, 5, 1},          {"A", Unit::Year, 1, 1},          {"as", Unit::Year, 1, 1},
      {"YE", Unit::Year, 1, 1},          {"0012D", Unit::Day, 12, 1},      {"2147483647T", Unit::Minute, 2147483647, 1},
  };
  // The cases show that case, outer spaces and surplus dashes do not matter, that a missing step
  // means 1, and that leading zeros are dropped (0012D is 12). Spellings such as MS, ME and QE
  // name the same unit as M and Q, and an anchor is read for weeks only: D-XYZ passes without an
  // error.
  for (const auto& c : cases) {
    auto rule = TResampleNode::ParseRule(c.freq);
    EXPECT_EQ(rule.Unit, c.unit) << c.freq;
    EXPECT_EQ(rule.Step, c.step) << c.freq;
    EXPECT_EQ(rule.WeekStart, c.weekStart) << c.freq;
  }
}

TEST(TResampleNode, FrequencyErrors) {
  // Messages quote the frequency as written, but a weekly anchor in upper case with its parts
  // joined again: w-xyz-abc reports XYZ-ABC. A number alone (15) fails for want of a unit, and
  // 2147483648 is one past the largest int32.
  struct Case {
    std::string freq;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"   ", ErrorKind::NotSupported, "TResample frequency is empty."},
      {"S", ErrorKind::NotSupported, "TResample freq 'S' is not supported."},
      {"5sec", ErrorKind::NotSupported, "TResample freq '5sec' is not supported."},
      {"0D", ErrorKind::NotSupported, "TResample frequency '0D' has an invalid step."},
      {"15", ErrorKind::NotSupported, "TResample frequency '15' is not supported."},
      {"W-XYZ", ErrorKind::NotSupported, "TResample weekly anchor 'XYZ' is not supported."},
      {"w-xyz-abc", ErrorKind::NotSupported, "TResample weekly anchor 'XYZ-ABC' is not supported."},
      {"- -", ErrorKind::NotSupported, "TResample frequency '- -' is not supported."},
      {"2147483648T", ErrorKind::Overflow, "Value was either too large or too small for an Int32."},
      // Unicode decimal digits are digits of the step, but only ASCII ones parse.
      {"\uFF15D", ErrorKind::Format, "The input string '\uFF15' was not in a correct format."},
      {"1\u0663W", ErrorKind::Format, "The input string '1\u0663' was not in a correct format."},
      // Outside the Basic Multilingual Plane a digit is not one: it becomes part of the unit.
      {"\U0001D7D3D", ErrorKind::NotSupported, "TResample freq '\U0001D7D3D' is not supported."},
  };
  for (const auto& c : cases)
    ExpectError([&] { TResampleNode::ParseRule(c.freq); }, c.kind, c.message);
}

TEST(TResampleNode, WeeklyBucketsAndAnchors) {
  std::vector<std::string> dates = {"2024-01-02", "2024-01-03", "2024-01-08"};  // Tue, Wed, next Mon
  ExpectSameDoubles(Resample(dates, {1, 2, 4}, "W", "sum"), {3, kNaN, 4});
  // The anchor names the day a week starts on, not the day it ends. From Wednesday, the 2nd closes
  // the week before, and the 3rd and 8th share one: 2 + 4 = 6. From Tuesday, the 2nd to the 8th
  // are a single week, so all three add up to 7.
  ExpectSameDoubles(Resample(dates, {1, 2, 4}, "W-WED", "sum"), {1, 6, kNaN});
  ExpectSameDoubles(Resample(dates, {1, 2, 4}, "W-SUN", "sum"), {3, kNaN, 4});
  ExpectSameDoubles(Resample(dates, {1, 2, 4}, "W-TUE", "sum"), {7, kNaN, kNaN});
  // Two-week buckets counted from the first Monday of year 1, not from the data.
  // (2024-01-08 is week 105,556 since 0001-01-01, an even one.)
  EXPECT_EQ(TResampleNode::GetWeekBucketStart(D("2024-01-14"), 2, 1), D("2024-01-08"));
  // The 16th lies in the odd week that starts on the 15th, so it joins the even one before it. The
  // 7th, below, belongs to odd week 105,555 and goes back to 25 December.
  EXPECT_EQ(TResampleNode::GetWeekBucketStart(D("2024-01-16"), 2, 1), D("2024-01-08"));
  EXPECT_EQ(TResampleNode::GetWeekBucketStart(D("2024-01-07"), 2, 1), D("2023-12-25"));
  ExpectSameDoubles(Resample({"2024-01-07", "2024-01-08", "2024-01-21", "2024-01-22"}, {1, 2, 4, 8}, "2W", "sum"),
                    {1, 6, kNaN, 8});
  // The anchor is the first such weekday in year 1. 0001-01-01 is a Monday, so Tuesday falls on
  // the 2nd and Sunday only on the 7th.
  EXPECT_EQ(TResampleNode::GetWeekAnchor(1), D("0001-01-01"));
  EXPECT_EQ(TResampleNode::GetWeekAnchor(2), D("0001-01-02"));
  EXPECT_EQ(TResampleNode::GetWeekAnchor(0), D("0001-01-07"));
  // The time of day is dropped along with the days since Sunday.
  EXPECT_EQ(TResampleNode::StartOfWeek(D("2024-01-03 15:30"), 0), D("2023-12-31"));
  // A week that would begin before year 1 cannot be bucketed.
  ExpectError([] { TResampleNode::StartOfWeek(D("0001-01-01"), 0); }, ErrorKind::ArgumentOutOfRange,
              "The added or subtracted value results in an un-representable DateTime. (Parameter 'value')");
}

TEST(TResampleNode, CalendarBucketsCountFromYearOne) {
  // 2024-01-01 has an odd day number: it closes the pair before it; 01-02 and 01-03 form one bucket.
  ExpectSameDoubles(Resample({"2024-01-01", "2024-01-02", "2024-01-03"}, {1, 2, 4}, "2D", "sum"), {1, 6, kNaN});
  ExpectSameDoubles(Resample({"2024-01-01 09:31", "2024-01-01 09:34", "2024-01-01 09:35", "2024-01-01 10:02"},
                             {1, 2, 4, 8}, "5min", "sum"),
                    {3, kNaN, 4, 8});
  // Hour buckets begin at 00:00 and 02:00, so 01:59 and 02:00 fall on different sides although
  // they are a minute apart.
  ExpectSameDoubles(Resample({"2024-01-01 01:00", "2024-01-01 01:59", "2024-01-01 02:00", "2024-01-01 03:10"},
                             {1, 2, 4, 8}, "2H", "sum"),
                    {3, kNaN, 12, kNaN});
  ExpectSameDoubles(Resample({"2024-01-05", "2024-02-20", "2024-03-01"}, {1, 2, 4}, "2M", "sum"), {3, kNaN, 4});
  ExpectSameDoubles(Resample({"2024-01-05", "2024-06-30", "2024-07-01"}, {1, 2, 4}, "2Q", "sum"), {3, kNaN, 4});
  // Year buckets start at year 1, 6, 11 and so on: 2020 ends the one from 2016, 2021 to 2025 form
  // the next, and 2026 opens another.
  ExpectSameDoubles(Resample({"2020-12-31", "2021-01-01", "2025-12-31", "2026-01-01"}, {1, 2, 4, 8}, "5Y", "sum"),
                    {1, 6, kNaN, 8});
  ExpectSameDoubles(Resample({"2024-03-31", "2024-04-01"}, {1, 2}, "QS", "sum"), {1, 2});
  ExpectSameDoubles(Resample({"2024-01-31", "2024-02-01"}, {1, 2}, "ME", "sum"), {1, 2});
  EXPECT_EQ(TResampleNode::GetYearBucketStart(D("2024-07-01"), 5), D("2021-01-01"));
  EXPECT_EQ(TResampleNode::GetQuarterBucketStart(D("2024-08-15"), 1), D("2024-07-01"));
  // Month steps count on from January of year 1 in the same way; with 3 they line up with the
  // quarters, so August goes back to July.
  EXPECT_EQ(TResampleNode::GetMonthBucketStart(D("2024-08-15"), 3), D("2024-07-01"));
  EXPECT_EQ(TResampleNode::FloorTicks(D("2024-01-01 10:07"), 5 * DateTime::kTicksPerMinute), D("2024-01-01 10:05"));
  ExpectError([] { TResampleNode::FloorTicks(D("2024-01-01"), 0); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'stepTicks')");
  // Rows are never reordered: a key that comes back starts a new bucket.
  ExpectSameDoubles(Resample({"2024-01-01", "2024-01-02", "2024-01-01"}, {1, 2, 4}, "D", "count"), {1, 1, 1});
  ExpectSameDoubles(Resample({"2024-01-01", "2023-12-01", "2024-01-02"}, {1, 2, 4}, "M", "count"), {1, 1, 1});
  // Only a change of key closes a bucket. These dates run backwards but stay within January, so
  // they remain one bucket of 3.
  ExpectSameDoubles(Resample({"2024-01-02", "2024-01-01", "2024-01-03"}, {1, 2, 4}, "M", "count"), {3, kNaN, kNaN});
}

TEST(TResampleNode, StepProductsOverflow) {
  const std::string overflow = "Arithmetic operation resulted in an overflow.";
  ExpectError([] { Resample({"2024-01-01"}, {1}, "256204779H", "sum"); }, ErrorKind::Overflow, overflow);
  ExpectError([] { Resample({"2024-01-01"}, {1}, "10675200D", "sum"); }, ErrorKind::Overflow, overflow);
  // The largest steps that still fit. The step times the ticks per hour or day must stay within
  // int64, and one more hour or day passes it. Minutes cannot: even the largest int32 step fits.
  ExpectSameDoubles(Resample({"2024-01-01"}, {1}, "256204778H", "sum"), {1});
  ExpectSameDoubles(Resample({"2024-01-01"}, {1}, "10675199D", "sum"), {1});
  ExpectSameDoubles(Resample({"2024-01-01"}, {1}, "2147483647T", "sum"), {1});
  // The product is computed only when a row needs a key, so the step that failed above passes on
  // an empty series.
  ExpectSameDoubles(Resample({}, {}, "256204779H", "sum"), {});  // no row, no key

  // Called directly, the calendar helpers reject a zero step (a division by zero) and, where the
  // civil-date arithmetic would overflow, ticks outside the calendar.
  const std::string outOfRange = "Specified argument was out of the range of valid values.";
  const DateTime day = D("2024-01-01");
  ExpectError([&] { TResampleNode::GetWeekBucketStart(day, 0, 1); }, ErrorKind::ArgumentOutOfRange,
              outOfRange + " (Parameter 'step')");
  for (auto unit : {Unit::Month, Unit::Quarter, Unit::Year}) {
    // Built by hand because ParseRule refuses a step of 0 before it could reach the key helpers.
    TResampleNode::ResampleRule rule;
    rule.Unit = unit;
    rule.Step = 0;
    ExpectError([&] { TResampleNode::GetBucketKey(day, rule); }, ErrorKind::ArgumentOutOfRange,
                outOfRange + " (Parameter 'step')");
    rule.Step = 1;
    // One tick before year 1, about a million days before it, and the largest int64. The first
    // element is written as int64_t{-1} so that the list has a single element type.
    for (int64_t ticks : {int64_t{-1}, -1000 * DateTime::kTicksPerDay * 1000, std::numeric_limits<int64_t>::max()})
      ExpectError([&] { TResampleNode::GetBucketKey(DateTime{ticks}, rule); }, ErrorKind::ArgumentOutOfRange,
                  outOfRange + " (Parameter 'date')");
  }
}

TEST(TResampleNode, Functions) {
  std::vector<std::string> dates = {"2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", "2024-02-01",
                                    "2024-03-01", "2024-03-02"};
  // Missing values are left out before aggregating, so January works on three numbers. Its sample
  // variance is (16/9 + 25/9 + 1/9) / 2 = 7/3, and February's single value has none, hence NaN.
  std::vector<double> values = {4, kNaN, 1, 3, 7, kNaN, kNaN};
  // January [4, 1, 3], then a lone February value, then an all-NaN March.
  struct Case {
    std::string func;
    std::vector<double> expected;
  } cases[] = {
      {"sum", {8, kNaN, kNaN, kNaN, 7, kNaN, kNaN}},
      {"mean", {8.0 / 3, kNaN, kNaN, kNaN, 7, kNaN, kNaN}},
      {" AVG ", {8.0 / 3, kNaN, kNaN, kNaN, 7, kNaN, kNaN}},
      {"Mean", {8.0 / 3, kNaN, kNaN, kNaN, 7, kNaN, kNaN}},
      {"min", {1, kNaN, kNaN, kNaN, 7, kNaN, kNaN}},
      {"MAX", {4, kNaN, kNaN, kNaN, 7, kNaN, kNaN}},
      {"first", {4, kNaN, kNaN, kNaN, 7, kNaN, kNaN}},
      {"last", {3, kNaN, kNaN, kNaN, 7, kNaN, kNaN}},
      {"prod", {12, kNaN, kNaN, kNaN, 7, kNaN, kNaN}},
      {"median", {3, kNaN, kNaN, kNaN, 7, kNaN, kNaN}},
      {"var", {7.0 / 3, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
      {"std", {std::sqrt(7.0 / 3), kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
      {"count", {3, kNaN, kNaN, kNaN, 1, 0, kNaN}},
  };
  for (const auto& c : cases) ExpectSameDoubles(Resample(dates, values, "M", c.func), c.expected, c.func);

  std::vector<double> four = {4, 1, 3, 2};
  // An even number of values takes the mean of the middle two: (2 + 3) / 2.
  EXPECT_EQ(TResampleNode::AggregateMedian(four), 2.5);
  std::vector<double> none;
  EXPECT_EQ(TResampleNode::Aggregate("count", none), 0);
  EXPECT_TRUE(std::isnan(TResampleNode::AggregateProd(none)));
  EXPECT_EQ(TResampleNode::NormalizeFunc("  AvG "), "mean");
  // Lower-casing goes beyond ASCII, so accented capitals change as well.
  EXPECT_EQ(TResampleNode::NormalizeFunc("\u00C9"), "\u00E9");
  // Aggregate knows only normalized names. The alias avg becomes mean in NormalizeFunc, which has
  // to run first.
  ExpectError([&] { TResampleNode::Aggregate("avg", four); }, ErrorKind::NotSupported,
              "TResample func 'avg' is not supported.");
}

TEST(TResampleNode, EvaluationOrderAndMessages) {
  // An unknown function fails once a bucket closes, never without rows; a bad frequency always fails.
  ExpectError([] { Resample({"2024-01-01"}, {1}, "D", " Average "); }, ErrorKind::NotSupported,
              "TResample func 'average' is not supported.");
  // Without rows no bucket closes, so the name is never looked up.
  ExpectSameDoubles(Resample({}, {}, "D", "average"), {});
  ExpectError([] { Resample({}, {}, "S", "sum"); }, ErrorKind::NotSupported, "TResample freq 'S' is not supported.");
  // The quoted text has lost its outer spaces but kept its lower-case d.
  ExpectError([] { Resample({"2024-01-01"}, {1}, " 0d ", "sum"); }, ErrorKind::NotSupported,
              "TResample frequency '0d' has an invalid step.");

  auto constant = Scalar(1.0);
  auto node = std::make_shared<TResampleNode>(constant, "D", "sum");
  int32_t n = Number({constant.get(), node.get()});
  ExpectError([&] { Eval(*node, n, Inst("A", {1, 2}), nullptr); }, ErrorKind::NotSupported,
              "TResample requires FactorData.Dates to be provided.");
  // The constant is expanded to one value per row before grouping, so two rows on the same day sum
  // to 2.
  Series s = Eval(*node, n, Inst("A", {1, 2}, Dates({"2024-01-01", "2024-01-01"})), nullptr, true);
  EXPECT_EQ(s.Precision, SeriesPrecision::Float64);
  ExpectSameDoubles(ToVector(s.Doubles), {2, kNaN});

  auto shortLeaf = ShortFor("A");
  auto shortNode = std::make_shared<TResampleNode>(shortLeaf, "D", "sum");
  // n is assigned anew for each tree, because it belongs to the nodes just numbered.
  n = Number({shortLeaf.get(), shortNode.get()});
  ExpectError([&] { Eval(*shortNode, n, Inst("A", {1, 2}, Dates({"2024-01-01", "2024-01-02"})), nullptr); },
              ErrorKind::InvalidOperation, "Dates length does not match series length.");

  // The values 1, 2 and 3 become 0, 1 and 1 as numbers, so the first day sums to 1 and the second
  // to 1.
  auto b = BoolAbove(1.5);
  auto boolNode = std::make_shared<TResampleNode>(b, "D", "sum");
  n = Number({b.get(), boolNode.get()});
  ExpectSameDoubles(EvalDoubles(*boolNode, n, Inst("A", {1, 2, 3}, Dates({"2024-01-01", "2024-01-01", "2024-01-02"})),
                                nullptr),
                    {1, kNaN, 1});
}

TEST(TResampleNode, Construction) {
  auto x = std::make_shared<FieldLeaf>("close");
  // The arguments are checked in order: a null x is reported even though freq and func are blank
  // too, and a blank freq comes before a blank func.
  ExpectError([] { TResampleNode(nullptr, " ", " "); }, ErrorKind::ArgumentNull, "Value cannot be null. (Parameter 'x')");
  ExpectError([&] { TResampleNode(x, " \t", " "); }, ErrorKind::InvalidArgument,
              "freq cannot be empty. (Parameter 'freq')");
  ExpectError([&] { TResampleNode(x, "D", ""); }, ErrorKind::InvalidArgument, "func cannot be empty. (Parameter 'func')");
  TResampleNode node(x, " 1W-FRI ", " last ");
  // Outer spaces are removed on construction while the case stays; the text is not replaced by a
  // normalized form.
  EXPECT_EQ(node.Freq(), "1W-FRI");
  EXPECT_EQ(node.Func(), "last");
  EXPECT_EQ(node.GetExtendedWindowSize(), (WindowPair{3, 1}));
  CaseInsensitiveSet fields;
  node.CollectFields(fields);
  EXPECT_TRUE(fields.Contains("close"));
}

}  // namespace
}  // namespace vantor
