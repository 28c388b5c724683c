/*
 * Feeds small in-memory Arrow streams through ArrowSessionRunner::ImportWorkspace and checks the
 * resulting fields, dates and instruments, or the kind and exact text of the error. A test
 * describes its columns as a TestStream, Import exports that to a C stream and runs the import,
 * and Values with ExpectSame compare one field of one instrument. The text parsers for numbers and
 * dates are also called directly. Counters kept by the TestStream show who released the stream and
 * its batches, and how often. Several tests repeat their cases with the contract flag off and on,
 * expecting the same outcome from both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "arrow_test_stream.h"
#include "native/arrow_session_runner.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::ExpectError;
using namespace vantor::testing;

// Stands for a null or unreadable cell in the expected values. It is unequal even to itself, so a
// comparison has to go through std::isnan.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The defaults are the column names that most batches here use, so a case passing {} gets a jagged
// import of "dt" and "symbol" with the contract flag off.
struct ImportOptions {
  std::string date = "dt";
  std::string instrument = "symbol";
  FactorPanelAlignmentMode mode = FactorPanelAlignmentMode::Jagged;
  bool contract = false;
};

// Runs one import on a fresh export of t. An exception is passed on unchanged, so that ExpectError
// can check its kind and text around this call.
ImportedWorkspace Import(const TestStream& t, const ImportOptions& o = {}) {
  ArrowArrayStream s{};
  t.Export(&s);
  try {
    ImportedWorkspace w = ArrowSessionRunner::ImportWorkspace(&s, o.date, o.instrument, o.mode, o.contract);
    // A null release callback is how the Arrow C interface marks a structure as released or moved
    // from, so after a successful import nothing is left here to free.
    EXPECT_EQ(s.release, nullptr);
    return w;
  } catch (...) {
    // The import can fail before or after it takes the stream over. Testing release covers both: a
    // stream still held here is freed, and one already taken is not released twice.
    if (s.release != nullptr) s.release(&s);
    throw;
  }
}

// The fraction counts ticks of 100 ns, so 1230000 is 123 ms. The result of FromParts is
// dereferenced unchecked, so the parts must form a real date and time.
DateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int64_t fraction = 0) {
  return *DateTime::FromParts(y, mo, d, h, mi, s, fraction);
}

// Copies the field out, so the result does not depend on the workspace staying alive. The
// instrument must exist, because the result of Get is dereferenced without a check.
std::vector<double> Values(const ImportedWorkspace& w, std::string_view instrument, std::string_view field) {
  const DoubleArray& a = w.Workspace->Get(instrument)->GetField(field);
  return {a.begin(), a.end()};
}

// Compares exactly, with no tolerance, except that an expected NaN matches any NaN. Since -0.0 ==
// 0.0, the sign of a zero is not checked. The size assertion comes first because the loop indexes
// both vectors; when it fails it leaves this helper, not the calling test.
void ExpectSame(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    if (std::isnan(expected[i]))
      EXPECT_TRUE(std::isnan(actual[i])) << i;
    else
      EXPECT_EQ(actual[i], expected[i]) << i;
  }
}

// Each value column holds an ordinary or extreme value in row 0, a null in row 1 and another edge
// in row 2. The null has to come out as NaN whatever the column type.
TEST(ArrowImport, EveryValueType) {
  // 2^70 does not fit in 64 bits, so the decimal case needs the upper half of the 128-bit value as
  // well. With scale 2, -2^70 = -1180591620717411303424 reads as -11805916207174113034.24.
  __int128 big = static_cast<__int128>(1) << 70;
  TestStream t = TestStream::Of({Batch({
      Utf8("symbol", {"A", "A", "A"}),
      Date32("dt", {0, 1, 2}),
      Float64("g", {1.5, std::nullopt, -0.0}),
      Float32("f", {0.1f, std::nullopt, 3.0f}),
      Int32("i32", {-7, std::nullopt, std::numeric_limits<int32_t>::max()}),
      UInt32("u32", {7, std::nullopt, std::numeric_limits<uint32_t>::max()}),
      Int64("i64", {std::numeric_limits<int64_t>::max(), std::nullopt, -3}),
      UInt64("u64", {std::numeric_limits<uint64_t>::max(), std::nullopt, 9007199254740993ULL}),
      Decimal128("d", 38, 2, {12345, std::nullopt, -big}),
      Utf8("u", {" -2.5e3 ", std::nullopt, "1,5"}),
      StringView("vu", {"Infinity", std::nullopt, "   0.000000000000000000000000000000000000000001   "}),
  })});
  ImportedWorkspace w = Import(t);
  // The fields keep the order of the columns in the batch, with the instrument and date columns
  // left out.
  EXPECT_EQ(w.SourceFields, (std::vector<std::string>{"g", "f", "i32", "u32", "i64", "u64", "d", "u", "vu"}));
  ExpectSame(Values(w, "A", "g"), {1.5, kNaN, -0.0});
  // Widening a float keeps its rounding error, so the expected value is the double nearest to
  // nothing but 0.1f itself; plain 0.1 would not compare equal.
  ExpectSame(Values(w, "A", "f"), {static_cast<double>(0.1f), kNaN, 3.0});
  ExpectSame(Values(w, "A", "i32"), {-7, kNaN, 2147483647.0});
  ExpectSame(Values(w, "A", "u32"), {7, kNaN, 4294967295.0});
  // A double has 53 significant bits, so the largest int64 rounds up to 2^63.
  ExpectSame(Values(w, "A", "i64"), {9223372036854775807.0, kNaN, -3});
  // The largest uint64 rounds to 2^64. 9007199254740993 is 2^53 + 1, halfway between two doubles,
  // and goes to the even one, 9007199254740992.
  ExpectSame(Values(w, "A", "u64"), {18446744073709551615.0, kNaN, 9007199254740992.0});
  ExpectSame(Values(w, "A", "d"), {123.45, kNaN, -11805916207174113034.24});
  // Blanks around a number are ignored, but a comma makes the text unreadable: "1,5" becomes NaN,
  // neither 1.5 nor 15.
  ExpectSame(Values(w, "A", "u"), {-2500, kNaN, kNaN});
  // Arrow keeps a view of up to 12 bytes inside the view itself and longer text in a data buffer.
  // "Infinity" takes the first way and the padded 1e-42 the second.
  ExpectSame(Values(w, "A", "vu"), {kInf, kNaN, 1e-42});
}

// Text that is no number yields NaN instead of an error, so a caller cannot tell "abc" from "NaN".
// The accepted spellings are narrow: "infinity" passes in any letter case, while "inf",
// hexadecimal, currency signs and digit grouping do not. A number too large for a double, such as
// 1e400, becomes an infinity of its sign.
TEST(ArrowImport, NumberText) {
  struct Case {
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {"", kNaN},        {"   ", kNaN},       {"abc", kNaN},       {"1,5", kNaN},     {"1 000", kNaN},
      {"$5", kNaN},      {"(5)", kNaN},      {"0x10", kNaN},      {"1e", kNaN},      {"--1", kNaN},
      {"inf", kNaN},     {"+5", 5},          {" -2.5e3\t", -2500}, {".5", 0.5},       {"5.", 5},
      {"1E+3", 1000},    {"NaN", kNaN},      {"infinity", kInf},  {"-INFINITY", -kInf}, {"1e400", kInf},
      {"-1e400", -kInf}, {"0.1", 0.1},
  };
  for (const Case& c : cases) {
    double v = ArrowSessionRunner::ParseDoubleOrNaN(c.text);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(v)) << c.text;
    else
      EXPECT_EQ(v, c.expected) << c.text;
  }
}

// Imports each date as a one-row batch four times: with the contract flag off and on, and with the
// instrument as plain utf8 and as a string view.
TEST(ArrowImport, EveryDateTypeAndInstrumentType) {
  struct Case {
    TestArray dates;
    DateTime expected;
  };
  // A column's time zone does not shift the result: the stored count is taken as UTC, so "+08:00"
  // and "UTC" give the same clock time. Units finer than a millisecond are cut toward zero to
  // whole milliseconds: 1700000000123456 us keeps .123, and -1500 us becomes -1 ms, hence
  // 23:59:59.999 and not .998. The second-based and day-based extremes are the first and last
  // dates that can be held.
  const Case cases[] = {
      {Timestamp("dt", 's', "Asia/Shanghai", {0}), At(1970, 1, 1)},
      {Timestamp("dt", 'm', "", {1700000000123}), At(2023, 11, 14, 22, 13, 20, 1230000)},
      {Timestamp("dt", 'u', "UTC", {1700000000123456}), At(2023, 11, 14, 22, 13, 20, 1230000)},
      {Timestamp("dt", 'n', "+08:00", {1700000000123456789}), At(2023, 11, 14, 22, 13, 20, 1230000)},
      {Timestamp("dt", 'u', "", {-1500}), At(1969, 12, 31, 23, 59, 59, 9990000)},
      {Timestamp("dt", 's', "", {-62135596800}), At(1, 1, 1)},
      {Timestamp("dt", 's', "", {253402300799}), At(9999, 12, 31, 23, 59, 59)},
      {Date32("dt", {19724}), At(2024, 1, 2)},
      {Date32("dt", {-719162}), At(1, 1, 1)},
      {Date64("dt", {86400000}), At(1970, 1, 2)},
      {Utf8("dt", {"2024-01-02 09:30:00"}), At(2024, 1, 2, 9, 30)},
      {StringView("dt", {"20240102"}), At(2024, 1, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dates.format);
    for (bool contract : {false, true}) {
      for (int kind = 0; kind < 2; ++kind) {
        // The longer name exceeds the 12 bytes a view can hold inline, so this variant also reads
        // instrument text from a data buffer.
        TestArray symbols = kind == 0 ? Utf8("symbol", {"A"}) : StringView("symbol", {"A long instrument name"});
        ImportOptions o;
        o.contract = contract;
        ImportedWorkspace w = Import(TestStream::Of({Batch({symbols, c.dates, Float64("v", {1.0})})}), o);
        // Must stop the test on failure, since DataAt(0) below needs an instrument to be there.
        ASSERT_EQ(w.Workspace->Count(), 1u);
        EXPECT_EQ(w.Workspace->DataAt(0)->Dates()[0], c.expected);
      }
    }
  }
}

// Sets the process's time zone for the life of the object.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may no longer be
  // valid afterwards. tzset makes the C library take up the new zone. The setting belongs to the
  // whole process, so other threads would see it too.
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ is unset again instead of being set to an empty string, which the C library treats
  // differently. tzset is needed here as well, or later tests could keep the temporary zone.
  ~ScopedTimeZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  // Tells a variable that was unset from one that was set but empty; saved_ is empty in both
  // cases.
  bool had_ = false;
};

TEST(ArrowImport, DateTextFormsUnderTwoTimeZones) {
  // The same text has two expected results, one for each process zone. They differ just where the
  // text is taken as local time.
  struct Case {
    const char* text;
    DateTime utcZone;
    DateTime shanghai;
  };
  // An offset is subtracted to reach UTC: 09:30 at +08:00 is 01:30, and at -0130 it is 11:00. In
  // the local forms Shanghai midnight on 2 January is 16:00 UTC the day before. In June 1988 the
  // zone was nine hours ahead, so noon gives 03:00. For 0001-01-01 03:00 the shift would land
  // before year 1, so the text stands unshifted.
  const Case cases[] = {
      // Exact forms: the date-time as written, whatever the zone.
      {"2024-01-02 09:30:00", At(2024, 1, 2, 9, 30), At(2024, 1, 2, 9, 30)},
      {"  2024-01-02   09:30:00 ", At(2024, 1, 2, 9, 30), At(2024, 1, 2, 9, 30)},
      {"2024-01-02T09:30:00", At(2024, 1, 2, 9, 30), At(2024, 1, 2, 9, 30)},
      {"2024-01-02", At(2024, 1, 2), At(2024, 1, 2)},
      {"20240102", At(2024, 1, 2), At(2024, 1, 2)},
      // With an offset or Z: the UTC wall clock.
      {"2024-01-02 09:30:00Z", At(2024, 1, 2, 9, 30), At(2024, 1, 2, 9, 30)},
      {"2024-01-02T09:30:00+08:00", At(2024, 1, 2, 1, 30), At(2024, 1, 2, 1, 30)},
      {"2024-01-02T09:30:00.125-0130", At(2024, 1, 2, 11, 0, 0, 1250000), At(2024, 1, 2, 11, 0, 0, 1250000)},
      // Without: local time of the process, converted to UTC.
      {"2024-01-02 09:30", At(2024, 1, 2, 9, 30), At(2024, 1, 2, 1, 30)},
      {"2024-1-2", At(2024, 1, 2), At(2024, 1, 1, 16)},
      {"2024/01/02 09:30:15.5", At(2024, 1, 2, 9, 30, 15, 5000000), At(2024, 1, 2, 1, 30, 15, 5000000)},
      {"1988-06-01 12:00", At(1988, 6, 1, 12), At(1988, 6, 1, 3)},  // Shanghai kept summer time then
      // Converted out of the range of dates: as written.
      {"0001-01-01 03:00", At(1, 1, 1, 3), At(1, 1, 1, 3)},
  };
  for (const char* zone : {"UTC", "Asia/Shanghai"}) {
    // Lives for one pass of the loop, so the original zone is back before the next one is set.
    ScopedTimeZone tz(zone);
    bool shanghai = std::string(zone) != "UTC";
    for (const Case& c : cases) {
      DateTime expected = shanghai ? c.shanghai : c.utcZone;
      EXPECT_EQ(ArrowSessionRunner::ParseDateTime(c.text), expected) << zone << " " << c.text;
    }
    // The same through a text date column.
    ImportedWorkspace w = Import(TestStream::Of(
        {Batch({Utf8("symbol", {"A"}), Utf8("dt", {"2024-01-02 09:30"}), Float64("v", {1.0})})}));
    // The column has to follow the local-time rule too: 09:30 in Shanghai is stored as 01:30 UTC.
    EXPECT_EQ(w.Workspace->DataAt(0)->Dates()[0], shanghai ? At(2024, 1, 2, 1, 30) : At(2024, 1, 2, 9, 30));
  }
  // Covers blank text, days and hours that do not exist, a dangling T and an offset beyond a day.
  // The message quotes the text as given, so three blanks appear as three blanks.
  for (const char* bad : {"", "   ", "2024-02-30", "2024-13-01 00:00:00", "yesterday", "2024-01-02 25:00",
                          "2024-01-02T", "2024-01-02 09:30 +25:00", "99999999"}) {
    SCOPED_TRACE(bad);
    ExpectError([&] { ArrowSessionRunner::ParseDateTime(bad); }, ErrorKind::Format,
                std::string("The text '") + bad + "' is not a recognised date and time.");
  }
}

// Goes just past the limits that EveryDateTypeAndInstrumentType accepts: 253402300799 s is still
// valid and 253402300800 s is not, and day -719162 is valid where -719163 is not. The int64
// extremes must be refused too, not wrapped round by a change of unit. The message carries the raw
// value from the column, and its parameter name tells the unit.
TEST(ArrowImport, DatesOutOfRange) {
  struct Case {
    TestArray dates;
    const char* message;
  };
  const Case cases[] = {
      {Timestamp("dt", 's', "", {253402300800}),
       "Value 253402300800 is outside the range of supported dates. (Parameter 'seconds')"},
      {Timestamp("dt", 's', "", {std::numeric_limits<int64_t>::min()}),
       "Value -9223372036854775808 is outside the range of supported dates. (Parameter 'seconds')"},
      {Timestamp("dt", 'm', "", {-62135596800001}),
       "Value -62135596800001 is outside the range of supported dates. (Parameter 'milliseconds')"},
      {Timestamp("dt", 'u', "", {std::numeric_limits<int64_t>::max()}),
       "Value 9223372036854775807 is outside the range of supported dates. (Parameter 'microseconds')"},
      {Date32("dt", {3652059}), "Value 3652059 is outside the range of supported dates. (Parameter 'days')"},
      {Date32("dt", {-719163}), "Value -719163 is outside the range of supported dates. (Parameter 'days')"},
      {Date64("dt", {-62135596800001}),
       "Value -62135596800001 is outside the range of supported dates. (Parameter 'milliseconds')"},
  };
  for (const Case& c : cases) {
    for (bool contract : {false, true}) {
      ImportOptions o;
      o.contract = contract;
      TestStream t = TestStream::Of({Batch({Utf8("symbol", {"A"}), c.dates, Float64("v", {1.0})})});
      ExpectError([&] { Import(t, o); }, ErrorKind::ArgumentOutOfRange, c.message);
    }
  }
}

// Pins the exact error for columns that are missing, of a wrong type, blank, null or ambiguous,
// and which error wins when a batch has several.
TEST(ArrowImport, ColumnMessages) {
  // Puts the instrument first and the date second, followed by the value columns. Cases that leave
  // out an index column call Batch directly.
  auto batch = [](TestArray symbol, TestArray date, std::vector<TestArray> values) {
    std::vector<TestArray> cols{std::move(symbol), std::move(date)};
    for (auto& v : values) cols.push_back(std::move(v));
    return Batch(std::move(cols));
  };
  struct Case {
    const char* what;
    TestStream stream;
    ImportOptions options;
    ErrorKind kind;
    const char* message;
  };
  // Spelled differently from the columns "code" and "tradedate" in the cases below, so these work
  // only if names are matched without regard to case.
  ImportOptions custom;
  custom.date = "TradeDate";
  custom.instrument = "Code";
  // The column's own format is int32, a type accepted for values. The attached dictionary is what
  // makes it a DictionaryArray and gets it refused.
  TestArray dict = Int32("cat", {0});
  dict.dictionary = std::make_shared<TestArray>(Utf8("", {"x"}));
  // Only the format is changed to large utf8; the buffers still have the 32-bit offsets of utf8.
  // The column therefore suits a case that is refused by type, not one that reads its text.
  TestArray large = Utf8("big", {"1"});
  large.format = "U";
  // A type error names the column as configured ("Code" for a column "code"), while a name clash
  // quotes the stream's spelling ("Symbol"). Null dates are numbered across batches: one row in
  // the first batch plus index 1 in the second gives row 2. Types are judged as rows are read, so
  // an empty batch hides a wrong type, but a missing column is reported even then.
  const Case cases[] = {
      {"date column missing", TestStream::Of({Batch({Utf8("symbol", {"A"}), Float64("v", {1.0})})}), {},
       ErrorKind::InvalidData, "Arrow column dt not found."},
      {"instrument column missing", TestStream::Of({Batch({Date32("dt", {1}), Float64("v", {1.0})})}), {},
       ErrorKind::InvalidData, "Arrow column symbol not found."},
      {"configured names", TestStream::Of({batch(Utf8("code", {"A"}), Date32("tradedate", {1}), {})}), custom,
       ErrorKind::InvalidData, "Input Arrow stream must contain at least one numeric field besides index columns."},
      {"instrument type", TestStream::Of({batch(Int64("symbol", {1}), Date32("dt", {1}), {Float64("v", {1.0})})}), {},
       ErrorKind::InvalidData, "Column symbol expects string, got Int64Array"},
      {"instrument type, configured name",
       TestStream::Of({batch(Float64("code", {1.0}), Date32("TRADEDATE", {1}), {Float64("v", {1.0})})}), custom,
       ErrorKind::InvalidData, "Column Code expects string, got DoubleArray"},
      {"date type", TestStream::Of({batch(Utf8("symbol", {"A"}), Float64("dt", {1.0}), {Float64("v", {1.0})})}), {},
       ErrorKind::InvalidData, "Column dt expects datetime-like values, got DoubleArray"},
      {"date type: large string",
       TestStream::Of({batch(Utf8("symbol", {"A"}), large, {Float64("v", {1.0})})}), [] {
         // Names the large string column as the date, so that it meets the date check and not the
         // one for values.
         ImportOptions o;
         o.date = "big";
         return o;
       }(),
       ErrorKind::InvalidData, "Column big expects datetime-like values, got LargeStringArray"},
      {"value type int16", TestStream::Of({batch(Utf8("symbol", {"A"}), Date32("dt", {1}), {Int16("vol", {1})})}), {},
       ErrorKind::InvalidData, "Column vol expects numeric, got Int16Array"},
      {"value type bool", TestStream::Of({batch(Utf8("symbol", {"A"}), Date32("dt", {1}), {Boolean("flag", {true})})}),
       {}, ErrorKind::InvalidData, "Column flag expects numeric, got BooleanArray"},
      {"value type timestamp",
       TestStream::Of({batch(Utf8("symbol", {"A"}), Date32("dt", {1}), {Timestamp("t", 's', "", {1})})}), {},
       ErrorKind::InvalidData, "Column t expects numeric, got TimestampArray"},
      {"value type dictionary", TestStream::Of({batch(Utf8("symbol", {"A"}), Date32("dt", {1}), {dict})}), {},
       ErrorKind::InvalidData, "Column cat expects numeric, got DictionaryArray"},
      {"empty symbol", TestStream::Of({batch(Utf8("symbol", {"A", "  "}), Date32("dt", {1, 2}), {Float64("v", {1.0, 2.0})})}),
       {}, ErrorKind::InvalidData, "Column symbol contains empty symbol."},
      {"null symbol", TestStream::Of({batch(Utf8("symbol", {std::nullopt}), Date32("dt", {1}), {Float64("v", {1.0})})}),
       {}, ErrorKind::InvalidData, "Column symbol contains empty symbol."},
      {"null symbol, contract",
       TestStream::Of({batch(StringView("symbol", {std::nullopt}), Date32("dt", {1}), {Float64("v", {1.0})})}),
       [] {
         ImportOptions o;
         o.contract = true;
         return o;
       }(),
       ErrorKind::InvalidData, "Column symbol contains empty symbol."},
      // Rows are read in order, the instrument before the date before the values.
      {"empty symbol before a refused value column",
       TestStream::Of({batch(Utf8("symbol", {""}), Date32("dt", {1}), {Int16("vol", {1})})}), {},
       ErrorKind::InvalidData, "Column symbol contains empty symbol."},
      {"empty symbol before a refused date column",
       TestStream::Of({batch(Utf8("symbol", {""}), Float64("dt", {1}), {Float64("v", {1.0})})}), {},
       ErrorKind::InvalidData, "Column symbol contains empty symbol."},
      {"refused value column before a later empty symbol",
       TestStream::Of({batch(Utf8("symbol", {"A", ""}), Date32("dt", {1, 2}), {Int16("vol", {1, 2})})}), {},
       ErrorKind::InvalidData, "Column vol expects numeric, got Int16Array"},
      {"bad date before a refused value column",
       TestStream::Of({batch(Utf8("symbol", {"A"}), Utf8("dt", {"nope"}), {Int16("vol", {1})})}), {},
       ErrorKind::Format, "The text 'nope' is not a recognised date and time."},
      {"null date", TestStream::Of({Batch({Utf8("symbol", {"A"}), Date32("dt", {1}), Float64("v", {1.0})}),
                                    batch(Utf8("symbol", {"A", "B"}), Timestamp("dt", 's', "", {1, std::nullopt}),
                                          {Float64("v", {1.0, 2.0})})}),
       {}, ErrorKind::InvalidData, "Column dt contains a null date at row 2."},
      {"null date text", TestStream::Of({batch(Utf8("symbol", {"A"}), Utf8("dt", {std::nullopt}), {Float64("v", {1.0})})}),
       {}, ErrorKind::InvalidData, "Column dt contains a null date at row 0."},
      {"empty date text", TestStream::Of({batch(Utf8("symbol", {"A"}), Utf8("dt", {""}), {Float64("v", {1.0})})}), {},
       ErrorKind::Format, "The text '' is not a recognised date and time."},
      {"no batch", TestStream::Of({}), {}, ErrorKind::InvalidData, "Input Arrow stream did not contain any rows."},
      {"empty batches", TestStream::Of({batch(Utf8("symbol", {}), Date32("dt", {}), {Float64("v", {})}),
                                        batch(Utf8("symbol", {}), Date32("dt", {}), {Float64("v", {})})}),
       {}, ErrorKind::InvalidData, "Input Arrow stream did not contain any rows."},
      {"empty batches look columns up", TestStream::Of({Batch({Utf8("symbol", {}), Float64("v", {})})}), {},
       ErrorKind::InvalidData, "Arrow column dt not found."},
      {"refused types in empty batches go unnoticed",
       TestStream::Of({batch(Int64("symbol", {}), Date32("dt", {}), {Int16("v", {})})}), {}, ErrorKind::InvalidData,
       "Input Arrow stream did not contain any rows."},
      // Names that cannot be told apart.
      {"value columns equal ignoring case",
       TestStream::Of({batch(Utf8("symbol", {"A"}), Date32("dt", {1}), {Float64("Close", {1.0}), Float64("close", {2.0})})}),
       {}, ErrorKind::InvalidData, "Columns Close and close have the same field name ignoring case."},
      {"value columns equal after the dollar sign",
       TestStream::Of({batch(Utf8("symbol", {"A"}), Date32("dt", {1}), {Float64("close", {1.0}), Float64(" $$CLOSE", {2.0})})}),
       {}, ErrorKind::InvalidData, "Columns close and  $$CLOSE have the same field name ignoring case."},
      {"value column equal to the date column",
       TestStream::Of({batch(Utf8("symbol", {"A"}), Date32("dt", {1}), {Float64("v", {1.0}), Float64("DT", {2.0})})}), {},
       ErrorKind::InvalidData, "Columns dt and DT have the same name ignoring case."},
      {"value column equal to the instrument column",
       TestStream::Of({batch(Utf8("Symbol", {"A"}), Date32("dt", {1}), {Float64("SYMBOL", {1.0})})}), {},
       ErrorKind::InvalidData, "Columns Symbol and SYMBOL have the same name ignoring case."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Import frees a stream that the library left behind, so this run proves the error but not who
    // did the release. The direct call below settles that.
    ExpectError([&] { Import(c.stream, c.options); }, c.kind, c.message);
    // Whatever failed after the take-over, the library released the stream once and every batch it got.
    ArrowArrayStream s{};
    c.stream.Export(&s);
    // The error was checked in the first run, so here it is dropped and only the state of the
    // stream matters.
    try {
      ArrowSessionRunner::ImportWorkspace(&s, c.options.date, c.options.instrument, c.options.mode, c.options.contract);
    } catch (const FactorError&) {
    }
    EXPECT_EQ(s.release, nullptr);
    // The counters add up over both exports of the same TestStream, one release for each run.
    EXPECT_EQ(c.stream.counters->streamReleases, 2);
    // How many batches were handed out depends on where the case failed, and is zero for the
    // stream without batches, so the two counts are compared with each other.
    EXPECT_EQ(c.stream.counters->arrayReleases, c.stream.counters->arraysExported);
  }
}

// Follows ownership through a failure while batches are read, a failure while the schema is read,
// and a success. In the second the stream stays with the caller; in the other two the library
// takes it.
TEST(ArrowImport, StreamErrorsAndOwnership) {
  TestArray b = Batch({Utf8("symbol", {"A"}), Date32("dt", {1}), Float64("v", {1.0})});
  {
    TestStream t = TestStream::Of({b, b});
    // The index counts from zero: the first batch is delivered and the second call fails. That is
    // why exactly one batch is expected to be released below.
    t.failNextAt = 1;
    t.failText = "disk gone";
    ExpectError([&] { Import(t); }, ErrorKind::InvalidOperation, "disk gone");
    EXPECT_EQ(t.counters->streamReleases, 1);
    EXPECT_EQ(t.counters->arrayReleases, 1);
  }
  {
    TestStream t = TestStream::Of({b});
    t.failNextAt = 0;
    // No failText is set here, so the message has to fall back on the numeric code.
    t.failCode = 12;
    ExpectError([&] { Import(t); }, ErrorKind::InvalidOperation, "Input Arrow stream get_next failed with error code 12.");
  }
  {
    // Refused before the take-over: the caller keeps the stream.
    TestStream t = TestStream::Of({b});
    t.failSchemaCode = 3;
    t.failText = "no schema";
    ArrowArrayStream s{};
    t.Export(&s);
    // Calls the library directly because Import would release the stream itself and hide that it
    // was left untouched.
    ExpectError([&] { ArrowSessionRunner::ImportWorkspace(&s, "dt", "symbol", FactorPanelAlignmentMode::Jagged, false); },
                ErrorKind::InvalidOperation, "no schema");
    EXPECT_NE(s.release, nullptr);
    EXPECT_EQ(t.counters->streamReleases, 0);
    // The refused stream still belongs to this test and would leak without this call.
    s.release(&s);
  }
  {
    TestStream t = TestStream::Of({b, b});
    ArrowArrayStream s{};
    t.Export(&s);
    // The returned workspace is dropped at the end of this statement, so the counts below are
    // taken after the import's result is gone.
    ArrowSessionRunner::ImportWorkspace(&s, "dt", "symbol", FactorPanelAlignmentMode::Jagged, false);
    EXPECT_EQ(s.release, nullptr);
    EXPECT_EQ(t.counters->streamReleases, 1);
    EXPECT_EQ(t.counters->schemaReleases, 1);
    EXPECT_EQ(t.counters->arraysExported, 2);
    EXPECT_EQ(t.counters->arrayReleases, 2);
  }
}

// Damages a well-formed batch as it is exported and expects InvalidData with the column and the
// reason, instead of a read outside the buffers.
TEST(ArrowImport, MalformedBatchesAreInvalidData) {
  // Builds a new batch on each call, because some cases write straight into its buffers and that
  // damage must not reach the next case.
  auto good = [] {
    return Batch({Utf8("symbol", {"A", "B"}), StringView("dt", {"2024-01-02 00:00:00", "2024-01-03 00:00:00"}),
                  Float64("v", {1.0, 2.0}), Int32("extra", {1, 2})});
  };
  struct Case {
    const char* what;
    std::function<void(ArrowArray*)> corrupt;
    const char* message;
  };
  // With "A" and "B" the offsets are 0, 1, 2. Setting the middle one to 99 makes row 1 run from 99
  // back to 2, so the fall is reported there. A batch offset of 1 with 2 rows asks the columns for
  // 3 elements when they hold 2. The row limit has to be tested before the column lengths, or 2^31
  // rows would be reported as a short column.
  const Case cases[] = {
      {"symbol offsets past each other",
       [](ArrowArray* a) { const_cast<int32_t*>(static_cast<const int32_t*>(a->children[0]->buffers[1]))[1] = 99; },
       "Arrow column symbol is malformed: offsets decrease at row 1."},
      {"date view in a missing buffer",
       [](ArrowArray* a) {
         // A view takes 16 bytes: length, prefix, buffer index at byte 8, then offset. The
         // 19-character dates are too long to be inline, so the index is in use, and 4 points past
         // the single data buffer.
         uint8_t* v = const_cast<uint8_t*>(static_cast<const uint8_t*>(a->children[1]->buffers[1]));
         int32_t buffer = 4;
         std::memcpy(v + 8, &buffer, 4);
       },
       "Arrow column dt is malformed: string view at row 0 refers to data buffer 4 of 1."},
      {"value column too short", [](ArrowArray* a) { a->children[2]->length = 1; },
       "Arrow column v is malformed: length 1 is less than the batch's offset + length (2)."},
      {"unread column with a wrong buffer count", [](ArrowArray* a) { a->children[3]->n_buffers = 3; },
       "Arrow column extra is malformed: expected 2 buffers, got 3."},
      {"batch child count", [](ArrowArray* a) { a->n_children = 3; },
       "Arrow record batch is malformed: expected 4 columns, got 3."},
      {"batch offset", [](ArrowArray* a) { a->offset = 1; },
       "Arrow column symbol is malformed: length 2 is less than the batch's offset + length (3)."},
      {"values buffer missing", [](ArrowArray* a) { a->children[2]->buffers[1] = nullptr; },
       "Arrow column v is malformed: the values buffer is missing."},
      {"too many rows", [](ArrowArray* a) { a->length = int64_t{1} << 31; },
       "Input Arrow stream holds more than 2147483647 rows."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestStream t = TestStream::Of({good()});
    t.mutate = c.corrupt;
    ExpectError([&] { Import(t); }, ErrorKind::InvalidData, c.message);
    EXPECT_EQ(t.counters->streamReleases, 1);
    // A batch that is refused must still be released, exactly once.
    EXPECT_EQ(t.counters->arrayReleases, 1);
  }
  {
    // A second batch that would carry the panel past the int32 row range.
    TestStream t = TestStream::Of({good(), good()});
    // Counts deliveries, so that the first batch passes unchanged. The second claims 2147483646
    // rows, which is within the limit alone; with the 2 rows before it the total is 2147483648,
    // one too many. Only a running total can catch this.
    int calls = 0;
    t.mutate = [&calls](ArrowArray* a) {
      if (calls++ == 1) a->length = std::numeric_limits<int32_t>::max() - 1;
    };
    ExpectError([&] { Import(t); }, ErrorKind::InvalidData, "Input Arrow stream holds more than 2147483647 rows.");
  }
  {
    // A null row of the top-level struct.
    TestStream t = TestStream::Of({good()});
    // Validity bits start at the lowest, so 0x2 marks row 0 null and row 1 valid. The array is
    // static so that it outlives the export and the lambda can use it without a capture.
    static const uint8_t kBits[1] = {0x2};
    t.mutate = [](ArrowArray* a) {
      a->buffers[0] = kBits;
      a->null_count = 1;
    };
    ExpectError([&] { Import(t); }, ErrorKind::InvalidData, "Arrow record batch is malformed: row 0 is null.");
  }
}

// " AAPL ", "aapl" and "AAPL" must end up as one instrument with three rows. Lookups ignore case
// as well: "aapl" finds AAPL and "MSFT" finds msft.
TEST(ArrowImport, InstrumentNamesTrimmedAndFoldedOnBothPaths) {
  for (bool contract : {false, true}) {
    ImportOptions o;
    o.contract = contract;
    ImportedWorkspace w = Import(TestStream::Of({Batch({Utf8("symbol", {" AAPL ", "aapl", "AAPL", "msft"}),
                                                        Date32("dt", {1, 2, 3, 1}),
                                                        Float64("v", {1.0, 2.0, 3.0, 4.0})})}),
                                 o);
    ASSERT_EQ(w.Workspace->Count(), 2u);
    EXPECT_EQ(w.Workspace->InstrumentAt(0), "AAPL");
    EXPECT_EQ(*w.Workspace->DataAt(0)->Instrument(), "AAPL");
    ExpectSame(Values(w, "aapl", "v"), {1, 2, 3});
    ExpectSame(Values(w, "MSFT", "v"), {4});
  }
}

// B gets its first row from batch one and two more from batch two, with C in between, and must
// still read 10, 20, 30. The second field, w, shows that values of different columns stay on the
// same row.
TEST(ArrowImport, InterleavedInstrumentsAcrossBatches) {
  // Runs of one instrument, interrupted and resumed, within and across batches.
  TestStream t = TestStream::Of(
      {Batch({Utf8("symbol", {"A", "A", "B", "A"}), Date32("dt", {1, 2, 1, 3}), Float64("v", {1, 2, 10, 3}),
              Int64("w", {1, 2, 3, 4})}),
       Batch({Utf8("symbol", {"B", "C", "B"}), Date32("dt", {2, 1, 3}), Float64("v", {20, 100, 30}), Int64("w", {5, 6, 7})})});
  ImportedWorkspace w = Import(t);
  ExpectSame(Values(w, "A", "v"), {1, 2, 3});
  ExpectSame(Values(w, "B", "v"), {10, 20, 30});
  ExpectSame(Values(w, "C", "v"), {100});
  ExpectSame(Values(w, "B", "w"), {3, 5, 7});
}

// Gives each column its own offset and length and then slices the batch as well, so that an import
// which ignores either level picks up wrong elements.
TEST(ArrowImport, SlicedColumnsAndBatches) {
  TestArray s = Utf8("symbol", {"x", "A", "A", "B"});
  s.offset = 1;
  s.length = 3;
  TestArray d = Date32("dt", {0, 0, 5, 6, 7});
  d.offset = 1;
  d.length = 4;
  TestArray v = Float64("v", {0, 0, 1.5, 2.5, 3.5});
  v.offset = 2;
  v.length = 3;
  TestArray b = Batch({s, d, v});
  // The batch offset is added to each column's own: 1 + 1 = 2 for symbol and dt, 1 + 2 = 3 for v.
  // The two rows are then A on day 5 with 2.5 and B on day 6 with 3.5. The columns may be longer
  // than offset + length, here 3, as dt is with 4.
  b.offset = 1;
  b.length = 2;
  ImportedWorkspace w = Import(TestStream::Of({b}));
  // Row 0 is element 2 of symbol and dt, element 3 of v.
  ASSERT_EQ(w.Workspace->Count(), 2u);
  ExpectSame(Values(w, "A", "v"), {2.5});
  ExpectSame(Values(w, "B", "v"), {3.5});
  EXPECT_EQ(w.Workspace->Get("A")->Dates()[0], ArrowSessionRunner::ReadDateTimeFromDate32(5));
}

}  // namespace
}  // namespace vantor
