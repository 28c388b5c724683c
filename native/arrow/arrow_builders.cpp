/*
 * Builds Arrow C arrays and struct schemas on the heap and hands them out with release callbacks
 * that free them. Values gather in growable buffers; Finish moves those buffers through MakeArray
 * into a holder reached by private_data and leaves the builder ready for another column.
 * MakeStructArray joins finished columns into one batch, and WrapFloat64Array exports shared
 * memory in place. The exported structs point into their holders, so a holder's vectors and
 * strings must not change once those pointers are set.
 */
#include "native/arrow/arrow_builders.h"

#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>

#include "core/errors.h"

namespace vantor {

ArrowBufferBuilder::~ArrowBufferBuilder() { std::free(data_); }

// The argument is a total capacity, not an amount to add to the current size.
void ArrowBufferBuilder::Reserve(size_t bytes) {
  if (bytes > capacity_) Grow(bytes);
}

void ArrowBufferBuilder::Grow(size_t needed) {
  // Doubling from at least 64 bytes keeps repeated appends cheap: an empty buffer asked for 100
  // bytes goes 64, then 128. Once doubling would overflow size_t, the capacity jumps straight to
  // the needed size.
  size_t capacity = capacity_ < 64 ? 64 : capacity_;
  while (capacity < needed) capacity = capacity > std::numeric_limits<size_t>::max() / 2 ? needed : capacity * 2;
  void* p = std::realloc(data_, capacity);
  // A failed realloc leaves the old block valid, and data_ still points to it, so the destructor
  // can free it.
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
  capacity_ = capacity;
}

void* ArrowBufferBuilder::Take() {
  void* p = data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
  return p;
}

namespace {

// What an exported array owns: its buffers (freed with std::free) and its children.
struct ExportedArray {
  // Entries may be null, as for an absent validity bitmap; std::free accepts that.
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> childPointers;
};

void ReleaseExportedArray(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  auto* data = static_cast<ExportedArray*>(a->private_data);
  // A consumer may have moved a child out and cleared its callback, so a child is released only
  // while it still has one.
  for (ArrowArray& child : data->children)
    if (child.release != nullptr) child.release(&child);
  for (const void* b : data->buffers) std::free(const_cast<void*>(b));
  delete data;
  // A null callback marks the structure as released, which makes a second call return at the top.
  a->release = nullptr;
  a->private_data = nullptr;
}

// A null builder is an absent buffer. The builders' memory is taken only once every allocation here has
// succeeded, so that a failure leaves it with the builders, which free it.
ArrowOwnedArray MakeArray(int64_t length, std::initializer_list<ArrowBufferBuilder*> builders,
                          std::vector<ArrowOwnedArray> children) {
  ArrowOwnedArray out;
  auto holder = std::make_unique<ExportedArray>();
  ExportedArray* data = holder.get();
  // With the space reserved here, the push_back calls below cannot throw after a builder has given
  // up its memory.
  data->buffers.reserve(builders.size());
  data->children.resize(children.size());
  data->childPointers.resize(children.size());
  for (ArrowBufferBuilder* b : builders) data->buffers.push_back(b != nullptr ? b->Take() : nullptr);
  for (size_t i = 0; i < children.size(); ++i) {
    // The move clears the source holder, so the destructors of the children vector do not release
    // these arrays again.
    children[i].MoveTo(&data->children[i]);
    data->childPointers[i] = &data->children[i];
  }
  ArrowArray* a = out.get();
  a->length = length;
  a->null_count = 0;
  a->offset = 0;
  a->n_buffers = static_cast<int64_t>(data->buffers.size());
  a->n_children = static_cast<int64_t>(data->children.size());
  a->buffers = data->buffers.data();
  a->children = data->childPointers.empty() ? nullptr : data->childPointers.data();
  a->dictionary = nullptr;
  // Nothing after this point can throw; from here the release callback, not the unique_ptr, frees
  // the holder.
  a->private_data = holder.release();
  a->release = &ReleaseExportedArray;
  return out;
}

}  // namespace

// The null first builder becomes an absent validity buffer, which fits the null count of 0 that
// MakeArray sets.
ArrowOwnedArray ArrowFloat64Builder::Finish() {
  int64_t n = length_;
  length_ = 0;
  return MakeArray(n, {nullptr, &values_}, {});
}

ArrowOwnedArray ArrowInt32Builder::Finish() {
  int64_t n = length_;
  length_ = 0;
  return MakeArray(n, {nullptr, &values_}, {});
}

// Offsets hold one entry more than there are rows, so the leading zero must exist before the first
// Append. Appending "ab", "" and "cde" gives 0, 2, 2, 5, and row i spans offsets i to i + 1.
ArrowUtf8Builder::ArrowUtf8Builder() {
  int32_t zero = 0;
  offsets_.Append(&zero, sizeof zero);
}

void ArrowUtf8Builder::Reserve(int64_t n, int64_t bytes) {
  offsets_.Reserve(static_cast<size_t>(n + 1) * sizeof(int32_t));
  data_.Reserve(static_cast<size_t>(bytes));
}

void ArrowUtf8Builder::Append(std::string_view text) {
  // Subtracting from the limit avoids overflow in the sum, and works because the stored size never
  // passes that limit. The check runs before either buffer changes, so a refused text leaves the
  // builder as it was.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - data_.Size())
    throw InvalidOperationError("A utf8 column cannot hold more than 2147483647 bytes of text.");
  data_.Append(text.data(), text.size());
  int32_t end = static_cast<int32_t>(data_.Size());
  offsets_.Append(&end, sizeof end);
  ++length_;
}

ArrowOwnedArray ArrowUtf8Builder::Finish() {
  int64_t n = length_;
  length_ = 0;
  // An empty data buffer is still a valid pointer for readers that do not special-case zero bytes.
  if (data_.Size() == 0) data_.Reserve(1);
  ArrowOwnedArray out = MakeArray(n, {nullptr, &offsets_, &data_}, {});
  // Take emptied the offsets buffer, so the leading zero is put back for the next column.
  int32_t zero = 0;
  offsets_.Append(&zero, sizeof zero);
  return out;
}

namespace {

// Keeps a reference to the owner of the values; releasing the array drops that reference and never
// frees the values directly. The two buffer pointers live inside the holder, so their address
// stays valid as long as it does.
struct WrappedArray {
  std::shared_ptr<const void> owner;
  const void* buffers[2];
};

void ReleaseWrappedArray(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  delete static_cast<WrappedArray*>(a->private_data);
  a->release = nullptr;
  a->private_data = nullptr;
}

}  // namespace

ArrowOwnedArray WrapFloat64Array(std::shared_ptr<const void> owner, const double* values, int64_t length) {
  auto holder = std::make_unique<WrappedArray>();
  holder->owner = std::move(owner);
  holder->buffers[0] = nullptr;
  holder->buffers[1] = values;
  ArrowOwnedArray out;
  ArrowArray* a = out.get();
  a->length = length;
  a->null_count = 0;
  a->offset = 0;
  a->n_buffers = 2;
  a->n_children = 0;
  a->buffers = holder->buffers;
  a->children = nullptr;
  a->dictionary = nullptr;
  a->private_data = holder.release();
  a->release = &ReleaseWrappedArray;
  return out;
}

// Takes the columns by value, so when a check throws, their destructors release them. The single
// null buffer is the struct's absent validity bitmap.
ArrowOwnedArray MakeStructArray(int64_t length, std::vector<ArrowOwnedArray> columns) {
  for (const ArrowOwnedArray& c : columns)
    if (c.IsReleased() || c->length != length)
      throw InvalidOperationError("Every column of a record batch must have the batch's length.");
  return MakeArray(length, {nullptr}, std::move(columns));
}

namespace {

// Owns the format and name text, because the exported ArrowSchema holds only raw pointers to it.
struct ExportedSchema {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> childPointers;
};

void ReleaseExportedSchema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* data = static_cast<ExportedSchema*>(s->private_data);
  for (ArrowSchema& child : data->children)
    if (child.release != nullptr) child.release(&child);
  delete data;
  s->release = nullptr;
  s->private_data = nullptr;
}

// Call this only when the strings and vectors in data are final, since it stores pointers into
// them. It does not throw, and ownership of data passes to s.
void FillSchema(ArrowSchema* s, ExportedSchema* data, int64_t flags) {
  s->format = data->format.c_str();
  s->name = data->name.c_str();
  s->metadata = nullptr;
  s->flags = flags;
  s->n_children = static_cast<int64_t>(data->children.size());
  s->children = data->childPointers.empty() ? nullptr : data->childPointers.data();
  s->dictionary = nullptr;
  s->private_data = data;
  s->release = &ReleaseExportedSchema;
}

}  // namespace

void ExportStructSchema(const std::vector<ArrowField>& fields, ArrowSchema* out) {
  auto root = std::make_unique<ExportedSchema>();
  root->format = "+s";
  root->children.resize(fields.size());
  root->childPointers.resize(fields.size());
  // The catch block below reads these callbacks to tell filled children from untouched ones.
  for (ArrowSchema& c : root->children) c.release = nullptr;
  try {
    for (size_t i = 0; i < fields.size(); ++i) {
      auto child = std::make_unique<ExportedSchema>();
      child->format = fields[i].format;
      child->name = fields[i].name;
      FillSchema(&root->children[i], child.release(), fields[i].nullable ? ARROW_FLAG_NULLABLE : 0);
      root->childPointers[i] = &root->children[i];
    }
  } catch (...) {
    // ExportedSchema has no destructor that releases its children, so the ones already filled must
    // be released by hand before root is dropped. Since out is filled last, it is still untouched
    // here.
    for (ArrowSchema& c : root->children)
      if (c.release != nullptr) c.release(&c);
    throw;
  }
  FillSchema(out, root.release(), 0);
}

}  // namespace vantor
