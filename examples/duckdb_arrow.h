/* The part of DuckDB's C API that an Arrow round trip needs, declared from its published ABI (the npm
 * package that ships libduckdb.so has no header), and two small adapters between DuckDB's Arrow calls
 * and Arrow C streams. */
#ifndef VANTOR_DUCKDB_ARROW_H
#define VANTOR_DUCKDB_ARROW_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vantor_arrow_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t idx_t;
typedef enum { DuckDBSuccess = 0, DuckDBError = 1 } duckdb_state;
typedef void* duckdb_database;
typedef void* duckdb_connection;
typedef void* duckdb_arrow;
typedef struct ArrowArrayStream* duckdb_arrow_stream;
typedef struct ArrowSchema* duckdb_arrow_schema;
typedef struct ArrowArray* duckdb_arrow_array;
typedef struct {
  idx_t deprecated_column_count, deprecated_row_count, deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
} duckdb_result;

duckdb_state duckdb_open(const char* path, duckdb_database* out);
void duckdb_close(duckdb_database* db);
duckdb_state duckdb_connect(duckdb_database db, duckdb_connection* out);
void duckdb_disconnect(duckdb_connection* con);
duckdb_state duckdb_query(duckdb_connection con, const char* sql, duckdb_result* out);
void duckdb_destroy_result(duckdb_result* result);
const char* duckdb_result_error(duckdb_result* result);
idx_t duckdb_row_count(duckdb_result* result);
idx_t duckdb_column_count(duckdb_result* result);
const char* duckdb_column_name(duckdb_result* result, idx_t col);
bool duckdb_value_is_null(duckdb_result* result, idx_t col, idx_t row);
double duckdb_value_double(duckdb_result* result, idx_t col, idx_t row);
int64_t duckdb_value_int64(duckdb_result* result, idx_t col, idx_t row);
char* duckdb_value_varchar(duckdb_result* result, idx_t col, idx_t row);
void duckdb_free(void* p);
duckdb_state duckdb_query_arrow(duckdb_connection con, const char* sql, duckdb_arrow* out);
duckdb_state duckdb_query_arrow_schema(duckdb_arrow result, duckdb_arrow_schema* out);
duckdb_state duckdb_query_arrow_array(duckdb_arrow result, duckdb_arrow_array* out);
const char* duckdb_query_arrow_error(duckdb_arrow result);
void duckdb_destroy_arrow(duckdb_arrow* result);
duckdb_state duckdb_arrow_scan(duckdb_connection con, const char* view_name, duckdb_arrow_stream stream);
const char* duckdb_library_version(void);

/* ---- DuckDB's Arrow result as a stream: the stream owns the result and destroys it on release. ---- */

static inline int VnDuckGetSchema(struct ArrowArrayStream* s, struct ArrowSchema* out) {
  duckdb_arrow_schema p = out;
  return duckdb_query_arrow_schema((duckdb_arrow)s->private_data, &p) == DuckDBSuccess ? 0 : 5;
}
static inline int VnDuckGetNext(struct ArrowArrayStream* s, struct ArrowArray* out) {
  duckdb_arrow_array p = out;
  memset(out, 0, sizeof *out); /* DuckDB leaves the array untouched at the end */
  return duckdb_query_arrow_array((duckdb_arrow)s->private_data, &p) == DuckDBSuccess ? 0 : 5;
}
static inline const char* VnDuckLastError(struct ArrowArrayStream* s) {
  return duckdb_query_arrow_error((duckdb_arrow)s->private_data);
}
static inline void VnDuckRelease(struct ArrowArrayStream* s) {
  duckdb_arrow result = (duckdb_arrow)s->private_data;
  duckdb_destroy_arrow(&result);
  s->release = NULL;
}

/* Runs the query and fills `out` with a stream over its result; prints DuckDB's error and returns 1 on failure. */
static inline int VnDuckQueryStream(duckdb_connection con, const char* sql, struct ArrowArrayStream* out) {
  duckdb_arrow result = NULL;
  if (duckdb_query_arrow(con, sql, &result) != DuckDBSuccess) {
    fprintf(stderr, "DuckDB: %s\n", duckdb_query_arrow_error(result));
    duckdb_destroy_arrow(&result);
    return 1;
  }
  out->get_schema = VnDuckGetSchema;
  out->get_next = VnDuckGetNext;
  out->get_last_error = VnDuckLastError;
  out->release = VnDuckRelease;
  out->private_data = result;
  return 0;
}

/* ---- A stream handed to duckdb_arrow_scan: DuckDB may ask for the schema several times and does not
 * always release what it got, so every request gets a view of one schema that this stream owns. ---- */

struct VnScanSource {
  struct ArrowArrayStream* inner;
  struct ArrowSchema schema;
};

static inline void VnScanSchemaViewRelease(struct ArrowSchema* s) { s->release = NULL; }
static inline int VnScanGetSchema(struct ArrowArrayStream* s, struct ArrowSchema* out) {
  struct VnScanSource* src = (struct VnScanSource*)s->private_data;
  if (src->schema.release == NULL) {
    int rc = src->inner->get_schema(src->inner, &src->schema);
    if (rc != 0) return rc;
  }
  *out = src->schema;
  out->release = VnScanSchemaViewRelease;
  out->private_data = NULL;
  return 0;
}
static inline int VnScanGetNext(struct ArrowArrayStream* s, struct ArrowArray* out) {
  struct VnScanSource* src = (struct VnScanSource*)s->private_data;
  return src->inner->get_next(src->inner, out);
}
static inline const char* VnScanLastError(struct ArrowArrayStream* s) {
  struct VnScanSource* src = (struct VnScanSource*)s->private_data;
  return src->inner->get_last_error(src->inner);
}
static inline void VnScanRelease(struct ArrowArrayStream* s) { s->release = NULL; }

/* Reads the stream into a new DuckDB table; the stream stays the caller's. Returns 0, or 1 after printing
 * DuckDB's error. */
static inline int VnDuckStoreStream(duckdb_connection con, struct ArrowArrayStream* stream, const char* table) {
  struct VnScanSource src;
  memset(&src, 0, sizeof src);
  src.inner = stream;
  struct ArrowArrayStream scan = {VnScanGetSchema, VnScanGetNext, VnScanLastError, VnScanRelease, &src};
  char sql[512];
  duckdb_result r;
  int failed = duckdb_arrow_scan(con, "vn_scan_source", &scan) != DuckDBSuccess;
  if (!failed) {
    snprintf(sql, sizeof sql, "CREATE TABLE %s AS SELECT * FROM vn_scan_source", table);
    failed = duckdb_query(con, sql, &r) != DuckDBSuccess;
    if (failed) fprintf(stderr, "DuckDB: %s\n", duckdb_result_error(&r));
    duckdb_destroy_result(&r);
    duckdb_query(con, "DROP VIEW IF EXISTS vn_scan_source", &r);
    duckdb_destroy_result(&r);
  }
  if (src.schema.release != NULL) src.schema.release(&src.schema);
  return failed;
}

#ifdef __cplusplus
}
#endif

#endif /* VANTOR_DUCKDB_ARROW_H */
