#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <sys/mman.h>

#include "core/errors.h"
#include "core/text.h"
#include "native/arrow/arrow_array_view.h"
#include "native/arrow/arrow_stream_reader.h"
#include "native/arrow_session_import.h"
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

namespace {

uint64_t Load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

uint64_t Load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Two words that, with the length, identify a text of up to 16 bytes (overlapping loads, never past
// its end); longer texts get their first and last eight bytes here and are compared in full.
void KeyWords(std::string_view s, uint64_t& a, uint64_t& b) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8) {
    a = Load64(p);
    b = Load64(p + n - 8);
  } else if (n >= 4) {
    a = Load32(p) | (Load32(p + n - 4) << 32);
    b = 0;
  } else if (n > 0) {
    a = static_cast<uint64_t>(static_cast<uint8_t>(p[0])) | (static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8) |
        (static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << 16);
    b = 0;
  } else {
    a = b = 0;
  }
}

uint64_t Mix(uint64_t a, uint64_t b, size_t n) {
  uint64_t h = (a ^ 0x9E3779B97F4A7C15ull) * 0xFF51AFD7ED558CCDull;
  h ^= (b + n) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

// The hash of a text: its key words, and for longer texts every eight bytes between them.
uint64_t HashRaw(std::string_view s, uint64_t a, uint64_t b) {
  uint64_t h = Mix(a, b, s.size());
  for (size_t i = 8; i + 8 < s.size(); i += 8) h = Mix(h, Load64(s.data() + i), i);
  return h;
}

}  // namespace

const InstrumentBufferMap::RawSlot* InstrumentBufferMap::FindSlot(std::string_view raw) const {
  if (rawSlots_.empty()) return nullptr;
  uint64_t a, b;
  KeyWords(raw, a, b);
  const uint64_t h = HashRaw(raw, a, b);
  const size_t mask = rawSlots_.size() - 1;
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    const RawSlot& s = rawSlots_[i];
    if (s.buffer == nullptr) return nullptr;
    if (s.hash == h && s.a == a && s.b == b && s.length == raw.size() &&
        (raw.size() <= 16 || rawKeys_[s.key] == raw))
      return &s;
  }
}

InstrumentBuffer* InstrumentBufferMap::FindRaw(std::string_view raw) const {
  const RawSlot* s = FindSlot(raw);
  return s != nullptr ? s->buffer : nullptr;
}

InstrumentBuffer* InstrumentBufferMap::FindRaw(std::string_view raw, size_t& hint) const {
  const size_t next = hint + 1;
  if (next < rawKeys_.size() && rawKeys_[next] == raw) {
    hint = next;
    return rawBuffers_[next];
  }
  const RawSlot* s = FindSlot(raw);
  if (s == nullptr) return nullptr;
  hint = s->key;
  return s->buffer;
}

void InstrumentBufferMap::GrowRaw() {
  std::vector<RawSlot> old = std::move(rawSlots_);
  rawSlots_.assign(old.empty() ? 64 : old.size() * 2, RawSlot{});
  const size_t mask = rawSlots_.size() - 1;
  for (const RawSlot& s : old) {
    if (s.buffer == nullptr) continue;
    size_t i = static_cast<size_t>(s.hash) & mask;
    while (rawSlots_[i].buffer != nullptr) i = (i + 1) & mask;
    rawSlots_[i] = s;
  }
}

void InstrumentBufferMap::RememberRaw(std::string_view raw, InstrumentBuffer* buffer) {
  if (FindRaw(raw) != nullptr) return;
  // At most half full, so that a miss ends after a few probes.
  if ((rawKeys_.size() + 1) * 2 > rawSlots_.size()) GrowRaw();
  uint64_t a, b;
  KeyWords(raw, a, b);
  const uint64_t h = HashRaw(raw, a, b);
  const size_t mask = rawSlots_.size() - 1;
  size_t i = static_cast<size_t>(h) & mask;
  while (rawSlots_[i].buffer != nullptr) i = (i + 1) & mask;
  rawSlots_[i] = RawSlot{h, a, b, raw.size(), buffer, rawKeys_.size()};
  rawKeys_.emplace_back(raw);
  rawBuffers_.push_back(buffer);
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

struct BatchContext {
  const std::string& dateColumn;
  const std::string& instrumentColumn;
  InstrumentBufferMap& buffers;
  size_t fieldCount;
  int64_t firstRow;  // rows of the stream before this batch
  const ImportParallelism& parallelism;
};

[[noreturn]] void NullDate(const BatchContext& ctx, int64_t row) {
  throw InvalidDataError("Column " + ctx.dateColumn + " contains a null date at row " + std::to_string(ctx.firstRow + row) +
                         ".");
}

[[noreturn]] void EmptySymbol(const BatchContext& ctx) {
  throw InvalidDataError("Column " + ctx.instrumentColumn + " contains empty symbol.");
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

// fn(reader) with the reader type of the column; the column's type is one the checks above accepted.
template <class Fn>
void WithInstruments(const ArrowArrayView& v, Fn&& fn) {
  if (v.type->id == ArrowTypeId::String)
    fn(ArrowUtf8Reader(v));
  else
    fn(ArrowStringViewReader(v));
}

template <class Fn>
void WithDates(const ArrowArrayView& date, Fn&& fn) {
  switch (date.type->id) {
    case ArrowTypeId::Timestamp:
      switch (date.type->unit) {
        case ArrowTimeUnit::Second: return fn(TimestampDates<ArrowTimeUnit::Second>{ArrowPrimitiveReader<int64_t>(date)});
        case ArrowTimeUnit::Milli: return fn(TimestampDates<ArrowTimeUnit::Milli>{ArrowPrimitiveReader<int64_t>(date)});
        case ArrowTimeUnit::Micro: return fn(TimestampDates<ArrowTimeUnit::Micro>{ArrowPrimitiveReader<int64_t>(date)});
        case ArrowTimeUnit::Nano: return fn(TimestampDates<ArrowTimeUnit::Nano>{ArrowPrimitiveReader<int64_t>(date)});
      }
      break;
    case ArrowTypeId::Date32: return fn(Date32Dates{ArrowPrimitiveReader<int32_t>(date)});
    case ArrowTypeId::Date64: return fn(Date64Dates{ArrowPrimitiveReader<int64_t>(date)});
    case ArrowTypeId::String: return fn(TextDates<ArrowUtf8Reader>{ArrowUtf8Reader(date)});
    case ArrowTypeId::StringView: return fn(TextDates<ArrowStringViewReader>{ArrowStringViewReader(date)});
    default: break;
  }
}

template <class Fn>
void WithValues(const ArrowArrayView& v, Fn&& fn) {
  switch (v.type->id) {
    case ArrowTypeId::Double: return fn(PrimitiveValues<double>{ArrowPrimitiveReader<double>(v)});
    case ArrowTypeId::Float: return fn(PrimitiveValues<float>{ArrowPrimitiveReader<float>(v)});
    case ArrowTypeId::Int32: return fn(PrimitiveValues<int32_t>{ArrowPrimitiveReader<int32_t>(v)});
    case ArrowTypeId::UInt32: return fn(PrimitiveValues<uint32_t>{ArrowPrimitiveReader<uint32_t>(v)});
    case ArrowTypeId::Int64: return fn(PrimitiveValues<int64_t>{ArrowPrimitiveReader<int64_t>(v)});
    case ArrowTypeId::UInt64: return fn(PrimitiveValues<uint64_t>{ArrowPrimitiveReader<uint64_t>(v)});
    case ArrowTypeId::Decimal128: return fn(DecimalValues{ArrowDecimal128Reader(v)});
    case ArrowTypeId::String: return fn(TextValues<ArrowUtf8Reader>{ArrowUtf8Reader(v)});
    case ArrowTypeId::StringView: return fn(TextValues<ArrowStringViewReader>{ArrowStringViewReader(v)});
    default: break;
  }
}

// One batch held until its rows are written: the array, its value columns and, per row, the slot (among
// the buffers this batch touches) of its instrument.
struct HeldBatch {
  ArrowOwnedArray array;
  ArrowArrayView date;
  std::vector<ArrowArrayView> values;
  int64_t rows = 0;
  std::vector<int32_t> slot;
  std::vector<InstrumentBuffer*> buffers;  // per slot
  DateList parsedDates;  // the dates of a text date column, parsed once
};

// Scratch of the row placement, reused from batch to batch.
struct PlaceScratch {
  std::vector<InstrumentBuffer*> found;  // per row, from the lookup; null when the text is new
};

int64_t Chunks(int64_t rows, int64_t chunk) { return (rows + chunk - 1) / chunk; }

// The lookup's mark for a row whose text, new to the map, repeats the row before.
InstrumentBuffer* SameAsPrevious() {
  static InstrumentBuffer mark;
  return &mark;
}

// Each row's buffer from the texts met before, in tasks of ReadChunkRows() rows; the map is only read.
// A row whose text repeats the previous row's skips the lookup.
template <class Instruments>
void LookUpRows(const BatchContext& ctx, const Instruments& instruments, int64_t n, bool parallel,
                InstrumentBuffer** out) {
  const int64_t chunk = ctx.parallelism.ReadChunkRows();
  RunImportTasks(Chunks(n, chunk), parallel, [&](int64_t c) {
    const int64_t begin = c * chunk, end = std::min(n, begin + chunk);
    size_t hint = std::numeric_limits<size_t>::max();
    std::string_view previous = instruments.Get(begin);
    InstrumentBuffer* last = ctx.buffers.FindRaw(previous, hint);
    out[begin] = last;
    for (int64_t i = begin + 1; i < end; ++i) {
      std::string_view raw = instruments.Get(i);
      const bool same = raw == previous;
      if (!same) {
        last = ctx.buffers.FindRaw(raw, hint);
        previous = raw;
      }
      // A text not met before, repeated from the row before, is marked so: placing it then needs
      // neither the text nor a lookup.
      out[i] = last != nullptr ? last : (same ? SameAsPrevious() : nullptr);
    }
  });
}

// In row order: the buffer of every row the lookup left open (created on first sight) and its slot.
// Returns the number of rows placed: all of them, or those before the first empty symbol.
template <class Instruments>
int64_t PlaceRows(const BatchContext& ctx, const Instruments& instruments, int64_t n, PlaceScratch& scratch,
                  HeldBatch& held) {
  std::string_view previous;
  InstrumentBuffer* previousBuffer = nullptr;
  InstrumentBuffer* previousRow = nullptr;
  int32_t* slot = held.slot.data();
  for (int64_t i = 0; i < n; ++i) {
    InstrumentBuffer* b = scratch.found[static_cast<size_t>(i)];
    if (b == SameAsPrevious()) {
      b = previousRow;
    } else if (b == nullptr) {
      // A text new to this batch: its rows usually follow one another.
      std::string_view raw = instruments.Get(i);
      b = previousBuffer != nullptr && raw == previous ? previousBuffer : ctx.buffers.FindRaw(raw);
      previous = raw;
      if (b == nullptr) {
        std::string_view name = TrimView(raw);
        if (name.empty()) return i;
        b = &ctx.buffers.GetOrAdd(name, ctx.fieldCount);
        ctx.buffers.RememberRaw(raw, b);
      }
      previousBuffer = b;
    }
    if (b->BatchSlot < 0) {
      b->BatchSlot = static_cast<int32_t>(held.buffers.size());
      held.buffers.push_back(b);
    }
    slot[i] = b->BatchSlot;
    previousRow = b;
  }
  return n;
}

// Reads one batch's instruments and dates, in row order, and keeps what the later writing needs. The
// failure raised is the one a row-by-row reading meets first: rows in order, and within a row the
// instrument, then the date (value cells never fail), then, after row 0, a value column of a refused type.
void ReadBatch(const BatchContext& ctx, const ArrowArrayView& instrument, const ArrowArrayView& date,
               const std::vector<ArrowArrayView>& values, PlaceScratch& scratch, HeldBatch& held) {
  const int64_t n = instrument.length;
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
  if (!IsDateType(date.type->id)) {
    // Row 0's instrument is read (and checked) before the date is found wanting.
    std::string_view raw = it == ArrowTypeId::String ? ArrowUtf8Reader(instrument).Get(0) : ArrowStringViewReader(instrument).Get(0);
    if (TrimView(raw).empty()) EmptySymbol(ctx);
    throw InvalidDataError("Column " + ctx.dateColumn + " expects datetime-like values, got " + ArrowClassName(*date.type));
  }
  // With a refused value column only row 0's instrument and date are read before it fails.
  const int64_t rowsToRead = refusedValue.empty() ? n : 1;
  // A lookup costs several cell copies.
  const bool parallel = ctx.parallelism.Parallel(rowsToRead * 8);
  scratch.found.resize(static_cast<size_t>(rowsToRead));
  held.slot.resize(static_cast<size_t>(rowsToRead));
  held.buffers.clear();
  int64_t placed = 0;
  WithInstruments(instrument, [&](const auto& instruments) {
    LookUpRows(ctx, instruments, rowsToRead, parallel, scratch.found.data());
    placed = PlaceRows(ctx, instruments, rowsToRead, scratch, held);
  });
  for (InstrumentBuffer* b : held.buffers) b->BatchSlot = -1;
  // Every date of the placed rows is converted here, for its failure; the rows are written later, when
  // numeric dates are converted again (cheaper than keeping them) and parsed texts are copied.
  const int64_t chunk = ctx.parallelism.ReadChunkRows();
  const bool text = date.type->id == ArrowTypeId::String || date.type->id == ArrowTypeId::StringView;
  if (text) held.parsedDates.resize(static_cast<size_t>(placed));
  WithDates(date, [&](const auto& dates) {
    RunImportTasks(Chunks(placed, chunk), parallel, [&](int64_t c) {
      const int64_t begin = c * chunk, end = std::min(placed, begin + chunk);
      if (text) {
        for (int64_t k = begin; k < end; ++k) held.parsedDates[static_cast<size_t>(k)] = dates.Read(ctx, k);
      } else {
        for (int64_t k = begin; k < end; ++k) (void)dates.Read(ctx, k);
      }
    });
  });
  if (placed < rowsToRead) EmptySymbol(ctx);
  if (!refusedValue.empty()) throw InvalidDataError(refusedValue);
  held.rows = n;
  held.date = date;
  held.values = values;
}

// Memory for one column's rows written during the import: blocks taken in growing sizes and handed out
// front to back, never returned before the import ends. Every column's arena is asked for the same sizes
// in the same order, so a piece of rows lies at the same block and offset in each. Large blocks are
// mapped on 2 MiB boundaries and asked for huge pages, so that writing fresh rows costs few page faults.
class ImportArena {
 public:
  struct Block {
    std::shared_ptr<char> memory;
    size_t capacity = 0;
    size_t used = 0;
  };

  // Room for `bytes` (a multiple of 8): its block and the offset in it.
  char* Allocate(size_t bytes, size_t& block, size_t& offset) {
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < bytes) {
      next_ = std::min(kLargest, std::max(kSmallest, next_ * 2));
      const size_t capacity = std::max(bytes, next_);
      blocks_.push_back(Block{NewMemory(capacity), capacity, 0});
    }
    Block& b = blocks_.back();
    block = blocks_.size() - 1;
    offset = b.used;
    b.used += bytes;
    return b.memory.get() + offset;
  }
  std::vector<Block>& Blocks() { return blocks_; }

  static std::shared_ptr<char> NewMemory(size_t bytes) {
    if (bytes < kMapped) {
      char* p = static_cast<char*>(std::malloc(std::max<size_t>(bytes, 8)));
      if (p == nullptr) throw std::bad_alloc();
      return std::shared_ptr<char>(p, [](char* q) { std::free(q); });
    }
    if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
    const size_t length = (bytes + kHuge - 1) / kHuge * kHuge + kHuge;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    char* aligned = static_cast<char*>(mapped) + ((kHuge - start % kHuge) % kHuge);
    (void)madvise(aligned, length - kHuge, MADV_HUGEPAGE);
    try {
      return std::shared_ptr<char>(aligned, [mapped, length](char*) { munmap(mapped, length); });
    } catch (...) {
      munmap(mapped, length);
      throw;
    }
  }

 private:
  static constexpr size_t kHuge = size_t{2} << 20;
  static constexpr size_t kMapped = size_t{4} << 20;
  static constexpr size_t kSmallest = size_t{256} << 10;
  static constexpr size_t kLargest = size_t{64} << 20;
  std::vector<Block> blocks_;
  size_t next_ = 0;
};

// Consecutive rows of a chunk on one instrument: its slot, first row, row count, and rows of that slot
// earlier in the chunk.
struct Run {
  int32_t slot;
  int32_t count;
  int32_t before;
  int64_t begin;
};

// Writes the held batches' rows into one piece per buffer they touch, the pieces side by side in one
// region of each column's arena: counts per batch, chunk and instrument, then from them each chunk's
// first row in each piece (the rows of earlier batches and chunks), then every column of every chunk as
// its own task, each writing only its own rows' cells in row order. Nothing here can fail but allocation.
void WriteHeld(const BatchContext& ctx, std::vector<std::unique_ptr<HeldBatch>>& held,
               std::vector<ImportArena>& arenas) {
  const int64_t chunk = ctx.parallelism.chunkRows;
  const size_t fields = ctx.fieldCount;
  int64_t cells = 0;
  std::vector<int64_t> firstChunk(held.size() + 1, 0);  // task numbering: chunks of all batches in order
  for (size_t b = 0; b < held.size(); ++b) {
    cells += held[b]->rows * static_cast<int64_t>(fields + 1);
    firstChunk[b + 1] = firstChunk[b] + Chunks(held[b]->rows, chunk);
  }
  const int64_t chunks = firstChunk.back();
  const bool parallel = ctx.parallelism.Parallel(cells);
  auto locate = [&](int64_t task, size_t& b, int64_t& c) {
    b = static_cast<size_t>(std::upper_bound(firstChunk.begin(), firstChunk.end(), task) - firstChunk.begin() - 1);
    c = task - firstChunk[b];
  };
  // starts[chunk][slot]: first the chunk's count of each slot's rows. A chunk of rows grouped by
  // instrument also keeps its runs, written later in tight loops.
  std::vector<std::vector<int32_t>> starts(static_cast<size_t>(chunks));
  std::vector<std::vector<Run>> runs(static_cast<size_t>(chunks));
  RunImportTasks(chunks, parallel, [&](int64_t task) {
    size_t b;
    int64_t c;
    locate(task, b, c);
    const HeldBatch& h = *held[b];
    std::vector<int32_t>& counts = starts[static_cast<size_t>(task)];
    std::vector<Run>& r = runs[static_cast<size_t>(task)];
    counts.assign(h.buffers.size(), 0);
    const int64_t begin = c * chunk, end = std::min(h.rows, begin + chunk);
    const int32_t* slot = h.slot.data();
    int64_t changes = 0;
    for (int64_t k = begin; k < end; ++k) {
      ++counts[static_cast<size_t>(slot[k])];
      changes += k > begin && slot[k] != slot[k - 1];
    }
    // Rows that change instrument often are written row by row instead.
    if ((changes + 1) * 4 > end - begin) return;
    std::vector<int32_t> before(counts.size(), 0);
    for (int64_t k = begin; k < end;) {
      const int32_t s = slot[k];
      int64_t e = k + 1;
      while (e < end && slot[e] == s) ++e;
      int32_t& seen = before[static_cast<size_t>(s)];
      r.push_back(Run{s, static_cast<int32_t>(e - k), seen, k});
      seen += static_cast<int32_t>(e - k);
      k = e;
    }
  });
  // In stream order, the running row count of each buffer turns the counts into first rows.
  std::vector<size_t> touched;
  std::vector<InstrumentBuffer*> pieceOf;
  std::vector<std::vector<int32_t>> groupSlot(held.size());  // per batch and slot: the buffer's piece
  for (size_t b = 0; b < held.size(); ++b) {
    const HeldBatch& h = *held[b];
    groupSlot[b].resize(h.buffers.size());
    for (size_t s = 0; s < h.buffers.size(); ++s) {
      InstrumentBuffer* buffer = h.buffers[s];
      if (buffer->BatchSlot < 0) {
        buffer->BatchSlot = static_cast<int32_t>(touched.size());
        touched.push_back(0);
        pieceOf.push_back(buffer);
      }
      groupSlot[b][s] = buffer->BatchSlot;
    }
    for (int64_t task = firstChunk[b]; task < firstChunk[b + 1]; ++task) {
      std::vector<int32_t>& v = starts[static_cast<size_t>(task)];
      for (size_t s = 0; s < v.size(); ++s) {
        const int32_t count = v[s];
        size_t& running = touched[static_cast<size_t>(groupSlot[b][s])];
        v[s] = static_cast<int32_t>(running);
        running += static_cast<size_t>(count);
      }
    }
  }
  // One region per column for the group, each buffer's piece at the same place in every column.
  std::vector<size_t> before(touched.size() + 1, 0);  // the group's rows before each piece
  for (size_t g = 0; g < touched.size(); ++g) before[g + 1] = before[g] + touched[g];
  std::vector<char*> regions(fields + 1);
  size_t block = 0, offset = 0;
  for (size_t column = 0; column <= fields; ++column)
    regions[column] = arenas[column].Allocate(before.back() * 8, block, offset);
  for (size_t g = 0; g < touched.size(); ++g) {
    InstrumentBuffer* buffer = pieceOf[g];
    buffer->BatchSlot = -1;
    buffer->Pieces.push_back(InstrumentBuffer::Piece{static_cast<int64_t>(touched[g]), block, offset + before[g] * 8});
  }
  // Tasks column-major, so that concurrent tasks mostly write different lists.
  RunImportTasks(chunks * static_cast<int64_t>(fields + 1), parallel, [&](int64_t task) {
    const int64_t column = task / chunks;
    size_t b;
    int64_t c;
    locate(task % chunks, b, c);
    const HeldBatch& h = *held[b];
    const int64_t begin = c * chunk, end = std::min(h.rows, begin + chunk);
    const std::vector<int32_t>& first = starts[static_cast<size_t>(task % chunks)];
    const std::vector<Run>& chunkRuns = runs[static_cast<size_t>(task % chunks)];
    const int32_t* slot = h.slot.data();
    // write(out, k, n): rows k .. k + n - 1 to out[0 .. n - 1].
    auto each = [&](auto* const* bases, auto&& write) {
      if (!chunkRuns.empty()) {
        for (const Run& r : chunkRuns)
          write(bases[static_cast<size_t>(r.slot)] + first[static_cast<size_t>(r.slot)] + r.before, r.begin, r.count);
        return;
      }
      std::vector<int32_t> next = first;
      for (int64_t k = begin; k < end; ++k) {
        const auto s = static_cast<size_t>(slot[k]);
        write(bases[s] + next[s]++, k, 1);
      }
    };
    // The column's first row in the piece of each slot of the batch.
    auto base = [&](size_t s) {
      return regions[static_cast<size_t>(column)] + before[static_cast<size_t>(groupSlot[b][s])] * 8;
    };
    if (column == 0) {
      std::vector<DateTime*> bases(h.buffers.size());
      for (size_t s = 0; s < bases.size(); ++s) bases[s] = reinterpret_cast<DateTime*>(base(s));
      if (!h.parsedDates.empty()) {
        const DateTime* parsed = h.parsedDates.data();
        each(bases.data(), [&](DateTime* out, int64_t k, int64_t n) {
          for (int64_t j = 0; j < n; ++j) out[j] = parsed[k + j];
        });
        return;
      }
      WithDates(h.date, [&](const auto& dates) {
        each(bases.data(), [&](DateTime* out, int64_t k, int64_t n) {
          for (int64_t j = 0; j < n; ++j) out[j] = dates.Read(ctx, k + j);
        });
      });
      return;
    }
    const size_t f = static_cast<size_t>(column - 1);
    std::vector<double*> bases(h.buffers.size());
    for (size_t s = 0; s < bases.size(); ++s) bases[s] = reinterpret_cast<double*>(base(s));
    WithValues(h.values[f], [&](const auto& cells) {
      each(bases.data(), [&](double* out, int64_t k, int64_t n) {
        for (int64_t j = 0; j < n; ++j) out[j] = cells.Get(k + j);
      });
    });
  });
  held.clear();
}

// Joins each buffer's pieces into its lists, column by column. A buffer whose rows sit in one piece
// keeps them where they lie, in blocks whose such views cover at least half of what they hold; the other
// rows are copied, each buffer's column into one run of memory. The blocks of a column once copied are
// reused for the next column's copies, so the import adds about one column to the rows' memory.
void JoinPieces(InstrumentBufferMap& buffers, size_t fields, std::vector<ImportArena>& arenas,
                const ImportParallelism& parallelism) {
  const size_t count = buffers.Size();
  const size_t blockCount = arenas[0].Blocks().size();
  std::vector<size_t> viewed(blockCount, 0);
  for (size_t i = 0; i < count; ++i) {
    const std::vector<InstrumentBuffer::Piece>& pieces = buffers.At(i).Pieces;
    if (pieces.size() == 1) viewed[pieces[0].block] += static_cast<size_t>(pieces[0].rows) * 8;
  }
  std::vector<char> kept(blockCount);
  for (size_t k = 0; k < blockCount; ++k) kept[k] = viewed[k] * 2 >= arenas[0].Blocks()[k].used;
  std::vector<size_t> rows(count, 0);
  std::vector<char> copied(count, 0);
  int64_t cells = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<InstrumentBuffer::Piece>& pieces = buffers.At(i).Pieces;
    for (const InstrumentBuffer::Piece& piece : pieces) rows[i] += static_cast<size_t>(piece.rows);
    cells += static_cast<int64_t>(rows[i] * (fields + 1));
    copied[i] = !pieces.empty() && !(pieces.size() == 1 && kept[pieces[0].block]);
  }
  const bool parallel = parallelism.Parallel(cells);
  std::vector<ImportArena::Block> free;  // memory no list refers to, front to back
  std::vector<char*> target(count, nullptr);
  std::vector<size_t> owner(count, 0);  // index into free of each copied list's memory
  for (size_t column = 0; column <= fields; ++column) {
    // Each copied list's place: in the free blocks where it fits, else in one new block for the rest.
    size_t spill = 0, at = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!copied[i]) continue;
      const size_t bytes = rows[i] * 8;
      while (at < free.size() && free[at].capacity - free[at].used < bytes) ++at;
      if (at == free.size()) {
        target[i] = nullptr;
        spill += bytes;
        continue;
      }
      target[i] = free[at].memory.get() + free[at].used;
      owner[i] = at;
      free[at].used += bytes;
    }
    if (spill > 0) {
      free.push_back(ImportArena::Block{ImportArena::NewMemory(spill), spill, 0});
      for (size_t i = 0; i < count; ++i) {
        if (!copied[i] || target[i] != nullptr) continue;
        target[i] = free.back().memory.get() + free.back().used;
        owner[i] = free.size() - 1;
        free.back().used += rows[i] * 8;
      }
    }
    std::vector<ImportArena::Block>& blocks = arenas[column].Blocks();
    RunImportTasks(static_cast<int64_t>(count), parallel, [&](int64_t t) {
      const auto i = static_cast<size_t>(t);
      InstrumentBuffer& b = buffers.At(i);
      if (b.Pieces.empty()) return;
      std::shared_ptr<void> memory;
      char* p;
      if (copied[i]) {
        memory = free[owner[i]].memory;
        p = target[i];
        size_t done = 0;
        for (const InstrumentBuffer::Piece& piece : b.Pieces) {
          std::memcpy(p + done, blocks[piece.block].memory.get() + piece.offset, static_cast<size_t>(piece.rows) * 8);
          done += static_cast<size_t>(piece.rows) * 8;
        }
      } else {
        memory = blocks[b.Pieces[0].block].memory;
        p = blocks[b.Pieces[0].block].memory.get() + b.Pieces[0].offset;
      }
      if (column == 0)
        b.Dates = DateList::View(std::move(memory), reinterpret_cast<DateTime*>(p), rows[i]);
      else
        b.Values[column - 1] = ValueList::View(std::move(memory), reinterpret_cast<double*>(p), rows[i]);
    });
    // The column's blocks that no view keeps now hold nothing needed: the next column's copies go there.
    std::vector<ImportArena::Block> next;
    for (ImportArena::Block& block : free)
      if (block.capacity > block.used) next.push_back(std::move(block));
    for (size_t k = 0; k < blocks.size(); ++k)
      if (!kept[k]) next.push_back(ImportArena::Block{std::move(blocks[k].memory), blocks[k].capacity, 0});
    free = std::move(next);
  }
  for (size_t i = 0; i < count; ++i) buffers.At(i).Pieces = {};
}

}  // namespace

ImportedWorkspace ArrowSessionRunner::ImportWorkspace(ArrowArrayStream* stream, std::string_view dateColumn,
                                                      std::string_view instrumentColumn,
                                                      FactorPanelAlignmentMode alignmentMode, bool assumeContract) {
  return ImportWorkspaceWith(stream, dateColumn, instrumentColumn, alignmentMode, assumeContract,
                             ImportParallelism::Default());
}

ImportedWorkspace ImportWorkspaceWith(ArrowArrayStream* stream, std::string_view dateColumn,
                                      std::string_view instrumentColumn, FactorPanelAlignmentMode alignmentMode,
                                      bool /*assumeContract*/, const ImportParallelism& parallelism) {
  using R = ArrowSessionRunner;
  ArrowStreamReader reader(stream);
  const ArrowType& schema = reader.Schema();
  const std::string dateName(dateColumn), instrumentName(instrumentColumn);
  InstrumentBufferMap buffers;
  Columns columns;
  bool first = true;
  int64_t totalRows = 0;
  std::vector<ArrowArrayView> views, values;
  std::vector<bool> readColumn(schema.children.size(), false);
  PlaceScratch scratch;
  // Batches read but not yet written, and their cells; written together once they pass the bound.
  std::vector<std::unique_ptr<HeldBatch>> held;
  int64_t heldCells = 0;
  std::vector<ImportArena> arenas;
  auto context = [&](int64_t firstRow) {
    return BatchContext{dateName, instrumentName, buffers, columns.fields.size(), firstRow, parallelism};
  };
  auto next = std::make_unique<HeldBatch>();
  while (reader.Next(next->array)) {
    if (first) {
      columns.date = R::FindArrowFieldIndex(schema, dateName);
      columns.instrument = R::FindArrowFieldIndex(schema, instrumentName);
      columns.fieldNames = R::DiscoverSourceFields(schema, columns.date, columns.instrument);
      if (columns.fieldNames.empty())
        throw InvalidDataError("Input Arrow stream must contain at least one numeric field besides index columns.");
      CheckDistinctNames(schema, columns);
      for (const std::string& name : columns.fieldNames) columns.fields.push_back(R::FindArrowFieldIndex(schema, name));
      readColumn[static_cast<size_t>(columns.date)] = readColumn[static_cast<size_t>(columns.instrument)] = true;
      for (int64_t f : columns.fields) readColumn[static_cast<size_t>(f)] = true;
      arenas.resize(columns.fields.size() + 1);
      first = false;
    }
    ArrowBatchView view = ValidateBatch(schema, next->array.get());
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
    const int64_t firstRow = totalRows;
    totalRows += view.length;
    if (view.length == 0) {
      next->array.Release();
      continue;
    }
    ReadBatch(context(firstRow), instrument, date, values, scratch, *next);
    heldCells += view.length * static_cast<int64_t>(values.size() + 1);
    held.push_back(std::move(next));
    next = std::make_unique<HeldBatch>();
    if (heldCells >= parallelism.heldCells) {
      WriteHeld(context(0), held, arenas);
      heldCells = 0;
    }
  }
  if (!held.empty()) WriteHeld(context(0), held, arenas);
  if (totalRows == 0) throw InvalidDataError("Input Arrow stream did not contain any rows.");
  if (!arenas.empty()) JoinPieces(buffers, columns.fields.size(), arenas, parallelism);
  arenas.clear();
  ImportedWorkspace result;
  result.Workspace = BuildWorkspaceWith(buffers, columns.fieldNames, alignmentMode, parallelism);
  result.SourceFields = std::move(columns.fieldNames);
  return result;
}

}  // namespace vantor
