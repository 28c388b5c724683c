/* Generates a panel of daily OHLCV random walks, hands it to the engine through an Arrow C stream,
 * computes a handful of factors and prints a few result rows and the time each step took, then measures
 * how well one factor predicts the five-day forward return (IC per date, and per train/test segment). */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vantor_factor.h"

/* kFields counts the value columns only; the Arrow side puts symbol and dt in front of them, hence
   the 2 + kFields sizes below. */
enum { kInstruments = 300, kYears = 3, kBatchRows = 50000, kFields = 5 };

/* The panel, date-major: for each trading day, every instrument listed by then. */
struct Panel {
  /* Rows actually filled. The arrays are sized for every instrument on every day, so what lies
     beyond this count is never written. */
  int64_t rows;
  /* Index into `names`, so a row carries no text of its own. */
  int32_t* instrument; /* per row */
  int64_t* seconds;    /* per row: Unix seconds of the trading day */
  /* Order is open, high, low, close, volume; Generate fills it and GetSchema names it, so the two
     must change together. */
  double* values[kFields];
  /* "S0001" and its terminator take 6 of the 8 bytes. GetNext relies on this bound when it sizes
     its text buffer. */
  char names[kInstruments][8];
};

/* xorshift64* and Box-Muller: reproducible without the C library's rand(). */
static uint64_t g_state = 0x9E3779B97F4A7C15ull;
/* Keeps the top 53 bits and scales them by 2^-53, which gives [0, 1). The added 1e-300 turns a
   draw of 0 into a tiny positive number, so Normal can take its logarithm; it is lost in rounding
   for any other draw. The state must never be 0, because the shifts would keep it there. */
static double Uniform(void) {
  g_state ^= g_state >> 12;
  g_state ^= g_state << 25;
  g_state ^= g_state >> 27;
  return ((g_state * 2685821657736338717ull) >> 11) * (1.0 / 9007199254740992.0) + 1e-300;
}
static double Normal(void) { return sqrt(-2.0 * log(Uniform())) * cos(6.283185307179586 * Uniform()); }

/* Only differences between two calls mean anything; the monotonic clock is not moved by changes to
   the system time. */
static double Seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

/* Exits on failure, so callers use the result unchecked. At least one byte is requested because
   malloc(0) may return NULL, which would look like exhausted memory. */
static void* Allocate(size_t bytes) {
  void* p = malloc(bytes > 0 ? bytes : 1);
  if (p == NULL) {
    fprintf(stderr, "out of memory\n");
    exit(1);
  }
  return p;
}

/* Walks day by day and appends one row per listed instrument, which makes the rows date-major.
   close[i] carries each instrument's walk from one day to the next. */
static void Generate(struct Panel* p) {
  const int64_t firstDay = 18631; /* 2021-01-04, a Monday, in days since 1970-01-01 */
  /* 52 weeks of 5 days: 3 years give 780 trading days. */
  const int days = kYears * 52 * 5;
  double close[kInstruments];
  int listed[kInstruments];
  for (int i = 0; i < kInstruments; ++i) {
    snprintf(p->names[i], sizeof p->names[i], "S%04d", i + 1);
    close[i] = 10.0 + 90.0 * Uniform();
    /* A third of the instruments list later: the calendars differ (jagged). */
    listed[i] = i % 3 == 0 ? (int)(Uniform() * 250) : 0;
  }
  /* Upper bound, 780 * 300 = 234000 rows; late listings leave the tail unused. */
  const int64_t capacity = (int64_t)days * kInstruments;
  p->instrument = Allocate(sizeof(int32_t) * (size_t)capacity);
  p->seconds = Allocate(sizeof(int64_t) * (size_t)capacity);
  for (int f = 0; f < kFields; ++f) p->values[f] = Allocate(sizeof(double) * (size_t)capacity);
  p->rows = 0;
  for (int d = 0; d < days; ++d) {
    /* Whole weeks advance by 7 and the remainder stays within Monday to Friday: d = 7 gives
       firstDay + 7 + 2, the Wednesday of the second week. */
    const int64_t day = firstDay + (d / 5) * 7 + d % 5; /* weekdays only */
    for (int i = 0; i < kInstruments; ++i) {
      if (d < listed[i]) continue;
      /* The open is a small gap from the previous close. The next line overwrites close[i], so the
         open must be taken first. */
      const double open = close[i] * exp(0.004 * Normal());
      close[i] = open * exp(0.0002 + 0.018 * Normal());
      /* The exponent is never negative, so high is at least the larger of open and close; low
         mirrors this below the smaller one. */
      const double high = fmax(open, close[i]) * exp(fabs(0.008 * Normal()));
      const double low = fmin(open, close[i]) * exp(-fabs(0.008 * Normal()));
      const int64_t r = p->rows++;
      p->instrument[r] = i;
      p->seconds[r] = day * 86400;
      p->values[0][r] = open;
      p->values[1][r] = high;
      p->values[2][r] = low;
      p->values[3][r] = close[i];
      p->values[4][r] = floor(1e6 * exp(0.4 * Normal()));
    }
  }
}

/* ---- The input stream: one struct batch of kBatchRows rows at a time, each owning its buffers. ---- */

struct Batch {
  /* The child arrays, their pointer table and their buffer tables share one allocation, so the
     addresses handed out stay valid until ReleaseBatch, even if the consumer moves the parent
     structure. */
  struct ArrowArray columns[2 + kFields];
  struct ArrowArray* columnPointers[2 + kFields];
  /* Three slots because utf8 needs validity, offsets and text; the other columns use two. */
  const void* buffers[2 + kFields][3];
  const void* structBuffers[1];
  /* One entry more than there are columns, since symbol owns both offsets and text: 8 for 7
     columns. */
  void* owned[2 + kFields + 1];
};

/* Only marks the child as released; its memory goes with the batch. */
static void ReleaseChild(struct ArrowArray* a) { a->release = NULL; }

/* The children live inside the Batch, so they are released before it is freed. The array structure
   itself belongs to the consumer and is only marked. */
static void ReleaseBatch(struct ArrowArray* a) {
  struct Batch* b = a->private_data;
  for (int k = 0; k < 2 + kFields; ++k)
    if (b->columns[k].release != NULL) b->columns[k].release(&b->columns[k]);
  for (int k = 0; k < 2 + kFields + 1; ++k) free(b->owned[k]);
  free(b);
  a->release = NULL;
}

/* The children sit in one block held by private_data, so they must be visited before that block
   and the pointer table are freed. */
static void ReleaseSchemaNode(struct ArrowSchema* s) {
  for (int64_t k = 0; k < s->n_children; ++k)
    if (s->children[k]->release != NULL) s->children[k]->release(s->children[k]);
  free(s->children);
  free(s->private_data); /* the children's structures */
  s->release = NULL;
}

static void ReleaseLeafSchema(struct ArrowSchema* s) { s->release = NULL; }

struct Source {
  /* Borrowed: the panel has to outlive every pull from the stream. */
  const struct Panel* panel;
  /* First panel row not yet delivered; it only moves forward, so the stream can be read once. */
  int64_t next;
};

/* Builds a new schema on each call, owned by the caller, and does not depend on how far the stream
   has been read. */
static int GetSchema(struct ArrowArrayStream* stream, struct ArrowSchema* out) {
  (void)stream;
  /* utf8, timestamp in seconds without a time zone, then float64. The order must match the buffers
     GetNext fills. */
  static const char* const formats[2 + kFields] = {"u", "tss:", "g", "g", "g", "g", "g"};
  static const char* const names[2 + kFields] = {"symbol", "dt", "open", "high", "low", "close", "volume"};
  struct ArrowSchema* children = calloc(2 + kFields, sizeof *children);
  struct ArrowSchema** pointers = calloc(2 + kFields, sizeof *pointers);
  /* Either allocation may have succeeded; free(NULL) does nothing, so both can be freed. */
  if (children == NULL || pointers == NULL) {
    free(children);
    free(pointers);
    return 12; /* ENOMEM */
  }
  for (int k = 0; k < 2 + kFields; ++k) {
    children[k].format = formats[k];
    children[k].name = names[k];
    children[k].flags = ARROW_FLAG_NULLABLE;
    children[k].release = &ReleaseLeafSchema;
    pointers[k] = &children[k];
  }
  memset(out, 0, sizeof *out);
  out->format = "+s";
  out->name = "";
  out->n_children = 2 + kFields;
  out->children = pointers;
  out->private_data = children;
  out->release = &ReleaseSchemaNode;
  return 0;
}

/* Copies the next rows of the panel into a batch that stands on its own, so it stays valid after
   later pulls. */
static int GetNext(struct ArrowArrayStream* stream, struct ArrowArray* out) {
  struct Source* src = stream->private_data;
  const struct Panel* p = src->panel;
  memset(out, 0, sizeof *out);
  if (src->next >= p->rows) return 0; /* end of stream: release stays NULL */
  const int64_t start = src->next;
  /* The last batch takes the remainder: 120000 rows come as 50000, 50000 and 20000. */
  const int64_t n = p->rows - start < kBatchRows ? p->rows - start : kBatchRows;
  struct Batch* b = calloc(1, sizeof *b);
  if (b == NULL) return 12;

  /* One offset more than rows, because a row's text ends where the next begins: two 5-character
     names give 0, 5, 10. */
  int32_t* offsets = Allocate(sizeof(int32_t) * (size_t)(n + 1));
  char* text = Allocate((size_t)n * 8);
  offsets[0] = 0;
  for (int64_t r = 0; r < n; ++r) {
    const char* name = p->names[p->instrument[start + r]];
    const size_t len = strlen(name);
    memcpy(text + offsets[r], name, len);
    offsets[r + 1] = offsets[r] + (int32_t)len;
  }
  int64_t* seconds = Allocate(sizeof(int64_t) * (size_t)n);
  memcpy(seconds, p->seconds + start, sizeof(int64_t) * (size_t)n);
  b->owned[0] = offsets;
  b->owned[1] = text;
  b->owned[2] = seconds;
  /* A NULL validity buffer means no nulls, which agrees with the null_count of 0 left by calloc. */
  b->buffers[0][0] = NULL;
  b->buffers[0][1] = offsets;
  b->buffers[0][2] = text;
  b->buffers[1][0] = NULL;
  b->buffers[1][1] = seconds;
  for (int f = 0; f < kFields; ++f) {
    double* v = Allocate(sizeof(double) * (size_t)n);
    memcpy(v, p->values[f] + start, sizeof(double) * (size_t)n);
    b->owned[3 + f] = v;
    b->buffers[2 + f][0] = NULL;
    b->buffers[2 + f][1] = v;
  }
  for (int k = 0; k < 2 + kFields; ++k) {
    struct ArrowArray* c = &b->columns[k];
    c->length = n;
    c->n_buffers = k == 0 ? 3 : 2;
    c->buffers = b->buffers[k];
    c->release = &ReleaseChild;
    b->columnPointers[k] = c;
  }
  b->structBuffers[0] = NULL;
  out->length = n;
  out->n_buffers = 1;
  out->buffers = b->structBuffers;
  out->n_children = 2 + kFields;
  out->children = b->columnPointers;
  out->private_data = b;
  out->release = &ReleaseBatch;
  /* Advanced only once the batch is complete, so a failed calloc above does not skip rows. */
  src->next += n;
  return 0;
}

static const char* GetLastError(struct ArrowArrayStream* stream) {
  (void)stream;
  return NULL;
}

/* The source and the panel belong to main, so there is nothing to free. */
static void ReleaseStream(struct ArrowArrayStream* stream) { stream->release = NULL; }

/* ---- The result: pulled batch by batch, a few rows printed. ---- */

static void PrintText(const struct ArrowArray* a, int64_t row, int width) {
  /* Arrow text has no terminator, so the precision comes from the offsets. `width` only pads;
     longer text is printed whole. The array's offset is taken to be 0. */
  const int32_t* offsets = a->buffers[1];
  const char* data = a->buffers[2];
  printf("%-*.*s", width, (int)(offsets[row + 1] - offsets[row]), data + offsets[row]);
}

/* The first rows of a one-batch IC stream, the named columns only (utf8, int32 or float64). */
static int PrintIcStream(struct ArrowArrayStream* s, int64_t maxRows, const char* const* names, int count) {
  /* Pulls a single batch and releases it with the schema; the stream stays the caller's. */
  struct ArrowSchema schema;
  struct ArrowArray batch;
  if (s->get_schema(s, &schema) != 0) return 1;
  if (s->get_next(s, &batch) != 0 || batch.release == NULL) {
    schema.release(&schema);
    return 1;
  }
  /* Position of each wanted column, or -1 if absent; absent ones are skipped in both header and
     rows. At most 16 names are used. */
  int64_t index[16];
  for (int c = 0; c < count && c < 16; ++c) {
    index[c] = -1;
    for (int64_t k = 0; k < schema.n_children; ++k)
      if (strcmp(schema.children[k]->name, names[c]) == 0) index[c] = k;
    if (index[c] >= 0) printf(strcmp(schema.children[index[c]]->format, "u") == 0 ? "%-21s" : "%20s", names[c]);
  }
  printf("\n");
  for (int64_t r = 0; r < batch.length && r < maxRows; ++r) {
    for (int c = 0; c < count && c < 16; ++c) {
      if (index[c] < 0) continue;
      const struct ArrowArray* a = batch.children[index[c]];
      const char* format = schema.children[index[c]]->format;
      if (strcmp(format, "u") == 0)
        PrintText(a, r, 21);
      else if (strcmp(format, "i") == 0)
        printf("%20" PRId32, ((const int32_t*)a->buffers[1])[r]);
      else
        printf("%20.4f", ((const double*)a->buffers[1])[r]);
    }
    printf("\n");
  }
  printf("(%" PRId64 " rows)\n", batch.length);
  batch.release(&batch);
  schema.release(&schema);
  return 0;
}

/* The message is read before the engine is disposed, since it is fetched through the handle. */
static int Fail(vn_engine_handle h, const char* call) {
  fprintf(stderr, "%s failed: %s\n", call, vn_get_last_error(h));
  vn_dispose_engine(h);
  return 1;
}

int main(void) {
  static struct Panel panel;
  double t0 = Seconds();
  Generate(&panel);
  double tGenerate = Seconds() - t0;
  printf("%s\n", vn_get_build_info());
  printf("panel: %d instruments, %" PRId64 " rows (%d years of trading days, jagged calendars)\n", kInstruments,
         panel.rows, kYears);

  vn_engine_handle h = vn_create_engine();
  if (h == 0) return 1;
  /* The stream points at `source`, which points at the panel; both stay in main's scope for the
     whole run. */
  struct Source source = {&panel, 0};
  struct ArrowArrayStream input = {&GetSchema, &GetNext, &GetLastError, &ReleaseStream, &source};
  const char* load =
      "{\"dateColumn\": \"dt\", \"instrumentColumn\": \"symbol\", \"alignmentMode\": \"jagged\","
      " \"computedFields\": {\"ret\": \"$close / $open - 1\", \"typical\": \"($high + $low + $close) / 3\","
      " \"ma20_gap\": \"Mean($close, 20) / $close - 1\", \"fwd_ret5\": \"Ref($close, -5) / $close - 1\"}}";
  t0 = Seconds();
  if (vn_load_data(h, &input, load) != VN_SUCCESS) return Fail(h, "vn_load_data");
  double tLoad = Seconds() - t0;

  /* Element-wise, time-series and cross-sectional factors side by side. */
  const char* run =
      "{\"factors\": [\"$ret\", \"Log($volume)\", \"Mean($close, 20) / $close - 1\", \"Std($ret, 20)\","
      " \"Corr($close, Log($volume), 10)\", \"CSRank(Sum($ret, 5))\", \"CSZScore(($high - $low) / $close)\"],"
      " \"factorNames\": [\"ret\", \"log_volume\", \"ma20_gap\", \"vol20\", \"pv_corr10\", \"rank_mom5\","
      " \"z_range\"]}";
  struct ArrowArrayStream* out = NULL;
  t0 = Seconds();
  if (vn_compute_factors(h, run, &out) != VN_SUCCESS) return Fail(h, "vn_compute_factors");
  double tCompute = Seconds() - t0;

  /* IC of the 20-day mean gap against the five-day forward return: per date from the loaded fields, then
   * summarised over a train and a test segment from the same two written as expressions. */
  const char* atomic =
      "{\"factorColumn\": \"ma20_gap\", \"labelColumn\": \"fwd_ret5\", \"quantileGroups\": 5}";
  /* The cut falls on a Sunday and the panel holds weekdays only, so no row lies on the boundary:
     520 trading days come before it and 260 after. */
  const char* summary =
      "{\"factor\": \"Mean($close, 20) / $close - 1\", \"label\": \"Ref($close, -5) / $close - 1\","
      " \"quantileGroups\": 5, \"segments\": {\"train\": [null, \"2023-01-01\"], \"test\": [\"2023-01-01\", null]}}";
  struct ArrowArrayStream* icDates = NULL;
  struct ArrowArrayStream* icSegments = NULL;
  t0 = Seconds();
  if (vn_analyze_ic_atomic(h, atomic, &icDates) != VN_SUCCESS) return Fail(h, "vn_analyze_ic_atomic");
  double tIcAtomic = Seconds() - t0;
  t0 = Seconds();
  if (vn_compute_ic_summary(h, summary, &icSegments) != VN_SUCCESS) return Fail(h, "vn_compute_ic_summary");
  double tIcSummary = Seconds() - t0;
  /* The streams hold their data: the engine can go now. */
  vn_dispose_engine(h);
  static const char* const dateColumns[] = {"dt", "ic", "rank_ic", "cross_section_count", "qret_g0", "qret_g4",
                                            "q_long_short"};
  static const char* const segmentColumns[] = {"segment", "start_date", "end_date", "observation_count",
                                               "ic_mean", "ic_ir", "rank_ic_mean", "factor_sharpe"};
  printf("\nIC of ma20_gap against the 5-day forward return, per date:\n");
  if (PrintIcStream(icDates, 5, dateColumns, 7) != 0) return 1;
  printf("\nper segment:\n");
  if (PrintIcStream(icSegments, 5, segmentColumns, 8) != 0) return 1;
  vn_release_array_stream(icDates);
  vn_release_array_stream(icSegments);

  struct ArrowSchema schema;
  if (out->get_schema(out, &schema) != 0) return 1;
  printf("\nfactors:\n%-21s%-8s", schema.children[0]->name, schema.children[1]->name);
  for (int64_t k = 2; k < schema.n_children; ++k) printf("%15s", schema.children[k]->name);
  printf("\n");
  /* Saved because releasing the schema may free its children, while the loop below still needs the
     count. */
  const int64_t columns = schema.n_children;
  schema.release(&schema);

  t0 = Seconds();
  int64_t rows = 0, batches = 0;
  double checksum = 0;
  for (;;) {
    struct ArrowArray batch;
    if (out->get_next(out, &batch) != 0) {
      fprintf(stderr, "get_next failed: %s\n", out->get_last_error(out));
      return 1;
    }
    if (batch.release == NULL) break;
    for (int64_t r = 0; r < batch.length; ++r) {
      for (int64_t k = 2; k < columns; ++k) {
        double v = ((const double*)batch.children[k]->buffers[1])[r];
        /* One NaN would turn the whole sum into NaN. */
        if (!isnan(v)) checksum += v;
      }
      /* `rows` counts the finished batches, so this prints the first five rows of the stream, not
         of each batch. */
      if (rows + r < 5) {
        PrintText(batch.children[0], r, 21);
        PrintText(batch.children[1], r, 8);
        for (int64_t k = 2; k < columns; ++k) printf("%15.6g", ((const double*)batch.children[k]->buffers[1])[r]);
        printf("\n");
      }
    }
    rows += batch.length;
    ++batches;
    batch.release(&batch);
  }
  double tPull = Seconds() - t0;
  vn_release_array_stream(out);

  printf("...\n%" PRId64 " rows x %" PRId64 " factors in %" PRId64 " batch(es); sum of finite values %.6g\n\n", rows,
         columns - 2, batches, checksum);
  printf("generate %8.1f ms\n", tGenerate * 1e3);
  printf("load     %8.1f ms  (import, alignment, 4 computed fields)\n", tLoad * 1e3);
  /* 200000 rows with 7 factors in 0.1 s would print as 14.0 M. */
  printf("compute  %8.1f ms  (%.1f M rows x factors per second)\n", tCompute * 1e3,
         (double)rows * (double)(columns - 2) / tCompute / 1e6);
  printf("pull     %8.1f ms  (Arrow batches)\n", tPull * 1e3);
  printf("IC       %8.1f ms  per date, %.1f ms per segment (with the two expressions)\n", tIcAtomic * 1e3,
         tIcSummary * 1e3);
  for (int f = 0; f < kFields; ++f) free(panel.values[f]);
  free(panel.instrument);
  free(panel.seconds);
  return 0;
}
