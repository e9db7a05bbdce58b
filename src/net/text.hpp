#pragma once
// Small text rules shared by every client: URL path segments and query values,
// header values, and reading reply bodies that are not valid UTF-8.
#include <cstdint>
#include <optional>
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

// A query string as application/x-www-form-urlencoded writes it, pairs in
// order: ASCII letters, digits and "*-._" kept, a space as "+", every other
// byte as "%XX" (upper-case hex); "k1=v1&k2=v2", no leading "?".
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// The wait a "retry-after" header advises, in milliseconds: the value must be
// visible ASCII and tabs only; trimmed of spaces and tabs at both ends it
// must be whole seconds (an optional "+", then digits fitting 64 bits). The
// seconds times 1000, saturating. Anything else (an HTTP date, "-1", "5.0",
// an empty value, a control byte) and an absent header give nothing.
std::optional<std::uint64_t> retry_after_ms(std::optional<std::string_view> value);

// The text as UTF-8 with each maximal invalid subpart replaced by U+FFFD
// (overlongs, surrogates, code points past U+10FFFF, cut sequences).
std::string lossy_utf8(std::string_view bytes);

// ASCII case-insensitive comparison, and the text with A-Z lowered.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept;
std::string ascii_lower(std::string_view text);

// A header value may not hold a byte below 0x20 other than a tab, nor 0x7F:
// such a byte could end the header and start another.
bool header_value_ok(std::string_view value);
// The same rule with the error text for a refused header: empty when the
// name and value may be sent. A name must be non-empty and hold no control
// byte, space or ":" either. The value itself is never shown.
std::string check_header_value(std::string_view name, std::string_view value);

}  // namespace kavora::net
