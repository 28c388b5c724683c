/*
 * Checks the containers that feed factor evaluation: FactorData holds the named columns of one
 * instrument, FactorWorkspace maps instrument names to such data, and FactorSeries wraps a column
 * or a scalar as an operand. Field and instrument lookups ignore case and outer spaces, and adding
 * an equal name replaces the data but keeps the first spelling. Errors are compared by kind and
 * full text, so the wording and the order of the argument checks are part of what is pinned here.
 */
#include "core/factor_data.h"

#include <gtest/gtest.h>

#include "core/factor_value.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::Doubles;
using testing::ExpectError;

// Normalising trims the outer spaces first and then removes at most two leading '$'. That is why
// "$$$close" keeps one '$', and why "$ x" keeps its space: trimming is not repeated after the '$'
// is gone. Case is left to the lookup.
TEST(FactorData, FieldNamesNormalise) {
  auto close = Doubles({1, 2, 3});
  FactorData d({{"close", close}}, std::string("AAA"), {});
  EXPECT_TRUE(d.GetField(" $close ").SameAs(close));
  EXPECT_TRUE(d.GetField("$$CLOSE").SameAs(close));
  EXPECT_EQ(FactorData::NormalizeFieldName("$$$close"), "$close");
  EXPECT_EQ(FactorData::NormalizeFieldName("$ x"), " x");
  EXPECT_EQ(FactorData::NormalizeFieldName("$"), "");
  EXPECT_EQ(FactorData::NormalizeFieldName(" $$ "), "");
  // The message shows the normalised name, not the text the caller passed.
  ExpectError([&] { d.GetField("$$$close"); }, ErrorKind::KeyNotFound, "Field '$close' not found.");
}

TEST(FactorData, LaterEqualNameReplacesEarlierKeepingFirstKey) {
  auto a = Doubles({1, 2}), b = Doubles({3, 4});
  FactorData d({{"close", a}, {"$CLOSE", b}}, std::nullopt, {});
  ASSERT_EQ(d.Fields().Size(), 1u);
  EXPECT_EQ(d.Fields().KeyAt(0), "close");
  EXPECT_TRUE(d.GetField("close").SameAs(b));
  EXPECT_EQ(d.Length(), 2);
}

TEST(FactorData, ConstructionErrors) {
  ExpectError([] { FactorData({}, std::nullopt, {}); }, ErrorKind::InvalidArgument,
              "At least one field is required. (Parameter 'fields')");
  ExpectError([] { FactorData({{" ", Doubles({1})}}, std::nullopt, {}); }, ErrorKind::InvalidArgument,
              "Field name cannot be empty. (Parameter 'fields')");
  // A default DoubleArray is null, which is different from an array of length 0. The message
  // quotes the name as given, with its trailing space.
  ExpectError([] { FactorData({{"x ", DoubleArray()}}, std::nullopt, {}); }, ErrorKind::InvalidArgument,
              "Field 'x ' array is null. (Parameter 'fields')");
  // The first field sets the expected length, here 3, and the later one is reported against it.
  ExpectError([] { FactorData({{"a", Doubles({1, 2, 3})}, {"$b", Doubles({1, 2})}}, std::nullopt, {}); },
              ErrorKind::InvalidArgument,
              "All field arrays must have the same length. '$b' has 2, expected 3. (Parameter 'fields')");
  ExpectError(
      [] { FactorData({{"a", Doubles({1, 2, 3, 4, 5})}}, std::nullopt, Array<DateTime>::Filled(4, DateTime{})); },
      ErrorKind::InvalidArgument, "Dates length 4 does not match fields length 5. (Parameter 'dates')");
}

TEST(FactorData, SliceCopiesTheRange) {
  auto dates = Array<DateTime>::FromVector({DateTime{10}, DateTime{20}, DateTime{30}, DateTime{40}});
  auto col = Doubles({1, 2, 3, 4});
  FactorData d({{"a", col}}, std::string(" X "), dates);
  // Both ends are inclusive, so (2, 2) is the single row with value 3 and tick 30.
  auto s = d.Slice(2, 2);
  EXPECT_EQ(s->Length(), 1);
  EXPECT_EQ(s->GetField("a")[0], 3);
  // A different address shows that the slice owns its values and does not point into the source
  // column.
  EXPECT_NE(s->GetField("a").Data(), col.Data() + 2);
  EXPECT_EQ(s->Dates()[0].Ticks, 30);
  // FactorData keeps the instrument text untouched, unlike FactorWorkspace, which trims it.
  EXPECT_EQ(*s->Instrument(), " X ");
  auto whole = d.Slice(0, 3);
  EXPECT_EQ(whole->Length(), 4);
  ExpectError([&] { d.Slice(3, 2); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'endIndexInclusive')");
  // Both indexes are out of range here and in the next case; startIndex is checked first and is
  // the one named.
  ExpectError([&] { d.Slice(4, 4); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'startIndex')");
  ExpectError([&] { d.Slice(-1, 9); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'startIndex')");
  ExpectError([&] { d.Slice(0, 4); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'endIndexInclusive')");
}

TEST(FactorWorkspace, AddReplaceAndLookup) {
  // Version counts calls to Add, replacements included: three adds give version 3 but only two
  // instruments.
  FactorWorkspace ws(WorkspaceCrossInstrumentMode::Jagged);
  EXPECT_EQ(ws.Version(), 0);
  auto d1 = std::make_shared<const FactorData>(FieldList{{"a", Doubles({1})}}, std::nullopt, Array<DateTime>());
  auto d2 = std::make_shared<const FactorData>(FieldList{{"a", Doubles({2})}}, std::nullopt, Array<DateTime>());
  ws.Add(" AAA ", d1);
  ws.Add("BBB", d1);
  // Equal to " AAA " once trimmed and compared without case, so d2 takes over the first slot,
  // which is still listed as "AAA".
  ws.Add("aaa", d2);
  EXPECT_EQ(ws.Version(), 3);
  ASSERT_EQ(ws.Count(), 2u);
  EXPECT_EQ(ws.Instruments(), (std::vector<std::string>{"AAA", "BBB"}));
  EXPECT_EQ(ws.Get(" aaa ").get(), d2.get());
  ExpectError([&] { ws.Get(" zzz"); }, ErrorKind::KeyNotFound, "Instrument ' zzz' not found.");
  ExpectError([&] { ws.Add("  ", d1); }, ErrorKind::InvalidArgument,
              "Instrument cannot be empty. (Parameter 'instrument')");
  ExpectError([&] { ws.Add("C", nullptr); }, ErrorKind::ArgumentNull, "Value cannot be null. (Parameter 'data')");
  FactorWorkspace other(WorkspaceCrossInstrumentMode::Union);
  EXPECT_NE(other.Identity(), ws.Identity());
  EXPECT_EQ(other.Mode(), WorkspaceCrossInstrumentMode::Union);
}

TEST(FactorSeries, FactoriesAndConversions) {
  auto a = FactorSeries::Scalar(true, 3).ToDoubleArray();
  EXPECT_EQ(std::vector<double>(a.begin(), a.end()), (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(FactorSeries::From(Doubles({})).Length(), 0);
  auto col = Doubles({1.5, 2});
  // A column of doubles is handed back without a copy, while scalars and bools need a new array,
  // with true as 1 and false as 0.
  EXPECT_TRUE(FactorSeries::From(col).ToDoubleArray().SameAs(col));
  auto fromBools = FactorSeries::From(testing::Bools({true, false})).ToDoubleArray();
  EXPECT_EQ(std::vector<double>(fromBools.begin(), fromBools.end()), (std::vector<double>{1, 0}));
  // Index 100 is beyond the length of 4: a scalar has one value for any row and does not check the
  // index, while the column case further down does.
  EXPECT_EQ(FactorSeries::Scalar(2.5, 4).GetDouble(100), 2.5);
  EXPECT_EQ(FactorSeries::From(testing::Bools({false, true})).GetDouble(1), 1.0);
  EXPECT_EQ(FactorSeries::Scalar(2.5, 250).ToString(), "Double(Scalar, Len=250)");
  EXPECT_EQ(FactorSeries::From(testing::Bools(std::vector<bool>(250))).ToString(), "Bool(Len=250)");
  ExpectError([] { FactorSeries::Scalar(1.0, -1); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'length')");
  ExpectError([] { FactorSeries::From(DoubleArray()); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'values')");
  ExpectError([&] { FactorSeries::From(col).GetDouble(2); }, ErrorKind::ArgumentOutOfRange,
              "Index was out of range. Must be non-negative and less than the size of the collection.");
  // WithKind forces a kind that has no matching branch, which is the way to reach the error for an
  // unknown Kind.
  ExpectError([&] { FactorSeries::WithKind(FactorSeries::From(col), FactorValueKind{0}).GetDouble(0); },
              ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'Kind')");
}

}  // namespace
}  // namespace vantor
