/*
 * Builds column descriptions in memory and serves them through the Arrow C stream interface. The
 * builder functions each fill a TestArray, Batch wraps columns into a struct, and
 * TestStream::Export copies the whole description into heap state behind the callbacks. A
 * successful GetSchema or GetNext call then exports a fresh tree whose private_data owns what its
 * pointers refer to, until its release callback frees it. The counters are held by shared pointer,
 * so a test can still read them after the stream and its batches are gone.
 */
#pragma once

// A producer of Arrow C streams for tests: columns of every type the importer knows, batches, and the
// stream callbacks, with counters for every release. Each buffer is its own heap block of exactly the
// declared size, so a read past it is caught under AddressSanitizer.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantor_arrow_abi.h"

namespace vantor::testing {

using Bytes = std::shared_ptr<std::vector<uint8_t>>;

// Returns a non-null holder even for n of 0, since a null Bytes stands for an absent buffer.
inline Bytes MakeBytes(const void* data, size_t n) {
  auto b = std::make_shared<std::vector<uint8_t>>(n);
  // An empty vector may return a null data(), and memcpy must not get a null pointer even for zero
  // bytes.
  if (n > 0) std::memcpy(b->data(), data, n);
  return b;
}

// Copies the elements as they lie in memory, so T must be trivially copyable. It cannot take
// std::vector<bool>, which has no data(); Boolean packs its bits into bytes first.
template <class T>
Bytes BytesOf(const std::vector<T>& v) {
  return MakeBytes(v.data(), v.size() * sizeof(T));
}

// One node of both schema and data: ExportSchema reads format, name and nullable, ExportArray
// reads the length, offset, null count and buffers, and both recurse into children and dictionary.
// Copying a node copies its children but shares the buffers and the dictionary.
struct TestArray {
  std::string format;
  std::string name;
  bool nullable = true;
  int64_t length = 0;
  // Exported as it stands, and left at 0 by the builders. A test that sets it must keep offset
  // plus length within the rows the buffers hold.
  int64_t offset = 0;
  int64_t nullCount = 0;
  std::vector<Bytes> buffers;  // nullptr for an absent buffer
  std::vector<TestArray> children;
  std::shared_ptr<TestArray> dictionary;
};

// Validity bitmap for the given flags; nullptr when every row is valid. Sets the null count.
template <class T>
Bytes Validity(const std::vector<std::optional<T>>& values, int64_t& nullCount) {
  nullCount = 0;
  // Rounds up to whole bytes, so 9 rows take (9 + 7) / 8 = 2. Bits start at 0, which means null;
  // the loop sets the valid rows, lowest bit first, so row 10 is bit 2 of byte 1.
  std::vector<uint8_t> bits((values.size() + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].has_value())
      bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    else
      ++nullCount;
  }
  return nullCount == 0 ? nullptr : BytesOf(bits);
}

// Fixed-width layout: a validity bitmap, then one T per row. A null row still takes a slot, filled
// with T{}, so row i stays at index i.
template <class T>
TestArray Primitive(std::string format, std::string name, const std::vector<std::optional<T>>& values) {
  TestArray a;
  a.format = std::move(format);
  a.name = std::move(name);
  a.length = static_cast<int64_t>(values.size());
  std::vector<T> raw(values.size());
  for (size_t i = 0; i < values.size(); ++i) raw[i] = values[i].value_or(T{});
  a.buffers = {Validity(values, a.nullCount), BytesOf(raw)};
  return a;
}

inline TestArray Float64(std::string name, const std::vector<std::optional<double>>& v) { return Primitive<double>("g", std::move(name), v); }
inline TestArray Float32(std::string name, const std::vector<std::optional<float>>& v) { return Primitive<float>("f", std::move(name), v); }
inline TestArray Int32(std::string name, const std::vector<std::optional<int32_t>>& v) { return Primitive<int32_t>("i", std::move(name), v); }
inline TestArray UInt32(std::string name, const std::vector<std::optional<uint32_t>>& v) { return Primitive<uint32_t>("I", std::move(name), v); }
inline TestArray Int64(std::string name, const std::vector<std::optional<int64_t>>& v) { return Primitive<int64_t>("l", std::move(name), v); }
inline TestArray UInt64(std::string name, const std::vector<std::optional<uint64_t>>& v) { return Primitive<uint64_t>("L", std::move(name), v); }
inline TestArray Int16(std::string name, const std::vector<std::optional<int16_t>>& v) { return Primitive<int16_t>("s", std::move(name), v); }
inline TestArray Date32(std::string name, const std::vector<std::optional<int32_t>>& v) { return Primitive<int32_t>("tdD", std::move(name), v); }
// The two date formats differ in unit as well as width: "tdD" counts days since the Unix epoch,
// "tdm" counts milliseconds.
inline TestArray Date64(std::string name, const std::vector<std::optional<int64_t>>& v) { return Primitive<int64_t>("tdm", std::move(name), v); }
// unit: 's', 'm', 'u' or 'n'.
inline TestArray Timestamp(std::string name, char unit, std::string tz, const std::vector<std::optional<int64_t>>& v) {
  // Unit 'u' with tz "UTC" gives "tsu:UTC". The colon stays when tz is empty, as the Arrow format
  // string requires.
  return Primitive<int64_t>(std::string("ts") + unit + ":" + tz, std::move(name), v);
}
// Values are the unscaled integers: with scale 2, 12345 means 123.45. Precision and scale only go
// into the format string, and no value is checked against them.
inline TestArray Decimal128(std::string name, int precision, int scale, const std::vector<std::optional<__int128>>& v) {
  return Primitive<__int128>("d:" + std::to_string(precision) + "," + std::to_string(scale), std::move(name), v);
}

// Variable-width layout: validity, n + 1 offsets, then the joined characters. A null row repeats
// the previous offset, so "ab", null, "c" gives offsets 0, 2, 2, 3. Offsets are 32-bit, which
// limits the joined text to 2^31 - 1 bytes.
inline TestArray Utf8(std::string name, const std::vector<std::optional<std::string>>& values) {
  TestArray a;
  a.format = "u";
  a.name = std::move(name);
  a.length = static_cast<int64_t>(values.size());
  std::vector<int32_t> offsets{0};
  std::string data;
  for (const auto& v : values) {
    if (v) data += *v;
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  a.buffers = {Validity(values, a.nullCount), BytesOf(offsets), MakeBytes(data.data(), data.size())};
  return a;
}

// Strings of more than 12 bytes go to data buffers of at most `bufferBytes` each.
inline TestArray StringView(std::string name, const std::vector<std::optional<std::string>>& values,
                            size_t bufferBytes = 64) {
  TestArray a;
  a.format = "vu";
  a.name = std::move(name);
  a.length = static_cast<int64_t>(values.size());
  // One 16-byte view per row. The zero fill matters: it is the padding after a short string and
  // the whole view of a null row.
  std::vector<uint8_t> views(values.size() * 16, 0);
  std::vector<std::string> data(1);
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    const std::string& s = *values[i];
    int32_t len = static_cast<int32_t>(s.size());
    uint8_t* p = views.data() + i * 16;
    std::memcpy(p, &len, 4);
    // Up to 12 bytes fit in the view right after the length, so no data buffer is touched.
    if (s.size() <= 12) {
      std::memcpy(p + 4, s.data(), s.size());
      continue;
    }
    // Starts a new buffer when the string would not fit: with a limit of 64, 40 bytes followed by
    // 30 gives two buffers. The emptiness test keeps an over-long string from leaving an empty
    // buffer before it.
    if (data.back().size() + s.size() > bufferBytes && !data.back().empty()) data.emplace_back();
    // Both are taken before the append below, so the offset is where this string will begin.
    // Buffer index 0 means the first data buffer, which is a.buffers[2].
    int32_t buffer = static_cast<int32_t>(data.size() - 1), offset = static_cast<int32_t>(data.back().size());
    // A long view repeats the first four bytes of the string, then gives the buffer index and the
    // offset.
    std::memcpy(p + 4, s.data(), 4);
    std::memcpy(p + 8, &buffer, 4);
    std::memcpy(p + 12, &offset, 4);
    data.back() += s;
  }
  // Only the initial buffer can be empty, and only when no string was long; a later one is filled
  // right after it is added. Dropping it exports no data buffers.
  if (data.back().empty()) data.pop_back();
  a.buffers = {Validity(values, a.nullCount), BytesOf(views)};
  std::vector<int64_t> sizes;
  for (const auto& d : data) {
    a.buffers.push_back(MakeBytes(d.data(), d.size()));
    sizes.push_back(static_cast<int64_t>(d.size()));
  }
  // The C data interface wants the data buffer lengths as a last int64 buffer, since the buffers
  // carry no size of their own. It is present even when there are no data buffers.
  a.buffers.push_back(BytesOf(sizes));
  return a;
}

inline TestArray Boolean(std::string name, const std::vector<bool>& values) {
  TestArray a;
  a.format = "b";
  a.name = std::move(name);
  a.length = static_cast<int64_t>(values.size());
  std::vector<uint8_t> bits((values.size() + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  // The input has no nulls, so there is no bitmap and nullCount stays 0. The values themselves are
  // packed one bit per row.
  a.buffers = {nullptr, BytesOf(bits)};
  return a;
}

// A record batch: a struct over the columns, all of one length.
inline TestArray Batch(std::vector<TestArray> columns) {
  TestArray s;
  s.format = "+s";
  s.nullable = false;
  // Taken from the first column without comparing the others; a batch without columns has 0 rows.
  s.length = columns.empty() ? 0 : columns[0].length;
  s.buffers = {nullptr};
  s.children = std::move(columns);
  return s;
}

struct ReleaseCounters {
  int streamReleases = 0;
  int schemaReleases = 0;
  int arraysExported = 0;
  int arrayReleases = 0;
  // Counts failed and end-of-stream calls too, so it can exceed arraysExported, which counts only
  // batches handed out.
  int getNextCalls = 0;
};

namespace detail {

struct ExportedTestArray {
  TestArray source;  // keeps the buffers alive
  std::vector<const void*> bufferPointers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> childPointers;
  std::unique_ptr<ArrowArray> dictionary;
  std::shared_ptr<ReleaseCounters> counters;  // counted for the top level only
};

// Frees one exported node, children first, because their structs live inside the holder that is
// deleted here. The ArrowArray itself belongs to the caller.
inline void ReleaseTestArray(ArrowArray* a) {
  auto* e = static_cast<ExportedTestArray*>(a->private_data);
  // A child whose release is already null has been released or moved out by the consumer, and must
  // not be released twice.
  for (ArrowArray& c : e->children)
    if (c.release) c.release(&c);
  if (e->dictionary && e->dictionary->release) e->dictionary->release(e->dictionary.get());
  if (e->counters) ++e->counters->arrayReleases;
  delete e;
  // A null release is how the C data interface marks a struct as released.
  a->release = nullptr;
}

inline void ExportArray(const TestArray& t, ArrowArray* out, std::shared_ptr<ReleaseCounters> counters) {
  auto* e = new ExportedTestArray;
  // The copy shares the buffers, so the pointers taken from t below stay valid however long the
  // consumer keeps the array.
  e->source = t;
  e->counters = std::move(counters);
  for (const Bytes& b : t.buffers) e->bufferPointers.push_back(b ? static_cast<const void*>(b->data()) : nullptr);
  // Sized once, before any address is taken: growing the vector later would leave childPointers
  // dangling.
  e->children.resize(t.children.size());
  for (size_t i = 0; i < t.children.size(); ++i) {
    ExportArray(t.children[i], &e->children[i], nullptr);
    e->childPointers.push_back(&e->children[i]);
  }
  if (t.dictionary) {
    e->dictionary = std::make_unique<ArrowArray>();
    ExportArray(*t.dictionary, e->dictionary.get(), nullptr);
  }
  out->length = t.length;
  out->null_count = t.nullCount;
  out->offset = t.offset;
  out->n_buffers = static_cast<int64_t>(t.buffers.size());
  out->n_children = static_cast<int64_t>(t.children.size());
  out->buffers = e->bufferPointers.empty() ? nullptr : e->bufferPointers.data();
  out->children = e->childPointers.empty() ? nullptr : e->childPointers.data();
  out->dictionary = e->dictionary.get();
  out->private_data = e;
  out->release = &ReleaseTestArray;
}

// The exported schema points into these strings, and a short string may keep its characters inside
// the object itself, so the holder is put on the heap and never moved.
struct ExportedTestSchema {
  std::string format, name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> childPointers;
  std::unique_ptr<ArrowSchema> dictionary;
  std::shared_ptr<ReleaseCounters> counters;
};

inline void ReleaseTestSchema(ArrowSchema* s) {
  auto* e = static_cast<ExportedTestSchema*>(s->private_data);
  for (ArrowSchema& c : e->children)
    if (c.release) c.release(&c);
  if (e->dictionary && e->dictionary->release) e->dictionary->release(e->dictionary.get());
  if (e->counters) ++e->counters->schemaReleases;
  delete e;
  s->release = nullptr;
}

inline void ExportSchema(const TestArray& t, ArrowSchema* out, std::shared_ptr<ReleaseCounters> counters) {
  auto* e = new ExportedTestSchema;
  e->format = t.format;
  e->name = t.name;
  e->counters = std::move(counters);
  e->children.resize(t.children.size());
  for (size_t i = 0; i < t.children.size(); ++i) {
    ExportSchema(t.children[i], &e->children[i], nullptr);
    e->childPointers.push_back(&e->children[i]);
  }
  // With a dictionary, the node's own format describes the indices and the dictionary node
  // describes the values.
  if (t.dictionary) {
    e->dictionary = std::make_unique<ArrowSchema>();
    ExportSchema(*t.dictionary, e->dictionary.get(), nullptr);
  }
  out->format = e->format.c_str();
  out->name = e->name.c_str();
  out->metadata = nullptr;
  out->flags = t.nullable ? ARROW_FLAG_NULLABLE : 0;
  out->n_children = static_cast<int64_t>(t.children.size());
  out->children = e->childPointers.empty() ? nullptr : e->childPointers.data();
  out->dictionary = e->dictionary.get();
  out->private_data = e;
  out->release = &ReleaseTestSchema;
}

}  // namespace detail

// A stream over a schema (the first batch's layout unless given) and a list of batches.
class TestStream {
 public:
  TestArray schema;
  std::vector<TestArray> batches;
  std::shared_ptr<ReleaseCounters> counters = std::make_shared<ReleaseCounters>();
  // Failures to inject: get_schema, or get_next at the given call (0-based); text may be empty.
  std::optional<int> failSchemaCode;
  std::optional<int> failNextAt;
  int failCode = 5;
  std::string failText;
  // Applied to each exported batch before it is handed out, to corrupt its structure.
  std::function<void(ArrowArray*)> mutate;
  // Applied to the exported schema before it is handed out.
  std::function<void(ArrowSchema*)> mutateSchema;

  static TestStream Of(std::vector<TestArray> batches) {
    TestStream s;
    // Must come before the move on the next line, which leaves `batches` empty.
    s.schema = batches.empty() ? Batch({}) : batches[0];
    s.batches = std::move(batches);
    return s;
  }

  // Fills `out` with the C stream; the stream keeps a copy of this description.
  void Export(ArrowArrayStream* out) const {
    // Later changes to this object do not reach the stream, except through `counters`, whose
    // pointer is shared by the copy.
    auto* state = new State{std::make_unique<TestStream>(*this), 0, {}};
    out->get_schema = &GetSchema;
    out->get_next = &GetNext;
    out->get_last_error = &GetLastError;
    out->release = &Release;
    out->private_data = state;
  }

 private:
  struct State {
    // Held by pointer because TestStream is still an incomplete type at this place in its own
    // definition.
    std::unique_ptr<TestStream> desc;
    size_t next;
    std::string error;
  };
  static int GetSchema(ArrowArrayStream* s, ArrowSchema* out) {
    auto* st = static_cast<State*>(s->private_data);
    if (st->desc->failSchemaCode) {
      st->error = st->desc->failText;
      return *st->desc->failSchemaCode;
    }
    detail::ExportSchema(st->desc->schema, out, st->desc->counters);
    if (st->desc->mutateSchema) st->desc->mutateSchema(out);
    return 0;
  }
  static int GetNext(ArrowArrayStream* s, ArrowArray* out) {
    auto* st = static_cast<State*>(s->private_data);
    // The count is shared by streams exported from one description, so failNextAt counts across
    // them, while `next` belongs to a single stream.
    int call = st->desc->counters->getNextCalls++;
    // A failed call does not advance `next`, so calling again delivers the batch that was held
    // back.
    if (st->desc->failNextAt && *st->desc->failNextAt == call) {
      st->error = st->desc->failText;
      return st->desc->failCode;
    }
    if (st->next >= st->desc->batches.size()) {
      // End of stream is success with a null release, not an error code.
      out->release = nullptr;
      return 0;
    }
    detail::ExportArray(st->desc->batches[st->next++], out, st->desc->counters);
    ++st->desc->counters->arraysExported;
    if (st->desc->mutate) st->desc->mutate(out);
    return 0;
  }
  static const char* GetLastError(ArrowArrayStream* s) {
    auto* st = static_cast<State*>(s->private_data);
    // An empty failText is reported as no message at all, which lets a test cover a failure
    // without text.
    return st->error.empty() ? nullptr : st->error.c_str();
  }
  static void Release(ArrowArrayStream* s) {
    auto* st = static_cast<State*>(s->private_data);
    // Counted before the delete, since the counters are reached through the state. Batches already
    // handed out hold their own buffers and outlive the stream.
    ++st->desc->counters->streamReleases;
    delete st;
    s->release = nullptr;
  }
};

}  // namespace vantor::testing
