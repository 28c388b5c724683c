/*
 * Turns the schema tree of the Arrow C data interface into ArrowType nodes that own their text and
 * children. ImportArrowSchema starts ImportNode at the root; it parses each node's format string
 * with ParseArrowFormat, checks the child count, then recurses into the children and any
 * dictionary. The parser reports failure through a bool and a reason, and ImportNode turns that
 * into an InvalidDataError carrying the field path. FixedBufferCount and ArrowClassName answer
 * questions about a node once it is parsed.
 */
#include "native/arrow/arrow_format.h"

#include <charconv>

#include "core/errors.h"

namespace vantor {

namespace {

// Accepts only text that is a decimal integer from end to end: "12x", " 12", "+12" and the empty
// text all fail, while "-3" passes. Callers check the sign themselves. A failed call may still
// have written to out, as "12x" stores 12.
bool ParseInt32(std::string_view text, int32_t& out) {
  if (text.empty()) return false;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// Leaves unit unchanged when the letter is not known, so a caller can go on to try other formats.
bool ParseUnit(char c, ArrowTimeUnit& unit) {
  switch (c) {
    case 's': unit = ArrowTimeUnit::Second; return true;
    case 'm': unit = ArrowTimeUnit::Milli; return true;
    case 'u': unit = ArrowTimeUnit::Micro; return true;
    case 'n': unit = ArrowTimeUnit::Nano; return true;
    default: return false;
  }
}

// Lists the types that ImportNode accepts as dictionary indices.
bool IsIntegerId(ArrowTypeId id) {
  switch (id) {
    case ArrowTypeId::Int8:
    case ArrowTypeId::UInt8:
    case ArrowTypeId::Int16:
    case ArrowTypeId::UInt16:
    case ArrowTypeId::Int32:
    case ArrowTypeId::UInt32:
    case ArrowTypeId::Int64:
    case ArrowTypeId::UInt64:
      return true;
    default:
      return false;
  }
}

// Number of children a type requires; -1 when any count is allowed.
int64_t RequiredChildren(ArrowTypeId id) {
  switch (id) {
    case ArrowTypeId::List:
    case ArrowTypeId::LargeList:
    case ArrowTypeId::ListView:
    case ArrowTypeId::LargeListView:
    case ArrowTypeId::FixedSizeList:
    case ArrowTypeId::Map:
      return 1;
    case ArrowTypeId::RunEndEncoded:
      return 2;
    // A struct may have any number of fields. Unions also pass here, because ImportNode compares
    // their child count with the number of type ids in the format.
    case ArrowTypeId::Struct:
    case ArrowTypeId::SparseUnion:
    case ArrowTypeId::DenseUnion:
      return -1;
    default:
      return 0;
  }
}

}  // namespace

// Counts the validity bitmap as a buffer even when its pointer may be null. Null and run-end
// encoded arrays have no buffers of their own, and unions have no validity bitmap: a sparse one
// carries just type ids, a dense one type ids and offsets.
int64_t ArrowType::FixedBufferCount() const {
  switch (id) {
    case ArrowTypeId::Null:
    case ArrowTypeId::RunEndEncoded:
      return 0;
    case ArrowTypeId::FixedSizeList:
    case ArrowTypeId::Struct:
    case ArrowTypeId::SparseUnion:
      return 1;
    case ArrowTypeId::Binary:
    case ArrowTypeId::LargeBinary:
    case ArrowTypeId::String:
    case ArrowTypeId::LargeString:
    case ArrowTypeId::ListView:
    case ArrowTypeId::LargeListView:
      return 3;
    case ArrowTypeId::BinaryView:
    case ArrowTypeId::StringView:
      return 3;  // validity, views, the variadic sizes; data buffers in between
    // A dictionary array's own buffers are those of its indices; the values sit in a separate
    // array. Integer indices give 2, the same as the fallback used when no index type is set.
    case ArrowTypeId::Dictionary:
      return dictionaryIndex ? dictionaryIndex->FixedBufferCount() : 2;
    // Validity plus one more buffer: the values of fixed-width types, or the offsets of lists and
    // maps.
    default:
      return 2;
  }
}

const char* ArrowClassName(const ArrowType& t) {
  switch (t.id) {
    case ArrowTypeId::Null: return "NullArray";
    case ArrowTypeId::Boolean: return "BooleanArray";
    case ArrowTypeId::Int8: return "Int8Array";
    case ArrowTypeId::UInt8: return "UInt8Array";
    case ArrowTypeId::Int16: return "Int16Array";
    case ArrowTypeId::UInt16: return "UInt16Array";
    case ArrowTypeId::Int32: return "Int32Array";
    case ArrowTypeId::UInt32: return "UInt32Array";
    case ArrowTypeId::Int64: return "Int64Array";
    case ArrowTypeId::UInt64: return "UInt64Array";
    case ArrowTypeId::HalfFloat: return "HalfFloatArray";
    case ArrowTypeId::Float: return "FloatArray";
    case ArrowTypeId::Double: return "DoubleArray";
    case ArrowTypeId::Binary: return "BinaryArray";
    case ArrowTypeId::LargeBinary: return "LargeBinaryArray";
    case ArrowTypeId::BinaryView: return "BinaryViewArray";
    case ArrowTypeId::String: return "StringArray";
    case ArrowTypeId::LargeString: return "LargeStringArray";
    case ArrowTypeId::StringView: return "StringViewArray";
    case ArrowTypeId::FixedSizeBinary: return "FixedSizeBinaryArray";
    case ArrowTypeId::Decimal32: return "Decimal32Array";
    case ArrowTypeId::Decimal64: return "Decimal64Array";
    case ArrowTypeId::Decimal128: return "Decimal128Array";
    case ArrowTypeId::Decimal256: return "Decimal256Array";
    case ArrowTypeId::Date32: return "Date32Array";
    case ArrowTypeId::Date64: return "Date64Array";
    case ArrowTypeId::Time32: return "Time32Array";
    case ArrowTypeId::Time64: return "Time64Array";
    case ArrowTypeId::Timestamp: return "TimestampArray";
    case ArrowTypeId::Duration: return "DurationArray";
    case ArrowTypeId::IntervalYearMonth: return "YearMonthIntervalArray";
    case ArrowTypeId::IntervalDayTime: return "DayTimeIntervalArray";
    case ArrowTypeId::IntervalMonthDayNano: return "MonthDayNanosecondIntervalArray";
    case ArrowTypeId::List: return "ListArray";
    case ArrowTypeId::LargeList: return "LargeListArray";
    case ArrowTypeId::ListView: return "ListViewArray";
    case ArrowTypeId::LargeListView: return "LargeListViewArray";
    case ArrowTypeId::FixedSizeList: return "FixedSizeListArray";
    case ArrowTypeId::Struct: return "StructArray";
    case ArrowTypeId::Map: return "MapArray";
    case ArrowTypeId::SparseUnion: return "SparseUnionArray";
    case ArrowTypeId::DenseUnion: return "DenseUnionArray";
    case ArrowTypeId::RunEndEncoded: return "RunEndEncodedArray";
    case ArrowTypeId::Dictionary: return "DictionaryArray";
  }
  // Reached only when id holds a value outside the enumerators, because the switch covers each of
  // them.
  return "Array";
}

// Resets out first, so nothing from an earlier parse remains. When it returns false, out may be
// partly filled and should not be used. Name, nullability and children are not in the format text;
// ImportNode adds them.
bool ParseArrowFormat(std::string_view f, ArrowType& out, std::string& error) {
  out = ArrowType{};
  // Sets only the id, which lets the duration branch keep the unit that ParseUnit has already
  // stored in out.
  auto simple = [&](ArrowTypeId id) {
    out.id = id;
    return true;
  };
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': return simple(ArrowTypeId::Null);
      case 'b': return simple(ArrowTypeId::Boolean);
      case 'c': return simple(ArrowTypeId::Int8);
      case 'C': return simple(ArrowTypeId::UInt8);
      case 's': return simple(ArrowTypeId::Int16);
      case 'S': return simple(ArrowTypeId::UInt16);
      case 'i': return simple(ArrowTypeId::Int32);
      case 'I': return simple(ArrowTypeId::UInt32);
      case 'l': return simple(ArrowTypeId::Int64);
      case 'L': return simple(ArrowTypeId::UInt64);
      case 'e': return simple(ArrowTypeId::HalfFloat);
      case 'f': return simple(ArrowTypeId::Float);
      case 'g': return simple(ArrowTypeId::Double);
      case 'z': return simple(ArrowTypeId::Binary);
      case 'Z': return simple(ArrowTypeId::LargeBinary);
      case 'u': return simple(ArrowTypeId::String);
      case 'U': return simple(ArrowTypeId::LargeString);
      default: break;
    }
  }
  if (f == "vz") return simple(ArrowTypeId::BinaryView);
  if (f == "vu") return simple(ArrowTypeId::StringView);
  if (f.starts_with("d:")) {
    // d:precision,scale[,bitWidth]
    std::string_view rest = f.substr(2);
    size_t c1 = rest.find(',');
    if (c1 == std::string_view::npos) {
      error = "decimal format without a scale";
      return false;
    }
    size_t c2 = rest.find(',', c1 + 1);
    // The width stays 128 when the third part is left out: "d:10,2" is a Decimal128 with precision
    // 10 and scale 2.
    int32_t precision = 0, scale = 0, width = 128;
    if (!ParseInt32(rest.substr(0, c1), precision) ||
        !ParseInt32(rest.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1),
                    scale) ||
        (c2 != std::string_view::npos && !ParseInt32(rest.substr(c2 + 1), width))) {
      error = "malformed decimal format";
      return false;
    }
    // The limits are the most decimal digits that fit every value in a signed integer of that
    // width. So "d:9,2,32" is accepted, while "d:10,2,32" is refused for its precision.
    int32_t maxPrecision;
    switch (width) {
      case 32: out.id = ArrowTypeId::Decimal32; maxPrecision = 9; break;
      case 64: out.id = ArrowTypeId::Decimal64; maxPrecision = 18; break;
      case 128: out.id = ArrowTypeId::Decimal128; maxPrecision = 38; break;
      case 256: out.id = ArrowTypeId::Decimal256; maxPrecision = 76; break;
      default:
        error = "decimal bit width must be 32, 64, 128 or 256";
        return false;
    }
    if (precision < 1 || precision > maxPrecision) {
      error = "decimal precision out of range";
      return false;
    }
    out.precision = precision;
    out.scale = scale;
    return true;
  }
  if (f.starts_with("w:")) {
    // ParseInt32 lets negative numbers through, so the sign is tested here; a width of 0 is
    // allowed.
    if (!ParseInt32(f.substr(2), out.byteWidth) || out.byteWidth < 0) {
      error = "malformed fixed-size binary width";
      return false;
    }
    out.id = ArrowTypeId::FixedSizeBinary;
    return true;
  }
  if (f == "tdD") return simple(ArrowTypeId::Date32);
  if (f == "tdm") return simple(ArrowTypeId::Date64);
  if (f.size() == 3 && f.starts_with("tt") && ParseUnit(f[2], out.unit)) {
    // Seconds and milliseconds use the 32-bit time type, microseconds and nanoseconds the 64-bit
    // one: "ttm" gives Time32 and "ttn" gives Time64.
    out.id = out.unit == ArrowTimeUnit::Second || out.unit == ArrowTimeUnit::Milli ? ArrowTypeId::Time32
                                                                                    : ArrowTypeId::Time64;
    return true;
  }
  // The colon is required even without a timezone: "tss:" is a timestamp in seconds with an empty
  // timezone, and "tsu:UTC" one in microseconds with timezone "UTC".
  if (f.size() >= 4 && f.starts_with("ts") && f[3] == ':' && ParseUnit(f[2], out.unit)) {
    out.id = ArrowTypeId::Timestamp;
    out.timezone = std::string(f.substr(4));
    return true;
  }
  if (f.size() == 3 && f.starts_with("tD") && ParseUnit(f[2], out.unit)) return simple(ArrowTypeId::Duration);
  if (f == "tiM") return simple(ArrowTypeId::IntervalYearMonth);
  if (f == "tiD") return simple(ArrowTypeId::IntervalDayTime);
  if (f == "tin") return simple(ArrowTypeId::IntervalMonthDayNano);
  if (f == "+l") return simple(ArrowTypeId::List);
  if (f == "+L") return simple(ArrowTypeId::LargeList);
  if (f == "+vl") return simple(ArrowTypeId::ListView);
  if (f == "+vL") return simple(ArrowTypeId::LargeListView);
  // Parses the fixed number of items per list, as in "+w:3". Zero is accepted.
  if (f.starts_with("+w:")) {
    if (!ParseInt32(f.substr(3), out.listSize) || out.listSize < 0) {
      error = "malformed fixed-size list size";
      return false;
    }
    out.id = ArrowTypeId::FixedSizeList;
    return true;
  }
  if (f == "+s") return simple(ArrowTypeId::Struct);
  if (f == "+m") return simple(ArrowTypeId::Map);
  if (f == "+r") return simple(ArrowTypeId::RunEndEncoded);
  if (f.starts_with("+ud:") || f.starts_with("+us:")) {
    out.id = f[2] == 'd' ? ArrowTypeId::DenseUnion : ArrowTypeId::SparseUnion;
    // The type ids are checked against the child count by the schema import.
    std::string_view ids = f.substr(4);
    int32_t count = 0;
    // Only the number of ids is kept, not their values: "+us:0,5" gives a count of 2. An empty
    // list of ids is accepted and gives 0.
    while (!ids.empty()) {
      size_t comma = ids.find(',');
      int32_t id;
      // For the last id, comma is npos and substr takes the rest of the text. Ids must lie in 0 to
      // 127, the non-negative range of the int8 type ids in a union array.
      if (!ParseInt32(ids.substr(0, comma), id) || id < 0 || id > 127) {
        error = "malformed union type ids";
        return false;
      }
      ++count;
      if (comma == std::string_view::npos) break;
      ids = ids.substr(comma + 1);
      // Refuses a trailing comma, as in "0,1,", which the loop condition would otherwise take for
      // the normal end of the list.
      if (ids.empty()) {
        error = "malformed union type ids";
        return false;
      }
    }
    // For unions, listSize holds the number of type ids, which ImportNode compares with the child
    // count.
    out.listSize = count;
    return true;
  }
  error = "unknown format '" + std::string(f) + "'";
  return false;
}

namespace {

// Bounds the recursion of ImportNode, so a deeply nested or cyclic schema ends in an error instead
// of exhausting the stack. The root has depth 0.
constexpr int kMaxSchemaDepth = 64;

// Joins names with dots, giving "a.b" for field b inside column a. The root starts with an empty
// path, so top-level columns appear under their bare names.
std::string FieldPath(const std::string& parent, const ArrowSchema& s) {
  std::string name = s.name != nullptr ? s.name : "";
  return parent.empty() ? name : parent + "." + name;
}

[[noreturn]] void SchemaFail(const std::string& path, const std::string& what) {
  if (path.empty()) throw InvalidDataError("Arrow schema cannot be imported: " + what + ".");
  throw InvalidDataError("Arrow schema field " + path + " cannot be imported: " + what + ".");
}

// Reads the node without taking ownership: nothing here calls a release callback, and the result
// copies the text it needs.
ArrowType ImportNode(const ArrowSchema& s, const std::string& path, int depth) {
  if (depth > kMaxSchemaDepth) SchemaFail(path, "nesting is deeper than 64 levels");
  if (s.release == nullptr) SchemaFail(path, "the schema is released");
  if (s.format == nullptr) SchemaFail(path, "no format");
  ArrowType t;
  std::string error;
  if (!ParseArrowFormat(s.format, t, error)) SchemaFail(path, error);
  // Set after parsing, because ParseArrowFormat overwrites the whole node.
  t.name = s.name != nullptr ? s.name : "";
  t.nullable = (s.flags & ARROW_FLAG_NULLABLE) != 0;
  // Must come before the reserve below, where a negative count cast to size_t would become a huge
  // one.
  if (s.n_children < 0) SchemaFail(path, "negative child count");
  if (s.n_children > 0 && s.children == nullptr) SchemaFail(path, "children missing");
  int64_t required = RequiredChildren(t.id);
  if (required >= 0 && s.n_children != required)
    SchemaFail(path, "the type needs " + std::to_string(required) + " children, got " + std::to_string(s.n_children));
  if ((t.id == ArrowTypeId::SparseUnion || t.id == ArrowTypeId::DenseUnion) && s.n_children != t.listSize)
    SchemaFail(path, "union type ids do not match the child count");
  t.children.reserve(static_cast<size_t>(s.n_children));
  for (int64_t i = 0; i < s.n_children; ++i) {
    const ArrowSchema* child = s.children[i];
    if (child == nullptr) SchemaFail(path, "child " + std::to_string(i) + " missing");
    t.children.push_back(ImportNode(*child, FieldPath(path, *child), depth + 1));
  }
  // Indexing the first child is valid because the required count of 1 was enforced above. The two
  // fields are the key and the value.
  if (t.id == ArrowTypeId::Map &&
      (t.children[0].id != ArrowTypeId::Struct || t.children[0].children.size() != 2))
    SchemaFail(path, "map entries must be a struct of two fields");
  // With a dictionary present, the node's own format describes the indices. The parsed node
  // therefore becomes dictionaryIndex inside a new Dictionary node, and the values are imported
  // under the same path, since they belong to the same field.
  if (s.dictionary != nullptr) {
    if (!IsIntegerId(t.id)) SchemaFail(path, "dictionary index type must be an integer");
    ArrowType values = ImportNode(*s.dictionary, path, depth + 1);
    ArrowType dict;
    dict.id = ArrowTypeId::Dictionary;
    // Name and nullability are copied before t is moved into dictionaryIndex, which would leave
    // its name unspecified.
    dict.name = t.name;
    dict.nullable = t.nullable;
    dict.dictionaryIndex = std::make_shared<ArrowType>(std::move(t));
    dict.dictionaryValues = std::make_shared<ArrowType>(std::move(values));
    return dict;
  }
  return t;
}

}  // namespace

ArrowType ImportArrowSchema(const ArrowSchema& schema) { return ImportNode(schema, "", 0); }

}  // namespace vantor
