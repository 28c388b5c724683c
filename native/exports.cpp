#include "vantor_factor.h"

extern "C" {

VN_API int32_t vn_get_abi_version(void) { return 3; }

}
