/*
 * Defines the exceptions the library throws: a base class carrying a kind, a message and an
 * optional parameter name, and thin subclasses that each fix the kind. A handler can catch one
 * subclass, or catch FactorError and branch on Kind().
 */
#pragma once

#include <exception>
#include <string>

namespace vantor {

// The standard kinds every failure inside the library is raised as; the C boundary maps them to status codes.
enum class ErrorKind {
  InvalidArgument,
  ArgumentOutOfRange,
  ArgumentNull,
  InvalidOperation,
  KeyNotFound,
  NotSupported,
  Format,
  InvalidData,
  Overflow,
  // No class in this header fixes this kind; FactorError itself can carry it.
  Aggregate,
};

class FactorError : public std::exception {
 public:
  FactorError(ErrorKind kind, std::string message, std::string param = {});
  ErrorKind Kind() const noexcept { return kind_; }
  // The text without the parameter suffix.
  const std::string& Message() const noexcept { return message_; }
  const std::string& ParamName() const noexcept { return param_; }
  // The message followed by " (Parameter 'name')" when a parameter is named.
  const char* what() const noexcept override { return full_.c_str(); }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string param_;
  // Stored rather than built on demand because what() returns a pointer into it, which has to stay
  // valid while the exception lives.
  std::string full_;
};

// KindValue is the bare enumerator name; the macro adds the ErrorKind scope.
#define VN_DEFINE_ERROR(Name, KindValue)                                                 \
  class Name : public FactorError {                                                      \
   public:                                                                               \
    explicit Name(std::string message, std::string param = {})                           \
        : FactorError(ErrorKind::KindValue, std::move(message), std::move(param)) {}     \
  };

VN_DEFINE_ERROR(InvalidArgumentError, InvalidArgument)
VN_DEFINE_ERROR(InvalidOperationError, InvalidOperation)
VN_DEFINE_ERROR(KeyNotFoundError, KeyNotFound)
VN_DEFINE_ERROR(NotSupportedError, NotSupported)
VN_DEFINE_ERROR(FormatError, Format)
VN_DEFINE_ERROR(InvalidDataError, InvalidData)
VN_DEFINE_ERROR(OverflowError, Overflow)
#undef VN_DEFINE_ERROR

inline constexpr const char* kNullArgumentText = "Value cannot be null.";
inline constexpr const char* kOutOfRangeText = "Specified argument was out of the range of valid values.";
inline constexpr const char* kIndexOutOfRangeText =
    "Index was out of range. Must be non-negative and less than the size of the collection.";

// A missing (absent) argument.
class ArgumentNullError : public FactorError {
 public:
  explicit ArgumentNullError(std::string param)
      : FactorError(ErrorKind::ArgumentNull, kNullArgumentText, std::move(param)) {}
};

class ArgumentOutOfRangeError : public FactorError {
 public:
  // The parameter name comes first here, while the macro-made classes take the message first. Both
  // are strings, so swapped arguments still compile.
  explicit ArgumentOutOfRangeError(std::string param, std::string message = kOutOfRangeText)
      : FactorError(ErrorKind::ArgumentOutOfRange, std::move(message), std::move(param)) {}
};

// An index outside a collection.
inline ArgumentOutOfRangeError IndexOutOfRange() { return ArgumentOutOfRangeError({}, kIndexOutOfRangeText); }

}  // namespace vantor
