#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/text.h"
#include "native/arrow/arrow_array_view.h"
#include "native/arrow/arrow_stream_reader.h"
#include "native/arrow_session_runner.h"

namespace vantor {

InstrumentBuffer& InstrumentBufferMap::GetOrAdd(std::string_view name, size_t fieldCount) {
  if (const size_t* i = index_.Find(name)) return *buffers_[*i];
  auto buffer = std::make_unique<InstrumentBuffer>();
  buffer->Name = std::string(name);
  buffer->Values.resize(fieldCount);
  index_.Set(name, buffers_.size());
  buffers_.push_back(std::move(buffer));
  return *buffers_.back();
}

int64_t ArrowSessionRunner::FindArrowFieldIndex(const ArrowType& schema, std::string_view name) {
  for (size_t i = 0; i < schema.children.size(); ++i)
    if (EqualsIgnoreCase(schema.children[i].name, name)) return static_cast<int64_t>(i);
  throw InvalidDataError("Arrow column " + std::string(name) + " not found.");
}

std::vector<std::string> ArrowSessionRunner::DiscoverSourceFields(const ArrowType& schema, int64_t dateIndex,
                                                                  int64_t instrumentIndex) {
  std::vector<std::string> names;
  for (size_t i = 0; i < schema.children.size(); ++i) {
    auto k = static_cast<int64_t>(i);
    if (k != dateIndex && k != instrumentIndex) names.push_back(schema.children[i].name);
  }
  return names;
}

namespace {

constexpr int64_t kMaxRows = std::numeric_limits<int32_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The columns of the stream, resolved once from the schema (every batch shares it).
struct Columns {
  int64_t date = -1;
  int64_t instrument = -1;
  std::vector<int64_t> fields;
  std::vector<std::string> fieldNames;
};

// Columns whose names cannot be told apart would lose data silently: the import would read one of them
// twice or file two under one field.
void CheckDistinctNames(const ArrowType& schema, const Columns& c) {
  const std::string& dateName = schema.children[static_cast<size_t>(c.date)].name;
  const std::string& instrumentName = schema.children[static_cast<size_t>(c.instrument)].name;
  CaseInsensitiveMap<size_t> seen;
  for (size_t j = 0; j < c.fieldNames.size(); ++j) {
    const std::string& name = c.fieldNames[j];
    for (const std::string* index : {&dateName, &instrumentName})
      if (EqualsIgnoreCase(name, *index))
        throw InvalidDataError("Columns " + *index + " and " + name + " have the same name ignoring case.");
    std::string normalized = FactorData::NormalizeFieldName(name);
    if (const size_t* earlier = seen.Find(normalized))
      throw InvalidDataError("Columns " + c.fieldNames[*earlier] + " and " + name +
                             " have the same field name ignoring case.");
    seen.Set(normalized, j);
  }
}

// A contiguous range of a batch's rows that go to one buffer, starting at row `position` of it.
struct Run {
  InstrumentBuffer* buffer;
  int64_t start;
  int64_t count;
  int64_t position;
};

// Where each row of a batch goes: runs for rows grouped by instrument, and per row the buffer (a slot
// of the buffers this batch touches) and its row in that buffer, for rows that alternate.
struct BatchRows {
  std::vector<Run> runs;
  std::vector<InstrumentBuffer*> touched;
  std::vector<int32_t> slot;
  std::vector<int32_t> position;

  void Clear() {
    runs.clear();
    touched.clear();
    slot.clear();
    position.clear();
  }
};

struct BatchContext {
  const std::string& dateColumn;
  const std::string& instrumentColumn;
  InstrumentBufferMap& buffers;
  size_t fieldCount;
  int64_t firstRow;  // rows of the stream before this batch
};

[[noreturn]] void NullDate(const BatchContext& ctx, int64_t row) {
  throw InvalidDataError("Column " + ctx.dateColumn + " contains a null date at row " + std::to_string(ctx.firstRow + row) +
                         ".");
}

// Date readers, one type per column type so that the row loop carries no per-cell dispatch.
template <ArrowTimeUnit Unit>
struct TimestampDates {
  ArrowPrimitiveReader<int64_t> r;
  DateTime Read(const BatchContext& ctx, int64_t i) const {
    if (!r.IsValid(i)) NullDate(ctx, i);
    return ArrowSessionRunner::ReadDateTimeFromTimestamp(r.Get(i), Unit);
  }
};

struct Date32Dates {
  ArrowPrimitiveReader<int32_t> r;
  DateTime Read(const BatchContext& ctx, int64_t i) const {
    if (!r.IsValid(i)) NullDate(ctx, i);
    return ArrowSessionRunner::ReadDateTimeFromDate32(r.Get(i));
  }
};

struct Date64Dates {
  ArrowPrimitiveReader<int64_t> r;
  DateTime Read(const BatchContext& ctx, int64_t i) const {
    if (!r.IsValid(i)) NullDate(ctx, i);
    return ArrowSessionRunner::ReadDateTimeFromDate64(r.Get(i));
  }
};

template <class TextReader>
struct TextDates {
  TextReader r;
  DateTime Read(const BatchContext& ctx, int64_t i) const {
    if (!r.IsValid(i)) NullDate(ctx, i);
    return ArrowSessionRunner::ParseDateTime(r.Get(i));
  }
};

// The rows' instruments and dates, in row order (the instrument before the date). The buffer is looked
// up only when the instrument text changes. `refusedValue` is raised after row 0's date, where the first
// value cell would be read. Afterwards every touched buffer's value lists are sized for the batch's rows.
template <class Instruments, class Dates>
void ReadRows(const BatchContext& ctx, const Instruments& instruments, const Dates& dates, int64_t n,
              const std::string* refusedValue, BatchRows& rows) {
  InstrumentBuffer* buffer = nullptr;
  std::string_view previous;
  rows.slot.resize(static_cast<size_t>(n));
  rows.position.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    std::string_view raw = instruments.Get(i);
    if (buffer == nullptr || raw != previous) {
      InstrumentBuffer* next = ctx.buffers.FindRaw(raw);
      if (next == nullptr) {
        std::string_view name = TrimView(raw);
        if (name.empty()) throw InvalidDataError("Column " + ctx.instrumentColumn + " contains empty symbol.");
        next = &ctx.buffers.GetOrAdd(name, ctx.fieldCount);
        ctx.buffers.RememberRaw(raw, next);
      }
      previous = raw;
      if (next != buffer) {
        buffer = next;
        if (buffer->BatchSlot < 0) {
          buffer->BatchSlot = static_cast<int32_t>(rows.touched.size());
          rows.touched.push_back(buffer);
        }
        rows.runs.push_back(Run{buffer, i, 0, static_cast<int64_t>(buffer->Dates.size())});
      }
    }
    rows.slot[static_cast<size_t>(i)] = buffer->BatchSlot;
    rows.position[static_cast<size_t>(i)] = static_cast<int32_t>(buffer->Dates.size());
    buffer->Dates.push_back(dates.Read(ctx, i));
    ++rows.runs.back().count;
    if (i == 0 && refusedValue != nullptr) throw InvalidDataError(*refusedValue);
  }
  for (InstrumentBuffer* b : rows.touched) {
    for (ValueList& list : b->Values) list.resize(b->Dates.size());
    b->BatchSlot = -1;
  }
}

// Value readers: the cell as float64, NaN for a null.
template <class T>
struct PrimitiveValues {
  ArrowPrimitiveReader<T> r;
  double Get(int64_t i) const { return r.IsValid(i) ? static_cast<double>(r.Get(i)) : kNaN; }
};

struct DecimalValues {
  ArrowDecimal128Reader r;
  double Get(int64_t i) const { return r.IsValid(i) ? r.GetDouble(i) : kNaN; }
};

template <class TextReader>
struct TextValues {
  TextReader r;
  double Get(int64_t i) const { return r.IsValid(i) ? ArrowSessionRunner::ParseDoubleOrNaN(r.Get(i)) : kNaN; }
};

template <class Values>
void AppendValues(const Values& values, BatchRows& rows, size_t field) {
  const int64_t n = static_cast<int64_t>(rows.slot.size());
  if (static_cast<int64_t>(rows.runs.size()) * 8 <= n) {
    // Rows grouped by instrument: one tight loop per run.
    for (const Run& run : rows.runs) {
      double* out = run.buffer->Values[field].data() + run.position;
      for (int64_t k = 0; k < run.count; ++k) out[k] = values.Get(run.start + k);
    }
    return;
  }
  // Rows that alternate between instruments: one pass over the rows, each written where its buffer
  // expects it, with the buffers' columns at hand in a small table.
  thread_local std::vector<double*> bases;
  bases.resize(rows.touched.size());
  for (size_t s = 0; s < rows.touched.size(); ++s) bases[s] = rows.touched[s]->Values[field].data();
  const int32_t* slot = rows.slot.data();
  const int32_t* position = rows.position.data();
  for (int64_t k = 0; k < n; ++k) bases[static_cast<size_t>(slot[k])][position[k]] = values.Get(k);
}

bool IsNumericType(ArrowTypeId id) {
  switch (id) {
    case ArrowTypeId::Double:
    case ArrowTypeId::Float:
    case ArrowTypeId::Int32:
    case ArrowTypeId::UInt32:
    case ArrowTypeId::Int64:
    case ArrowTypeId::UInt64:
    case ArrowTypeId::Decimal128:
    case ArrowTypeId::String:
    case ArrowTypeId::StringView:
      return true;
    default:
      return false;
  }
}

bool IsDateType(ArrowTypeId id) {
  switch (id) {
    case ArrowTypeId::Timestamp:
    case ArrowTypeId::Date32:
    case ArrowTypeId::Date64:
    case ArrowTypeId::String:
    case ArrowTypeId::StringView:
      return true;
    default:
      return false;
  }
}

void AppendColumn(const ArrowArrayView& v, BatchRows& runs, size_t field) {
  switch (v.type->id) {
    case ArrowTypeId::Double: return AppendValues(PrimitiveValues<double>{ArrowPrimitiveReader<double>(v)}, runs, field);
    case ArrowTypeId::Float: return AppendValues(PrimitiveValues<float>{ArrowPrimitiveReader<float>(v)}, runs, field);
    case ArrowTypeId::Int32: return AppendValues(PrimitiveValues<int32_t>{ArrowPrimitiveReader<int32_t>(v)}, runs, field);
    case ArrowTypeId::UInt32: return AppendValues(PrimitiveValues<uint32_t>{ArrowPrimitiveReader<uint32_t>(v)}, runs, field);
    case ArrowTypeId::Int64: return AppendValues(PrimitiveValues<int64_t>{ArrowPrimitiveReader<int64_t>(v)}, runs, field);
    case ArrowTypeId::UInt64: return AppendValues(PrimitiveValues<uint64_t>{ArrowPrimitiveReader<uint64_t>(v)}, runs, field);
    case ArrowTypeId::Decimal128: return AppendValues(DecimalValues{ArrowDecimal128Reader(v)}, runs, field);
    case ArrowTypeId::String: return AppendValues(TextValues<ArrowUtf8Reader>{ArrowUtf8Reader(v)}, runs, field);
    case ArrowTypeId::StringView:
      return AppendValues(TextValues<ArrowStringViewReader>{ArrowStringViewReader(v)}, runs, field);
    default: break;
  }
}

template <class Instruments>
void ReadRowsWithDates(const BatchContext& ctx, const Instruments& instruments, const ArrowArrayView& date, int64_t n,
                       const std::string* refusedValue, BatchRows& runs) {
  switch (date.type->id) {
    case ArrowTypeId::Timestamp:
      switch (date.type->unit) {
        case ArrowTimeUnit::Second:
          return ReadRows(ctx, instruments, TimestampDates<ArrowTimeUnit::Second>{ArrowPrimitiveReader<int64_t>(date)}, n, refusedValue, runs);
        case ArrowTimeUnit::Milli:
          return ReadRows(ctx, instruments, TimestampDates<ArrowTimeUnit::Milli>{ArrowPrimitiveReader<int64_t>(date)}, n, refusedValue, runs);
        case ArrowTimeUnit::Micro:
          return ReadRows(ctx, instruments, TimestampDates<ArrowTimeUnit::Micro>{ArrowPrimitiveReader<int64_t>(date)}, n, refusedValue, runs);
        case ArrowTimeUnit::Nano:
          return ReadRows(ctx, instruments, TimestampDates<ArrowTimeUnit::Nano>{ArrowPrimitiveReader<int64_t>(date)}, n, refusedValue, runs);
      }
      break;
    case ArrowTypeId::Date32:
      return ReadRows(ctx, instruments, Date32Dates{ArrowPrimitiveReader<int32_t>(date)}, n, refusedValue, runs);
    case ArrowTypeId::Date64:
      return ReadRows(ctx, instruments, Date64Dates{ArrowPrimitiveReader<int64_t>(date)}, n, refusedValue, runs);
    case ArrowTypeId::String:
      return ReadRows(ctx, instruments, TextDates<ArrowUtf8Reader>{ArrowUtf8Reader(date)}, n, refusedValue, runs);
    case ArrowTypeId::StringView:
      return ReadRows(ctx, instruments, TextDates<ArrowStringViewReader>{ArrowStringViewReader(date)}, n, refusedValue, runs);
    default:
      break;
  }
}

// One batch, in one pass per column: the type of every column is decided once, before its rows.
void CopyBatch(const BatchContext& ctx, const ArrowArrayView& instrument, const ArrowArrayView& date,
               const std::vector<ArrowArrayView>& values, BatchRows& runs) {
  int64_t n = instrument.length;
  runs.Clear();
  // The first cell of each column is where a column of another type is found: row 0's instrument, then
  // its date, then its values.
  ArrowTypeId it = instrument.type->id;
  if (it != ArrowTypeId::String && it != ArrowTypeId::StringView)
    throw InvalidDataError("Column " + ctx.instrumentColumn + " expects string, got " + ArrowClassName(*instrument.type));
  std::string refusedValue;
  for (const ArrowArrayView& v : values) {
    if (!IsNumericType(v.type->id)) {
      refusedValue = "Column " + v.type->name + " expects numeric, got " + ArrowClassName(*v.type);
      break;
    }
  }
  const std::string* refused = refusedValue.empty() ? nullptr : &refusedValue;
  if (!IsDateType(date.type->id)) {
    // Row 0's instrument is read (and checked) before the date is found wanting.
    std::string_view raw = it == ArrowTypeId::String ? ArrowUtf8Reader(instrument).Get(0) : ArrowStringViewReader(instrument).Get(0);
    if (TrimView(raw).empty()) throw InvalidDataError("Column " + ctx.instrumentColumn + " contains empty symbol.");
    throw InvalidDataError("Column " + ctx.dateColumn + " expects datetime-like values, got " + ArrowClassName(*date.type));
  }
  if (it == ArrowTypeId::String)
    ReadRowsWithDates(ctx, ArrowUtf8Reader(instrument), date, n, refused, runs);
  else
    ReadRowsWithDates(ctx, ArrowStringViewReader(instrument), date, n, refused, runs);
  for (size_t f = 0; f < values.size(); ++f) AppendColumn(values[f], runs, f);
}

}  // namespace

ImportedWorkspace ArrowSessionRunner::ImportWorkspace(ArrowArrayStream* stream, std::string_view dateColumn,
                                                      std::string_view instrumentColumn,
                                                      FactorPanelAlignmentMode alignmentMode, bool assumeContract) {
  ArrowStreamReader reader(stream);
  const ArrowType& schema = reader.Schema();
  const std::string dateName(dateColumn), instrumentName(instrumentColumn);
  InstrumentBufferMap buffers;
  Columns columns;
  bool first = true;
  int64_t totalRows = 0;
  BatchRows runs;
  std::vector<ArrowArrayView> views, values;
  std::vector<bool> readColumn(schema.children.size(), false);
  ArrowOwnedArray batch;
  while (reader.Next(batch)) {
    if (first) {
      columns.date = FindArrowFieldIndex(schema, dateName);
      columns.instrument = FindArrowFieldIndex(schema, instrumentName);
      columns.fieldNames = DiscoverSourceFields(schema, columns.date, columns.instrument);
      if (columns.fieldNames.empty())
        throw InvalidDataError("Input Arrow stream must contain at least one numeric field besides index columns.");
      CheckDistinctNames(schema, columns);
      for (const std::string& name : columns.fieldNames) columns.fields.push_back(FindArrowFieldIndex(schema, name));
      readColumn[static_cast<size_t>(columns.date)] = readColumn[static_cast<size_t>(columns.instrument)] = true;
      for (int64_t f : columns.fields) readColumn[static_cast<size_t>(f)] = true;
      first = false;
    }
    ArrowBatchView view = ValidateBatch(schema, batch.get());
    // Before any column is read: no row counter of the panel may pass the int32 range.
    if (view.length > kMaxRows - totalRows)
      throw InvalidDataError("Input Arrow stream holds more than 2147483647 rows.");
    // Every column's layout is checked, in schema order; the buffers of the columns that are read, through.
    views.clear();
    for (size_t k = 0; k < schema.children.size(); ++k)
      views.push_back(ValidateColumn(schema, view, static_cast<int64_t>(k), readColumn[k]));
    const ArrowArrayView& instrument = views[static_cast<size_t>(columns.instrument)];
    const ArrowArrayView& date = views[static_cast<size_t>(columns.date)];
    values.clear();
    for (int64_t f : columns.fields) values.push_back(views[static_cast<size_t>(f)]);
    if (view.length > 0) {
      BatchContext ctx{dateName, instrumentName, buffers, columns.fields.size(), totalRows};
      CopyBatch(ctx, instrument, date, values, runs);
    }
    totalRows += view.length;
    batch.Release();
  }
  if (totalRows == 0) throw InvalidDataError("Input Arrow stream did not contain any rows.");
  ImportedWorkspace result;
  result.Workspace = BuildWorkspace(buffers, columns.fieldNames, alignmentMode, assumeContract);
  result.SourceFields = std::move(columns.fieldNames);
  return result;
}

}  // namespace vantor
