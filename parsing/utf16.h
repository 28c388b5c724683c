#pragma once

#include <string>
#include <string_view>

namespace vantor::parsing {

// The expression language classifies UTF-16 code units, so its scanners work on UTF-16 text.
// Invalid UTF-8 decodes to U+FFFD; an unpaired surrogate encodes as U+FFFD.
std::u16string ToUtf16(std::string_view text);
std::string ToUtf8(std::u16string_view text);
std::string ToUtf8(char16_t unit);

// Categories Lu, Ll, Lt, Lm, Lo of one code unit (a surrogate is none of them).
bool IsLetterUnit(char16_t c);
// Category Nd.
bool IsDigitUnit(char16_t c);
bool IsWhiteSpaceUnit(char16_t c);
bool IsAsciiDigit(char16_t c);

std::u16string_view TrimUnits(std::u16string_view text);

}  // namespace vantor::parsing
