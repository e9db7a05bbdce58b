/*
 * Decodes UTF-8 and classifies the resulting code points. trim combines decode with the white
 * space test, which is a fixed list. The other properties ask ICU when KAVORA_HAVE_ICU is defined
 * and use coarse ranges otherwise, so beyond ASCII their answers can depend on the build.
 */
#include "util/unicode.hpp"

#ifdef KAVORA_HAVE_ICU
#include <unicode/uchar.h>
#endif

namespace kavora::unicode {

char32_t decode(std::string_view s, std::size_t& i, bool& valid) noexcept {
  // i must be below s.size(), as the lead byte is read without a check.
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Lead byte: length and the smallest value that length may encode.
  int n;
  char32_t min;
  // C0 and C1 could only start overlong forms, and F5 upwards only values above U+10FFFF, so
  // neither is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3;
    min = 0x10000;
  } else {
    valid = false;
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte: 5, 4 or 3 for n of 1, 2 or 3. E2 82 AC
  // starts as 2, becomes 0x82 and ends as 0x20AC.
  char32_t c = b0 & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    const std::size_t at = i + static_cast<std::size_t>(k);
    const auto b = at < s.size() ? static_cast<unsigned char>(s[at]) : 0u;
    if (at >= s.size() || (b & 0xC0) != 0x80) {
      valid = false;
      // Just the lead byte is consumed, so the byte that broke the sequence is decoded afresh by
      // the next call and a valid character there is not lost.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms the lead byte cannot reveal: E0 80 AF yields 0x2F, below
  // 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    valid = false;
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(n) + 1;
  return c;
}

char32_t decode(std::string_view s, std::size_t& i) noexcept {
  bool valid;
  return decode(s, i, valid);
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphabetic(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
#ifdef KAVORA_HAVE_ICU
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
#else
  // Without ICU, everything from U+00AA up counts as a letter, symbols and punctuation included.
  return c >= 0xAA;
#endif
}

bool is_grapheme_extend(char32_t c) noexcept {
  if (c < 0x300) return false;
#ifdef KAVORA_HAVE_ICU
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
#else
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x200C && c <= 0x200D) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F);
#endif
}

bool is_printable(char32_t c) noexcept {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
#ifdef KAVORA_HAVE_ICU
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
#else
  if (c < 0xA1) return false;  // C1 controls and the no-break space
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c == 0xAD || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || c == 0x205F || c == 0x3000 ||
      c == 0xFEFF)
    return false;
  return c <= 0x10FFFF;
#endif
}

std::string_view trim(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_white_space(decode(s, j))) break;
    start = j;
  }
  std::size_t end = s.size();
  while (end > start) {
    // step back to the start of the previous code point
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    // The sequence must also end exactly at end. For a space followed by a stray continuation
    // byte, k lands on the space but j stops one byte short, so both bytes are kept.
    if (!is_white_space(decode(s, j)) || j != end) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace kavora::unicode
