#include "native/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vantor {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool ParseDecimalNumber(std::string_view text, double& out) {
  size_t i = 0, n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  size_t bodyStart = i;
  // Decimal exponent of the first significant digit (as in d.ddd x 10^e), to tell an overflow from an
  // underflow when the value leaves the float64 range.
  int64_t leadExponent = 0;
  bool sawNonZero = false;
  size_t intDigits = 0, fracDigits = 0;
  int64_t digitsBeforePoint = 0;
  while (i < n && IsDigit(text[i])) {
    if (sawNonZero || text[i] != '0') {
      if (!sawNonZero) sawNonZero = true;
      ++digitsBeforePoint;
    }
    ++intDigits;
    ++i;
  }
  if (sawNonZero) leadExponent = digitsBeforePoint - 1;
  if (i < n && text[i] == '.') {
    ++i;
    int64_t position = 0;
    while (i < n && IsDigit(text[i])) {
      ++position;
      if (!sawNonZero && text[i] != '0') {
        sawNonZero = true;
        leadExponent = -position;
      }
      ++fracDigits;
      ++i;
    }
  }
  if (intDigits + fracDigits == 0) return false;
  int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      expNegative = text[i] == '-';
      ++i;
    }
    if (i >= n || !IsDigit(text[i])) return false;
    while (i < n && IsDigit(text[i])) {
      // Saturate: any exponent this large already decides the outcome.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (expNegative) exponent = -exponent;
  }
  if (i != n) return false;
  if (!sawNonZero) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  double value = 0;
  // from_chars takes no leading '+'; the sign is applied afterwards so that it covers every outcome alike.
  auto res = std::from_chars(text.data() + bodyStart, text.data() + n, value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    value = leadExponent + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != text.data() + n) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

}  // namespace vantor
