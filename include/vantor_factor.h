/* Vantor.Factor.Native: the C interface of the factor engine.
 *
 * An engine handle owns a loaded panel and an expression compiler. Configuration crosses as one JSON
 * object per call (NUL-terminated UTF-8); tables cross as Arrow C streams in both directions. Calls on
 * different handles may run concurrently; calls on one handle must not overlap. */
#ifndef VANTOR_FACTOR_H
#define VANTOR_FACTOR_H

#include <stdint.h>

#include "vantor_arrow_abi.h"

#if defined(VN_BUILDING_LIBRARY)
#define VN_API __attribute__((visibility("default")))
#else
#define VN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An engine handle: a signed, pointer-sized integer; 0 is never a valid handle. */
typedef intptr_t vn_engine_handle;

/* Status codes of the working calls (vn_load_data, vn_compute_factors, vn_analyze_ic_atomic,
 * vn_analyze_ic_summary, vn_compute_ic_summary) and of vn_dispose_engine. */
enum {
  VN_SUCCESS = 0,
  /* zero or unknown handle, null pointer, empty or invalid configuration, no dataset loaded, invalid
   * argument, argument out of range */
  VN_INVALID_ARGUMENT = 1,
  /* the input stream's schema, columns or values cannot be used (vn_load_data only) */
  VN_INVALID_DATA = 3,
  /* any other failure: expression syntax, unknown operators or fields, dependency cycles, errors
   * reported by the input stream, a segment date that is no date text, overflow */
  VN_FAILURE = 5
};

/* The interface version: 3. */
VN_API int32_t vn_get_abi_version(void);

/* A new engine; 0 when one cannot be created. */
VN_API vn_engine_handle vn_create_engine(void);

/* Releases the engine: VN_SUCCESS, or VN_INVALID_ARGUMENT for 0 or an unknown handle. Result streams
 * already handed out stay usable. */
VN_API int32_t vn_dispose_engine(vn_engine_handle handle);

/* The handle's last-error text ("" after a success), owned by the library and valid until the next
 * working call on that handle or its disposal; NULL for 0 or an unknown handle. */
VN_API const char* vn_get_last_error(vn_engine_handle handle);

/* "Vantor.Factor.Native/" followed by the library version; static, never freed. */
VN_API const char* vn_get_build_info(void);

/* Imports the caller's stream under the load configuration. Once the library has read the stream's
 * schema it owns the stream (the caller's structure is marked released) and releases it itself; when
 * the call fails earlier the stream stays the caller's. */
VN_API int32_t vn_load_data(vn_engine_handle handle, struct ArrowArrayStream* input, const char* json);

/* Evaluates the factors of the run configuration over the loaded panel. On success *out receives a
 * stream (date text, instrument, one float64 column per factor) to be freed with
 * vn_release_array_stream; on failure *out is NULL. The stream stays usable after a later load and
 * after the engine is disposed. */
VN_API int32_t vn_compute_factors(vn_engine_handle handle, const char* json, struct ArrowArrayStream** out);

/* IC analysis of two loaded fields ("factorColumn", "labelColumn") under the IC configuration. On
 * success *out receives a one-batch stream with one row per analysed date: the date text under the load's
 * date-column name, ic, rank_ic, cross_section_count, benchmark, qret_g0.. (one per quantile group) and
 * q_long_short; to be freed with vn_release_array_stream. On failure *out is NULL. */
VN_API int32_t vn_analyze_ic_atomic(vn_engine_handle handle, const char* json, struct ArrowArrayStream** out);

/* The same analysis summarised per segment (or one "total_summary" row without segments): a one-batch
 * stream of segment, start_date, end_date, observation_count (int32), the summary statistics and
 * qaggret_g0.. per quantile group. On failure *out is NULL. */
VN_API int32_t vn_analyze_ic_summary(vn_engine_handle handle, const char* json, struct ArrowArrayStream** out);

/* The segment summary of two expressions ("factor", "label") evaluated over the loaded panel; the same
 * stream as vn_analyze_ic_summary. On failure *out is NULL. IC streams, like factor streams, stay usable
 * after a later load and after the engine is disposed. */
VN_API int32_t vn_compute_ic_summary(vn_engine_handle handle, const char* json, struct ArrowArrayStream** out);

/* Releases a stream returned by the library (calling its release callback when still set) and frees
 * the structure. NULL is ignored. */
VN_API void vn_release_array_stream(struct ArrowArrayStream* stream);

#ifdef __cplusplus
}
#endif

#endif /* VANTOR_FACTOR_H */
