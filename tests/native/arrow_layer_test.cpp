/*
 * Exercises the Arrow layer from single format strings up to whole streams. Inputs are described
 * as TestArray values, exported into the C structures ArrowSchema, ArrowArray and
 * ArrowArrayStream, then handed to the import, validation, reader and stream code. A fault is
 * planted either in the description before export or in the exported structure afterwards, and
 * ExpectError is given the error kind and the message text. For streams, the release callbacks,
 * counters and a destroyed flag show who owns a structure at each moment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "arrow_test_stream.h"
#include "native/arrow/arrow_array_view.h"
#include "native/arrow/arrow_builders.h"
#include "native/arrow/arrow_format.h"
#include "native/arrow/arrow_result_stream.h"
#include "native/arrow/arrow_stream_reader.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::ExpectError;
using namespace vantor::testing;

struct FormatCase {
  const char* format;
  ArrowTypeId id;
  const char* className;
};

TEST(ArrowFormat, ParsesEveryFormatAndNamesItsClass) {
  const FormatCase cases[] = {
      {"n", ArrowTypeId::Null, "NullArray"},
      {"b", ArrowTypeId::Boolean, "BooleanArray"},
      {"c", ArrowTypeId::Int8, "Int8Array"},
      {"C", ArrowTypeId::UInt8, "UInt8Array"},
      {"s", ArrowTypeId::Int16, "Int16Array"},
      {"S", ArrowTypeId::UInt16, "UInt16Array"},
      {"i", ArrowTypeId::Int32, "Int32Array"},
      {"I", ArrowTypeId::UInt32, "UInt32Array"},
      {"l", ArrowTypeId::Int64, "Int64Array"},
      {"L", ArrowTypeId::UInt64, "UInt64Array"},
      {"e", ArrowTypeId::HalfFloat, "HalfFloatArray"},
      {"f", ArrowTypeId::Float, "FloatArray"},
      {"g", ArrowTypeId::Double, "DoubleArray"},
      {"z", ArrowTypeId::Binary, "BinaryArray"},
      {"Z", ArrowTypeId::LargeBinary, "LargeBinaryArray"},
      {"vz", ArrowTypeId::BinaryView, "BinaryViewArray"},
      {"u", ArrowTypeId::String, "StringArray"},
      {"U", ArrowTypeId::LargeString, "LargeStringArray"},
      {"vu", ArrowTypeId::StringView, "StringViewArray"},
      {"w:16", ArrowTypeId::FixedSizeBinary, "FixedSizeBinaryArray"},
      {"d:9,2,32", ArrowTypeId::Decimal32, "Decimal32Array"},
      {"d:18,2,64", ArrowTypeId::Decimal64, "Decimal64Array"},
      {"d:38,10", ArrowTypeId::Decimal128, "Decimal128Array"},
      {"d:20,-3,128", ArrowTypeId::Decimal128, "Decimal128Array"},
      {"d:40,2,256", ArrowTypeId::Decimal256, "Decimal256Array"},
      {"tdD", ArrowTypeId::Date32, "Date32Array"},
      {"tdm", ArrowTypeId::Date64, "Date64Array"},
      {"tts", ArrowTypeId::Time32, "Time32Array"},
      {"ttn", ArrowTypeId::Time64, "Time64Array"},
      {"tsn:", ArrowTypeId::Timestamp, "TimestampArray"},
      {"tss:Asia/Shanghai", ArrowTypeId::Timestamp, "TimestampArray"},
      {"tDu", ArrowTypeId::Duration, "DurationArray"},
      {"tiM", ArrowTypeId::IntervalYearMonth, "YearMonthIntervalArray"},
      {"tiD", ArrowTypeId::IntervalDayTime, "DayTimeIntervalArray"},
      {"tin", ArrowTypeId::IntervalMonthDayNano, "MonthDayNanosecondIntervalArray"},
      {"+l", ArrowTypeId::List, "ListArray"},
      {"+L", ArrowTypeId::LargeList, "LargeListArray"},
      {"+vl", ArrowTypeId::ListView, "ListViewArray"},
      {"+vL", ArrowTypeId::LargeListView, "LargeListViewArray"},
      {"+w:3", ArrowTypeId::FixedSizeList, "FixedSizeListArray"},
      {"+s", ArrowTypeId::Struct, "StructArray"},
      {"+m", ArrowTypeId::Map, "MapArray"},
      {"+ud:0,1", ArrowTypeId::DenseUnion, "DenseUnionArray"},
      {"+us:5", ArrowTypeId::SparseUnion, "SparseUnionArray"},
      {"+r", ArrowTypeId::RunEndEncoded, "RunEndEncodedArray"},
  };
  // A new type and error string for each format, so that nothing left by an earlier parse can make
  // a later one pass.
  for (const auto& c : cases) {
    ArrowType t;
    std::string error;
    ASSERT_TRUE(ParseArrowFormat(c.format, t, error)) << c.format << ": " << error;
    EXPECT_EQ(t.id, c.id) << c.format;
    EXPECT_STREQ(ArrowClassName(t), c.className) << c.format;
  }
  // The table compares only id and class name, so parsed parameters are checked here. In
  // "tsu:+08:00" the third letter gives the unit, and the time zone is everything after the first
  // colon, including the colon inside the zone itself.
  ArrowType t;
  std::string error;
  ASSERT_TRUE(ParseArrowFormat("tsu:+08:00", t, error));
  EXPECT_EQ(t.unit, ArrowTimeUnit::Micro);
  EXPECT_EQ(t.timezone, "+08:00");
  // The same ArrowType is reused after the timestamp, so precision and scale must come from this
  // parse. With no third number the width is 128 bits, as the table's "d:38,10" shows, and a
  // negative scale is legal.
  ASSERT_TRUE(ParseArrowFormat("d:20,-3", t, error));
  EXPECT_EQ(t.precision, 20);
  EXPECT_EQ(t.scale, -3);
}

TEST(ArrowFormat, RefusesTextsThatAreNoFormat) {
  // Several texts are near misses of accepted ones: "tsn" lacks the colon that "tsn:" has,
  // "d:39,1" asks for one digit more than the accepted 38, and "+ud:1," ends in a comma with no
  // number after it.
  for (const char* f : {"", "x", "uu", "d:", "d:10", "d:0,1", "d:39,1", "d:10,2,100", "d:a,b", "w:", "w:-1",
                        "ts", "tsx:", "tsn", "+w:", "+ud:1,", "+us:300", "tdx", "ttx"}) {
    ArrowType t;
    std::string error;
    EXPECT_FALSE(ParseArrowFormat(f, t, error)) << f;
    // A refusal has to explain itself, because the schema import puts this kind of text into its
    // own message.
    EXPECT_FALSE(error.empty()) << f;
  }
}

TEST(ArrowFormat, SchemaImportChecksChildrenAndDictionaries) {
  // Exports the description, imports it and releases the schema on both paths, since
  // ImportArrowSchema leaves it with the caller even when it throws. The returned type is used
  // after that release, so it must not point into the schema.
  auto import = [](const TestArray& t) {
    ArrowSchema s;
    detail::ExportSchema(t, &s, nullptr);
    try {
      ArrowType type = ImportArrowSchema(s);
      s.release(&s);
      return type;
    } catch (...) {
      s.release(&s);
      throw;
    }
  };
  // A list type takes its element type from exactly one child, and this description has none. The
  // message names the field inside the batch, not the enclosing struct.
  TestArray list;
  list.format = "+l";
  list.name = "xs";
  ExpectError([&] { import(Batch({list})); }, ErrorKind::InvalidData,
              "Arrow schema field xs cannot be imported: the type needs 1 children, got 0.");
  TestArray bad;
  bad.format = "q";
  bad.name = "weird";
  ExpectError([&] { import(Batch({bad})); }, ErrorKind::InvalidData,
              "Arrow schema field weird cannot be imported: unknown format 'q'.");
  // A dictionary-encoded field carries the format of its indices, here int32, and the value type
  // hangs off the dictionary pointer. The import must therefore report Dictionary and not Int32.
  TestArray dict = Int32("cat", {});
  dict.dictionary = std::make_shared<TestArray>(Utf8("", {}));
  ArrowType t = import(Batch({dict}));
  EXPECT_EQ(t.children[0].id, ArrowTypeId::Dictionary);
  EXPECT_STREQ(ArrowClassName(t.children[0]), "DictionaryArray");
  // Indices select dictionary entries by position, so a floating-point index format is refused
  // even though the format is valid for a plain column.
  TestArray floatDict = Float64("cat", {});
  floatDict.dictionary = std::make_shared<TestArray>(Utf8("", {}));
  ExpectError([&] { import(Batch({floatDict})); }, ErrorKind::InvalidData,
              "Arrow schema field cat cannot be imported: dictionary index type must be an integer.");
}

// Imports a one-batch stream's schema and validates its batch, so that each malformed layout can be
// checked for its message.
class ValidateFixture {
 public:
  // For a batch that matches its own schema: the one description serves as layout and as data.
  explicit ValidateFixture(TestArray batch) : ValidateFixture(batch, batch) {}
  // The schema comes from `layout`, the array from `batch`.
  ValidateFixture(const TestArray& layout, TestArray batch) : batch_(std::move(batch)) {
    // The schema structure is needed only during the import; schema_ stands on its own once s has
    // been released.
    ArrowSchema s;
    detail::ExportSchema(layout, &s, nullptr);
    schema_ = ImportArrowSchema(s);
    s.release(&s);
    // Exports from the member, because the parameter has already been moved from.
    detail::ExportArray(batch_, &array_, nullptr);
  }
  ~ValidateFixture() {
    // A null release callback marks an ArrowArray as already released, so calling it without this
    // check would crash.
    if (array_.release) array_.release(&array_);
  }
  // Gives tests the live structure, so they can alter its fields between calls to Column.
  ArrowArray* Array() { return &array_; }
  // Runs both validation stages on every call: first the batch, then the one column. Nothing is
  // cached, so a change made through Array() is seen by the next call, and a fault in either stage
  // leaves here as an exception.
  ArrowArrayView Column(int64_t i) {
    ArrowBatchView b = ValidateBatch(schema_, &array_);
    return ValidateColumn(schema_, b, i, true);
  }

 private:
  // Kept for the fixture's whole lifetime as the description behind array_.
  TestArray batch_;
  ArrowType schema_;
  ArrowArray array_{};
};

// Each case damages one property of a three-row batch with a string column s and a double column
// v. The message has to name the right column and carry the offending number.
TEST(ArrowValidate, ReportsEachMalformedStructure) {
  struct Case {
    const char* what;
    std::function<void(TestArray&)> corrupt;
    const char* message;
  };
  // The order of checks shows in the messages. Neither null count case has a bitmap, yet a count
  // of 9 for 3 rows is reported as out of range, while 1 lies in range and is reported for the
  // absent bitmap.
  const Case cases[] = {
      {"negative length", [](TestArray& b) { b.children[0].length = -1; },
       "Arrow column s is malformed: length is negative (-1)."},
      {"negative offset", [](TestArray& b) { b.children[0].offset = -2; },
       "Arrow column s is malformed: offset is negative (-2)."},
      {"offset+length overflow",
       [](TestArray& b) {
         // The largest int64 plus the length of 3 cannot be represented, so the sum must be tested
         // for overflow before it is compared with anything.
         b.children[0].offset = std::numeric_limits<int64_t>::max();
       },
       "Arrow column s is malformed: offset + length overflows."},
      {"buffer count", [](TestArray& b) { b.children[0].buffers.pop_back(); },
       "Arrow column s is malformed: expected 3 buffers, got 2."},
      {"offsets missing", [](TestArray& b) { b.children[0].buffers[1] = nullptr; },
       "Arrow column s is malformed: the offsets buffer is missing."},
      {"data missing", [](TestArray& b) { b.children[0].buffers[2] = nullptr; },
       "Arrow column s is malformed: the data buffer is missing."},
      {"values missing", [](TestArray& b) { b.children[1].buffers[1] = nullptr; },
       "Arrow column v is malformed: the values buffer is missing."},
      {"null count without bitmap", [](TestArray& b) { b.children[1].nullCount = 1; },
       "Arrow column v is malformed: null count 1 without a validity bitmap."},
      {"null count out of range", [](TestArray& b) { b.children[1].nullCount = 9; },
       "Arrow column v is malformed: null count 9 is out of range."},
      {"child too short", [](TestArray& b) { b.children[1].length = 2; },
       "Arrow column v is malformed: length 2 is less than the batch's offset + length (3)."},
      {"child too short for the batch offset",
       [](TestArray& b) {
         // The batch's own offset applies to its children too: offset 1 plus length 3 needs 4
         // elements, and the child has 3.
         b.offset = 1;
       },
       "Arrow column s is malformed: length 3 is less than the batch's offset + length (4)."},
      {"children count", [](TestArray& b) { b.children[0].children.push_back(Int32("x", {})); },
       "Arrow column s is malformed: expected 0 children, got 1."},
      {"decreasing offsets",
       [](TestArray& b) {
         // Row 1 would run from 3 to 2, a length of -1. The last offset, 5, still fits the data,
         // so looking at the end points alone would miss this.
         std::vector<int32_t> o{0, 3, 2, 5};
         b.children[0].buffers[1] = BytesOf(o);
       },
       "Arrow column s is malformed: offsets decrease at row 1."},
      {"negative first offset",
       [](TestArray& b) {
         std::vector<int32_t> o{-1, 1, 2, 3};
         b.children[0].buffers[1] = BytesOf(o);
       },
       "Arrow column s is malformed: offset at row 0 is negative (-1)."},
      {"invalid utf8",
       [](TestArray& b) {
         // 0xC3 opens a two-byte UTF-8 sequence, but "(" is no continuation byte.
         std::string bad = "ab\xC3(c";
         b.children[0].buffers[2] = MakeBytes(bad.data(), bad.size());
         // Row 1 covers bytes 1 to 3, which hold the broken pair whole, so the fault belongs to
         // that row and not to a sequence cut by a row boundary.
         std::vector<int32_t> o{0, 1, 4, 5};
         b.children[0].buffers[1] = BytesOf(o);
       },
       "Arrow column s is malformed: invalid UTF-8 at row 1."},
      {"dictionary on a plain column",
       [](TestArray& b) { b.children[1].dictionary = std::make_shared<TestArray>(Int32("", {1})); },
       "Arrow column v is malformed: a dictionary is given for a type without one."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestArray clean = Batch({Utf8("s", {"a", "b", "c"}), Float64("v", {1.0, 2.0, 3.0})});
    // The copy can share its byte buffers with clean, as they are held by shared pointers. A case
    // must therefore swap in a new buffer and never write into the existing bytes.
    TestArray batch = clean;
    c.corrupt(batch);
    // The schema comes from the undamaged layout, so an extra child or a stray dictionary becomes
    // a mismatch between array and schema. It also keeps the fixture's construction, which happens
    // outside ExpectError, from throwing.
    ValidateFixture f(clean, batch);
    // The column to validate is read from the expected message, so a new case needs "column v" in
    // its text to reach column 1; otherwise column 0 is checked.
    int64_t column = std::string(c.message).find("column v") != std::string::npos ? 1 : 0;
    ExpectError([&] { f.Column(column); }, ErrorKind::InvalidData, c.message);
  }
}

// Faults are set directly in the exported structure, one at a time, and each is undone before the
// next. If one were left in place, the following check could report it instead.
TEST(ArrowValidate, BatchLevelFaults) {
  {
    TestArray b = Batch({Float64("v", {1.0, 2.0})});
    ValidateFixture f(b);
    ArrowArray* a = f.Array();
    // Validity bits run from the lowest bit up and a set bit means valid, so 0x1 keeps row 0 and
    // clears row 1.
    std::vector<uint8_t> bits{0x1};  // row 1 null
    const void* saved = a->buffers[0];
    a->buffers[0] = bits.data();
    a->null_count = 1;
    ExpectError([&] { f.Column(0); }, ErrorKind::InvalidData, "Arrow record batch is malformed: row 1 is null.");
    // The null count is still 1 here, so taking the bitmap away changes the complaint from a null
    // row to a missing bitmap.
    a->buffers[0] = nullptr;
    ExpectError([&] { f.Column(0); }, ErrorKind::InvalidData,
                "Arrow record batch is malformed: null count 1 without a validity bitmap.");
    a->buffers[0] = saved;
    a->null_count = 0;
    // Only one child pointer exists, so the count has to be compared with the schema before
    // children[1] is ever read.
    a->n_children = 2;
    ExpectError([&] { f.Column(0); }, ErrorKind::InvalidData, "Arrow record batch is malformed: expected 1 columns, got 2.");
    a->n_children = 1;
    a->length = -5;
    ExpectError([&] { f.Column(0); }, ErrorKind::InvalidData, "Arrow record batch is malformed: length is negative (-5).");
    a->length = 2;
    a->n_buffers = 0;
    ExpectError([&] { f.Column(0); }, ErrorKind::InvalidData, "Arrow record batch is malformed: expected 1 buffer, got 0.");
    a->n_buffers = 1;
    ArrowArray* child = a->children[0];
    a->children[0] = nullptr;
    ExpectError([&] { f.Column(0); }, ErrorKind::InvalidData, "Arrow record batch is malformed: column 0 is missing.");
    // Restored before the fixture's destructor calls release, so that the array is released in the
    // shape in which it was exported.
    a->children[0] = child;
  }
  {
    // A validity bitmap that marks every row valid is accepted even with an unknown null count.
    TestArray b = Batch({Float64("v", {1.0, 2.0})});
    // 0x3 sets the bits of both rows. A null count of -1 is Arrow's way of saying that it was not
    // computed, so validation has to look at the bits.
    std::vector<uint8_t> bits{0x3};
    b.buffers[0] = BytesOf(bits);
    b.nullCount = -1;
    ValidateFixture f(b);
    EXPECT_NO_THROW(f.Column(0));
  }
}

// A string view is 16 bytes: a length, then up to 12 bytes of inline text, or for longer text a
// 4-byte prefix, a data buffer index and an offset. Each of these parts can point astray, so each
// is bounded separately.
TEST(ArrowValidate, StringViewBuffersAndBounds) {
  // The three rows cover the three forms: 5 bytes stored inline, 20 bytes kept in a data buffer,
  // and a null.
  auto make = [] {
    return Batch({StringView("s", {std::string("short"), std::string("a string of twenty b"), std::nullopt}, 64)});
  };
  {
    ValidateFixture f(make());
    ArrowArrayView v = f.Column(0);
    ArrowStringViewReader r(v);
    EXPECT_EQ(r.Get(0), "short");
    EXPECT_EQ(r.Get(1), "a string of twenty b");
    EXPECT_FALSE(r.IsValid(2));
    // A null row reads as empty text, so only IsValid tells it from a real empty string.
    EXPECT_EQ(r.Get(2), "");
  }
  struct Case {
    const char* what;
    std::function<void(TestArray&)> corrupt;
    const char* message;
  };
  // Rewrites the view of row 1, which starts at byte 16: length at 0, buffer index at 8, offset at
  // 12 within it. The prefix at bytes 4 to 7 stays as it was.
  auto setView = [](TestArray& b, int32_t len, int32_t buffer, int32_t offset) {
    // Works on a copy of the views and swaps it in, as the buffer may be shared with other
    // descriptions.
    auto views = std::make_shared<std::vector<uint8_t>>(*b.children[0].buffers[1]);
    uint8_t* p = views->data() + 16;
    std::memcpy(p, &len, 4);
    std::memcpy(p + 8, &buffer, 4);
    std::memcpy(p + 12, &offset, 4);
    b.children[0].buffers[1] = views;
  };
  // The array has four buffers: validity, views, one data buffer and, last, the int64 sizes of the
  // data buffers. Hence the minimum of 3 when there is no data buffer, and back() for the sizes.
  // In "past the buffer", offset 1 plus length 20 ends at 21, which the data buffer does not
  // reach.
  const Case cases[] = {
      {"buffer index", [&](TestArray& b) { setView(b, 20, 1, 0); },
       "Arrow column s is malformed: string view at row 1 refers to data buffer 1 of 1."},
      {"negative buffer index", [&](TestArray& b) { setView(b, 20, -1, 0); },
       "Arrow column s is malformed: string view at row 1 refers to data buffer -1 of 1."},
      {"past the buffer", [&](TestArray& b) { setView(b, 20, 0, 1); },
       "Arrow column s is malformed: string view at row 1 reaches outside data buffer 0."},
      {"negative offset", [&](TestArray& b) { setView(b, 20, 0, -1); },
       "Arrow column s is malformed: string view at row 1 reaches outside data buffer 0."},
      {"negative length", [&](TestArray& b) { setView(b, -3, 0, 0); },
       "Arrow column s is malformed: string view at row 1 has a negative length."},
      {"sizes missing", [](TestArray& b) { b.children[0].buffers.back() = nullptr; },
       "Arrow column s is malformed: the variadic buffer sizes are missing."},
      {"too few buffers", [](TestArray& b) { b.children[0].buffers.resize(2); },
       "Arrow column s is malformed: expected at least 3 buffers, got 2."},
      {"negative size",
       [](TestArray& b) {
         std::vector<int64_t> sizes{-1};
         b.children[0].buffers.back() = BytesOf(sizes);
       },
       "Arrow column s is malformed: data buffer 0 has a negative size."},
      {"invalid inline utf8",
       [](TestArray& b) {
         // Byte 5 is the second character of row 0's inline text, after the 4-byte length. 0xFF
         // occurs nowhere in UTF-8, so inline text must be checked as well as text in data
         // buffers.
         auto views = std::make_shared<std::vector<uint8_t>>(*b.children[0].buffers[1]);
         (*views)[5] = 0xFF;
         b.children[0].buffers[1] = views;
       },
       "Arrow column s is malformed: invalid UTF-8 at row 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestArray b = make();
    c.corrupt(b);
    // The damaged batch can supply the schema too, because these cases touch only buffers and
    // leave formats and children alone.
    ValidateFixture f(b);
    ExpectError([&] { f.Column(0); }, ErrorKind::InvalidData, c.message);
  }
}

TEST(ArrowValidate, ReadersHonourOffsetsAndValidity) {
  TestArray s = Utf8("s", {"x", "yy", std::nullopt, "zzz"});
  // The child's own offset drops "x", leaving "yy", null and "zzz"; the batch offset then drops
  // "yy" as well.
  s.offset = 1;
  s.length = 3;
  TestArray v = Float64("v", {0.0, 1.5, std::nullopt, 3.5, 4.5});
  v.offset = 1;
  // Four elements remain where the batch needs only offset 1 plus length 2. A child may be longer
  // than required, and the surplus 4.5 is never a row.
  v.length = 4;
  TestArray b = Batch({s, v});
  b.length = 2;
  b.offset = 1;
  ValidateFixture f(b);
  ArrowUtf8Reader rs(f.Column(0));
  ArrowPrimitiveReader<double> rv(f.Column(1));
  // Row 0 is physical element 2 of each child (child offset 1 plus batch offset 1).
  EXPECT_FALSE(rs.IsValid(0));
  EXPECT_EQ(rs.Get(1), "zzz");
  EXPECT_FALSE(rv.IsValid(0));
  EXPECT_TRUE(rv.IsValid(1));
  EXPECT_EQ(rv.Get(1), 3.5);
}

// The value is the unscaled integer times ten to the power of minus scale, so 12345 at scale 2 is
// 123.45 and 7 at scale -3 is 7000.
TEST(ArrowDecimal, ConvertsToTheNearestDouble) {
  __int128 big = static_cast<__int128>(1) << 100;  // beyond the exact path
  struct Case {
    __int128 unscaled;
    int32_t scale;
    double expected;
  };
  // Above 2^53 doubles are 2 apart, so 2^53 + 1 lies midway and goes down to 2^53, while 2^53 + 3
  // goes up to 2^53 + 4, each time to the even significand. The long values are built as products
  // because C++ has no 128-bit literals. The last two fall outside the range of double: 1e-400
  // becomes zero and 1e400 infinity.
  const Case cases[] = {
      {12345, 2, 123.45},
      {-12345, 2, -123.45},
      {1, 0, 1.0},
      {0, 5, 0.0},
      {7, -3, 7000.0},
      {(static_cast<__int128>(1) << 53) + 1, 0, 9007199254740992.0},  // ties to even
      {(static_cast<__int128>(1) << 53) + 3, 0, 9007199254740996.0},
      {big, 0, std::ldexp(1.0, 100)},
      {big, 30, 1267650600228229401496703205376e-30},
      // 0.1 in 38 digits: the nearest double of the decimal, not of a product of rounded parts.
      {static_cast<__int128>(1000000000000000000ULL) * 100000000000000000ULL + 1, 35, 1.0000000000000000000000000000000001e0},
      {-(static_cast<__int128>(99999999999999999ULL) * 1000000000000000000ULL + 999999999999999999ULL), 33,
       -99.999999999999999999999999999999999},
      {static_cast<__int128>(123456789012345678ULL) * 1000000000000000000ULL + 901234567890123456ULL, 20,
       1234567890123456.78901234567890123456},
      {1, 400, 0.0},
      {1, -400, std::numeric_limits<double>::infinity()},
  };
  // Compared for exact equality, with no tolerance: a conversion that is off by one unit in the
  // last place must fail. The cast is only for the message, as standard streams cannot print
  // __int128.
  for (const Case& c : cases) EXPECT_EQ(Decimal128ToDouble(c.unscaled, c.scale), c.expected) << static_cast<double>(c.unscaled) << " " << c.scale;
}

TEST(ArrowBuilders, BuildOwnedArraysAndStructBatches) {
  ArrowUtf8Builder s;
  s.Append("ab");
  // An empty string adds no bytes but still takes an offset; the offsets become 0, 2, 2, 5.
  s.Append("");
  s.Append("cde");
  ArrowFloat64Builder d;
  d.Append(1.5);
  d.Append(std::nan(""));
  d.Append(-2);
  ArrowInt32Builder i;
  for (int k : {7, 8, 9}) i.Append(k);
  std::vector<ArrowOwnedArray> cols;
  cols.push_back(s.Finish());
  cols.push_back(d.Finish());
  cols.push_back(i.Finish());
  // The columns are moved in, so the batch owns them from here on and releasing it covers all
  // three.
  ArrowOwnedArray batch = MakeStructArray(3, std::move(cols));
  ASSERT_FALSE(batch.IsReleased());
  EXPECT_EQ(batch->n_children, 3);
  // A struct has no values of its own; its single buffer is the validity bitmap.
  EXPECT_EQ(batch->n_buffers, 1);
  const ArrowArray* u = batch->children[0];
  EXPECT_EQ(u->n_buffers, 3);
  const int32_t* off = static_cast<const int32_t*>(u->buffers[1]);
  EXPECT_EQ(off[0], 0);
  EXPECT_EQ(off[3], 5);
  // The data buffer holds the texts end to end without terminators, so the length of 5 has to be
  // given.
  EXPECT_EQ(std::string(static_cast<const char*>(u->buffers[2]), 5), "abcde");
  EXPECT_EQ(static_cast<const double*>(batch->children[1]->buffers[1])[2], -2.0);
  EXPECT_EQ(static_cast<const int32_t*>(batch->children[2]->buffers[1])[1], 8);
  // The pointers u and off point into the batch and must not be used after this.
  batch.Release();
  EXPECT_TRUE(batch.IsReleased());

  // A column of one row in a batch of two: the mismatch is refused when the struct is built,
  // before a consumer could read past the column's end.
  std::vector<ArrowOwnedArray> mismatched;
  ArrowFloat64Builder one;
  one.Append(1);
  mismatched.push_back(one.Finish());
  ExpectError([&] { MakeStructArray(2, std::move(mismatched)); }, ErrorKind::InvalidOperation,
              "Every column of a record batch must have the batch's length.");
}

// A source of `batches` batches of two rows; the batch numbered `failAt` fails.
class CountingSource : public ArrowBatchSource {
 public:
  // The flag belongs to the test and must outlive the source, as the destructor writes to it. That
  // is how a test sees when the stream lets go of its source.
  CountingSource(int batches, int failAt, bool* destroyed) : batches_(batches), failAt_(failAt), destroyed_(destroyed) {
    // Name, format and nullability. The order must match the order in which Next pushes its
    // columns.
    fields_ = {{"dt", "u", false}, {"f", "g", true}, {"n", "i", false}};
  }
  ~CountingSource() override { *destroyed_ = true; }
  const std::vector<ArrowField>& Fields() const override { return fields_; }
  // Returns false at the end and leaves out untouched. Batch k holds rows 2k and 2k + 1: batch 1
  // has "row2" and "row3", the doubles 1.0 and 1.1, and the integers 2 and 3.
  bool Next(ArrowOwnedArray& out) override {
    if (next_ == batches_) return false;
    // Advances before any throw, so a failed batch is skipped and the next call delivers the one
    // after it.
    int k = next_++;
    if (k == failAt_) throw InvalidOperationError("batch failed");
    // With failAt -100 this fires on batch 0. With -1 or 1 it would need batch 99 or 101, which
    // those tests never reach.
    if (k == failAt_ + 100) throw 42;  // not a std::exception
    ArrowUtf8Builder s;
    ArrowFloat64Builder d;
    ArrowInt32Builder n;
    for (int r = 0; r < 2; ++r) {
      s.Append("row" + std::to_string(k * 2 + r));
      d.Append(k + r / 10.0);
      n.Append(k * 2 + r);
    }
    std::vector<ArrowOwnedArray> cols;
    cols.push_back(s.Finish());
    cols.push_back(d.Finish());
    cols.push_back(n.Finish());
    out = MakeStructArray(2, std::move(cols));
    return true;
  }

 private:
  std::vector<ArrowField> fields_;
  int batches_, failAt_, next_ = 0;
  bool* destroyed_;
};

TEST(ArrowResultStream, DeliversSchemaAndBatchesThenEnds) {
  bool destroyed = false;
  ArrowArrayStream stream{};
  ExportArrowStream(std::make_unique<CountingSource>(2, -1, &destroyed), &stream);
  ArrowSchema schema{};
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  EXPECT_STREQ(schema.format, "+s");
  ASSERT_EQ(schema.n_children, 3);
  EXPECT_STREQ(schema.children[0]->name, "dt");
  EXPECT_STREQ(schema.children[0]->format, "u");
  EXPECT_EQ(schema.children[0]->flags & ARROW_FLAG_NULLABLE, 0);
  EXPECT_EQ(schema.children[1]->flags & ARROW_FLAG_NULLABLE, ARROW_FLAG_NULLABLE);
  // The imported form of the exported schema is what a consumer sees.
  ArrowType imported = ImportArrowSchema(schema);
  schema.release(&schema);
  EXPECT_EQ(schema.release, nullptr);
  int rows = 0;
  // The end of a stream is no error: get_next returns 0 and leaves the array's release callback
  // null.
  for (;;) {
    ArrowArray batch{};
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    if (batch.release == nullptr) break;
    ArrowBatchView bv = ValidateBatch(imported, &batch);
    ArrowUtf8Reader texts(ValidateColumn(imported, bv, 0, true));
    // Row 1 of the first batch is "row1"; after two rows have been counted, row 1 of the second is
    // "row3".
    EXPECT_EQ(texts.Get(1), "row" + std::to_string(rows + 1));
    rows += static_cast<int>(batch.length);
    batch.release(&batch);
  }
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);
  // Reaching the end does not destroy the source. It lives until the stream itself is released.
  EXPECT_FALSE(destroyed);
  stream.release(&stream);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(stream.release, nullptr);
}

TEST(ArrowResultStream, FailuresBecomeCodesAndTexts) {
  bool destroyed = false;
  ArrowArrayStream stream{};
  ExportArrowStream(std::make_unique<CountingSource>(5, 1, &destroyed), &stream);
  ArrowArray batch{};
  ASSERT_EQ(stream.get_next(&stream, &batch), 0);
  batch.release(&batch);
  ArrowArray failed{};
  // Exceptions must not cross the C callback, so batch 1's failure arrives as a nonzero code, with
  // its text kept for get_last_error.
  EXPECT_NE(stream.get_next(&stream, &failed), 0);
  EXPECT_STREQ(stream.get_last_error(&stream), "batch failed");
  // A later success clears the error.
  ArrowArray next{};
  // This is batch 2, as the source had already moved past the failed one.
  ASSERT_EQ(stream.get_next(&stream, &next), 0);
  next.release(&next);
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);
  stream.release(&stream);
  EXPECT_TRUE(destroyed);

  // An exception that is no std::exception is contained as well.
  bool destroyed2 = false;
  ArrowArrayStream s2{};
  // -100 + 100 is 0, so the very first batch throws the plain int.
  ExportArrowStream(std::make_unique<CountingSource>(200, -100, &destroyed2), &s2);
  ArrowArray a{};
  EXPECT_NE(s2.get_next(&s2, &a), 0);
  EXPECT_STREQ(s2.get_last_error(&s2), "Unknown error.");
  s2.release(&s2);
}

// The reader's constructor takes the stream over only once its schema has been read and accepted.
// If it throws earlier, s.release is still set and the caller must release the stream, as most of
// these blocks do.
TEST(ArrowStreamReader, OwnershipRules) {
  // Refused before the take-over: the caller keeps its stream.
  {
    TestStream t = TestStream::Of({Batch({Float64("v", {1.0})})});
    // This producer gives no error text, so the message falls back to the code; when a text
    // exists, as in the next block, it is used instead.
    t.failSchemaCode = 22;
    ArrowArrayStream s{};
    t.Export(&s);
    ExpectError([&] { ArrowStreamReader r(&s); }, ErrorKind::InvalidOperation,
                "Input Arrow stream get_schema failed with error code 22.");
    EXPECT_NE(s.release, nullptr);
    EXPECT_EQ(t.counters->streamReleases, 0);
    s.release(&s);
    EXPECT_EQ(t.counters->streamReleases, 1);
  }
  {
    TestStream t = TestStream::Of({Batch({Float64("v", {1.0})})});
    t.failSchemaCode = 5;
    t.failText = "producer says no";
    ArrowArrayStream s{};
    t.Export(&s);
    ExpectError([&] { ArrowStreamReader r(&s); }, ErrorKind::InvalidOperation, "producer says no");
    EXPECT_NE(s.release, nullptr);
    s.release(&s);
  }
  {
    // A producer that fills the schema and still fails: the library must not release that schema.
    static int released = 0;
    TestStream t = TestStream::Of({Batch({Float64("v", {1.0})})});
    ArrowArrayStream s{};
    t.Export(&s);
    // Only get_schema is replaced; the exported release callback stays, so the stream can still be
    // released normally below.
    s.get_schema = [](ArrowArrayStream*, ArrowSchema* out) {
      out->format = "+s";
      out->release = [](ArrowSchema* self) {
        ++released;
        self->release = nullptr;
      };
      return 5;
    };
    ExpectError([&] { ArrowStreamReader r(&s); }, ErrorKind::InvalidOperation,
                "Input Arrow stream get_schema failed with error code 5.");
    EXPECT_EQ(released, 0);
    EXPECT_NE(s.release, nullptr);
    s.release(&s);
  }
  {
    TestArray bad = Float64("v", {1.0});
    bad.format = "q";
    TestStream t = TestStream::Of({Batch({bad})});
    ArrowArrayStream s{};
    t.Export(&s);
    ExpectError([&] { ArrowStreamReader r(&s); }, ErrorKind::InvalidData,
                "Arrow schema field v cannot be imported: unknown format 'q'.");
    EXPECT_NE(s.release, nullptr);
    EXPECT_EQ(t.counters->schemaReleases, 1);  // the schema that was read is released
    s.release(&s);
  }
  {
    // Exported without Batch around it, so the top-level type is the double itself. Its format is
    // valid; it is refused because a stream's batches need named columns.
    TestStream t = TestStream::Of({Float64("v", {1.0})});  // not a struct
    ArrowArrayStream s{};
    t.Export(&s);
    ExpectError([&] { ArrowStreamReader r(&s); }, ErrorKind::InvalidData,
                "Arrow schema cannot be imported: a stream's schema must be a struct, got DoubleArray.");
    EXPECT_NE(s.release, nullptr);
    s.release(&s);
  }
  {
    // A zeroed stream has a null release callback, which is what a released stream looks like, so
    // it is refused before any callback is called.
    ArrowArrayStream s{};
    ExpectError([&] { ArrowStreamReader r(&s); }, ErrorKind::InvalidArgument,
                "Input Arrow stream has already been released.");
  }
  // Taken over: the caller's structure is marked released, and the library releases it exactly once.
  {
    TestStream t = TestStream::Of({Batch({Float64("v", {1.0})}), Batch({Float64("v", {2.0, 3.0})})});
    ArrowArrayStream s{};
    t.Export(&s);
    {
      ArrowStreamReader r(&s);
      EXPECT_EQ(s.release, nullptr);
      EXPECT_EQ(t.counters->schemaReleases, 1);
      // Declared after the reader and therefore destroyed before it, so a batch still held is
      // released ahead of the stream.
      ArrowOwnedArray b;
      ASSERT_TRUE(r.Next(b));
      EXPECT_EQ(b->length, 1);
      ASSERT_TRUE(r.Next(b));  // the previous batch is released first
      EXPECT_EQ(t.counters->arrayReleases, 1);
      EXPECT_EQ(b->length, 2);
      // The end also empties b, which is why the second batch counts as released on the next line.
      EXPECT_FALSE(r.Next(b));
      EXPECT_EQ(t.counters->arrayReleases, 2);
      EXPECT_EQ(t.counters->streamReleases, 0);
    }
    EXPECT_EQ(t.counters->streamReleases, 1);
  }
  {
    TestStream t = TestStream::Of({Batch({Float64("v", {1.0})})});
    // Calls count from zero, so the first batch arrives and the second get_next fails.
    t.failNextAt = 1;
    t.failCode = 7;
    ArrowArrayStream s{};
    t.Export(&s);
    {
      ArrowStreamReader r(&s);
      ArrowOwnedArray b;
      ASSERT_TRUE(r.Next(b));
      ExpectError([&] { r.Next(b); }, ErrorKind::InvalidOperation, "Input Arrow stream get_next failed with error code 7.");
    }
    EXPECT_EQ(t.counters->streamReleases, 1);
    // Whatever the failed call did with b, each exported array has been released once both objects
    // are gone.
    EXPECT_EQ(t.counters->arrayReleases, t.counters->arraysExported);
  }
}

}  // namespace
}  // namespace vantor
