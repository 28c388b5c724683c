/*
 * Builds the what() text once, at construction, with the suffix only when a parameter is named.
 */
#include "core/errors.h"

namespace vantor {

FactorError::FactorError(ErrorKind kind, std::string message, std::string param)
    : kind_(kind), message_(std::move(message)), param_(std::move(param)) {
  full_ = message_;
  if (!param_.empty()) full_ += " (Parameter '" + param_ + "')";
}

}  // namespace vantor
