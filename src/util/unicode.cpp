#include "util/unicode.hpp"

#ifdef KAVORA_HAVE_ICU
#include <unicode/uchar.h>
#endif

namespace kavora::unicode {

char32_t decode(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b0 & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    int v = cont(static_cast<std::size_t>(k));
    if (v < 0) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | static_cast<char32_t>(v);
  }
  i += static_cast<std::size_t>(n) + 1;
  return c;
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphabetic(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
#ifdef KAVORA_HAVE_ICU
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
#else
  return c >= 0xAA;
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
    if (!is_white_space(decode(s, j)) || j != end) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace kavora::unicode
