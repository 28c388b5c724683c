#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantor_arrow_abi.h"

namespace vantor {

// Every type the C data interface can describe. The importer recognises all of them (so that a refused
// column can be named in a message); which ones a column may hold is the session's decision.
enum class ArrowTypeId {
  Null,
  Boolean,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  HalfFloat,
  Float,
  Double,
  Binary,
  LargeBinary,
  BinaryView,
  String,
  LargeString,
  StringView,
  FixedSizeBinary,
  Decimal32,
  Decimal64,
  Decimal128,
  Decimal256,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  IntervalYearMonth,
  IntervalDayTime,
  IntervalMonthDayNano,
  List,
  LargeList,
  ListView,
  LargeListView,
  FixedSizeList,
  Struct,
  Map,
  SparseUnion,
  DenseUnion,
  RunEndEncoded,
  Dictionary,
};

enum class ArrowTimeUnit { Second, Milli, Micro, Nano };

// One parsed node of a schema tree.
struct ArrowType {
  ArrowTypeId id = ArrowTypeId::Null;
  ArrowTimeUnit unit = ArrowTimeUnit::Second;  // times, timestamps, durations
  std::string timezone;                        // timestamps; may be empty
  int32_t precision = 0;                       // decimals
  int32_t scale = 0;
  int32_t byteWidth = 0;   // fixed-size binary
  int32_t listSize = 0;    // fixed-size list
  std::vector<ArrowType> children;
  std::shared_ptr<ArrowType> dictionaryValues;  // dictionary: the value type; id holds Dictionary
  std::shared_ptr<ArrowType> dictionaryIndex;   // dictionary: the index type
  std::string name;
  bool nullable = true;

  // The buffer count a C array of this type carries (views: the minimum, before variadic buffers).
  int64_t FixedBufferCount() const;
  bool IsVariadic() const { return id == ArrowTypeId::BinaryView || id == ArrowTypeId::StringView; }
};

// The array class name quoted by the column messages (for example "Int16Array").
const char* ArrowClassName(const ArrowType& type);

// Parses one format string into a type without children; nullptr-free input required. Returns false and a
// reason when the text is not a format of the interface.
bool ParseArrowFormat(std::string_view format, ArrowType& out, std::string& error);

// Parses a whole schema tree (children, dictionary), checking the child counts each type requires.
// Raises InvalidDataError naming the field path when the schema cannot be imported.
ArrowType ImportArrowSchema(const ArrowSchema& schema);

}  // namespace vantor
