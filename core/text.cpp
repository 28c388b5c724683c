/*
 * Turns numbers into message text and works on UTF-8 strings: validation, trimming, case mapping
 * and ordering. DecodeUtf8 underlies the string work: it reports a malformed byte as U+FFFD and
 * moves on by one byte, so callers tell it from a real U+FFFD, three bytes long, by how far the
 * position moved. The comparisons without regard to case rest on FoldCase, and their order is that
 * of UTF-16 code units although the text is UTF-8. Nothing here keeps state between calls.
 */
#include "core/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vantor {

std::string FormatNumber(int64_t value) { return std::to_string(value); }

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // -0.0 compares equal to 0, so only the sign bit can tell the two apart.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buf[64];
  // The longest shortest-form double has 24 characters (sign, 17 digits, point, 'e', exponent
  // sign, three exponent digits), so the buffer cannot run out. to_chars writes no terminator,
  // which is why the view's length comes from res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  // Dropping the point leaves bare digits to be placed anew: 1.2345e+03 becomes "12345" with exp
  // 3.
  for (size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Exponent form pads the exponent to two digits: 1.5e-7 gives "1.5E-07", and 1e15 gives "1E+15".
  if (exp >= 15 || exp < -5) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('E');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  // 0.00012 has digits "12" and exp -4, so three zeros go between "0." and the digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // With exp 3 the integer part has four digits: "12" is padded to "1200", while "12345" is split
  // into "1234.5".
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out.push_back('.');
    out.append(digits, intLen, std::string::npos);
  }
  return out;
}

// The caller must ensure pos < s.size(), since the first byte is read unchecked. Every path
// advances pos, so decoding loops end.
char32_t DecodeUtf8(std::string_view s, size_t& pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // A length of 0 marks a continuation byte (0x80 to 0xBF), which cannot start a sequence. Lead
  // bytes above 0xF4 would encode values past U+10FFFF.
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || pos + static_cast<size_t>(len) > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  // The shift keeps just the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for
  // three, 0x07 for four.
  char32_t cp = b0 & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + static_cast<size_t>(i)]);
    if ((b & 0xC0) != 0x80) {
      // Skipping only the lead byte lets the byte that broke the sequence be decoded on its own,
      // as it may start a valid character.
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point allowed for each length, which rejects overlong forms: C0 80 would
  // otherwise decode to U+0000.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += static_cast<size_t>(len);
  return cp;
}

// Does not check cp, so the caller must pass a Unicode scalar value, not a surrogate or a value
// above U+10FFFF.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      ++pos;
      continue;
    }
    size_t before = pos;
    char32_t cp = DecodeUtf8(s, pos);
    // A genuine U+FFFD is three bytes; a one-byte advance means an invalid sequence.
    if (cp == 0xFFFD && pos - before != 3) return false;
  }
  return true;
}

bool IsWhiteSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

// The result points into the memory of s and must not outlive it.
std::string_view TrimView(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t p = start;
    if (!IsWhiteSpace(DecodeUtf8(s, p))) break;
    start = p;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    // The decoded code point must end exactly at end. If it doesn't, the tail is malformed and
    // trimming stops there, keeping those bytes.
    size_t p = b;
    char32_t cp = DecodeUtf8(s, p);
    if (p != end || !IsWhiteSpace(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

bool IsBlank(std::string_view s) { return TrimView(s).empty(); }

// The mapping is one code point to one code point, so U+00DF stays as it is instead of becoming
// "SS". The byte length can still change: U+0131 takes two bytes and maps to the one-byte 'I'.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b));
      ++pos;
      continue;
    }
    size_t before = pos;
    char32_t cp = DecodeUtf8(s, pos);
    if (cp == 0xFFFD && pos - before == 1) {
      out.push_back(static_cast<char>(b));  // keep invalid bytes as they are
      continue;
    }
    AppendUtf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp))));
  }
  return out;
}

std::string ToLowerInvariant(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++pos;
      continue;
    }
    size_t before = pos;
    char32_t cp = DecodeUtf8(s, pos);
    if (cp == 0xFFFD && pos - before == 1) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    // The dotted capital I has no one-to-one invariant lower case.
    AppendUtf8(out, cp == 0x130 ? cp : static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Different sizes do not prove the texts unequal, because folding can change the byte length;
  // only equal sizes can take the ASCII path, which allocates nothing.
  if (a.size() == b.size()) {
    bool ascii = true;
    for (size_t i = 0; i < a.size(); ++i) {
      auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if ((x | y) >= 0x80) {
        ascii = false;
        break;
      }
      if (x >= 'a' && x <= 'z') x -= 32;
      if (y >= 'a' && y <= 'z') y -= 32;
      // Both texts are ASCII up to here and ASCII folds byte for byte, so a mismatch is final
      // whatever follows.
      if (x != y) return false;
    }
    if (ascii) return true;
  }
  return FoldCase(a) == FoldCase(b);
}

namespace {
// UTF-8 byte order is code-point order; UTF-16 order differs only where a supplementary code point
// (surrogates 0xD800..) meets one in U+E000..U+FFFF.
inline uint32_t Utf16Key(char32_t cp) {
  // This is the high surrogate: U+1F600 gives 0xD83D and so sorts before U+E000, as it does in
  // UTF-16.
  if (cp >= 0x10000) return 0xD800 + ((cp - 0x10000) >> 10);
  return cp;
}
}  // namespace

int CompareOrdinal(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  // Back up to the start of the code point that differs.
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  size_t pa = i, pb = i;
  char32_t ca = DecodeUtf8(a, pa), cb = DecodeUtf8(b, pb);
  uint32_t ka = Utf16Key(ca), kb = Utf16Key(cb);
  if (ka != kb) return ka < kb ? -1 : 1;
  // Different code points share a key when they have the same high surrogate; their code-point
  // order is then the order of their low surrogates.
  return ca < cb ? -1 : ca > cb ? 1 : 0;
}

// Folding to upper case affects the order too: 'a' becomes 'A' and sorts before '_', which it
// would otherwise follow.
int CompareOrdinalIgnoreCase(std::string_view a, std::string_view b) {
  return CompareOrdinal(FoldCase(a), FoldCase(b));
}

}  // namespace vantor
