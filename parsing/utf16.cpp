/*
 * Converts expression text between UTF-8 and UTF-16 and classifies single code units for the
 * scanners. Both converters walk the input once, take a short path for ASCII, and split or join
 * surrogate pairs for code points above U+FFFF. The classifiers see one unit at a time, so a
 * character stored as a surrogate pair counts as neither letter nor digit.
 */
#include "parsing/utf16.h"

#include <unicode/uchar.h>

#include "core/text.h"

namespace vantor::parsing {

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char16_t>(b));
      ++pos;
      continue;
    }
    // This branch leaves pos to DecodeUtf8, which has to move it on for the loop to end.
    char32_t cp = DecodeUtf8(text, pos);
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here; its upper bits 0x3D give 0xD83D and its low ten bits 0x200
      // give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      AppendUtf8(out, cp);
      // The low half was consumed with the high one; without this step it would come round again
      // as an unpaired surrogate and add U+FFFD.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

std::string ToUtf8(char16_t unit) { return ToUtf8(std::u16string_view(&unit, 1)); }

bool IsLetterUnit(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool IsDigitUnit(char16_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool IsWhiteSpaceUnit(char16_t c) { return IsWhiteSpace(static_cast<char32_t>(c)); }

bool IsAsciiDigit(char16_t c) { return c >= '0' && c <= '9'; }

std::u16string_view TrimUnits(std::u16string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsWhiteSpaceUnit(text[b])) ++b;
  while (e > b && IsWhiteSpaceUnit(text[e - 1])) --e;
  return text.substr(b, e - b);
}

}  // namespace vantor::parsing
