/* Vantor.Factor.Native: the C interface of the factor engine. */
#ifndef VANTOR_FACTOR_H
#define VANTOR_FACTOR_H

#include <stdint.h>

#if defined(VN_BUILDING_LIBRARY)
#define VN_API __attribute__((visibility("default")))
#else
#define VN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version. */
VN_API int32_t vn_get_abi_version(void);

#ifdef __cplusplus
}
#endif

#endif
