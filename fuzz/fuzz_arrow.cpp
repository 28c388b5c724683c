// Arrow structures: the input decodes into a schema and batches of arrays (formats, lengths, offsets, null
// counts, buffer counts, children, dictionaries, view buffers) behind an Arrow C stream that vn_load_data
// reads. The decoder never declares more than it allocates: every buffer holds at least what the layout of
// its declared format and offset + length needs, string offsets never point past their data buffer and
// views never past the sizes their variadic buffers declare. So any crash or sanitizer report is the
// library's. A load that succeeds is computed from and its result read to the end.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capi_checks.h"

namespace {

using namespace fuzzing;

const char* const kFormats[] = {
    "u",   "vu",  "tdD", "tdm", "tss:", "tsm:UTC", "tsu:", "tsn:Asia/Shanghai", "g",   "f",   "i",   "I",
    "l",   "L",   "d:10,2", "d:38,-3", "d:5,40", "s",   "c",   "C",   "S",   "b",   "n",   "e",   "z",   "U",
    "Z",   "vz",  "w:4", "d:9,2,32", "d:20,1,256", "tts", "ttn", "tDs", "tiM", "+l",  "+L",  "+w:2", "+s",
    "+m",  "+ud:0,1", "+us:0", "+r",  "+vl", "tsm:", "d:38,0", "u",   "g",   "tdD"};
const char* const kNames[] = {"dt", "symbol", "close", "open", "x", "DT", "Symbol", "", "v"};

// True about once in n + 1 inputs; false once the input is used up, so that short inputs stay plain.
bool Rare(FuzzedDataProvider& in, int n) { return in.ConsumeIntegralInRange<int>(0, n) == n; }

enum class Kind { Primitive, Bits, Offsets32, Offsets64, Views, List32, List64, Struct, Other };

struct Layout {
  Kind kind = Kind::Other;
  int64_t buffers = 2;
  int64_t width = 8;  // bytes per element of buffer 1 for primitives
  int64_t children = 0;
};

Layout LayoutOf(const std::string& f) {
  auto prim = [](int64_t w) { return Layout{Kind::Primitive, 2, w, 0}; };
  if (f == "n") return Layout{Kind::Other, 0, 0, 0};
  if (f == "b") return Layout{Kind::Bits, 2, 0, 0};
  if (f == "c" || f == "C") return prim(1);
  if (f == "s" || f == "S" || f == "e") return prim(2);
  if (f == "i" || f == "I" || f == "f" || f == "tdD" || f == "tts" || f == "tiM") return prim(4);
  if (f == "l" || f == "L" || f == "g" || f == "tdm" || f == "ttn" || f.rfind("ts", 0) == 0 || f.rfind("tD", 0) == 0)
    return prim(8);
  if (f.rfind("d:", 0) == 0) return prim(32);
  if (f.rfind("w:", 0) == 0) return prim(32);
  if (f == "u" || f == "z") return Layout{Kind::Offsets32, 3, 4, 0};
  if (f == "U" || f == "Z") return Layout{Kind::Offsets64, 3, 8, 0};
  if (f == "vu" || f == "vz") return Layout{Kind::Views, 3, 16, 0};
  if (f == "+l" || f == "+m") return Layout{Kind::List32, 2, 4, 1};
  if (f == "+L") return Layout{Kind::List64, 2, 8, 1};
  if (f.rfind("+w:", 0) == 0) return Layout{Kind::Other, 1, 0, 1};
  if (f == "+s") return Layout{Kind::Struct, 1, 0, 2};
  if (f.rfind("+ud", 0) == 0) return Layout{Kind::Other, 2, 4, 2};
  if (f.rfind("+us", 0) == 0) return Layout{Kind::Other, 1, 1, 1};
  if (f == "+r") return Layout{Kind::Other, 0, 0, 2};
  if (f == "+vl") return Layout{Kind::Other, 3, 4, 1};
  return Layout{Kind::Other, 2, 32, 0};
}

struct Field {
  std::string format;
  std::vector<Field> children;
  bool dictionary = false;
  const char* name = nullptr;  // drawn from the input when not set
};

class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size, Producer& p) : in_(data, size), p_(p) {}

  FuzzedDataProvider& In() { return in_; }

  Field DecodeField(int depth) {
    Field f;
    f.format = Rare(in_, 15) ? in_.ConsumeRandomLengthString(12)
                                                            : in_.PickValueInArray(kFormats);
    Layout l = LayoutOf(f.format);
    int64_t children = l.children;
    if (depth >= 3) children = 0;
    else if (Rare(in_, 15)) children = in_.ConsumeIntegralInRange<int>(0, 3);
    for (int64_t i = 0; i < children; ++i) f.children.push_back(DecodeField(depth + 1));
    f.dictionary = depth < 3 && Rare(in_, 31);
    return f;
  }

  ArrowSchema* SchemaOf(const Field& f, int depth) {
    std::vector<ArrowSchema*> children;
    for (const Field& c : f.children) children.push_back(SchemaOf(c, depth + 1));
    const char* name = f.name != nullptr ? f.name
                       : Rare(in_, 7)    ? p_.Text(in_.ConsumeRandomLengthString(8))
                       : Rare(in_, 3)    ? in_.PickValueInArray(kNames)
                                         : p_.Text("f" + std::to_string(fieldNumber_++));
    ArrowSchema* s = p_.Schema(p_.Text(f.format), name, std::move(children), in_.ConsumeIntegralInRange<int>(0, 7));
    if (f.dictionary) {
      // A dictionary-encoded field: this node's format is the index type, the dictionary the values.
      s->format = in_.ConsumeBool() ? "i" : p_.Text(f.format);
      s->dictionary = p_.Schema("u", "", {});
    }
    return s;
  }

  // An array of at least `rows` elements past its offset, laid out as `f` declares.
  ArrowArray* ArrayOf(const Field& f, int64_t rows, int depth) {
    Layout l = LayoutOf(f.format);
    int64_t length = rows + (Rare(in_, 7) ? in_.ConsumeIntegralInRange<int64_t>(-2, 4) : 0);
    if (length < 0 && in_.ConsumeBool()) length = 0;
    int64_t offset = Rare(in_, 3) ? in_.ConsumeIntegralInRange<int64_t>(-1, 5) : 0;
    int64_t span = std::max<int64_t>(0, std::max<int64_t>(length, 0) + std::max<int64_t>(offset, 0));
    int64_t nullCount = 0;
    switch (in_.ConsumeIntegralInRange<int>(0, 5)) {
      case 5: nullCount = -1; break;
      case 1: nullCount = in_.ConsumeIntegralInRange<int64_t>(0, std::max<int64_t>(length, 0) + 1); break;
      case 2: nullCount = in_.ConsumeIntegralInRange<int64_t>(-2, 2); break;
      default: break;
    }
    int64_t nBuffers = l.buffers;
    int64_t variadic = 0;
    if (l.kind == Kind::Views) {
      variadic = in_.ConsumeIntegralInRange<int64_t>(0, 3);
      nBuffers = 2 + variadic + 1;
    }
    if (Rare(in_, 15)) nBuffers = in_.ConsumeIntegralInRange<int64_t>(0, 5);

    std::vector<ArrowArray*> children;
    int64_t childRows = span;
    std::vector<Field> childFields = f.children;
    for (size_t i = 0; i < childFields.size(); ++i) {
      int64_t want = childRows;
      if (l.kind == Kind::List32 || l.kind == Kind::List64) want = in_.ConsumeIntegralInRange<int64_t>(0, 16);
      children.push_back(depth < 4 ? ArrayOf(childFields[i], want, depth + 1) : p_.Array(0, 0, 0, {}, {}));
    }
    if (Rare(in_, 31)) children.push_back(nullptr);

    // Every buffer big enough for what any layout of this span reads; the special ones filled below.
    const size_t generic = static_cast<size_t>((span + 1) * 32 + 64);
    std::vector<const void*> buffers(static_cast<size_t>(nBuffers), nullptr);
    std::vector<size_t> sizes(buffers.size(), 0);
    for (size_t i = 0; i < buffers.size(); ++i) {
      bool absent = Rare(in_, i == 0 ? 1 : 15);
      if (absent) continue;
      uint8_t* b = p_.Buffer(generic);
      Fill(b, generic, f.format, i);
      buffers[i] = b;
      sizes[i] = generic;
    }
    if (l.kind == Kind::Offsets32 || l.kind == Kind::Offsets64) {
      if (nBuffers >= 3) {
        size_t dataSize = 256 - in_.ConsumeIntegralInRange<size_t>(0, 256);
        uint8_t* d = p_.Buffer(dataSize);
        FillText(d, dataSize);
        if (buffers[2] != nullptr || in_.ConsumeBool()) buffers[2] = d;
        else dataSize = 0;
        if (buffers[1] != nullptr) FixOffsets(const_cast<void*>(buffers[1]), span, l.kind == Kind::Offsets64, static_cast<int64_t>(dataSize));
      } else if (nBuffers >= 2 && buffers[1] != nullptr) {
        FixOffsets(const_cast<void*>(buffers[1]), span, l.kind == Kind::Offsets64, 0);
      }
    } else if ((l.kind == Kind::List32 || l.kind == Kind::List64) && nBuffers >= 2 && buffers[1] != nullptr) {
      int64_t childLength = children.empty() || children[0] == nullptr ? 0 : std::max<int64_t>(children[0]->length, 0);
      FixOffsets(const_cast<void*>(buffers[1]), span, l.kind == Kind::List64, childLength);
    } else if (l.kind == Kind::Views && nBuffers >= 3) {
      int64_t data = nBuffers - 3;
      auto* declared = reinterpret_cast<int64_t*>(p_.Buffer(static_cast<size_t>(std::max<int64_t>(data, 1)) * 8));
      for (int64_t j = 0; j < data; ++j) {
        int64_t n = Rare(in_, 31) ? -1 : in_.ConsumeIntegralInRange<int64_t>(0, 128);
        uint8_t* d = p_.Buffer(static_cast<size_t>(std::max<int64_t>(n, 0)));
        FillText(d, static_cast<size_t>(std::max<int64_t>(n, 0)));
        declared[j] = n;
        if (buffers[static_cast<size_t>(2 + j)] != nullptr || n > 0) buffers[static_cast<size_t>(2 + j)] = d;
      }
      if (buffers.back() != nullptr || data > 0) buffers.back() = declared;
      if (buffers[1] != nullptr) FillViews(const_cast<void*>(buffers[1]), span, data);
    }
    ArrowArray* a = p_.Array(length, nullCount, offset, std::move(buffers), std::move(children));
    if (f.dictionary || Rare(in_, 63)) {
      Field dict{"u", {}, false};
      a->dictionary = Rare(in_, 15) ? nullptr : ArrayOf(dict, in_.ConsumeIntegralInRange<int64_t>(0, 8), depth + 1);
    }
    if (Rare(in_, 63)) a->release = nullptr;
    return a;
  }

 private:
  // Raw bytes, or small values a column of this format can hold (days near 2024, small counts, prices).
  void Fill(uint8_t* b, size_t n, const std::string& format, size_t index) {
    int mode = in_.ConsumeIntegralInRange<int>(0, 3);
    if (index == 0) {
      std::memset(b, mode == 1 ? 0x00 : 0xff, n);
      if (mode >= 2) for (size_t i = 0; i < n && in_.remaining_bytes() > 0; ++i) b[i] = in_.ConsumeIntegral<uint8_t>();
      return;
    }
    if (mode == 3) {
      for (size_t i = 0; i < n && in_.remaining_bytes() > 0; ++i) b[i] = in_.ConsumeIntegral<uint8_t>();
      return;
    }
    Layout l = LayoutOf(format);
    size_t count = l.width > 0 ? n / static_cast<size_t>(l.width) : 0;
    for (size_t i = 0; i < count; ++i) {
      int8_t s = in_.remaining_bytes() > 0 ? in_.ConsumeIntegral<int8_t>() : static_cast<int8_t>(i);
      uint8_t* e = b + i * static_cast<size_t>(l.width);
      if (format == "g") { double v = s / 4.0; std::memcpy(e, &v, 8); }
      else if (format == "f") { float v = s / 4.0f; std::memcpy(e, &v, 4); }
      else if (format == "tdD") { int32_t v = 19723 + s; std::memcpy(e, &v, 4); }
      else if (format == "tdm") { int64_t v = (19723LL + s) * 86400000LL; std::memcpy(e, &v, 8); }
      else if (format.rfind("ts", 0) == 0 && format.size() > 2) {
        int64_t scale = format[2] == 's' ? 1 : format[2] == 'm' ? 1000 : format[2] == 'u' ? 1000000 : 1000000000;
        int64_t v = (19723LL + s) * 86400LL * scale;
        std::memcpy(e, &v, 8);
      } else if (l.width == 32 || l.width == 16) {
        int64_t v = s;
        std::memset(e, s < 0 ? 0xff : 0, static_cast<size_t>(l.width));
        std::memcpy(e, &v, 8);
      } else {
        int64_t v = s;
        std::memcpy(e, &v, static_cast<size_t>(std::min<int64_t>(l.width, 8)));
      }
    }
  }
  void FillText(uint8_t* d, size_t n) {
    static const char kText[] = "AAABBBCCCAAPLaapl2024-01-021.5-2e3NaN";
    bool raw = in_.ConsumeBool();
    for (size_t i = 0; i < n; ++i)
      d[i] = raw && in_.remaining_bytes() > 0 ? in_.ConsumeIntegral<uint8_t>() : static_cast<uint8_t>(kText[i % (sizeof kText - 1)]);
  }
  // Offsets of span + 1 entries: ascending by small steps, or fuzzed; never past `limit`.
  void FixOffsets(void* buffer, int64_t span, bool wide, int64_t limit) {
    // Fuzzed values, ascending steps that may be empty, or steps of one to four (no empty text).
    int mode = in_.ConsumeIntegralInRange<int>(0, 7);
    bool raw = mode == 7;
    int64_t minStep = mode < 5 ? 1 : 0;
    int64_t at = Rare(in_, 7) ? in_.ConsumeIntegralInRange<int64_t>(-3, 3) : 0;
    for (int64_t i = 0; i <= span; ++i) {
      int64_t v = raw ? in_.ConsumeIntegralInRange<int64_t>(-4, limit + 4) : at;
      if (v > limit) v = limit;
      if (!raw) at = std::min(limit, at + in_.ConsumeIntegralInRange<int64_t>(minStep, 4));
      if (wide) std::memcpy(static_cast<uint8_t*>(buffer) + i * 8, &v, 8);
      else { int32_t w = static_cast<int32_t>(v); std::memcpy(static_cast<uint8_t*>(buffer) + i * 4, &w, 4); }
    }
  }
  void FillViews(void* buffer, int64_t span, int64_t data) {
    for (int64_t i = 0; i < span; ++i) {
      uint8_t* v = static_cast<uint8_t*>(buffer) + i * 16;
      int32_t len = !in_.ConsumeBool() ? in_.ConsumeIntegralInRange<int32_t>(0, 12) : in_.ConsumeIntegralInRange<int32_t>(-1, 140);
      std::memcpy(v, &len, 4);
      if (len > 12) {
        int32_t buf = in_.ConsumeIntegralInRange<int32_t>(-1, static_cast<int32_t>(data));
        int32_t off = in_.ConsumeIntegralInRange<int32_t>(-1, 130);
        std::memcpy(v + 8, &buf, 4);
        std::memcpy(v + 12, &off, 4);
      }
    }
  }

  FuzzedDataProvider in_;
  Producer& p_;
  int fieldNumber_ = 0;
};

const char* const kConfigs[] = {
    "{}",
    "{\"assumeContract\": true}",
    "{\"alignmentMode\": \"union\"}",
    "{\"alignmentMode\": \"union\", \"assumeContract\": true}",
    "{\"dateColumn\": \"x\", \"instrumentColumn\": \"v\"}",
    "{\"computedFields\": {\"c2\": \"$close * 2\"}}",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Producer p;
  Decoder d(bytes, size, p);
  FuzzedDataProvider& in = d.In();
  const char* config = in.PickValueInArray(kConfigs);
  int columns = in.ConsumeIntegralInRange<int>(0, 6);
  Field root{"+s", {}, false};
  // Most inputs start with an instrument and a date column of usable types, so that the fuzzer spends
  // its time on the cells and layouts behind them rather than on finding two names.
  if (!Rare(in, 3)) {
    static const char* const kInstrument[] = {"u", "u", "vu"};
    static const char* const kDate[] = {"tdD", "tdm", "tss:", "tsm:UTC", "tsu:", "tsn:", "u", "vu"};
    root.children.push_back(Field{in.PickValueInArray(kInstrument), {}, false, "symbol"});
    root.children.push_back(Field{in.PickValueInArray(kDate), {}, false, "dt"});
    root.children.push_back(Field{"g", {}, false, "close"});
  }
  for (int i = 0; i < columns; ++i) root.children.push_back(d.DecodeField(1));
  std::vector<ArrowSchema*> fields;
  for (const Field& f : root.children) fields.push_back(d.SchemaOf(f, 1));
  p.SetSchema(p.Schema(Rare(in, 31) ? "+l" : "+s", "", std::move(fields), 0));
  if (Rare(in, 63)) p.FailSchema();
  int batches = Rare(in, 15) ? 0 : in.ConsumeIntegralInRange<int>(1, 3);
  if (Rare(in, 15)) p.FailAt(in.ConsumeIntegralInRange<int>(0, batches));
  for (int b = 0; b < batches; ++b) {
    int64_t rows = 40 - in.ConsumeIntegralInRange<int64_t>(0, 40);
    ArrowArray* batch = d.ArrayOf(root, rows, 0);
    p.AddBatch(batch);
  }

  // Half the inputs load into a handle that already holds a dataset, which a failed load must keep.
  vn_engine_handle h = vn_create_engine();
  const char* baseline = "{\"factors\": [\"$close\"]}";
  const bool preloaded = in.ConsumeBool();
  if (preloaded && (LoadFixed(h, "{}") != VN_SUCCESS || ComputeChecked(h, baseline) != 24)) Fault("the fixed panel");
  ArrowArrayStream s;
  p.Export(&s);
  int32_t status = vn_load_data(h, &s, config);
  CheckStatus(h, status);
  // For triage and for judging the decoder: what the load answered.
  static const bool verbose = std::getenv("VN_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "load %d: %s\n", status, vn_get_last_error(h));
  if (s.release != nullptr) s.release(&s);
  p.CheckReleased();
  if (status == VN_SUCCESS) {
    ComputeChecked(h, "{\"factors\": [\"1\", \"CSRank(1)\"]}");
  } else if (preloaded && ComputeChecked(h, baseline) != 24) {
    Fault("a failed load lost the loaded dataset");
  }
  vn_dispose_engine(h);
  return 0;
}
