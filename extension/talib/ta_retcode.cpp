/*
 * Translates the TA layer's status codes into the operators' own enum, and that enum into fixed
 * names. Both switches end in an internal error, so a number outside the named codes still gets an
 * answer.
 */
#include "extension/talib/ta_layer.h"

namespace vantor::talib {

TalibRetCode ToTalibRetCode(TA_RetCode code) {
  switch (code) {
    case TA_SUCCESS:
      return TalibRetCode::Success;
    case TA_BAD_PARAM:
      return TalibRetCode::BadParam;
    // Start and end index errors become one code, so which bound was wrong is lost.
    case TA_OUT_OF_RANGE_START_INDEX:
    case TA_OUT_OF_RANGE_END_INDEX:
      return TalibRetCode::OutOfRangeParam;
    case TA_ALLOC_ERR:
      return TalibRetCode::AllocError;
    case TA_NOT_SUPPORTED:
      return TalibRetCode::NotSupported;
    case TA_INTERNAL_ERROR:
      return TalibRetCode::InternalError;
  }
  // A number outside the named codes.
  return TalibRetCode::InternalError;
}

std::string_view TalibRetCodeName(TalibRetCode code) {
  switch (code) {
    case TalibRetCode::Success:
      return "Success";
    case TalibRetCode::BadParam:
      return "BadParam";
    case TalibRetCode::OutOfRangeParam:
      return "OutOfRangeParam";
    case TalibRetCode::AllocError:
      return "AllocError";
    case TalibRetCode::NotSupported:
      return "NotSupported";
    case TalibRetCode::InternalError:
      return "InternalError";
  }
  return "InternalError";
}

}  // namespace vantor::talib
