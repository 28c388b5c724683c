#pragma once

#include <string_view>

namespace vantor {

// Reads text that is exactly a decimal number: an optional sign, digits with an optional decimal point
// (at least one digit on one side of it) and an optional exponent. The result is the nearest float64;
// magnitudes beyond the float64 range give an infinity of their sign, and those below its smallest
// subnormal a zero of their sign. Returns false, leaving out untouched, when the text is not of that form.
bool ParseDecimalNumber(std::string_view text, double& out);

}  // namespace vantor
