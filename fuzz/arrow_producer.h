#pragma once

// A producer of Arrow C streams for the fuzz targets. Every structure, buffer and list lives in one arena
// owned by the producer, so the structures stay valid whatever the consumer does with them; release
// callbacks only mark and count, and the checks at the end say whether each batch and the stream itself
// were released exactly as the consumer took them over.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "vantor_arrow_abi.h"

namespace fuzzing {

[[noreturn]] inline void Fault(const char* what) {
  std::fprintf(stderr, "fault: %s\n", what);
  std::abort();
}

class Producer {
 public:
  // A buffer of exactly n bytes (never null: a zero-size buffer is one allocated byte short of nothing).
  uint8_t* Buffer(size_t n) {
    bytes_.emplace_back(n == 0 ? 1 : n, 0);
    return bytes_.back().data();
  }
  const char* Text(std::string s) {
    strings_.push_back(std::move(s));
    return strings_.back().c_str();
  }
  ArrowSchema* Schema(const char* format, const char* name, std::vector<ArrowSchema*> children, int64_t flags = 2) {
    schemaLists_.push_back(std::move(children));
    ArrowSchema& s = schemas_.emplace_back();
    s.format = format;
    s.name = name;
    s.metadata = nullptr;
    s.flags = flags;
    s.n_children = static_cast<int64_t>(schemaLists_.back().size());
    s.children = schemaLists_.back().empty() ? nullptr : schemaLists_.back().data();
    s.dictionary = nullptr;
    s.release = &ReleaseSchema;
    s.private_data = nullptr;
    return &s;
  }
  ArrowArray* Array(int64_t length, int64_t nullCount, int64_t offset, std::vector<const void*> buffers,
                    std::vector<ArrowArray*> children) {
    bufferLists_.push_back(std::move(buffers));
    arrayLists_.push_back(std::move(children));
    ArrowArray& a = arrays_.emplace_back();
    a.length = length;
    a.null_count = nullCount;
    a.offset = offset;
    a.n_buffers = static_cast<int64_t>(bufferLists_.back().size());
    a.n_children = static_cast<int64_t>(arrayLists_.back().size());
    a.buffers = bufferLists_.back().empty() ? nullptr : bufferLists_.back().data();
    a.children = arrayLists_.back().empty() ? nullptr : arrayLists_.back().data();
    a.dictionary = nullptr;
    a.release = &ReleaseChild;
    a.private_data = nullptr;
    return &a;
  }

  void SetSchema(ArrowSchema* s) { schema_ = s; }
  void AddBatch(ArrowArray* a) { batches_.push_back(a); }
  // get_schema fails; get_next fails when asked for batch `index` (-1: never).
  void FailSchema() { failSchema_ = true; }
  void FailAt(int64_t index) { failAt_ = index; }

  void Export(ArrowArrayStream* out) {
    out->get_schema = &GetSchema;
    out->get_next = &GetNext;
    out->get_last_error = &GetLastError;
    out->release = &ReleaseStream;
    out->private_data = this;
  }

  // After the consumer is done with a stream it took over (or after the caller released it itself).
  void CheckReleased() const {
    if (!streamReleased_) Fault("the stream was never released");
    if (batchesReleased_ != batchesHanded_) Fault("a batch handed out was not released exactly once");
  }

 private:
  static void ReleaseSchema(ArrowSchema* s) {
    for (int64_t i = 0; i < s->n_children; ++i)
      if (s->children[i]->release != nullptr) s->children[i]->release(s->children[i]);
    if (s->dictionary != nullptr && s->dictionary->release != nullptr) s->dictionary->release(s->dictionary);
    s->release = nullptr;
  }
  static void ReleaseChildren(ArrowArray* a) {
    for (int64_t i = 0; i < a->n_children; ++i)
      if (a->children[i] != nullptr && a->children[i]->release != nullptr) a->children[i]->release(a->children[i]);
    if (a->dictionary != nullptr && a->dictionary->release != nullptr) a->dictionary->release(a->dictionary);
  }
  static void ReleaseChild(ArrowArray* a) {
    ReleaseChildren(a);
    a->release = nullptr;
  }
  static void ReleaseBatch(ArrowArray* a) {
    ReleaseChildren(a);
    static_cast<Producer*>(a->private_data)->batchesReleased_++;
    a->release = nullptr;
  }
  static Producer* Of(ArrowArrayStream* s) { return static_cast<Producer*>(s->private_data); }
  static int GetSchema(ArrowArrayStream* s, ArrowSchema* out) {
    Producer* p = Of(s);
    if (p->failSchema_ || p->schema_ == nullptr) {
      p->error_ = "the producer has no schema to give";
      return EIO;
    }
    *out = *p->schema_;
    return 0;
  }
  static int GetNext(ArrowArrayStream* s, ArrowArray* out) {
    Producer* p = Of(s);
    if (p->failAt_ == p->next_) {
      p->error_ = "the producer failed on purpose";
      return EINVAL;
    }
    if (p->next_ >= static_cast<int64_t>(p->batches_.size())) {
      std::memset(out, 0, sizeof *out);
      return 0;
    }
    *out = *p->batches_[static_cast<size_t>(p->next_++)];
    out->release = &ReleaseBatch;
    out->private_data = p;
    p->batchesHanded_++;
    return 0;
  }
  static const char* GetLastError(ArrowArrayStream* s) {
    Producer* p = Of(s);
    return p->error_.empty() ? nullptr : p->error_.c_str();
  }
  static void ReleaseStream(ArrowArrayStream* s) {
    Producer* p = Of(s);
    if (p->streamReleased_) Fault("the stream was released twice");
    p->streamReleased_ = true;
    s->release = nullptr;
  }

  std::deque<std::vector<uint8_t>> bytes_;
  std::deque<std::string> strings_;
  std::deque<ArrowSchema> schemas_;
  std::deque<ArrowArray> arrays_;
  std::deque<std::vector<ArrowSchema*>> schemaLists_;
  std::deque<std::vector<const void*>> bufferLists_;
  std::deque<std::vector<ArrowArray*>> arrayLists_;
  ArrowSchema* schema_ = nullptr;
  std::vector<ArrowArray*> batches_;
  int64_t next_ = 0;
  int64_t failAt_ = -1;
  bool failSchema_ = false;
  int64_t batchesHanded_ = 0;
  int64_t batchesReleased_ = 0;
  bool streamReleased_ = false;
  std::string error_;
};

}  // namespace fuzzing
