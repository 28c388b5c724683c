// A valid small stream, corrupted one field at a time: every corruption that the structures themselves
// reveal must fail the load with status 3 and a message naming the column, release the stream and every
// batch exactly once, and read nothing out of bounds (each test buffer is its own exactly sized heap
// block, so the sanitizer build sees any stray read). A buffer shorter than its declared length cannot be
// seen through the C interface and is not among the corruptions.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arrow_test_stream.h"
#include "native/native_exports.h"
#include "native/native_handle_registry.h"

namespace vantor {
namespace {

using namespace vantor::testing;

// Corrupts one small fixture stream field by field and checks how each load answers. Two
// generators build lists of mutations: some edit the fixture before it is exported, others patch
// the exported batch through a hook on the stream. Each list goes through one routine that loads
// the stream and checks status, message, release counts and the engine's state. That engine
// already holds a good load from the test setup, so a failed load must leave the same state in
// place. Faulty schemas and stream structures have tables of their own because they are refused
// while the caller still owns the stream.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();

// Columns of the fixture, in schema order.
enum Column { kSymbol, kDt, kClose, kText, kView, kDec, kI64, kColumns };

// Two instruments, text dates in two view data buffers, and a value column of every layout the importer
// reads: fixed width, utf8, string view (out of line and inline), decimal.
TestArray GoodBatch() {
  // The tables below hard-code positions in this data, so changing a value means updating them.
  // Row 1 is null in every value column, while symbol and dt have no nulls. The dates are 19 bytes
  // each: two take 38 of the 40 bytes allowed per data buffer, so the third starts a second one.
  return Batch({
      Utf8("symbol", {"AAPL", "AAPL", "MSFT"}),
      StringView("dt", {"2024-01-02 09:30:00", "2024-01-03 09:30:00", "2024-01-02 09:30:00"}, 40),
      Float64("close", {1.5, std::nullopt, 3.5}),
      Utf8("text", {"1.25", std::nullopt, "-2e3"}),
      StringView("view", {"   12345.678900000   ", std::nullopt, "7"}),
      Decimal128("dec", 38, 2, {12345, std::nullopt, -5}),
      Int64("i64", {1, std::nullopt, 3}),
  });
}

// Owns one registry handle for its lifetime. Copying is deleted because two copies would both
// remove the same handle.
struct Engine {
  intptr_t h = NativeHandleRegistry::Create();
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { NativeHandleRegistry::Remove(h); }
  std::string LastError() const {
    const char* e = NativeHandleRegistry::GetLastErrorPointer(h);
    return e == nullptr ? "<null>" : e;
  }
};

struct Outcome {
  int32_t status;
  std::string error;
  // True when the load left the stream with its caller, who then has to release it.
  bool callerKeepsStream;
};

// Loads through the exported body; a stream the library did not take over is released here.
Outcome Load(Engine& e, const TestStream& t, const std::function<void(ArrowArrayStream*)>& corruptStream = {}) {
  ArrowArrayStream s{};
  t.Export(&s);
  // Copied before the corruption, so the release callback stays reachable even when the corruption
  // clears it in s.
  ArrowArrayStream saved = s;
  if (corruptStream) corruptStream(&s);
  // Braced initialisers run left to right, so the error text and the release pointer are read
  // after the load has returned.
  Outcome o{NativeExports::vn_load_data(e.h, &s, "{}"), e.LastError(), s.release != nullptr};
  if (o.callerKeepsStream) {
    saved.release(&saved);
  } else if (corruptStream && saved.release != nullptr && s.release == nullptr && t.counters->streamReleases == 0) {
    // The zero release count shows that nobody has released the stream yet, so this call cannot
    // release it twice.
    saved.release(&saved);  // marked released by the corruption itself
    o.callerKeepsStream = true;
  }
  return o;
}

// Column -1 stands for the batch itself, here and in Named.
ArrowArray* Target(ArrowArray* batch, int column) { return column < 0 ? batch : batch->children[column]; }

std::vector<uint8_t>& Own(Bytes& b) {
  // Buffers are shared pointers, so the bytes are cloned before writing and any other holder of
  // the same buffer keeps its contents.
  b = std::make_shared<std::vector<uint8_t>>(*b);
  return *b;
}
template <class T>
T Get(const Bytes& b, size_t index) {
  T v;
  // The index counts elements, whereas Put takes a byte offset: Get<int32_t>(b, 2) reads the bytes
  // from 8 to 11.
  std::memcpy(&v, b->data() + index * sizeof(T), sizeof(T));
  return v;
}
template <class T>
void Put(std::vector<uint8_t>& b, size_t byteOffset, T v) {
  // Nothing checks the range, so byteOffset plus sizeof(T) must lie within the buffer.
  std::memcpy(b.data() + byteOffset, &v, sizeof(T));
}

// Each generator fills either structure or content and leaves the other empty; ExpectRefused
// applies whichever is set.
struct Mutation {
  std::string what;
  std::string expected;  // a part of the message
  std::function<void(ArrowArray*)> structure;  // applied to the exported batch
  std::function<void(TestArray&)> content;     // applied to the batch before it is exported
};

std::string Named(int column) {
  return column < 0 ? "Arrow record batch is malformed: " : "Arrow column " + GoodBatch().children[column].name + " is malformed: ";
}

// Every integer field, pointer and child of the batch and of each column.
std::vector<Mutation> StructureMutations() {
  const TestArray good = GoodBatch();
  std::vector<Mutation> out;
  for (int k = -1; k < kColumns; ++k) {
    const bool batch = k < 0;
    const TestArray& t = batch ? good : good.children[static_cast<size_t>(k)];
    const std::string name = batch ? "batch" : t.name;
    // A batch fault may come to light in a column. A batch length of 4, for example, only
    // conflicts with children of 3 rows, so the wording for the batch and for a column both pass.
    const std::string malformed = batch ? "malformed: " : Named(k);
    const bool view = t.format == "vu";
    // Adds one mutation per value. The inner lambda captures by value because it runs long after
    // this loop has ended.
    auto field = [&](const char* member, int64_t ArrowArray::*p, const std::vector<int64_t>& values) {
      for (int64_t v : values)
        out.push_back({name + "." + member + " = " + std::to_string(v), malformed,
                       [k, p, v](ArrowArray* b) { Target(b, k)->*p = v; }, {}});
    };
    const int64_t n = t.length, buffers = static_cast<int64_t>(t.buffers.size());
    const int64_t children = static_cast<int64_t>(t.children.size());
    // A batch may be shorter than its children but not longer, so only n + 1 is tried for it. A
    // column must cover the batch, so a length of 2 under a batch of 3 rows is already wrong.
    field("length", &ArrowArray::length, batch ? std::vector<int64_t>{-1, kMin, n + 1, kMax} : std::vector<int64_t>{-1, kMin, n - 1, 0});
    // Adding the length of 3 to kMax overflows. The two fractions survive that addition, so they
    // have to be refused on other grounds.
    field("offset", &ArrowArray::offset, {-1, kMin, kMax, kMax / 16, kMax / 32});
    // Offset 1 plus 3 rows needs 4 rows from children that have 3. The same offset on a column
    // would only overrun its buffers, which the interface cannot reveal, so it is tried on the
    // batch alone.
    if (batch) field("offset", &ArrowArray::offset, {1});
    // The values start at -2 because -1 legally means that the count is unknown.
    field("null_count", &ArrowArray::null_count, {-2, kMin, n + 1, kMax});
    // One null is claimed where there is no bitmap to show which row it is.
    if (t.nullCount == 0) field("null_count", &ArrowArray::null_count, {1});
    // One buffer fewer also breaks a string view column: dt loses a data buffer, so row 2's
    // reference to data buffer 1 has no target.
    field("n_buffers", &ArrowArray::n_buffers, {-1, 0, kMin, kMax, buffers - 1});
    // String view columns are left out because their number of data buffers varies, so an extra
    // buffer is not wrong by count alone.
    if (!view) field("n_buffers", &ArrowArray::n_buffers, {buffers + 1});
    field("n_children", &ArrowArray::n_children, {-1, kMin, kMax});
    field("n_children", &ArrowArray::n_children, batch ? std::vector<int64_t>{children - 1, children + 1} : std::vector<int64_t>{1});

    out.push_back({name + ".buffers = null", malformed, [k](ArrowArray* b) { Target(b, k)->buffers = nullptr; }, {}});
    // The batch's only buffer is its optional bitmap, so starting at 1 leaves nothing to clear
    // there.
    for (int64_t i = batch ? 1 : 0; i < buffers; ++i) {
      if (i == 0 && t.nullCount == 0) continue;  // an absent bitmap is fine without nulls
      out.push_back({name + ".buffers[" + std::to_string(i) + "] = null", malformed,
                     [k, i](ArrowArray* b) { Target(b, k)->buffers[i] = nullptr; }, {}});
    }
    // A dictionary is never followed for a type without one.
    out.push_back({name + ".dictionary set", malformed, [k](ArrowArray* b) { Target(b, k)->dictionary = Target(b, k); }, {}});
    if (batch) {
      // Bits count from the lowest, so 0x6 (binary 110) clears row 0 and sets rows 1 and 2. The
      // array is static because the exported batch keeps a pointer to it after the lambda returns.
      static const uint8_t kRow0Null[1] = {0x6};
      // With -1 the importer is not told of a null and has to find it in the bitmap.
      for (int64_t nulls : {int64_t{1}, int64_t{-1}})
        out.push_back({"batch row 0 null, null_count " + std::to_string(nulls), "row 0 is null", [nulls](ArrowArray* b) {
                         b->buffers[0] = kRow0Null;
                         b->null_count = nulls;
                       }, {}});
      out.push_back({"batch.children = null", malformed, [](ArrowArray* b) { b->children = nullptr; }, {}});
      for (int c = 0; c < kColumns; ++c) {
        out.push_back({"batch.children[" + std::to_string(c) + "] = null", malformed,
                       [c](ArrowArray* b) { b->children[c] = nullptr; }, {}});
        // A column already released: its buffers may be gone. The copy's memory outlives the load.
        auto released = std::make_shared<ArrowArray>();
        out.push_back({"column " + std::to_string(c) + " released", Named(c) + "the array is released",
                       [c, released](ArrowArray* b) {
                         *released = *b->children[c];
                         // A null release callback is how Arrow marks a released structure. Only
                         // the copy is marked; the original child keeps its callback.
                         released->release = nullptr;
                         b->children[c] = released.get();
                       }, {}});
      }
    }
  }
  return out;
}

// Offsets, string views, variadic sizes and the bytes of every text.
std::vector<Mutation> ContentMutations() {
  std::vector<Mutation> out;
  auto content = [&](std::string what, std::string expected, std::function<void(TestArray&)> fn) {
    out.push_back({std::move(what), std::move(expected), {}, std::move(fn)});
  };
  for (int k : {kSymbol, kText}) {
    const std::string name = GoodBatch().children[static_cast<size_t>(k)].name;
    struct Offset {
      size_t index;
      // Computes the bad offset from the column's own offsets, so one table serves both columns.
      std::function<int32_t(const Bytes&)> value;
      const char* fault;
    };
    // Row r spans offsets r to r + 1. Symbol has 0, 4, 8, 12: raising offset 1 to 9 puts it above
    // the 8 that ends row 1, and lowering offset 3 to 7 puts it below the 8 that starts row 2.
    // Text has 0, 4, 4, 8, as its null row is empty, and fails at the same rows.
    const Offset offsets[] = {
        {0, [](const Bytes&) { return -1; }, "offset at row 0 is negative (-1)"},
        {0, [](const Bytes&) { return kMin32; }, "offset at row 0 is negative"},
        {1, [](const Bytes& o) { return Get<int32_t>(o, 2) + 1; }, "offsets decrease at row 1"},
        {1, [](const Bytes&) { return kMin32; }, "offsets decrease at row 0"},
        {3, [](const Bytes& o) { return Get<int32_t>(o, 2) - 1; }, "offsets decrease at row 2"},
        {2, [](const Bytes&) { return kMax32; }, "offsets decrease at row 2"},
    };
    for (const Offset& o : offsets)
      content(name + " offsets[" + std::to_string(o.index) + "]", Named(k) + o.fault, [k, o](TestArray& b) {
        Bytes& buffer = b.children[static_cast<size_t>(k)].buffers[1];
        int32_t v = o.value(buffer);
        Put(Own(buffer), o.index * 4, v);
      });
  }
  for (int k : {kDt, kView}) {
    const TestArray good = GoodBatch().children[static_cast<size_t>(k)];
    const std::string name = good.name;
    // Three buffers are not data: the bitmap, the views and the list of sizes at the end. For dt
    // that leaves 5 - 3 = 2.
    const auto variadic = static_cast<int32_t>(good.buffers.size() - 3);
    const int64_t size0 = Get<int64_t>(good.buffers.back(), 0);
    // The lengths are 19 for dt and 21 for view, both above the 12 bytes that fit inside a view.
    const int32_t len0 = Get<int32_t>(good.buffers[1], 0);  // row 0 lies out of line in data buffer 0
    struct View {
      size_t byte;  // within row 0's view: 0 length, 8 buffer index, 12 offset
      int32_t value;
      const char* fault;
    };
    // Boundary values sit beside the extremes. Index variadic is the first data buffer that does
    // not exist, and offset size0 - len0 + 1 makes the text end exactly one byte past its buffer.
    const View views[] = {
        {8, variadic, "refers to data buffer"},
        {8, -1, "refers to data buffer -1"},
        {8, kMax32, "refers to data buffer"},
        {8, kMin32, "refers to data buffer"},
        {12, -1, "reaches outside data buffer 0"},
        {12, kMax32, "reaches outside data buffer 0"},
        {12, static_cast<int32_t>(size0 - len0 + 1), "reaches outside data buffer 0"},
        {0, -1, "has a negative length"},
        {0, kMin32, "has a negative length"},
        {0, kMax32, "reaches outside data buffer 0"},
        {0, static_cast<int32_t>(size0 + 1), "reaches outside data buffer 0"},
    };
    for (const View& v : views)
      content(name + " view 0 byte " + std::to_string(v.byte) + " = " + std::to_string(v.value),
              Named(k) + "string view at row 0 " + v.fault,
              [k, v](TestArray& b) { Put(Own(b.children[static_cast<size_t>(k)].buffers[1]), v.byte, v.value); });
    // The last size is one byte too small for row 0: dt declares 18 bytes for a text of 19.
    for (int64_t size : {int64_t{-1}, kMin, int64_t{len0 - 1}})
      content(name + " sizes[0] = " + std::to_string(size),
              Named(k) + (size < 0 ? "data buffer 0 has a negative size" : "string view at row 0 reaches outside"),
              [k, size](TestArray& b) { Put(Own(b.children[static_cast<size_t>(k)].buffers.back()), 0, size); });
  }
  // Where each non-empty text of the fixture lies: column, row, buffer, byte offset and length.
  struct Text {
    int column, row;
    // The buffer index counts from the bitmap, so data starts at 2 for utf8 and for string views.
    size_t buffer, at, length;
  };
  // Text row 2 starts at 4 because the null row adds no bytes. The "7" in view is stored inside
  // its 16-byte view, after the 4-byte length, at 2 * 16 + 4 = 36 in the views buffer.
  const Text texts[] = {
      {kSymbol, 0, 2, 0, 4}, {kSymbol, 2, 2, 8, 4}, {kText, 0, 2, 0, 4}, {kText, 2, 2, 4, 4},
      {kDt, 0, 2, 0, 19},    {kDt, 2, 3, 0, 19},    {kView, 0, 2, 0, 21},    {kView, 2, 1, 2 * 16 + 4, 1},
  };
  // In order: a byte UTF-8 never uses, a lone continuation byte, an overlong form, a surrogate, a
  // code point above U+10FFFF, and a five-byte form.
  const std::string bad[] = {"\xFF", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80"};
  for (const Text& t : texts) {
    const std::string name = GoodBatch().children[static_cast<size_t>(t.column)].name;
    auto corrupt = [&](const std::string& bytes, size_t at, const std::string& label) {
      content(name + " row " + std::to_string(t.row) + " " + label, Named(t.column) + "invalid UTF-8 at row " + std::to_string(t.row),
              [t, bytes, at](TestArray& b) {
                std::vector<uint8_t>& data = Own(b.children[static_cast<size_t>(t.column)].buffers[t.buffer]);
                std::memcpy(data.data() + at, bytes.data(), bytes.size());
              });
    };
    // A sequence longer than the text is skipped, since it would spill over its end; the one-byte
    // "7" gets only the first two.
    for (size_t i = 0; i < std::size(bad); ++i)
      if (bad[i].size() <= t.length) corrupt(bad[i], t.at, "bad sequence " + std::to_string(i));
    // E2 opens a three-byte character. In a 4-byte text the pair lands on bytes 2 and 3, so the
    // missing third byte lies beyond the text.
    if (t.length >= 2) corrupt("\xE2\x82", t.at + t.length - 2, "truncated sequence at the end");
  }
  return out;
}

class ArrowImportMutation : public ::testing::Test {
 protected:
  void SetUp() override {
    TestStream first = TestStream::Of({GoodBatch()});
    ASSERT_EQ(Load(engine_, first).status, 0) << engine_.LastError();
    // Kept for comparison by pointer: a refused load must leave this same state object in the
    // registry.
    loaded_ = NativeHandleRegistry::TryGetLoadedState(engine_.h);
  }

  // The mutation applied to the first batch of a one-batch stream, then to the second of a two-batch one.
  void ExpectRefused(const Mutation& m) {
    // In the second round a good batch has already been accepted when the bad one arrives, so the
    // load must also abandon work under way.
    for (bool second : {false, true}) {
      SCOPED_TRACE(m.what + (second ? " (second batch)" : " (first batch)"));
      TestArray bad = GoodBatch();
      if (m.content) m.content(bad);
      TestStream t = second ? TestStream::Of({GoodBatch(), bad}) : TestStream::Of({bad});
      if (m.structure) {
        // Shared, so that every copy of the hook counts the same calls.
        auto calls = std::make_shared<int>(0);
        t.mutate = [calls, second, fn = m.structure](ArrowArray* a) {
          // The hook runs for each exported batch. The count before the increment is 0 for the
          // first batch and 1 for the second, so exactly one of them is corrupted.
          if ((*calls)++ == (second ? 1 : 0)) fn(a);
        };
      }
      Outcome o = Load(engine_, t);
      EXPECT_EQ(o.status, 3) << o.error;
      EXPECT_NE(o.error.find(m.expected), std::string::npos) << o.error;
      EXPECT_FALSE(o.callerKeepsStream);
      EXPECT_EQ(t.counters->streamReleases, 1);
      EXPECT_EQ(t.counters->schemaReleases, 1);
      // Compared with the number exported rather than a constant, since a two-batch stream may
      // hand out more than one batch.
      EXPECT_EQ(t.counters->arrayReleases, t.counters->arraysExported);
      EXPECT_EQ(NativeHandleRegistry::TryGetLoadedState(engine_.h), loaded_);
    }
  }

  Engine engine_;
  NativeLoadedStatePtr loaded_;
};

TEST_F(ArrowImportMutation, FieldsOfTheBatchAndItsColumns) {
  std::vector<Mutation> mutations = StructureMutations();
  // A lower bound, so that a generator that loses its cases cannot let the test pass on a nearly
  // empty list.
  EXPECT_GT(mutations.size(), 150u);
  for (const Mutation& m : mutations) ExpectRefused(m);
}

TEST_F(ArrowImportMutation, OffsetsViewsAndTextBytes) {
  std::vector<Mutation> mutations = ContentMutations();
  EXPECT_GT(mutations.size(), 60u);
  for (const Mutation& m : mutations) ExpectRefused(m);
}

// Refused before the take-over: status 3, the stream stays the caller's and is never read.
TEST_F(ArrowImportMutation, Schemas) {
  struct Case {
    const char* what;
    const char* expected;
    std::function<void(ArrowSchema*)> corrupt;
  };
  // Static because the corrupted schema still points at this array after the lambda has returned.
  static ArrowSchema* selfLoop[1];
  auto released = std::make_shared<ArrowSchema>();
  auto savedRoot = std::make_shared<ArrowSchema>();
  const Case cases[] = {
      {"root format null", "Arrow schema cannot be imported: no format.", [](ArrowSchema* s) { s->format = nullptr; }},
      {"root format unknown", "Arrow schema cannot be imported: unknown format 'zz'.", [](ArrowSchema* s) { s->format = "zz"; }},
      {"root a list", "the type needs 1 children, got 7", [](ArrowSchema* s) { s->format = "+l"; }},
      {"root a float", "the type needs 0 children, got 7", [](ArrowSchema* s) { s->format = "g"; }},
      {"root without children", "a stream's schema must be a struct, got DoubleArray",
       [](ArrowSchema* s) {
         // A float without children is a valid type on its own, so this case gets past the child
         // count check and fails only because the root is not a struct.
         s->format = "g";
         s->n_children = 0;
       }},
      {"root child count negative", "negative child count", [](ArrowSchema* s) { s->n_children = -1; }},
      {"root child count minimum", "negative child count", [](ArrowSchema* s) { s->n_children = kMin; }},
      {"root children null", "children missing", [](ArrowSchema* s) { s->children = nullptr; }},
      {"root dictionary", "dictionary index type must be an integer", [](ArrowSchema* s) { s->dictionary = s; }},
      {"root released", "the schema is released",
       [savedRoot](ArrowSchema* s) {
         *savedRoot = *s;
         // With its callback cleared, the root can no longer be released through this structure.
         // The copy in savedRoot keeps the callback for the cleanup after the load.
         s->release = nullptr;
       }},
      {"child null", "child 2 missing", [](ArrowSchema* s) { s->children[2] = nullptr; }},
      {"child format null", "field close cannot be imported: no format", [](ArrowSchema* s) { s->children[2]->format = nullptr; }},
      {"child decimal precision", "field dec cannot be imported: decimal precision out of range",
       [](ArrowSchema* s) { s->children[5]->format = "d:39,2"; }},
      {"child timestamp unit", "field i64 cannot be imported: unknown format 'tsx:'",
       [](ArrowSchema* s) { s->children[6]->format = "tsx:"; }},
      {"child children missing", "field close cannot be imported: children missing",
       [](ArrowSchema* s) { s->children[2]->n_children = 1; }},
      {"child dictionary on a float", "field close cannot be imported: dictionary index type must be an integer",
       [](ArrowSchema* s) { s->children[2]->dictionary = s; }},
      {"child released", "field text cannot be imported: the schema is released",
       [released](ArrowSchema* s) {
         *released = *s->children[3];
         released->release = nullptr;
         s->children[3] = released.get();
       }},
      {"child nested in itself", "nesting is deeper than 64 levels",
       [](ArrowSchema* s) {
         // The child becomes a list whose only child is itself, so following it never ends without
         // a depth limit.
         ArrowSchema* c = s->children[2];
         selfLoop[0] = c;
         c->format = "+l";
         c->n_children = 1;
         c->children = selfLoop;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestStream t = TestStream::Of({GoodBatch()});
    t.mutateSchema = c.corrupt;
    *savedRoot = ArrowSchema{};
    Outcome o = Load(engine_, t);
    EXPECT_EQ(o.status, 3);
    EXPECT_NE(o.error.find(c.expected), std::string::npos) << o.error;
    EXPECT_TRUE(o.callerKeepsStream);
    EXPECT_EQ(t.counters->getNextCalls, 0);
    // Only the "root released" case fills savedRoot. Releasing it here brings that case to the one
    // schema release expected below.
    if (savedRoot->release != nullptr) savedRoot->release(savedRoot.get());
    EXPECT_EQ(t.counters->schemaReleases, 1);
    // This single release is made by Load acting as the caller, not by the library.
    EXPECT_EQ(t.counters->streamReleases, 1);
  }
  EXPECT_EQ(NativeHandleRegistry::TryGetLoadedState(engine_.h), loaded_);
}

// A stream structure that cannot be used is refused with status 1 before any callback runs.
TEST_F(ArrowImportMutation, StreamStructures) {
  struct Case {
    const char* what;
    const char* message;
    std::function<void(ArrowArrayStream*)> corrupt;
  };
  const Case cases[] = {
      {"released", "Input Arrow stream has already been released.", [](ArrowArrayStream* s) { s->release = nullptr; }},
      {"no get_schema", "Input Arrow stream has no get_schema or get_next callback.",
       [](ArrowArrayStream* s) { s->get_schema = nullptr; }},
      {"no get_next", "Input Arrow stream has no get_schema or get_next callback.",
       [](ArrowArrayStream* s) { s->get_next = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestStream t = TestStream::Of({GoodBatch()});
    // The corruption goes through Load because it concerns the stream structure itself, which
    // exists only after the export.
    Outcome o = Load(engine_, t, c.corrupt);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.error, c.message);
    // In the "released" case s.release is null from the start, so Load sets this flag itself after
    // releasing through its saved copy.
    EXPECT_TRUE(o.callerKeepsStream);
    EXPECT_EQ(t.counters->getNextCalls, 0);
    // No schema was handed out, because get_schema never ran.
    EXPECT_EQ(t.counters->schemaReleases, 0);
    EXPECT_EQ(t.counters->streamReleases, 1);
  }
}

// What the checks must not refuse: unknown null counts, children longer than the batch, a batch that is a
// slice of its children, a bitmap without nulls.
TEST_F(ArrowImportMutation, LegalVariationsStillLoad) {
  const std::function<void(ArrowArray*)> cases[] = {
      [](ArrowArray* b) {
        for (int c = 0; c < kColumns; ++c) b->children[c]->null_count = -1;
        b->null_count = -1;
      },
      [](ArrowArray* b) { b->length = 2; },
      [](ArrowArray* b) {
        b->length = 2;
        // Rows 1 and 2 of the three-row children remain, so offset plus length is exactly 3.
        b->offset = 1;
      },
      [](ArrowArray* b) {
        // 0x7 sets the bits of all three rows. Symbol normally has no bitmap, so this checks that
        // one showing no nulls is accepted there too.
        static const uint8_t kAllValid[1] = {0x7};
        b->buffers[0] = kAllValid;
        b->children[kSymbol]->buffers[0] = kAllValid;
      },
  };
  for (const auto& corrupt : cases) {
    TestStream t = TestStream::Of({GoodBatch()});
    t.mutate = corrupt;
    Outcome o = Load(engine_, t);
    EXPECT_EQ(o.status, 0) << o.error;
    EXPECT_EQ(t.counters->streamReleases, 1);
    EXPECT_EQ(t.counters->arrayReleases, t.counters->arraysExported);
  }
}

}  // namespace
}  // namespace vantor
