#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantor {

// Number text for messages: shortest round-trip digits, '.' as the decimal point, exponent form
// ("1E+16", "1E-07") when the decimal exponent is >= 15 or < -5; "NaN", "Infinity", "-Infinity".
std::string FormatNumber(double value);
std::string FormatNumber(int64_t value);
inline std::string FormatNumber(int32_t value) { return FormatNumber(static_cast<int64_t>(value)); }

// Unicode White_Space trimming (the characters a .NET-style Trim removes).
std::string_view TrimView(std::string_view text);
inline std::string Trim(std::string_view text) { return std::string(TrimView(text)); }
// Absent names are modelled by the caller; an empty or all-white-space text is blank.
bool IsBlank(std::string_view text);
bool IsWhiteSpace(char32_t cp);

// Simple upper-case mapping per code point: the key under which names compare without regard to case.
std::string FoldCase(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Invariant lower-casing: the simple mapping per code point, except that U+0130 stays as it is.
std::string ToLowerInvariant(std::string_view text);

// Ordinal order over UTF-16 code units (what sorting names by ordinal comparison means).
int CompareOrdinal(std::string_view a, std::string_view b);
// Both texts upper-cased first, then compared ordinally.
int CompareOrdinalIgnoreCase(std::string_view a, std::string_view b);

bool IsValidUtf8(std::string_view text);

// Decodes one code point at text[pos]; advances pos. Invalid bytes decode as U+FFFD, one byte each.
char32_t DecodeUtf8(std::string_view text, size_t& pos);
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace vantor
