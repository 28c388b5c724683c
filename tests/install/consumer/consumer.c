/* Creates an engine, loads three rows of one instrument and checks a two-row mean of close. */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <vantor_factor.h>

/* Arrow strings need one offset more than there are rows. Offsets 0, 1, 2, 3 cut "AAA" into three
   values "A", so all rows belong to one instrument. */
static const int32_t kOffsets[4] = {0, 1, 2, 3};
static const char kSymbols[] = "AAA";
static const int32_t kDays[3] = {19723, 19724, 19725};
static const double kClose[3] = {1.0, 3.0, 8.0};
/* The leading NULL in each buffer list is the validity bitmap, which may be absent because no
   value is null. */
static const void* kSymbolBuffers[3] = {NULL, kOffsets, kSymbols};
static const void* kDayBuffers[2] = {NULL, kDays};
static const void* kCloseBuffers[2] = {NULL, kClose};
static const void* kStructBuffers[1] = {NULL};
static int g_delivered;

/* Everything handed over is static storage, so nothing is freed; clearing the callback marks the
   structure as released, as the Arrow C interface demands. */
static void NoRelease(struct ArrowArray* a) { a->release = NULL; }
static void NoReleaseSchema(struct ArrowSchema* s) { s->release = NULL; }

/* Formats are "u" for UTF-8 strings, "tdD" for days since the epoch and "g" for doubles. */
static struct ArrowSchema g_fields[3] = {{"u", "symbol", NULL, 2, 0, NULL, NULL, NoReleaseSchema, NULL},
                                         {"tdD", "dt", NULL, 2, 0, NULL, NULL, NoReleaseSchema, NULL},
                                         {"g", "close", NULL, 2, 0, NULL, NULL, NoReleaseSchema, NULL}};
static struct ArrowSchema* g_fieldPointers[3] = {&g_fields[0], &g_fields[1], &g_fields[2]};
static struct ArrowArray g_columns[3] = {{3, 0, 0, 3, 0, kSymbolBuffers, NULL, NULL, NoRelease, NULL},
                                         {3, 0, 0, 2, 0, kDayBuffers, NULL, NULL, NoRelease, NULL},
                                         {3, 0, 0, 2, 0, kCloseBuffers, NULL, NULL, NoRelease, NULL}};
static struct ArrowArray* g_columnPointers[3] = {&g_columns[0], &g_columns[1], &g_columns[2]};

static int GetSchema(struct ArrowArrayStream* s, struct ArrowSchema* out) {
  (void)s;
  struct ArrowSchema schema = {"+s", "", NULL, 0, 3, g_fieldPointers, NULL, NoReleaseSchema, NULL};
  *out = schema;
  return 0;
}

static int GetNext(struct ArrowArrayStream* s, struct ArrowArray* out) {
  (void)s;
  /* A zeroed array has a null release callback, which signals the end of the stream on every call
     after the first. */
  memset(out, 0, sizeof *out);
  if (g_delivered++ > 0) return 0;
  struct ArrowArray batch = {3, 0, 0, 1, 3, kStructBuffers, g_columnPointers, NULL, NoRelease, NULL};
  *out = batch;
  return 0;
}

static const char* GetLastError(struct ArrowArrayStream* s) {
  (void)s;
  return NULL;
}
static void Release(struct ArrowArrayStream* s) { s->release = NULL; }

int main(void) {
  vn_engine_handle h = vn_create_engine();
  struct ArrowArrayStream in = {GetSchema, GetNext, GetLastError, Release, NULL};
  struct ArrowArrayStream* out = NULL;
  if (h == 0 || vn_load_data(h, &in, "{}") != VN_SUCCESS ||
      vn_compute_factors(h, "{\"factors\": [\"Mean($close, 2)\"]}", &out) != VN_SUCCESS) {
    /* The error text is fetched only with a valid handle. */
    fprintf(stderr, "failed: %s\n", h ? vn_get_last_error(h) : "no engine");
    return 1;
  }
  struct ArrowArray batch;
  if (out->get_next(out, &batch) != 0 || batch.length != 3) return 1;
  const double* mean = (const double*)batch.children[2]->buffers[1];
  /* The first row has a one-value window, giving 1; then (1 + 3) / 2 = 2 and (3 + 8) / 2 = 5.5.
     These are exact in binary, so == is enough. */
  int ok = mean[0] == 1.0 && mean[1] == 2.0 && mean[2] == 5.5;
  printf("%s: Mean($close, 2) = %g %g %g\n", vn_get_build_info(), mean[0], mean[1], mean[2]);
  batch.release(&batch);
  vn_release_array_stream(out);
  vn_dispose_engine(h);
  return ok ? 0 : 1;
}
