/*
 * Encodes text for URLs, reads retry delays, repairs UTF-8 and checks header text, working byte by
 * byte on ASCII ranges without consulting the locale. Both query writers and the segment encoder
 * share one escaping loop and differ in the bytes they keep and in how a space is written. The
 * functions hold no shared state, so they may be called in any order and from several threads.
 */
#include "net/text.hpp"

#include <cstdint>

namespace kavora::net {

namespace {

// Appends text with every byte that keep() refuses as "%XX" (upper-case hex),
// or a space as "+" when plus_for_space.
template <class Keep>
void append_encoded(std::string& out, std::string_view text, Keep keep, bool plus_for_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // A plain char may be signed, and a byte above 0x7F would then give a negative index into
    // kHex. For "/" (0x2F) the two lookups are kHex[2] and kHex[15], giving "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else if (plus_for_space && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

bool alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool unreserved(unsigned char c) { return alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// Differs from unreserved in two bytes: "*" is kept here and "~" is escaped.
bool form_kept(unsigned char c) { return alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }

}  // namespace

std::string percent_encode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_encoded(out, text, unreserved, false);
  return out;
}

std::string encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair writes at least "=", so a non-empty output means a pair came before, even one with
    // empty key and value: {"",""} then {"a","b"} gives "=&a=b".
    if (!out.empty()) out.push_back('&');
    out += percent_encode_segment(k);
    out.push_back('=');
    out += percent_encode_segment(v);
  }
  return out;
}

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    append_encoded(out, k, form_kept, true);
    out.push_back('=');
    append_encoded(out, v, form_kept, true);
  }
  return out;
}

std::optional<std::uint64_t> retry_after_ms(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
  }
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // One sign is dropped, so "+5" reads as 5, while "++5" fails on the second sign in the digit
  // loop and a lone "+" is refused as empty.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t secs = 0;
  for (const char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With secs at
    // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes; a 6 is refused.
    if (secs > (UINT64_MAX - d) / 10) return std::nullopt;
    secs = secs * 10 + d;
  }
  return secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < n) {
    const std::uint8_t b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The sequence length and the range of its second byte (which rules out
    // overlongs, surrogates and code points past U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte, 0xC0, 0xC1 and anything above 0xF4 cannot start a sequence, so
    // each is replaced on its own.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a maximal invalid subpart is
    // replaced by one U+FFFD and reading resumes at the offending byte.
    std::size_t k = 1;
    // For E2 82 41 the loop stops at 41 with k at 2: one U+FFFD stands for E2 82, and 41 is then
    // read as "A". The bound on n ends a sequence cut off by the end of the input in the same way.
    while (k < len && i + k < n) {
      const std::uint8_t c = at(i + k);
      const std::uint8_t l = k == 1 ? lo : 0x80;
      const std::uint8_t h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // k is at least 1, so the loop moves forward even when the second byte is refused.
    i += k;
  }
  return out;
}

bool header_value_ok(std::string_view value) {
  for (const char ch : value) {
    // Without the cast, bytes from 0x80 up could compare as negative and be refused as control
    // bytes; they are allowed.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string check_header_value(std::string_view name, std::string_view value) {
  bool name_ok = !name.empty() && header_value_ok(name);
  // The value rule lets a tab through, so names need their own test for it.
  for (const char ch : name) name_ok = name_ok && ch != ' ' && ch != '\t' && ch != ':';
  if (!name_ok) return "invalid header name";
  if (!header_value_ok(value)) return "invalid header value for `" + std::string(name) + "`";
  return {};
}

}  // namespace kavora::net
