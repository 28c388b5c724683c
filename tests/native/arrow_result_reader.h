#pragma once

// Pulls a C result stream into plain vectors, checking the layout of every batch as it goes: utf8 and
// float64 and int32 columns without nulls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vantor_arrow_abi.h"

namespace vantor::testing {

struct Column {
  std::string name;
  std::string format;
  int64_t flags = 0;
  std::vector<std::string> texts;  // utf8 columns
  std::vector<double> values;      // float64 columns
  std::vector<int32_t> ints;       // int32 columns
};

struct Table {
  std::vector<Column> columns;
  std::vector<int64_t> batchRows;
  std::vector<int64_t> batchTextBytes;  // the largest utf8 column of each batch, in bytes
  int64_t Rows() const {
    int64_t n = 0;
    for (int64_t r : batchRows) n += r;
    return n;
  }
  const Column& operator[](size_t i) const { return columns[i]; }
};

// Pulls every batch; the stream itself stays the caller's to release.
inline Table ReadAll(ArrowArrayStream* s) {
  Table t;
  ArrowSchema schema{};
  EXPECT_EQ(s->get_schema(s, &schema), 0);
  EXPECT_STREQ(schema.format, "+s");
  for (int64_t i = 0; i < schema.n_children; ++i) {
    const ArrowSchema* c = schema.children[i];
    t.columns.push_back(Column{c->name, c->format, c->flags, {}, {}, {}});
  }
  schema.release(&schema);
  for (;;) {
    ArrowArray batch{};
    int rc = s->get_next(s, &batch);
    EXPECT_EQ(rc, 0) << (s->get_last_error(s) ? s->get_last_error(s) : "");
    if (rc != 0 || batch.release == nullptr) break;
    EXPECT_EQ(batch.n_children, static_cast<int64_t>(t.columns.size()));
    t.batchRows.push_back(batch.length);
    t.batchTextBytes.push_back(0);
    for (size_t k = 0; k < t.columns.size(); ++k) {
      const ArrowArray* a = batch.children[k];
      EXPECT_EQ(a->length, batch.length);
      EXPECT_EQ(a->null_count, 0);
      EXPECT_EQ(a->offset, 0);
      Column& c = t.columns[k];
      if (c.format == "u") {
        const auto* offsets = static_cast<const int32_t*>(a->buffers[1]);
        const auto* data = static_cast<const char*>(a->buffers[2]);
        EXPECT_EQ(offsets[0], 0);
        t.batchTextBytes.back() = std::max<int64_t>(t.batchTextBytes.back(), offsets[a->length]);
        for (int64_t r = 0; r < a->length; ++r) c.texts.emplace_back(data + offsets[r], offsets[r + 1] - offsets[r]);
      } else if (c.format == "g") {
        const auto* v = static_cast<const double*>(a->buffers[1]);
        c.values.insert(c.values.end(), v, v + a->length);
      } else if (c.format == "i") {
        const auto* v = static_cast<const int32_t*>(a->buffers[1]);
        c.ints.insert(c.ints.end(), v, v + a->length);
      } else {
        ADD_FAILURE() << "unexpected format " << c.format;
      }
    }
    batch.release(&batch);
  }
  return t;
}

}  // namespace vantor::testing
