#pragma once

// An in-memory DuckDB database for the interop tests and the load benchmark: the panel they share, filled
// with SQL, and a stream adapter that cuts a producer's batches into smaller ones over the same buffers.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb_arrow.h"
#include "vantor_factor.h"

namespace vantor::interop {

class DuckDb {
 public:
  DuckDb() {
    if (duckdb_open(nullptr, &db_) != DuckDBSuccess || duckdb_connect(db_, &con_) != DuckDBSuccess)
      throw std::runtime_error("cannot open an in-memory DuckDB database");
    // TIMESTAMPTZ values then print and export as UTC, whatever the machine's zone.
    Exec("SET TimeZone = 'UTC'");
  }
  DuckDb(const DuckDb&) = delete;
  DuckDb& operator=(const DuckDb&) = delete;
  ~DuckDb() {
    duckdb_disconnect(&con_);
    duckdb_close(&db_);
  }
  duckdb_connection con() const { return con_; }

  void Exec(const std::string& sql) const {
    duckdb_result r;
    bool ok = duckdb_query(con_, sql.c_str(), &r) == DuckDBSuccess;
    std::string error = ok ? "" : duckdb_result_error(&r);
    duckdb_destroy_result(&r);
    if (!ok) throw std::runtime_error("DuckDB: " + error + "\nin: " + sql);
  }

  // The result as text, one line per row and cells separated by " | ".
  std::vector<std::string> Rows(const std::string& sql) const {
    duckdb_result r;
    if (duckdb_query(con_, sql.c_str(), &r) != DuckDBSuccess) {
      std::string error = duckdb_result_error(&r);
      duckdb_destroy_result(&r);
      throw std::runtime_error("DuckDB: " + error + "\nin: " + sql);
    }
    std::vector<std::string> rows;
    for (idx_t i = 0; i < duckdb_row_count(&r); ++i) {
      std::string line;
      for (idx_t c = 0; c < duckdb_column_count(&r); ++c) {
        char* v = duckdb_value_varchar(&r, c, i);
        line += (c ? " | " : "") + std::string(v ? v : "NULL");
        duckdb_free(v);
      }
      rows.push_back(line);
    }
    duckdb_destroy_result(&r);
    return rows;
  }

  int64_t Int(const std::string& sql) const {
    std::vector<std::string> rows = Rows(sql);
    if (rows.size() != 1) throw std::runtime_error("expected one row from: " + sql);
    return std::stoll(rows[0]);
  }

  // Runs the query and hands its Arrow result over as a stream.
  ArrowArrayStream Query(const std::string& sql) const {
    ArrowArrayStream s{};
    if (VnDuckQueryStream(con_, sql.c_str(), &s) != 0) throw std::runtime_error("DuckDB query failed: " + sql);
    return s;
  }

 private:
  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
};

// The panel as a table `prices`: `instruments` symbols over `days` weekdays, 15:00 each. A third of the
// instruments list late and every seventh delists early (jagged calendars); S005 has no rows at all on
// days 100-119; S007 is suspended on days 60-89 (rows kept, close and open NULL, volume 0); about one
// close in 37 and one volume in 53 are NULL. Volumes are whole thousands, so ranks tie.
inline std::string PricesSql(int instruments, int days) {
  const std::string n = std::to_string(instruments), d = std::to_string(days);
  return R"(
CREATE TABLE prices AS
WITH inst AS (
  SELECT i, printf('S%03d', i) AS symbol,
         CASE WHEN i % 3 = 0 THEN (hash(i, 'listed') % )" +
         d + R"( // 2)::INTEGER ELSE 0 END AS first_day,
         CASE WHEN i % 7 = 1 THEN )" +
         d + R"( - (hash(i, 'delisted') % ()" + d + R"( // 4))::INTEGER ELSE )" + d + R"( END AS last_day
  FROM range()" +
         n + R"() t(i)),
raw AS (
  SELECT i, d, symbol,
         TIMESTAMP '2023-01-02 15:00:00' + to_days(CAST(d + 2 * (d // 5) AS INTEGER)) AS dt,
         ((hash(i, d, 'ret') % 20001)::DOUBLE - 10000) / 400000 AS ret,
         ((hash(i, d, 'gap') % 2001)::DOUBLE - 1000) / 200000 AS gap
  FROM inst JOIN range()" +
         d + R"() t(d) ON d >= first_day AND d < last_day
  WHERE NOT (i = 5 AND d BETWEEN 100 AND 119)),
walk AS (
  SELECT *, (5 + i % 40) * exp(SUM(ret) OVER (PARTITION BY i ORDER BY d)) AS level,
         i = 7 AND d BETWEEN 60 AND 89 AS suspended
  FROM raw)
SELECT symbol, dt,
       CASE WHEN suspended OR hash(i, d, 'nc') % 37 = 0 THEN NULL ELSE level::DECIMAL(18, 4) END AS close,
       CASE WHEN suspended THEN NULL ELSE round(level * (1 + gap), 6) END AS open,
       CASE WHEN suspended THEN 0 WHEN hash(i, d, 'nv') % 53 = 0 THEN NULL
            ELSE ((hash(i, d, 'vol') % 400) * 1000)::BIGINT END AS volume
FROM walk)";
}

// Cuts every batch of the inner stream into batches of at most `rows` rows. The slices share the inner
// batch's buffers through their child offsets and report their null counts as unknown (-1).
class RebatchedStream {
 public:
  static void Wrap(ArrowArrayStream inner, int64_t rows, ArrowArrayStream* out) {
    auto* self = new RebatchedStream;
    self->inner_ = inner;
    self->rows_ = rows;
    out->get_schema = [](ArrowArrayStream* s, ArrowSchema* schema) {
      auto* me = static_cast<RebatchedStream*>(s->private_data);
      return me->inner_.get_schema(&me->inner_, schema);
    };
    out->get_next = [](ArrowArrayStream* s, ArrowArray* a) {
      return static_cast<RebatchedStream*>(s->private_data)->Next(a);
    };
    out->get_last_error = [](ArrowArrayStream* s) {
      auto* me = static_cast<RebatchedStream*>(s->private_data);
      return me->inner_.get_last_error(&me->inner_);
    };
    out->release = [](ArrowArrayStream* s) {
      auto* me = static_cast<RebatchedStream*>(s->private_data);
      me->current_.reset();
      me->inner_.release(&me->inner_);
      delete me;
      s->release = nullptr;
    };
    out->private_data = self;
  }

 private:
  struct Slice {
    std::shared_ptr<ArrowArray> parent;
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> pointers;
    const void* structBuffers[1] = {nullptr};  // a slice's struct level has no nulls
  };

  int Next(ArrowArray* out) {
    while (!current_ || position_ >= current_->length) {
      auto batch = std::shared_ptr<ArrowArray>(new ArrowArray{}, [](ArrowArray* a) {
        if (a->release) a->release(a);
        delete a;
      });
      if (int rc = inner_.get_next(&inner_, batch.get()); rc != 0) return rc;
      if (batch->release == nullptr) {
        *out = ArrowArray{};
        return 0;
      }
      current_ = batch;
      position_ = 0;
    }
    const int64_t n = std::min(rows_, current_->length - position_);
    auto* slice = new Slice{current_, {}, {}};
    slice->children.resize(static_cast<size_t>(current_->n_children));
    for (size_t c = 0; c < slice->children.size(); ++c) {
      ArrowArray child = *current_->children[c];
      child.offset += current_->offset + position_;
      child.length = n;
      child.null_count = -1;
      child.release = [](ArrowArray* a) { a->release = nullptr; };
      child.private_data = nullptr;
      slice->children[c] = child;
      slice->pointers.push_back(&slice->children[c]);
    }
    position_ += n;
    *out = *current_;
    out->length = n;
    out->offset = 0;
    out->null_count = 0;
    out->n_buffers = 1;
    out->buffers = slice->structBuffers;
    out->children = slice->pointers.data();
    out->private_data = slice;
    out->release = [](ArrowArray* a) {
      delete static_cast<Slice*>(a->private_data);
      a->release = nullptr;
    };
    return 0;
  }

  ArrowArrayStream inner_{};
  int64_t rows_ = 1;
  std::shared_ptr<ArrowArray> current_;
  int64_t position_ = 0;
};

}  // namespace vantor::interop
