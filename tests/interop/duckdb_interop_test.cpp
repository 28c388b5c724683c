// The library against a real Arrow producer and consumer: DuckDB exports a SQL result as Arrow, the
// engine loads it and computes factors, DuckDB scans the result stream back, and SQL checks every cell
// against DuckDB's own window functions.
//
// The engine's rules that the SQL side has to state:
// - a missing result is NaN, never null; a NULL of the SQL expectation matches NaN and nothing else;
// - a NULL input cell loads as NaN;
// - a window of N rows covers the instrument's last N rows up to the current one (fewer at its start)
//   and skips NaN: ROWS BETWEEN N - 1 PRECEDING AND CURRENT ROW over the instrument's rows; a window
//   without a valid value gives NaN (SQL: NULL), Std needs two valid values (STDDEV_SAMP: NULL below two);
// - Ref($x, 1) is the previous row of the instrument (LAG), NaN on its first row;
// - CSRank ranks the non-NaN values of one date across instruments as (number below + (number equal +
//   1) / 2) / count: ties share their average 1-based rank, and the result lies in (0, 1]. PERCENT_RANK
//   is (RANK - 1) / (count - 1) instead, so the expectation rebuilds the engine's rank from it;
// - result rows are instrument-major in ordinal name order, each instrument's rows in date order.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "interop/duckdb_session.h"

namespace vantor::interop {
namespace {

constexpr int kInstruments = 300;
constexpr int kDays = 260;
// Both import paths: the general one, and the one for streams whose instruments' rows come in date order.
const char* const kLoadPaths[] = {"{}", R"({"assumeContract": true})"};

struct Engine {
  vn_engine_handle h = vn_create_engine();
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { vn_dispose_engine(h); }
  std::string LastError() const { return vn_get_last_error(h); }

  // A stream the library did not take over is released here.
  int32_t Load(ArrowArrayStream stream, const char* json = "{}") {
    int32_t status = vn_load_data(h, &stream, json);
    if (stream.release != nullptr) stream.release(&stream);
    return status;
  }

  // Computes the run configuration's factors and stores the result stream as a DuckDB table.
  void ComputeInto(const DuckDb& db, const std::string& json, const std::string& table) {
    ArrowArrayStream* out = nullptr;
    ASSERT_EQ(vn_compute_factors(h, json.c_str(), &out), VN_SUCCESS) << LastError();
    db.Exec("DROP TABLE IF EXISTS " + table);
    int failed = VnDuckStoreStream(db.con(), out, table.c_str());
    vn_release_array_stream(out);
    ASSERT_EQ(failed, 0);
  }
};

// Cells of `actual`.`column` that differ from `expected`.`column` (matched on symbol and date text) by
// more than the relative tolerance, rows present on one side only included; with a few of them shown.
std::string Mismatches(const DuckDb& db, const std::string& actual, const std::string& expected,
                       const std::string& column, double tolerance) {
  char tol[32];
  std::snprintf(tol, sizeof tol, "%.17g", tolerance);
  const std::string where =
      " FROM " + actual + " r FULL OUTER JOIN " + expected +
      " e ON r.symbol = e.symbol AND r.dt = e.dt WHERE r.symbol IS NULL OR e.symbol IS NULL OR NOT "
      "(CASE WHEN isnan(r." +
      column + ") THEN e." + column + " IS NULL ELSE coalesce(abs(r." + column + " - e." + column + ") <= " + tol +
      " * greatest(1, abs(e." + column + ")), false) END)";
  int64_t n = db.Int("SELECT count(*)" + where);
  if (n == 0) return "";
  std::string text = std::to_string(n) + " mismatches in " + column + ", e.g. (symbol | dt | engine | DuckDB):";
  for (const std::string& row : db.Rows("SELECT coalesce(r.symbol, e.symbol), coalesce(r.dt, e.dt), r." + column +
                                        ", e." + column + where + " ORDER BY 1, 2 LIMIT 5"))
    text += "\n  " + row;
  return text;
}

class DuckDbInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new DuckDb;
    db_->Exec(PricesSql(kInstruments, kDays));
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static void ResetSession() {
    db_->Exec(
        "SET TimeZone = 'UTC'; RESET produce_arrow_string_view; RESET arrow_output_version; "
        "RESET arrow_large_buffer_size");
  }
  static DuckDb* db_;
};
DuckDb* DuckDbInterop::db_ = nullptr;

TEST_F(DuckDbInterop, PanelHasTheShapeTheChecksNeed) {
  EXPECT_EQ(db_->Int("SELECT count(DISTINCT symbol) FROM prices"), kInstruments);
  EXPECT_GT(db_->Int("SELECT count(DISTINCT dt) FROM prices"), 250);
  EXPECT_GT(db_->Int("SELECT count(DISTINCT min_dt) FROM (SELECT min(dt) AS min_dt FROM prices GROUP BY symbol)"), 50);
  EXPECT_GT(db_->Int("SELECT count(*) FROM prices WHERE close IS NULL"), 400);
  EXPECT_EQ(db_->Int("SELECT count(*) FROM prices WHERE symbol = 'S007' AND close IS NULL AND volume = 0"), 30);
  EXPECT_GT(db_->Int("SELECT count(*) - count(DISTINCT (dt, volume)) FROM prices WHERE volume IS NOT NULL"), 1000);
}

// The Arrow formats of a query's columns, as DuckDB's export writes them, separated by blanks.
std::string Formats(const DuckDb& db, const std::string& sql) {
  ArrowArrayStream s = db.Query(sql);
  ArrowSchema schema{};
  std::string formats;
  if (s.get_schema(&s, &schema) == 0) {
    for (int64_t i = 0; i < schema.n_children; ++i) formats += std::string(i ? " " : "") + schema.children[i]->format;
    schema.release(&schema);
  }
  s.release(&s);
  return formats;
}

// Every date and value type DuckDB emits for these columns loads with the value SQL gives it; the date
// text is the one the engine prints ("yyyy-MM-dd HH:mm:ss", the UTC wall clock of a zoned timestamp).
TEST_F(DuckDbInterop, DateAndValueTypesLoadAsDuckDbHoldsThem) {
  struct Case {
    const char* formats;       // what DuckDB emits for symbol, dt and v
    const char* dt;            // the date column
    const char* dtText;        // the text the engine must print for it
    const char* v;             // the value column
    const char* vDouble;       // v as DOUBLE in SQL (NULL where the engine holds NaN)
    const char* session = "";  // settings of DuckDB's Arrow export for this query
  };
  const std::string ts = "strftime(dt, '%Y-%m-%d %H:%M:%S')";
  const char* close = "close::DOUBLE";
  const Case cases[] = {
      {"u tsu: d:18,4,128", "dt", ts.c_str(), "close", close},
      {"u tsu:UTC d:18,4,128", "dt::TIMESTAMPTZ", ts.c_str(), "close", close},
      {"u tsu:Asia/Shanghai d:18,4,128", "timezone('UTC', dt)", ts.c_str(), "close", close,
       "SET TimeZone = 'Asia/Shanghai'"},
      {"u tss: d:18,4,128", "dt::TIMESTAMP_S", ts.c_str(), "close", close},
      {"u tsm: d:18,4,128", "dt::TIMESTAMP_MS", ts.c_str(), "close", close},
      {"u tsn: d:18,4,128", "dt::TIMESTAMP_NS", ts.c_str(), "close", close},
      {"u tdD d:18,4,128", "dt::DATE", "strftime(dt, '%Y-%m-%d 00:00:00')", "close", close},
      {"u u d:18,4,128", ts.c_str(), ts.c_str(), "close", close},
      {"u tsu: d:9,2,128", "dt", ts.c_str(), "close::DECIMAL(9, 2)", "close::DECIMAL(9, 2)::DOUBLE"},
      {"u tsu: d:38,10,128", "dt", ts.c_str(), "close::DECIMAL(38, 10) * 1000000",
       "(close::DECIMAL(38, 10) * 1000000)::DOUBLE"},
      // HUGEINT leaves as a decimal of scale 0; values beyond 2^53 test the rounding to the nearest double.
      {"u tsu: d:38,0", "dt", ts.c_str(), "volume::HUGEINT * 1000000000000", "volume * 1e12"},
      {"u tsu: g", "dt", ts.c_str(), "open", "open"},
      {"u tsu: f", "dt", ts.c_str(), "open::FLOAT", "open::FLOAT::DOUBLE"},
      {"u tsu: l", "dt", ts.c_str(), "volume", "volume::DOUBLE"},
      {"u tsu: i", "dt", ts.c_str(), "volume::INTEGER", "volume::DOUBLE"},
      {"u tsu: L", "dt", ts.c_str(), "volume::UBIGINT", "volume::DOUBLE"},
      {"u tsu: I", "dt", ts.c_str(), "volume::UINTEGER", "volume::DOUBLE"},
      {"u tsu: u", "dt", ts.c_str(), "open::VARCHAR", "open"},
      {"vu vu vu", ts.c_str(), ts.c_str(), "open::VARCHAR", "open",
       "SET produce_arrow_string_view = true; SET arrow_output_version = '1.4'"},
  };
  for (const Case& c : cases)
    for (const char* load : kLoadPaths) {
      const std::string select =
          std::string("SELECT symbol, ") + c.dt + " AS dt, " + c.v + " AS v FROM prices ORDER BY symbol, dt";
      SCOPED_TRACE(select + (*c.session ? " after " : "") + c.session + ", load " + load);
      Engine e;
      if (*c.session) db_->Exec(c.session);
      EXPECT_EQ(Formats(*db_, select), c.formats);
      int32_t status = e.Load(db_->Query(select), load);
      ResetSession();
      ASSERT_EQ(status, VN_SUCCESS) << e.LastError();
      e.ComputeInto(*db_, R"({"factors": ["$v"], "factorNames": ["v"]})", "loaded");
      db_->Exec(std::string("CREATE OR REPLACE TABLE wanted AS SELECT symbol, ") + c.dtText + " AS dt, " + c.vDouble +
                " AS v FROM prices");
      EXPECT_EQ(Mismatches(*db_, "loaded", "wanted", "v", 0), "");
    }
}

// Types that the engine cannot read are refused with status 3 and a message naming the column.
TEST_F(DuckDbInterop, TypesTheEngineCannotReadAreRefusedByColumn) {
  db_->Exec("CREATE TYPE symbol_enum AS ENUM (SELECT DISTINCT symbol FROM prices)");
  struct Case {
    const char* formats;
    const char* columns;
    const char* message;
    const char* session = "";
  };
  const Case cases[] = {
      {"u tsu: s", "symbol, dt, (volume // 1000)::SMALLINT AS v", "Column v expects numeric, got Int16Array"},
      {"u tsu: c", "symbol, dt, (volume // 1000 % 100)::TINYINT AS v", "Column v expects numeric, got Int8Array"},
      {"u tsu: S", "symbol, dt, (volume // 1000)::USMALLINT AS v", "Column v expects numeric, got UInt16Array"},
      {"u tsu: b", "symbol, dt, close > open AS v", "Column v expects numeric, got BooleanArray"},
      {"u tsu: tdD", "symbol, dt, dt::DATE AS v", "Column v expects numeric, got Date32Array"},
      {"u tsu: ttu", "symbol, dt, dt::TIME AS v", "Column v expects numeric, got Time64Array"},
      {"u tsu: +l", "symbol, dt, [volume] AS v", "Column v expects numeric, got ListArray"},
      {"u ttu d:18,4,128", "symbol, dt::TIME AS dt, close", "Column dt expects datetime-like values, got Time64Array"},
      {"z tsu: d:18,4,128", "symbol::BLOB AS symbol, dt, close", "Column symbol expects string, got BinaryArray"},
      {"S tsu: d:18,4,128", "symbol::symbol_enum AS symbol, dt, close",
       "Column symbol expects string, got DictionaryArray"},
      {"U tsu: d:18,4,128", "symbol, dt, close", "Column symbol expects string, got LargeStringArray",
       "SET arrow_large_buffer_size = true"},
      {"u tsu: d:18,4,64", "symbol, dt, close", "Column close expects numeric, got Decimal64Array",
       "SET arrow_output_version = '1.5'"},
  };
  for (const Case& c : cases)
    for (const char* load : kLoadPaths) {
      const std::string select = std::string("SELECT ") + c.columns + " FROM prices ORDER BY symbol, dt";
      SCOPED_TRACE(select + (*c.session ? " after " : "") + c.session + ", load " + load);
      Engine e;
      if (*c.session) db_->Exec(c.session);
      EXPECT_EQ(Formats(*db_, select), c.formats);
      int32_t status = e.Load(db_->Query(select), load);
      ResetSession();
      EXPECT_EQ(status, VN_INVALID_DATA);
      EXPECT_EQ(e.LastError(), c.message);
    }
}

struct Delivery {
  const char* name;
  const char* order;  // ORDER BY of the query
  int64_t batchRows;  // 0: DuckDB's own chunks
  const char* load;   // the load configuration
};

void PrintTo(const Delivery& d, std::ostream* os) { *os << d.name; }

class DuckDbRoundTrip : public DuckDbInterop, public ::testing::WithParamInterface<Delivery> {
 protected:
  static void SetUpTestSuite();
};

struct FactorCase {
  const char* name;
  const char* expression;
  const char* sql;   // the same over `prices`, window w = PARTITION BY symbol ORDER BY dt
  double tolerance;  // relative, against max(1, |expected|)
};

// Element-wise and extrema results are exact; the running sums of Mean and the moment updates of Std
// round differently from DuckDB's, hence the tolerances.
const FactorCase kFactors[] = {
    {"gap", "($close - $open) / $open", "(close::DOUBLE - open) / open", 0},
    {"mean5", "Mean($close, 5)", "AVG(close::DOUBLE) OVER (w ROWS BETWEEN 4 PRECEDING AND CURRENT ROW)", 1e-12},
    {"sum10", "Sum($volume, 10)", "SUM(volume) OVER (w ROWS BETWEEN 9 PRECEDING AND CURRENT ROW)", 0},
    {"std20", "Std($close, 20)", "STDDEV_SAMP(close::DOUBLE) OVER (w ROWS BETWEEN 19 PRECEDING AND CURRENT ROW)", 1e-9},
    {"min10", "Min($close, 10)", "MIN(close::DOUBLE) OVER (w ROWS BETWEEN 9 PRECEDING AND CURRENT ROW)", 0},
    {"max15", "Max($open, 15)", "MAX(open) OVER (w ROWS BETWEEN 14 PRECEDING AND CURRENT ROW)", 0},
    {"lag1", "Ref($close, 1)", "LAG(close::DOUBLE) OVER w", 0},
    {"rank_close", "CSRank($close)", "rank_close", 1e-12},
    {"rank_volume", "CSRank($volume)", "rank_volume", 0},
};

void DuckDbRoundTrip::SetUpTestSuite() {
  DuckDbInterop::SetUpTestSuite();
  std::string columns;
  for (const FactorCase& f : kFactors) columns += std::string(", (") + f.sql + ")::DOUBLE AS " + f.name;
  db_->Exec(R"(
CREATE TABLE expected AS
WITH ranks AS (
  SELECT symbol, dt,
    (PERCENT_RANK() OVER (PARTITION BY dt ORDER BY close) * (COUNT(*) OVER (PARTITION BY dt) - 1)
      + (COUNT(*) OVER (PARTITION BY dt, close) + 1) / 2) / COUNT(*) OVER (PARTITION BY dt) AS rank_close
  FROM prices WHERE close IS NOT NULL),
vranks AS (
  SELECT symbol, dt,
    (RANK() OVER (PARTITION BY dt ORDER BY volume) - 1 + (COUNT(*) OVER (PARTITION BY dt, volume) + 1) / 2)
      / COUNT(*) OVER (PARTITION BY dt) AS rank_volume
  FROM prices WHERE volume IS NOT NULL),
joined AS (SELECT * FROM prices LEFT JOIN ranks USING (symbol, dt) LEFT JOIN vranks USING (symbol, dt))
SELECT symbol, strftime(dt, '%Y-%m-%d %H:%M:%S') AS dt)" +
            columns + " FROM joined WINDOW w AS (PARTITION BY symbol ORDER BY dt)");
}

TEST_P(DuckDbRoundTrip, FactorsMatchDuckDbWindowFunctionsCellByCell) {
  const Delivery& d = GetParam();
  ArrowArrayStream source =
      db_->Query(std::string("SELECT symbol, dt, close, open, volume FROM prices ORDER BY ") + d.order);
  if (d.batchRows > 0) {
    ArrowArrayStream sliced{};
    RebatchedStream::Wrap(source, d.batchRows, &sliced);
    source = sliced;
  }
  Engine e;
  ASSERT_EQ(e.Load(source, d.load), VN_SUCCESS) << e.LastError();
  std::string factors, names;
  for (const FactorCase& f : kFactors) {
    factors += std::string(factors.empty() ? "" : ", ") + "\"" + f.expression + "\"";
    names += std::string(names.empty() ? "" : ", ") + "\"" + f.name + "\"";
  }
  e.ComputeInto(*db_, "{\"factors\": [" + factors + "], \"factorNames\": [" + names + "]}", "result");

  EXPECT_EQ(db_->Int("SELECT count(*) FROM result"), db_->Int("SELECT count(*) FROM prices"));
  // Instrument-major in ordinal order, dates ascending within an instrument (rowid is the arrival order).
  EXPECT_EQ(db_->Int("SELECT count(*) FROM (SELECT symbol, dt, lag(symbol) OVER o AS ps, lag(dt) OVER o AS pd "
                     "FROM result WINDOW o AS (ORDER BY rowid)) WHERE ps > symbol OR (ps = symbol AND pd >= dt)"),
            0);
  for (const FactorCase& f : kFactors) EXPECT_EQ(Mismatches(*db_, "result", "expected", f.name, f.tolerance), "");
}

INSTANTIATE_TEST_SUITE_P(Deliveries, DuckDbRoundTrip,
                         ::testing::Values(Delivery{"BySymbolDuckDbChunks", "symbol, dt", 0, kLoadPaths[0]},
                                           Delivery{"BySymbolSevenRowBatches", "symbol, dt", 7, kLoadPaths[0]},
                                           Delivery{"ByDateDuckDbChunks", "dt, symbol", 0, kLoadPaths[0]},
                                           Delivery{"ByDateSevenRowBatches", "dt, symbol", 7, kLoadPaths[0]},
                                           Delivery{"BySymbolContract", "symbol, dt", 0, kLoadPaths[1]},
                                           Delivery{"ByDateContractSevenRowBatches", "dt, symbol", 7, kLoadPaths[1]}),
                         [](const ::testing::TestParamInfo<Delivery>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantor::interop
