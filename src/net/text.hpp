#pragma once
// Small text rules shared by every client: URL path segments and query values,
// header values, and reading reply bodies that are not valid UTF-8.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavora::net {

// Every byte but an ASCII letter, digit or one of "-._~" becomes "%XX" with
// upper-case hex, so the text stays one path segment or one query value
// whatever it holds ("/", "?", "#", "&", "=", "..", spaces, non-ASCII).
std::string percent_encode_segment(std::string_view text);

// "k1=v1&k2=v2" with each key and value percent-encoded as above, in order.
std::string encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// The text as UTF-8 with each maximal invalid subpart replaced by U+FFFD
// (overlongs, surrogates, code points past U+10FFFF, cut sequences).
std::string lossy_utf8(std::string_view bytes);

// A header value may not hold a byte below 0x20 other than a tab, nor 0x7F:
// such a byte could end the header and start another.
bool header_value_ok(std::string_view value);

}  // namespace kavora::net
