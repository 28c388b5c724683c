/* A host that declares the Arrow C structures itself, as its own Arrow headers would, before the
 * library's header: the library's declarations step aside. */
#include <stdint.h>

#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_NULLABLE 2

/* Field order and types follow the Arrow C data interface, because library code compiled elsewhere
   finds each field of these structs by its offset. */
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#include "vantor_factor.h"

/* Returns 0 when every step passes, otherwise the nonzero line number of the return. */
int vn_c_host_declares_arrow(void) {
  vn_engine_handle h = vn_create_engine();
  /* A null stream must be refused as an argument, so no Arrow memory has to be built here; the &&
     skips the load when no engine was created. */
  int ok = h != 0 && vn_load_data(h, (struct ArrowArrayStream*)0, "{}") == VN_INVALID_ARGUMENT;
  ok = ok && vn_dispose_engine(h) == VN_SUCCESS;
  return ok ? 0 : __LINE__;
}
