/* The interface used from C: a small stream built by hand, loaded, computed and read back. Each
 * function returns 0, or the line of the first check that failed. */
#include <stdlib.h>
#include <string.h>

#include "vantor_factor.h"

/* Leaves the calling function at once, so it fits only functions that return int. The do/while
   makes it a single statement. */
#define CHECK(cond) \
  do {              \
    if (!(cond)) return __LINE__; \
  } while (0)

enum { kRows = 4 };

/* Two instruments over two days: symbol (utf8), dt (date32), close (float64). */
struct Columns {
  /* Row i's text runs from offsets[i] to offsets[i + 1], hence one entry more than there are rows. */
  int32_t offsets[kRows + 1];
  char text[8];
  int32_t days[kRows];
  double close[kRows];
  /* A utf8 column has three buffers (validity, offsets, bytes); a fixed-width column has two
     (validity, values). */
  const void* symbolBuffers[3];
  const void* dayBuffers[2];
  const void* closeBuffers[2];
  const void* batchBuffers[1];
  /* The exported arrays and schemas point into this struct, so it must outlive their use. */
  struct ArrowArray children[3];
  struct ArrowArray* childPointers[3];
  struct ArrowSchema schemaChildren[3];
  struct ArrowSchema* schemaChildPointers[3];
  int delivered;
  int released;
};

/* A NULL release marks an Arrow structure as released. Nothing is freed, because the memory
   belongs to Columns. */
static void NoRelease(struct ArrowArray* a) { a->release = NULL; }
static void NoSchemaRelease(struct ArrowSchema* s) { s->release = NULL; }

static void Leaf(struct ArrowArray* a, int64_t length, int64_t buffers, const void** data) {
  /* Zeroing also sets the null count to 0, which is what allows the validity buffers to be NULL. */
  memset(a, 0, sizeof *a);
  a->length = length;
  a->n_buffers = buffers;
  a->buffers = data;
  a->release = &NoRelease;
}

static void Field(struct ArrowSchema* s, const char* format, const char* name) {
  memset(s, 0, sizeof *s);
  s->format = format;
  s->name = name;
  s->flags = ARROW_FLAG_NULLABLE;
  s->release = &NoSchemaRelease;
}

static int GetSchema(struct ArrowArrayStream* stream, struct ArrowSchema* out) {
  struct Columns* c = (struct Columns*)stream->private_data;
  memset(out, 0, sizeof *out);
  Field(&c->schemaChildren[0], "u", "symbol");
  Field(&c->schemaChildren[1], "tdD", "dt");
  Field(&c->schemaChildren[2], "g", "close");
  for (int i = 0; i < 3; ++i) c->schemaChildPointers[i] = &c->schemaChildren[i];
  /* A record batch travels as a struct type whose children are the columns. */
  out->format = "+s";
  out->name = "";
  out->n_children = 3;
  out->children = c->schemaChildPointers;
  out->release = &NoSchemaRelease;
  return 0;
}

static int GetNext(struct ArrowArrayStream* stream, struct ArrowArray* out) {
  struct Columns* c = (struct Columns*)stream->private_data;
  memset(out, 0, sizeof *out);
  if (c->delivered) return 0; /* the end: release stays NULL */
  c->delivered = 1;
  c->symbolBuffers[0] = NULL;
  c->symbolBuffers[1] = c->offsets;
  c->symbolBuffers[2] = c->text;
  c->dayBuffers[0] = NULL;
  c->dayBuffers[1] = c->days;
  c->closeBuffers[0] = NULL;
  c->closeBuffers[1] = c->close;
  c->batchBuffers[0] = NULL;
  Leaf(&c->children[0], kRows, 3, c->symbolBuffers);
  Leaf(&c->children[1], kRows, 2, c->dayBuffers);
  Leaf(&c->children[2], kRows, 2, c->closeBuffers);
  for (int i = 0; i < 3; ++i) c->childPointers[i] = &c->children[i];
  Leaf(out, kRows, 1, c->batchBuffers);
  /* Must come after Leaf, which zeroes the whole structure. */
  out->n_children = 3;
  out->children = c->childPointers;
  return 0;
}

static const char* GetLastError(struct ArrowArrayStream* stream) {
  (void)stream;
  return NULL;
}

static void ReleaseStream(struct ArrowArrayStream* stream) {
  ((struct Columns*)stream->private_data)->released += 1;
  stream->release = NULL;
}

int vn_c_round_trip(void) {
  /* Rows of B before A, so the result shows the ordinal order. */
  static const int32_t days[kRows] = {19723, 19724, 19723, 19724};
  static const double close[kRows] = {10, 20, 1, 2};
  struct Columns c;
  memset(&c, 0, sizeof c);
  /* Each symbol is one byte long, so the offsets are simply 0 to 4. */
  for (int i = 0; i <= kRows; ++i) c.offsets[i] = i;
  memcpy(c.text, "BBAA", 4);
  memcpy(c.days, days, sizeof days);
  memcpy(c.close, close, sizeof close);
  /* Filled by position: the four callbacks in the order the Arrow stream struct declares them,
     then the private data. */
  struct ArrowArrayStream input = {&GetSchema, &GetNext, &GetLastError, &ReleaseStream, &c};
  vn_engine_handle h = vn_create_engine();
  CHECK(h != 0);
  CHECK(vn_get_abi_version() == 3);
  CHECK(strncmp(vn_get_build_info(), "Vantor.Factor.Native/", 21) == 0);
  CHECK(strcmp(vn_get_last_error(h), "") == 0);

  CHECK(vn_load_data(h, &input, "{\"computedFields\": {\"twice\": \"$close * 2\"}}") == VN_SUCCESS);
  /* The load has taken the stream over and released it exactly once by the time it returns. */
  CHECK(input.release == NULL && c.released == 1);

  struct ArrowArrayStream* out = NULL;
  CHECK(vn_compute_factors(h, "{\"factors\": [\"$twice + 1\"], \"factorNames\": [\"f\"]}", &out) == VN_SUCCESS);
  CHECK(out != NULL);
  /* An IC summary from C: one row, 25 fixed columns and five group columns. */
  struct ArrowArrayStream* ic = NULL;
  CHECK(vn_analyze_ic_summary(h, "{\"factorColumn\": \"close\", \"labelColumn\": \"twice\"}", &ic) == VN_SUCCESS);
  CHECK(ic != NULL);
  /* The engine goes away before either result is read, so both result streams must stand on their
     own. */
  CHECK(vn_dispose_engine(h) == VN_SUCCESS);
  struct ArrowSchema icSchema;
  CHECK(ic->get_schema(ic, &icSchema) == 0);
  CHECK(icSchema.n_children == 30 && strcmp(icSchema.children[3]->format, "i") == 0);
  /* The caller releases each schema and batch it pulls, separately from the stream itself. */
  icSchema.release(&icSchema);
  struct ArrowArray icBatch;
  CHECK(ic->get_next(ic, &icBatch) == 0 && icBatch.release != NULL && icBatch.length == 1);
  CHECK(((const int32_t*)icBatch.children[3]->buffers[1])[0] == 2);
  icBatch.release(&icBatch);
  vn_release_array_stream(ic);

  struct ArrowSchema schema;
  CHECK(out->get_schema(out, &schema) == 0);
  CHECK(schema.n_children == 3 && strcmp(schema.children[2]->name, "f") == 0);
  schema.release(&schema);

  struct ArrowArray batch;
  CHECK(out->get_next(out, &batch) == 0 && batch.release != NULL && batch.length == 4);
  const double* f = (const double*)batch.children[2]->buffers[1];
  /* Rows are ordered by symbol, then date. A's closes 1 and 2 give 1 * 2 + 1 = 3 and 5; B's 10 and
     20 give 21 and 41. */
  CHECK(f[0] == 3 && f[1] == 5 && f[2] == 21 && f[3] == 41);
  const int32_t* offsets = (const int32_t*)batch.children[1]->buffers[1];
  const char* names = (const char*)batch.children[1]->buffers[2];
  CHECK(names[offsets[0]] == 'A' && names[offsets[3]] == 'B');
  const char* dates = (const char*)batch.children[0]->buffers[2];
  const int32_t* dateOffsets = (const int32_t*)batch.children[0]->buffers[1];
  /* Arrow text has no terminator, so exactly 19 bytes are compared. Row 1 is A on day 19724. */
  CHECK(strncmp(dates + dateOffsets[1], "2024-01-02 00:00:00", 19) == 0);
  batch.release(&batch);
  /* The end of a stream is a successful call that leaves release NULL, not an error status. */
  CHECK(out->get_next(out, &batch) == 0 && batch.release == NULL);
  vn_release_array_stream(out);
  return 0;
}

int vn_c_statuses(void) {
  vn_engine_handle h = vn_create_engine();
  /* A non-NULL placeholder that is never dereferenced: it shows that the failing call itself
     resets out to NULL. */
  struct ArrowArrayStream* out = (struct ArrowArrayStream*)&h;
  CHECK(vn_compute_factors(0, "{}", &out) == VN_INVALID_ARGUMENT && out == NULL);
  CHECK(vn_compute_factors(h, "{\"factors\": [\"$x\"]}", NULL) == VN_INVALID_ARGUMENT);
  out = (struct ArrowArrayStream*)&h;
  CHECK(vn_analyze_ic_atomic(h, "{}", &out) == VN_INVALID_ARGUMENT && out == NULL);
  /* A config of blanks alone counts as empty. */
  CHECK(vn_compute_ic_summary(h, " ", &out) == VN_INVALID_ARGUMENT && out == NULL);
  CHECK(strcmp(vn_get_last_error(h), "Config JSON cannot be empty.") == 0);
  CHECK(vn_load_data(h, NULL, "{}") == VN_INVALID_ARGUMENT);
  CHECK(strcmp(vn_get_last_error(h), "Input ArrowArrayStream pointer cannot be null.") == 0);
  /* The engine is live and the config names a factor, but computing needs a loaded dataset first. */
  CHECK(vn_compute_factors(h, "{\"factors\": [\"$x\"]}", &out) == VN_INVALID_ARGUMENT);
  CHECK(strcmp(vn_get_last_error(h), "No dataset loaded. Call vn_load_data first.") == 0);
  CHECK(vn_dispose_engine(h) == VN_SUCCESS);
  /* A handle can be disposed once; afterwards it is refused like an unknown one, and its error
     text is NULL instead of the empty string a fresh engine gives. */
  CHECK(vn_dispose_engine(h) == VN_INVALID_ARGUMENT);
  CHECK(vn_get_last_error(h) == NULL);
  /* Releasing a NULL stream must be harmless. */
  vn_release_array_stream(NULL);
  return 0;
}
