/* A SQL table in, factors out as a SQL table: DuckDB exports a query as Arrow, the engine loads that
 * stream and computes factors, and DuckDB scans the result stream back into a table that SQL reads. */
#include <stdio.h>
#include <time.h>

#include "duckdb_arrow.h"
#include "vantor_factor.h"

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

/* Runs a statement; with `print`, prints its rows. */
static int Sql(duckdb_connection con, const char* sql, int print) {
  duckdb_result r;
  int failed = duckdb_query(con, sql, &r) != DuckDBSuccess;
  if (failed) fprintf(stderr, "DuckDB: %s\n", duckdb_result_error(&r));
  for (idx_t col = 0; !failed && print && col < duckdb_column_count(&r); ++col)
    printf("%-21s%s", duckdb_column_name(&r, col), col + 1 == duckdb_column_count(&r) ? "\n" : "");
  for (idx_t row = 0; !failed && print && row < duckdb_row_count(&r); ++row, printf("\n"))
    for (idx_t col = 0; col < duckdb_column_count(&r); ++col) {
      char* v = duckdb_value_varchar(&r, col, row);
      printf("%-21s", v ? v : "NULL");
      duckdb_free(v);
    }
  duckdb_destroy_result(&r);
  return failed;
}

/* 500 instruments over 500 days of random walks. */
static const char* const kPrices =
    "CREATE TABLE prices AS SELECT symbol, dt, volume,"
    " (10 + i % 90 * exp(sum(r) OVER (PARTITION BY i ORDER BY dt)))::DECIMAL(18, 4) AS close"
    " FROM (SELECT i, printf('S%03d', i) AS symbol, DATE '2024-01-01' + d::INTEGER AS dt,"
    " (random() - 0.5) / 25 AS r, (random() * 1e6)::BIGINT AS volume FROM range(500) a(i), range(500) b(d))";
static const char* const kFactors =
    "{\"factors\": [\"Mean($close, 20) / $close - 1\", \"Std($close / Ref($close, 1) - 1, 20)\","
    " \"CSRank(Sum($close / Ref($close, 1) - 1, 20))\", \"Log($volume)\"],"
    " \"factorNames\": [\"ma20_gap\", \"vol20\", \"rank_mom20\", \"log_volume\"]}";

int main(void) {
  duckdb_database db;
  duckdb_connection con;
  if (duckdb_open(NULL, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) return 1;
  if (Sql(con, kPrices, 0)) return 1;

  double t0 = Now();
  struct ArrowArrayStream in, *out = NULL;
  if (VnDuckQueryStream(con, "SELECT symbol, dt, close, volume FROM prices ORDER BY symbol, dt", &in)) return 1;
  vn_engine_handle h = vn_create_engine();
  int status = vn_load_data(h, &in, "{}");
  if (in.release != NULL) in.release(&in); /* refused before the engine took it over */
  if (status == VN_SUCCESS) status = vn_compute_factors(h, kFactors, &out);
  if (status != VN_SUCCESS) {
    fprintf(stderr, "engine: %s\n", vn_get_last_error(h));
    return 1;
  }
  vn_dispose_engine(h); /* the result stream holds its own data */
  if (VnDuckStoreStream(con, out, "factors")) return 1;
  vn_release_array_stream(out);
  double t1 = Now();

  printf("DuckDB %s, %s\nstrongest 20-day momentum on the last day:\n", duckdb_library_version(), vn_get_build_info());
  Sql(con,
      "SELECT dt, symbol, round(ma20_gap, 4) AS ma20_gap, round(vol20, 4) AS vol20, rank_mom20 FROM factors"
      " WHERE dt = (SELECT max(dt) FROM factors) ORDER BY rank_mom20 DESC LIMIT 5",
      1);
  Sql(con, "SELECT count(*) AS rows, count(*) FILTER (WHERE isnan(vol20)) AS vol20_undefined FROM factors", 1);
  printf("round trip (DuckDB export, load, 4 factors, scan back into a table): %.1f ms\n", (t1 - t0) * 1e3);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return 0;
}
