#pragma once

// Checks every fuzz target makes on the C interface's answers: a status of the documented set, a last-error
// text that is empty exactly after a success, an output stream exactly on success, and result streams that
// read to their end in the layout their schema declares.

#include <cstring>
#include <string>

#include "arrow_producer.h"
#include "vantor_factor.h"

namespace fuzzing {

inline void CheckStatus(vn_engine_handle h, int32_t status) {
  if (status != VN_SUCCESS && status != VN_INVALID_ARGUMENT && status != VN_INVALID_DATA && status != VN_FAILURE)
    Fault("a status outside the documented set");
  const char* e = vn_get_last_error(h);
  if (e == nullptr) Fault("no last-error text for a registered handle");
  if ((status == VN_SUCCESS) != (e[0] == '\0')) Fault("the last-error text disagrees with the status");
}

// Reads the stream to its end; returns the rows read. The stream is released.
inline int64_t Drain(ArrowArrayStream* s) {
  ArrowSchema schema;
  std::memset(&schema, 0, sizeof schema);
  if (s->get_schema(s, &schema) != 0 || schema.release == nullptr) Fault("a result stream without schema");
  int64_t columns = schema.n_children;
  int64_t rows = 0;
  for (;;) {
    ArrowArray a;
    std::memset(&a, 0, sizeof a);
    if (s->get_next(s, &a) != 0) {
      if (s->get_last_error(s) == nullptr) Fault("a failing result stream without error text");
      break;
    }
    if (a.release == nullptr) break;
    if (a.length < 0 || a.n_children != columns) Fault("a result batch that does not match its schema");
    for (int64_t c = 0; c < columns; ++c)
      if (a.children[c]->length != a.length) Fault("a result column of another length than its batch");
    rows += a.length;
    a.release(&a);
  }
  schema.release(&schema);
  vn_release_array_stream(s);
  return rows;
}

// Computes; checks status, last error and output; returns the rows read or -1 on a failed call.
inline int64_t ComputeChecked(vn_engine_handle h, const char* json) {
  ArrowArrayStream* out = reinterpret_cast<ArrowArrayStream*>(1);
  int32_t status = vn_compute_factors(h, json, &out);
  CheckStatus(h, status);
  if ((status == VN_SUCCESS) != (out != nullptr)) Fault("an output stream that disagrees with the status");
  return out == nullptr ? -1 : Drain(out);
}

// A small valid panel: three instruments over eight days, date32 dates, float64 fields.
inline void FixedPanel(Producer& p) {
  const int64_t rows = 24;
  auto* offsets = reinterpret_cast<int32_t*>(p.Buffer((rows + 1) * 4));
  uint8_t* text = p.Buffer(rows * 4);
  auto* days = reinterpret_cast<int32_t*>(p.Buffer(rows * 4));
  auto* close = reinterpret_cast<double*>(p.Buffer(rows * 8));
  auto* open = reinterpret_cast<double*>(p.Buffer(rows * 8));
  auto* volume = reinterpret_cast<double*>(p.Buffer(rows * 8));
  const char* names[] = {"AAA", "BBB", "CCC"};
  for (int64_t i = 0; i < rows; ++i) {
    offsets[i] = static_cast<int32_t>(i * 3);
    std::memcpy(text + i * 3, names[i / 8], 3);
    days[i] = 19723 + static_cast<int32_t>(i % 8);
    close[i] = 10 + static_cast<double>((i * 7) % 5) + static_cast<double>(i) / 8;
    open[i] = close[i] - 0.5;
    volume[i] = static_cast<double>(100 + (i * 13) % 17);
  }
  offsets[rows] = static_cast<int32_t>(rows * 3);
  p.SetSchema(p.Schema("+s", "", {p.Schema("u", "symbol", {}), p.Schema("tdD", "dt", {}), p.Schema("g", "close", {}),
                                  p.Schema("g", "open", {}), p.Schema("g", "volume", {})}, 0));
  p.AddBatch(p.Array(rows, 0, 0, {nullptr}, {p.Array(rows, 0, 0, {nullptr, offsets, text}, {}),
                                             p.Array(rows, 0, 0, {nullptr, days}, {}),
                                             p.Array(rows, 0, 0, {nullptr, close}, {}),
                                             p.Array(rows, 0, 0, {nullptr, open}, {}),
                                             p.Array(rows, 0, 0, {nullptr, volume}, {})}));
}

// Loads the fixed panel under the configuration; checks the status and the stream's release.
inline int32_t LoadFixed(vn_engine_handle h, const char* json) {
  Producer p;
  FixedPanel(p);
  ArrowArrayStream s;
  p.Export(&s);
  int32_t status = vn_load_data(h, &s, json);
  CheckStatus(h, status);
  if (s.release != nullptr) s.release(&s);
  p.CheckReleased();
  return status;
}

}  // namespace fuzzing
