/*
 * Checks record batches received through the Arrow C data interface before their buffers are read,
 * and converts decimal values to doubles. ValidateBatch must run first: it vets the batch's own
 * structure and yields a view, which ValidateColumn then takes to check one column's layout
 * recursively and, on request, its contents. The resulting views point into the producer's memory,
 * so the batch must outlive them. Malformed input ends in an InvalidDataError that names the
 * column or the batch.
 */
#include "native/arrow/arrow_array_view.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/errors.h"
#include "core/text.h"
#include "native/number_text.h"

namespace vantor {

namespace {

// Bounds the recursion of CheckLayout, so a deeply nested type cannot exhaust the stack. A column
// itself counts as level 1.
constexpr int kMaxDepth = 64;
// No buffer of the widest fixed-size element (32 bytes) can hold more elements; below this every byte
// offset the readers compute stays within int64.
constexpr int64_t kMaxElements = std::numeric_limits<int64_t>::max() / 32;

std::string Num(int64_t v) { return std::to_string(v); }

// Throws and never returns, so code after a failed check may rely on the condition that was
// tested.
[[noreturn]] void ColumnFail(const std::string& column, const std::string& what) {
  throw InvalidDataError("Arrow column " + column + " is malformed: " + what + ".");
}

[[noreturn]] void BatchFail(const std::string& what) {
  throw InvalidDataError("Arrow record batch is malformed: " + what + ".");
}

// a + b without overflow for non-negative operands; false when the sum leaves int64.
bool AddNonNegative(int64_t a, int64_t b, int64_t& sum) {
  // The subtraction cannot overflow because b is not negative, whereas testing a + b directly
  // would be undefined behaviour.
  if (a > std::numeric_limits<int64_t>::max() - b) return false;
  sum = a + b;
  return true;
}

// Arrow bitmaps number bits from the least significant end: row 10 is bit 2 of byte 1.
bool BitSet(const uint8_t* bits, int64_t i) { return ((bits[i >> 3] >> (i & 7)) & 1) != 0; }

// The checks every array gets: lengths, null count, buffer, child and dictionary layout.
void CheckLayout(const ArrowType& type, const ArrowArray* a, const std::string& column, int depth) {
  if (depth > kMaxDepth) ColumnFail(column, "nesting is deeper than 64 levels");
  if (a == nullptr) ColumnFail(column, "the array is missing");
  // Its buffers may already be gone; only the batch's own release frees the children.
  if (a->release == nullptr) ColumnFail(column, "the array is released");
  if (a->length < 0) ColumnFail(column, "length is negative (" + Num(a->length) + ")");
  if (a->offset < 0) ColumnFail(column, "offset is negative (" + Num(a->offset) + ")");
  int64_t end = 0;
  if (!AddNonNegative(a->offset, a->length, end)) ColumnFail(column, "offset + length overflows");
  if (end > kMaxElements) ColumnFail(column, "offset + length (" + Num(end) + ") is beyond any buffer");
  // Arrow uses -1 for a null count that has not been computed, so it is accepted.
  if (a->null_count < -1 || a->null_count > a->length)
    ColumnFail(column, "null count " + Num(a->null_count) + " is out of range");
  int64_t expected = type.FixedBufferCount();
  if (type.IsVariadic()) {
    if (a->n_buffers < expected)
      ColumnFail(column, "expected at least " + Num(expected) + " buffers, got " + Num(a->n_buffers));
    // Views address their data buffers with an int32 index.
    if (a->n_buffers - expected > std::numeric_limits<int32_t>::max())
      ColumnFail(column, Num(a->n_buffers - expected) + " data buffers are more than a view can address");
  } else if (a->n_buffers != expected) {
    ColumnFail(column, "expected " + Num(expected) + " buffers, got " + Num(a->n_buffers));
  }
  if (a->n_buffers > 0 && a->buffers == nullptr) ColumnFail(column, "the buffer list is missing");
  // A dictionary array holds its indices in its own buffers, so its children are compared with the
  // index type. The values sit in a separate array, checked further down.
  const ArrowType& layout = type.id == ArrowTypeId::Dictionary ? *type.dictionaryIndex : type;
  int64_t children = static_cast<int64_t>(layout.children.size());
  if (a->n_children != children)
    ColumnFail(column, "expected " + Num(children) + " children, got " + Num(a->n_children));
  if (children > 0 && a->children == nullptr) ColumnFail(column, "the child list is missing");
  for (int64_t i = 0; i < children; ++i) {
    const ArrowArray* c = a->children[i];
    if (c == nullptr) ColumnFail(column, "child " + Num(i) + " is missing");
    // The child is checked before its length is used below, so that length is known to be
    // non-negative. The column name is passed down unchanged, and errors in nested arrays name the
    // top-level column.
    CheckLayout(layout.children[static_cast<size_t>(i)], c, column, depth + 1);
    // Children addressed row by row through the parent must cover the parent's rows.
    if (layout.id == ArrowTypeId::Struct || layout.id == ArrowTypeId::SparseUnion) {
      // The parent's offset applies to the children too: offset 2 and length 3 need a child of at
      // least 5 rows.
      if (c->length < end)
        ColumnFail(column, "child " + Num(i) + " has length " + Num(c->length) + ", fewer than offset + length (" +
                               Num(end) + ")");
    } else if (layout.id == ArrowTypeId::FixedSizeList) {
      // Dividing avoids the overflow that end * listSize could cause. With list size 3 and a child
      // of 10, 10 / 3 = 3, so an end of 3 passes and 4 fails. A list size of 0 needs no child
      // values and must not reach the division.
      if (layout.listSize > 0 && end > c->length / layout.listSize)
        ColumnFail(column, "child 0 has length " + Num(c->length) + ", fewer than the list size times offset + length");
    }
  }
  if (type.id == ArrowTypeId::Dictionary) {
    if (a->dictionary == nullptr) ColumnFail(column, "the dictionary is missing");
    CheckLayout(*type.dictionaryValues, a->dictionary, column, depth + 1);
  } else if (a->dictionary != nullptr) {
    ColumnFail(column, "a dictionary is given for a type without one");
  }
}

// Types whose contents the deep pass of ValidateColumn examines; others get the layout checks
// only.
bool IsReadType(ArrowTypeId id) {
  switch (id) {
    case ArrowTypeId::String:
    case ArrowTypeId::StringView:
    case ArrowTypeId::Double:
    case ArrowTypeId::Float:
    case ArrowTypeId::Int32:
    case ArrowTypeId::UInt32:
    case ArrowTypeId::Int64:
    case ArrowTypeId::UInt64:
    case ArrowTypeId::Decimal128:
    case ArrowTypeId::Timestamp:
    case ArrowTypeId::Date32:
    case ArrowTypeId::Date64:
      return true;
    default:
      return false;
  }
}

void CheckUtf8(const std::string& column, std::string_view text, int64_t row) {
  if (!IsValidUtf8(text)) ColumnFail(column, "invalid UTF-8 at row " + Num(row));
}

// True when no byte has its high bit set: such text is valid UTF-8 however it is cut into rows.
bool IsAscii(const char* p, size_t n) {
  // Bytes are OR-ed together and tested once at the end, which keeps branches out of the loop. For
  // 70 bytes, two blocks of 32 are folded in, then 6 single bytes, which land in the lowest byte
  // of the mask.
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    // The text may start at an unaligned address, so the words are copied instead of read through
    // a cast pointer.
    std::memcpy(w, p + i, 32);
    any |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i < n; ++i) any |= static_cast<uint8_t>(p[i]);
  return (any & 0x8080808080808080ull) == 0;
}

void CheckStrings(const ArrowArrayView& v, const std::string& column) {
  const ArrowArray* a = v.array;
  // An empty column may come without offsets or data, so its buffers are not looked at.
  if (v.length == 0) return;
  if (a->buffers[1] == nullptr) ColumnFail(column, "the offsets buffer is missing");
  const int32_t* o = static_cast<const int32_t*>(a->buffers[1]) + v.offset;
  // A non-negative first offset together with the non-decreasing test below proves that no later
  // offset is negative.
  if (o[0] < 0) ColumnFail(column, "offset at row 0 is negative (" + Num(o[0]) + ")");
  // Null rows are included, because the ASCII scan below treats the rows as one continuous run of
  // bytes.
  for (int64_t i = 0; i < v.length; ++i)
    if (o[i + 1] < o[i]) ColumnFail(column, "offsets decrease at row " + Num(i));
  const char* data = static_cast<const char*>(a->buffers[2]);
  if (data == nullptr && o[v.length] > o[0]) ColumnFail(column, "the data buffer is missing");
  if (o[v.length] == o[0] || IsAscii(data + o[0], static_cast<size_t>(o[v.length] - o[0]))) return;
  // Text that is not plain ASCII is checked row by row: a two-byte character split between two
  // rows is valid in the whole run but in neither row. Null rows are skipped, since their bytes
  // carry no meaning.
  for (int64_t i = 0; i < v.length; ++i) {
    if (!v.IsValid(i) || o[i + 1] == o[i]) continue;
    CheckUtf8(column, std::string_view(data + o[i], static_cast<size_t>(o[i + 1] - o[i])), i);
  }
}

void CheckStringViews(const ArrowArrayView& v, const std::string& column) {
  const ArrowArray* a = v.array;
  // The three other buffers are validity, the views and, in last place, the sizes of the data
  // buffers. With 5 buffers, the data buffers are numbers 2 and 3 and the sizes are number 4.
  int64_t variadic = a->n_buffers - 3;
  const int64_t* sizes = static_cast<const int64_t*>(a->buffers[a->n_buffers - 1]);
  if (variadic > 0 && sizes == nullptr) ColumnFail(column, "the variadic buffer sizes are missing");
  for (int64_t b = 0; b < variadic; ++b) {
    if (sizes[b] < 0) ColumnFail(column, "data buffer " + Num(b) + " has a negative size");
    if (sizes[b] > 0 && a->buffers[2 + b] == nullptr) ColumnFail(column, "data buffer " + Num(b) + " is missing");
  }
  if (v.length == 0) return;
  if (a->buffers[1] == nullptr) ColumnFail(column, "the views buffer is missing");
  const uint8_t* views = static_cast<const uint8_t*>(a->buffers[1]) + v.offset * 16;
  for (int64_t i = 0; i < v.length; ++i) {
    if (!v.IsValid(i)) continue;
    const uint8_t* p = views + i * 16;
    int32_t len;
    std::memcpy(&len, p, 4);
    if (len < 0) ColumnFail(column, "string view at row " + Num(i) + " has a negative length");
    // Up to 12 bytes are stored inside the 16-byte view, right after the length. Longer text has a
    // 4-byte prefix there instead, followed by the data buffer's index and the offset within it.
    if (len <= 12) {
      CheckUtf8(column, std::string_view(reinterpret_cast<const char*>(p + 4), static_cast<size_t>(len)), i);
      continue;
    }
    int32_t buffer, offset;
    std::memcpy(&buffer, p + 8, 4);
    std::memcpy(&offset, p + 12, 4);
    if (buffer < 0 || buffer >= variadic)
      ColumnFail(column, "string view at row " + Num(i) + " refers to data buffer " + Num(buffer) + " of " +
                             Num(variadic));
    // Adding in 64 bits matters, as an offset near the int32 limit plus the length would wrap.
    // Passing this test also means the buffer's size is above zero, so the loop over the sizes has
    // already ruled out a null pointer.
    if (offset < 0 || static_cast<int64_t>(offset) + len > sizes[buffer])
      ColumnFail(column, "string view at row " + Num(i) + " reaches outside data buffer " + Num(buffer));
    const char* data = static_cast<const char*>(a->buffers[2 + buffer]);
    CheckUtf8(column, std::string_view(data + offset, static_cast<size_t>(len)), i);
  }
}

}  // namespace

// Checks the batch's structure and that each column is present, but not the columns' contents.
// ValidateColumn relies on this when it follows the child pointer.
ArrowBatchView ValidateBatch(const ArrowType& schema, const ArrowArray* batch) {
  if (batch == nullptr) BatchFail("the array is missing");
  if (batch->length < 0) BatchFail("length is negative (" + Num(batch->length) + ")");
  if (batch->offset < 0) BatchFail("offset is negative (" + Num(batch->offset) + ")");
  int64_t end = 0;
  if (!AddNonNegative(batch->offset, batch->length, end)) BatchFail("offset + length overflows");
  if (end > kMaxElements) BatchFail("offset + length (" + Num(end) + ") is beyond any buffer");
  if (batch->null_count < -1 || batch->null_count > batch->length)
    BatchFail("null count " + Num(batch->null_count) + " is out of range");
  if (batch->n_buffers != 1) BatchFail("expected 1 buffer, got " + Num(batch->n_buffers));
  if (batch->buffers == nullptr) BatchFail("the buffer list is missing");
  int64_t children = static_cast<int64_t>(schema.children.size());
  if (batch->n_children != children)
    BatchFail("expected " + Num(children) + " columns, got " + Num(batch->n_children));
  if (children > 0 && batch->children == nullptr) BatchFail("the column list is missing");
  for (int64_t i = 0; i < children; ++i)
    if (batch->children[i] == nullptr) BatchFail("column " + Num(i) + " is missing");
  if (batch->dictionary != nullptr) BatchFail("a dictionary is given for the record batch");
  const uint8_t* validity = static_cast<const uint8_t*>(batch->buffers[0]);
  // A null count of 0 leaves the bitmap unread, and -1 without a bitmap means no nulls. Otherwise
  // the bits decide, starting at the batch's offset, and a null row is refused because a record
  // batch has values only in its columns.
  if (batch->null_count != 0 && batch->length > 0) {
    if (validity == nullptr) {
      if (batch->null_count > 0) BatchFail("null count " + Num(batch->null_count) + " without a validity bitmap");
    } else {
      for (int64_t i = 0; i < batch->length; ++i)
        if (!BitSet(validity, batch->offset + i)) BatchFail("row " + Num(i) + " is null");
    }
  }
  return ArrowBatchView{batch, batch->length, batch->offset};
}

// The index must lie within the schema's children. Without deep, or for a type IsReadType rejects,
// only the layout and the length are checked.
ArrowArrayView ValidateColumn(const ArrowType& schema, const ArrowBatchView& batch, int64_t index, bool deep) {
  const ArrowType& type = schema.children[static_cast<size_t>(index)];
  const std::string& column = type.name;
  const ArrowArray* a = batch.array->children[index];
  CheckLayout(type, a, column, 1);
  int64_t end = 0;
  if (!AddNonNegative(batch.offset, batch.length, end) || a->length < end)
    ColumnFail(column, "length " + Num(a->length) + " is less than the batch's offset + length (" + Num(end) + ")");
  ArrowArrayView v;
  v.type = &type;
  v.array = a;
  // Takes the batch's length, as the column may be longer than the batch.
  v.length = batch.length;
  // Both offsets are non-negative and offset + length of the child does not overflow, so neither does this.
  v.offset = a->offset + batch.offset;
  if (!deep || !IsReadType(type.id)) return v;
  const uint8_t* validity = a->n_buffers > 0 ? static_cast<const uint8_t*>(a->buffers[0]) : nullptr;
  if (a->null_count != 0 && validity == nullptr && a->null_count > 0)
    ColumnFail(column, "null count " + Num(a->null_count) + " without a validity bitmap");
  // A bitmap with a zero null count is never consulted.
  v.validity = a->null_count != 0 && batch.length > 0 ? validity : nullptr;
  // Runs after the validity pointer is set, since the text checks ask the view which rows are
  // null.
  switch (type.id) {
    case ArrowTypeId::String:
      CheckStrings(v, column);
      break;
    case ArrowTypeId::StringView:
      CheckStringViews(v, column);
      break;
    default:
      if (batch.length > 0 && a->buffers[1] == nullptr) ColumnFail(column, "the values buffer is missing");
      break;
  }
  return v;
}

namespace {

// Powers up to 1e22 are exact in a double, because 5^22 is below 2^53 and 5^23 is not. The index
// is the absolute scale, 0 to 22.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

// The value is unscaled divided by ten to the scale: 12345 with scale 2 is 123.45, and 5 with
// scale -3 is 5000.
double Decimal128ToDouble(__int128 unscaled, int32_t scale) {
  bool negative = unscaled < 0;
  // Negating after the cast to unsigned keeps the most negative value correct, since its magnitude
  // 2^127 does not fit the signed type.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(unscaled)
                                         : static_cast<unsigned __int128>(unscaled);
  constexpr unsigned __int128 kExactLimit = static_cast<unsigned __int128>(1) << 53;
  if (magnitude <= kExactLimit && scale >= -22 && scale <= 22) {
    // Both operands are exact, so the one rounding of the division or product is the nearest double.
    double m = static_cast<double>(static_cast<uint64_t>(magnitude));
    double r = scale >= 0 ? m / kExactPowersOfTen[scale] : m * kExactPowersOfTen[-scale];
    return negative ? -r : r;
  }
  // Otherwise through the decimal text, which the correctly rounded text reader turns into the nearest double.
  char buf[64];
  // Digits are produced last to first, so the buffer is filled from its end. The largest
  // magnitude, 2^127, has 39 digits and fits.
  char* end = buf + sizeof buf;
  char* p = end;
  // Zero arrives here when its scale is outside -22 to 22, and the loop below would write no digit
  // for it.
  if (magnitude == 0) *--p = '0';
  while (magnitude != 0) {
    *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  std::string text(p, end);
  text += 'e';
  // Widening first keeps the negation defined for the smallest int32 scale. A magnitude of 7 with
  // scale 30 becomes 7e-30.
  text += std::to_string(-static_cast<int64_t>(scale));
  double r = 0;
  ParseDecimalNumber(text, r);
  return negative ? -r : r;
}

double ArrowDecimal128Reader::GetDouble(int64_t i) const { return Decimal128ToDouble(GetUnscaled(i), scale_); }

}  // namespace vantor
