// Load speed from DuckDB's Arrow stream against our own test stream of the same data (the same columns,
// types, batch sizes and bytes), ordered by symbol and by date. Each figure is the best of nine runs.
//
//   duckdb_load_bench [instruments] [days]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "interop/duckdb_session.h"
#include "native/arrow_test_stream.h"

namespace {

using vantor::interop::DuckDb;
using vantor::testing::MakeBytes;
using vantor::testing::TestArray;
using vantor::testing::TestStream;

// Compares loading prices through DuckDB's Arrow stream with loading the same batches from buffers
// held in memory. For each row order it first copies the query result batch by batch, counting the
// bytes. It then repeats the query, a bare drain of the stream and the loads with both option
// strings, keeping the smallest time of each. Queries and exports run before the load timers
// start, so load figures cover only the work inside Load.
double Seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Bytes per value for an Arrow format string: "d:18,4" gives 16 and "tsu:" gives 8. An unexpected
// format ends the program, because a guessed width would copy the wrong number of bytes.
int64_t FixedWidth(const std::string& format) {
  if (format == "g" || format == "l" || format.rfind("ts", 0) == 0) return 8;
  if (format.rfind("d:", 0) == 0) return 16;
  std::fprintf(stderr, "unexpected column format %s\n", format.c_str());
  std::exit(1);
}

// A copy of one DuckDB batch with its schema's formats and names: every buffer its own heap block.
TestArray CopyBatch(const ArrowSchema& schema, const ArrowArray& batch, int64_t& bytes) {
  std::vector<TestArray> columns;
  for (int64_t c = 0; c < batch.n_children; ++c) {
    const ArrowArray& a = *batch.children[c];
    TestArray t;
    t.format = schema.children[c]->format;
    t.name = schema.children[c]->name;
    t.length = a.length;
    t.nullCount = a.null_count;
    // The buffers below are copied from their first byte, which is right only for an array without
    // an offset.
    if (a.offset != 0) std::exit(1);
    // One validity bit per row, rounded up to whole bytes: 10 rows need (10 + 7) / 8 = 2.
    const int64_t bitmap = (a.length + 7) / 8;
    // The bitmap is dropped only when the null count is exactly 0. Arrow allows -1 for a count not
    // yet computed, and such a column keeps its bitmap.
    t.buffers.push_back(a.buffers[0] && a.null_count != 0 ? MakeBytes(a.buffers[0], bitmap) : nullptr);
    if (t.buffers.back()) bytes += bitmap;
    if (t.format == "u") {
      const int32_t* offsets = static_cast<const int32_t*>(a.buffers[1]);
      // Text has one more offset than rows, and the last offset is the length of the text. Strings
      // of 2, 3 and 4 bytes have offsets 0, 2, 5, 9, so 16 + 9 = 25 bytes are counted.
      t.buffers.push_back(MakeBytes(offsets, (a.length + 1) * 4));
      t.buffers.push_back(MakeBytes(a.buffers[2], offsets[a.length]));
      bytes += (a.length + 1) * 4 + offsets[a.length];
    } else {
      t.buffers.push_back(MakeBytes(a.buffers[1], a.length * FixedWidth(t.format)));
      bytes += a.length * FixedWidth(t.format);
    }
    columns.push_back(std::move(t));
  }
  return vantor::testing::Batch(std::move(columns));
}

// Takes the stream struct by value, which hands it over: the caller's copy still shows a release
// pointer but must not be released. Creating and disposing the engine fall inside the caller's
// timing.
int32_t Load(ArrowArrayStream stream, const char* json) {
  vn_engine_handle h = vn_create_engine();
  int32_t status = vn_load_data(h, &stream, json);
  // The message is read while the engine still exists.
  if (status != VN_SUCCESS) std::fprintf(stderr, "load failed: %s\n", vn_get_last_error(h));
  // A consumer that took the stream over leaves release null, so this frees it only when that has
  // not happened.
  if (stream.release) stream.release(&stream);
  vn_dispose_engine(h);
  return status;
}

// Prints milliseconds, million rows per second and megabytes per second: 2,000,000 rows and
// 80,000,000 bytes in 0.5 s give 500.0, 4.00 and 160.
void Report(const char* order, const char* source, double seconds, int64_t rows, int64_t bytes) {
  std::printf("%-10s %-34s %9.1f %10.2f %9.0f\n", order, source, seconds * 1e3, rows / seconds / 1e6,
              bytes / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int instruments = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int days = argc > 2 ? std::atoi(argv[2]) : 1000;
  DuckDb db;
  db.Exec(vantor::interop::PricesSql(instruments, days));
  const int64_t rows = db.Int("SELECT count(*) FROM prices");
  std::printf(
      "DuckDB %s; %lld rows (%d instruments, %d days): symbol VARCHAR, dt TIMESTAMP, close DECIMAL(18,4),\n"
      "open DOUBLE, volume BIGINT; %d hardware threads\n\n",
      duckdb_library_version(), static_cast<long long>(rows), instruments, days,
      static_cast<int>(std::thread::hardware_concurrency()));
  std::printf("%-10s %-34s %9s %10s %9s\n", "order", "source", "ms", "Mrows/s", "MB/s");
  constexpr int kRuns = 9;
  for (const char* order : {"symbol, dt", "dt, symbol"}) {
    const std::string sql = std::string("SELECT symbol, dt, close, open, volume FROM prices ORDER BY ") + order;
    const char* label = order[0] == 's' ? "by symbol" : "by date";

    // Our own stream of the very same batches.
    TestStream own;
    int64_t bytes = 0;
    {
      ArrowArrayStream s = db.Query(sql);
      ArrowSchema schema;
      s.get_schema(&s, &schema);
      for (;;) {
        ArrowArray a;
        s.get_next(&s, &a);
        // Arrow marks the end of a stream by a batch whose release is null.
        if (a.release == nullptr) break;
        own.batches.push_back(CopyBatch(schema, a, bytes));
        a.release(&a);
      }
      // The first copied batch supplies the column formats and names; at() throws if the query
      // gave no batch.
      own.schema = own.batches.at(0);
      schema.release(&schema);
      s.release(&s);
    }

    // Starts far above a real time, so the first run replaces it.
    double query = 1e9, drain = 1e9, duck = 1e9, ours = 1e9, duckContract = 1e9, oursContract = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      double t0 = Seconds();
      ArrowArrayStream s = db.Query(sql);
      double t1 = Seconds();
      for (;;) {
        ArrowArray a;
        s.get_next(&s, &a);
        if (a.release == nullptr) break;
        a.release(&a);
      }
      double t2 = Seconds();
      // Released after t2 was taken, so the drain figure covers pulling and releasing the batches
      // but not closing the stream.
      s.release(&s);
      query = std::min(query, t1 - t0);
      drain = std::min(drain, t2 - t1);

      // The general import, then the one for streams whose instruments' rows come in date order.
      for (const char* json : {"{}", R"({"assumeContract": true})"}) {
        // The second character tells the two strings apart: "{}" has a brace there, the other a
        // quote.
        const bool contract = json[1] != '}';
        s = db.Query(sql);
        t0 = Seconds();
        if (Load(s, json) != VN_SUCCESS) return 1;
        double& d = contract ? duckContract : duck;
        d = std::min(d, Seconds() - t0);

        // A stream can be read once, so each load gets a new export of the stored batches.
        ArrowArrayStream o{};
        own.Export(&o);
        t0 = Seconds();
        if (Load(o, json) != VN_SUCCESS) return 1;
        double& w = contract ? oursContract : ours;
        w = std::min(w, Seconds() - t0);
      }
    }
    Report(label, "DuckDB query (materialised result)", query, rows, bytes);
    Report(label, "DuckDB stream drained, not loaded", drain, rows, bytes);
    Report(label, "DuckDB stream -> vn_load_data", duck, rows, bytes);
    Report(label, "own test stream -> vn_load_data", ours, rows, bytes);
    Report(label, "DuckDB stream, assumeContract", duckContract, rows, bytes);
    Report(label, "own test stream, assumeContract", oursContract, rows, bytes);
  }
  return 0;
}
